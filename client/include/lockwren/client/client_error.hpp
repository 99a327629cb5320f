#pragma once
// ClientError: the error of the client library. Every folder-chain, sharing,
// account and session operation reports in it; its display text reaches the
// user unchanged, so every text is exact.
#include <lockwren/core/bytes.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::client {

// The order is part of the contract.
enum class ClientErrorKind : std::uint8_t {
  Refused = 0,
  WrongPassword = 1,
  DamagedProfile = 2,
  NotTrusted = 3,
  KeyChanged = 4,
  Integrity = 5,
  Transport = 6,
  Api = 7,
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Refused;
  // Refused and Integrity: the whole message; Transport: the failure text;
  // Api: the server's message.
  std::string text;
  // Api: the server's snake_case error kind.
  std::string api_kind;
  // NotTrusted: the fingerprint to compare.
  std::string fingerprint;
  // NotTrusted and KeyChanged: the name to show, when known.
  std::optional<std::string> name;
  // NotTrusted and KeyChanged: the account whose key is concerned.
  core::ByteArray<16> user_id{};
  // NotTrusted: created 0, carried unchanged to the facade.
  std::uint8_t flag = 0;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

template <class T>
using ClientResult = tl::expected<T, ClientError>;

// A refusal whose text is the whole message; never reworded on the way.
ClientError refused_error(std::string_view text);
// Server data failed a check; the text is a complete Dutch sentence.
ClientError integrity_error(std::string_view text);
ClientError key_changed_error(const core::ByteArray<16>& user_id, std::optional<std::string> name);
ClientError not_trusted_error(std::string fingerprint, const core::ByteArray<16>& user_id);

// The KeyChanged sentence with the given name in its place.
std::string key_changed_text(std::string_view name);

// The display text of the error (for Api the server's message cleaned).
std::string client_error_text(const ClientError& error);

// Puts name into a NotTrusted failure that has none; any other result is
// returned unchanged.
ClientResult<void> set_missing_name(ClientResult<void> result, std::string name);

inline std::ostream& operator<<(std::ostream& out, const ClientError& error) {
  return out << client_error_text(error);
}

}  // namespace lockwren::client
