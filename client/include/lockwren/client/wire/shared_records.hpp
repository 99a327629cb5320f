#pragma once
// Records that several server operations share: a folder's head, the body of a
// failed request and the token pair of a refresh. Read with read_json<T>,
// written with to_json (the loopback server writes its replies with them).
#include <cstdint>
#include <optional>
#include <string>

#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::wire {

// A folder's head on the server: the newest link's sequence number and hash
// (32 bytes where it is used; the consumer checks the length).
struct HeadJson {
  std::uint64_t seq = 0;
  core::Bytes hash;
  friend bool operator==(const HeadJson&, const HeadJson&) = default;
};
template <>
struct WireRecord<HeadJson> {
  static const RecordSpec& spec();
};

// The body of a reply whose status is not a success.
struct ErrorBody {
  std::string error;                  // the failure's kind, e.g. "chain_conflict"
  std::string message;                // may be absent (empty); null is refused
  std::optional<HeadJson> head;       // sent with "chain_conflict"
  std::optional<std::string> reason;  // a further detail
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
template <>
struct WireRecord<ErrorBody> {
  static const RecordSpec& spec();
};

// The reply of "/api/v1/auth/refresh"; the tokens wipe themselves.
struct TokenPair {
  core::SecretString access_token;
  core::SecretString refresh_token;
  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};
template <>
struct WireRecord<TokenPair> {
  static const RecordSpec& spec();
};

}  // namespace lockwren::client::wire
