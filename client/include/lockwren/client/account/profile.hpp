#pragma once
// The login profile "profiel.json": the one file that makes this device a
// signed-in device of one account. Its plain members say which server,
// account and device it belongs to; `sealed` is a kind-1 envelope under the
// account's key-encryption key holding the device's secrets as compact JSON.
//
//   {                                     SecretsRepr (sealed, compact):
//     "server": "https://...",              writer_secret   base64url, 32 bytes
//     "email": "...",                       writer_cert     base64url
//     "user_id": "<uuid>",                  refresh_token   text
//     "writer_id": "<uuid>",                access_token    text (absent: "")
//     "kdf_params": "<base64url>",          known_heads     {uuid: {seq, hash}}
//     "wrapped_account_secret": "<b64>",    pins            {uuid: Pin}
//     "sealed": "<base64url>"               root_folder     null or uuid (absent: null)
//   }
//
// The associated data of the seal binds user_id, writer_id, server and email,
// so a file whose plain members were edited no longer opens. Reading is
// strict: one object, each required member once, nothing but white space
// after it; members of other names are skipped (and gone after the next
// write). Every failure to read or open is the one damaged-profile error.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/wire/date_time.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/random.hpp>

namespace lockwren::client {

using ProfileId = core::ByteArray<16>;

// An account key of another user that this device has pinned.
struct Pin {
  core::Bytes account_public_keys;
  std::string fingerprint;
  std::optional<std::string> email;
  wire::DateTime first_seen;
  bool confirmed = false;
  bool operator==(const Pin&) const = default;
};

// The last verified head of a folder.
struct KnownHead {
  std::uint64_t seq = 0;
  core::ByteArray<32> hash{};
  bool operator==(const KnownHead&) const = default;
};

struct Profile {
  std::string server;
  std::string email;
  ProfileId user_id{};
  ProfileId writer_id{};
  core::Bytes kdf_params;
  core::Bytes wrapped_account_secret;
  core::Bytes sealed;
  bool operator==(const Profile&) const = default;
};

// The opened sealed part. Token texts and the writer secret are wiped when
// the value is dropped or moved from.
struct ProfileSecrets {
  ProfileSecrets() = default;
  ProfileSecrets(const ProfileSecrets&) = default;
  ProfileSecrets(ProfileSecrets&& other) noexcept;
  ProfileSecrets& operator=(const ProfileSecrets&);
  ProfileSecrets& operator=(ProfileSecrets&& other) noexcept;
  ~ProfileSecrets();

  core::SecretArray<32> writer_secret;
  core::Bytes writer_cert;
  core::SecretString refresh_token;
  core::SecretString access_token;
  std::map<ProfileId, KnownHead> known_heads;
  std::map<ProfileId, Pin> pins;
  std::optional<ProfileId> root_folder;
};

// Overwrites the whole buffer of a secret text, the small-string buffer too.
void wipe_text(core::SecretString& text) noexcept;

// "lockwren/v1/cli-profile", user_id, writer_id, then server and email each
// behind a u32 big-endian length.
core::Bytes profile_seal_aad(const Profile& profile);

// Opens profile.sealed with the key; any failure is the damaged profile.
ClientResult<ProfileSecrets> open_profile_secrets(const Profile& profile, const core::Key32& kek);

// Seals the secrets into profile.sealed with a fresh nonce (the first half of
// write_profile). Fails only with "Kon het profiel niet opbouwen.".
ClientResult<void> seal_profile_secrets(Profile& profile, const core::Key32& kek, const ProfileSecrets& secrets,
                                        core::RandomSource& random);

// The file's text: pretty-printed, two-space indent, no newline at the end.
std::string write_profile_json(const Profile& profile);
// Parses the file's text; the sealed part is not opened.
ClientResult<Profile> read_profile_json(std::string_view text);

}  // namespace lockwren::client
