#pragma once
// ApiError: the error of every server request. Three variants, in this order:
//   ChainConflict  the server refused an offered link because the chain moved
//                  on; carries the server's current head (hash checked: 32 bytes)
//   Server         any other reply outside 200..299: status, the server's kind
//                  and message (unfiltered; shown only after sanitize_server_text)
//                  and an optional reason
//   Transport      no usable exchange: connection, time-out, an unreadable reply
// Kinds are compared exactly ("unauthorized", "not_found", ...); messages never.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>

namespace lockwren::client::api {

// A folder head after checking: sequence number and a 32-byte link hash.
struct FolderHead {
  std::uint64_t seq = 0;
  core::ByteArray<32> hash{};
  friend bool operator==(const FolderHead&, const FolderHead&) = default;
};

class ApiError {
 public:
  struct ChainConflict {
    FolderHead head;
    friend bool operator==(const ChainConflict&, const ChainConflict&) = default;
  };
  struct Server {
    std::uint16_t status = 0;
    std::string kind;
    std::string message;
    std::optional<std::string> reason;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Transport {
    std::string text;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  using Variant = std::variant<ChainConflict, Server, Transport>;

  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> ApiError(Alternative&& value)
      : value_(std::forward<Alternative>(value)) {}  // NOLINT: implicit on purpose

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  const ChainConflict* chain_conflict() const { return std::get_if<ChainConflict>(&value_); }
  const Server* server() const { return std::get_if<Server>(&value_); }
  const Transport* transport() const { return std::get_if<Transport>(&value_); }
  // The server's kind, or empty for the other variants.
  std::string_view server_kind() const { return server() ? std::string_view(server()->kind) : ""; }

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Variant value_;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// Texts of the transport variant.
inline constexpr std::string_view kNoTimelyAnswer = "de server antwoordde niet op tijd";
inline constexpr std::string_view kNoConnection = "kon geen verbinding maken";
inline constexpr std::string_view kRequestFailed = "het verzoek mislukte";
inline constexpr std::string_view kUnreadableReply = "onleesbaar antwoord van de server";
inline constexpr std::string_view kUnreadableHead = "onleesbare kop";
inline constexpr std::string_view kBlockIncomplete = "het blok kwam niet volledig binnen";
inline constexpr std::string_view kNoHttpClient = "kon geen HTTP-client maken";
inline constexpr std::string_view kReplyTooLarge = "het antwoord van de server is te groot";

// The ApiError::Server of a reply outside 200..299 without a readable error
// body: 401 "unauthorized", 404 "not_found", 500 "internal", 502-504
// "unavailable", anything else "http"; no reason.
ApiError status_error(std::uint16_t status);

// A reply body longer than its cap (kReplyTooLarge). For a block, whose cap
// is its known length, that is damage rather than a failed request.
bool reply_too_large(const ApiError& error);

std::ostream& operator<<(std::ostream& out, const ApiError& error);

}  // namespace lockwren::client::api
