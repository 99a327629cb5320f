#pragma once
// Replies about a folder's share links and app keys, a contact looked up by
// e-mail address, the account's own devices and a re-authentication challenge.
// Texts (kinds, scopes, factors) are taken as given; their meaning belongs to
// the code that acts on them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::wire {

struct LinkInfo {
  Uuid link_id{};
  std::string kind;
  std::optional<Uuid> node_id;
  std::optional<std::uint32_t> key_generation;
  std::optional<std::uint32_t> current_key_generation;
  core::Bytes owner_copy;  // the owner's sealed copy of the link's key
  std::optional<core::Bytes> kdf_params;
  std::optional<DateTime> expires_at;
  DateTime created_at;
  bool revoked = false;
  bool expired = false;
  // The sealed link key as it stands; a server may leave it out.
  std::optional<core::Bytes> link_blob;
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};
template <>
struct WireRecord<LinkInfo> {
  static const RecordSpec& spec();
};

struct AppKeyInfo {
  Uuid app_key_id{};
  std::string name;
  std::string scope;
  std::optional<Uuid> writer_id;
  std::optional<Uuid> parent_node;
  DateTime created_at;
  std::optional<DateTime> last_used_at;
  bool revoked = false;
  friend bool operator==(const AppKeyInfo&, const AppKeyInfo&) = default;
};
template <>
struct WireRecord<AppKeyInfo> {
  static const RecordSpec& spec();
};

struct ContactDevice {
  Uuid writer_id{};
  core::Bytes writer_cert;
  friend bool operator==(const ContactDevice&, const ContactDevice&) = default;
};
template <>
struct WireRecord<ContactDevice> {
  static const RecordSpec& spec();
};

struct ContactInfo {
  Uuid user_id{};
  core::Bytes account_public_keys;     // "lockwren/v1/account-public-keys" payload
  std::vector<ContactDevice> devices;  // absent: empty; null refused
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};
template <>
struct WireRecord<ContactInfo> {
  static const RecordSpec& spec();
};

struct OwnDevice {
  Uuid writer_id{};
  std::string name;
  bool current = false;  // the device that asks; absent: false; null refused
  std::optional<DateTime> created_at;
  core::Bytes writer_cert;
  friend bool operator==(const OwnDevice&, const OwnDevice&) = default;
};
template <>
struct WireRecord<OwnDevice> {
  static const RecordSpec& spec();
};

struct ReauthStart {
  core::SecretString challenge_token;
  std::vector<std::string> factors;
  std::optional<JsonValue> webauthn_options;  // held whole; null gives none
  friend bool operator==(const ReauthStart&, const ReauthStart&) = default;
};
template <>
struct WireRecord<ReauthStart> {
  static const RecordSpec& spec();
};

}  // namespace lockwren::client::wire
