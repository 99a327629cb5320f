#pragma once
// ClientError: the error of the shared client library. Eight variants, in this
// order, each with its Dutch display text (client_error_text):
//   0 Refused         a refusal; the text is the whole message, never reworded
//   1 WrongPassword   "Het wachtwoord klopt niet; het account opent niet."
//   2 DamagedProfile  "Het profiel is beschadigd of aangepast; log opnieuw in."
//   3 NotTrusted      a key that needs the user's confirmation (fingerprint,
//                     optional name, user id, a flag byte carried on unchanged)
//   4 KeyChanged      a pinned account key no longer matches
//   5 Integrity       server data failed a check; the text says which
//   6 Transport       "Geen verbinding met de server: " and the transport text
//   7 Api             the server's kind and message; shown cleaned, never the kind
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

namespace lockwren::client {

class ClientError {
 public:
  struct Refused {
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct WrongPassword {
    friend bool operator==(const WrongPassword&, const WrongPassword&) = default;
  };
  struct DamagedProfile {
    friend bool operator==(const DamagedProfile&, const DamagedProfile&) = default;
  };
  struct NotTrusted {
    std::string fingerprint;
    std::optional<std::string> name;
    core::ByteArray<16> user_id{};
    std::uint8_t flag = 0;
    friend bool operator==(const NotTrusted&, const NotTrusted&) = default;
  };
  struct KeyChanged {
    std::optional<std::string> name;
    core::ByteArray<16> user_id{};
    friend bool operator==(const KeyChanged&, const KeyChanged&) = default;
  };
  struct Integrity {
    std::string text;
    friend bool operator==(const Integrity&, const Integrity&) = default;
  };
  struct Transport {
    std::string text;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Api {
    std::string kind;
    std::string message;
    friend bool operator==(const Api&, const Api&) = default;
  };
  using Variant =
      std::variant<Refused, WrongPassword, DamagedProfile, NotTrusted, KeyChanged, Integrity, Transport, Api>;

  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> ClientError(Alternative&& value)
      : value_(std::forward<Alternative>(value)) {}  // NOLINT: implicit on purpose

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class Alternative>
  const Alternative* get() const {
    return std::get_if<Alternative>(&value_);
  }

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  Variant value_;
};

template <class T>
using ClientResult = tl::expected<T, ClientError>;

// A chain conflict becomes Api "chain_conflict" "De map is intussen gewijzigd."
// (the head is dropped: callers that need it look before converting); a
// transport failure Transport with its text; a server error Api with its kind
// and its message, followed by " (reden: <reason>)" when it carried a reason.
ClientError client_error_from_api(api::ApiError error);

// The display text. An Api message is cleaned by sanitize_server_text, and
// kind "rotation_required" adds the hint that the owner must rotate the key.
std::string client_error_text(const ClientError& error);

std::ostream& operator<<(std::ostream& out, const ClientError& error);

// Integrity "Cryptografische controle mislukt: <core error text>."
ClientError crypto_check_error(const core::CoreError& error);

// The KeyChanged sentence with `name` in its place.
std::string key_changed_text(std::string_view name);

// A trust check's failure NotTrusted without a name gets `name`; every other
// result is returned unchanged.
template <class T>
ClientResult<T> set_missing_name(ClientResult<T> result, std::string name) {
  if (!result) {
    if (auto* not_trusted = std::get_if<ClientError::NotTrusted>(&result.error().value())) {
      if (!not_trusted->name) not_trusted->name = std::move(name);
    }
  }
  return result;
}

// The entry of a loaded folder in a sharing action's map, or Refused
// "De map kon niet worden geladen.".
template <class Folder>
ClientResult<const Folder*> folder_load_error(const std::map<core::ByteArray<16>, Folder>& loaded,
                                              const core::ByteArray<16>& folder_id) {
  auto it = loaded.find(folder_id);
  if (it == loaded.end()) return tl::unexpected(ClientError::Refused{"De map kon niet worden geladen."});
  return &it->second;
}

}  // namespace lockwren::client
