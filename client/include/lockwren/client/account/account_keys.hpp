#pragma once
// The key work of the account flows: the API client for a server address,
// this device's writer, the account secret opened from the server's record
// and sealed under a wrapping key, the key material of a new account, the
// password keys, invitation tokens and the recovery check tag. The
// derivations block for a long time (Argon2id with 64 MiB): callers run them
// on the blocking pool.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/account_replies.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/kdf_params.hpp>
#include <lockwren/core/password_keys.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/recovery_code.hpp>
#include <lockwren/core/writer_cert.hpp>

namespace lockwren::client::account {

using UserId = core::ByteArray<16>;

// The default server endpoint; invitation links name it.
inline constexpr std::string_view kDefaultServerAddress = "https://lockwren.nl";
inline constexpr std::string_view kInvitationLinkPath = "/uitnodiging#";
inline constexpr std::size_t kInvitationTokenBytes = 32;

inline constexpr std::uint32_t kFreshKdfMemoryKib = 65536;
inline constexpr std::uint32_t kFreshKdfIterations = 3;
inline constexpr std::uint32_t kFreshKdfLanes = 1;

struct ServerClient {
  std::shared_ptr<api::ApiClient> api;
  std::string address;  // normalised
};
// A client without a token: protocol "server_url" for an unusable address.
AccountResult<ServerClient> api_client_for_server(std::string_view address);

// Nothing given passes; text that is not JSON is protocol "webauthn_answer".
AccountResult<void> parse_webauthn_answer(const std::optional<std::string>& answer);

struct DeviceWriter {
  UserId writer_id{};
  core::Key32 writer_secret;  // Ed25519 seed
  core::ByteArray<32> public_key{};
  core::WriterCert cert;
  core::Bytes cert_bytes;
};
AccountResult<DeviceWriter> new_device_writer(const core::AccountSecret& account_secret, const UserId& user_id);

struct OpenedAccount {
  core::AccountSecret secret;
  core::AccountPublicKeys keys;
  UserId user_id{};
  core::Bytes wrapped_account_secret;
};
// Checks the server's account record against the parameters the key was
// derived with, opens its secret and compares its public keys.
AccountResult<OpenedAccount> open_server_account_secret(wire::AccountInfo record, core::ByteView kdf_params,
                                                        const core::Key32& kek);

// The 64-byte secret sealed (kind 1, fresh nonce) for label and user id.
core::Bytes seal_account_secret(const core::AccountSecret& secret, std::string_view label, const UserId& user_id,
                                const core::Key32& wrapping_key, core::RandomSource& random);

// Argon2id 0x13, 64 MiB, 3 passes, 1 lane, a fresh 16-byte salt.
core::KdfParams fresh_kdf_params(core::RandomSource& random);

struct EnrollmentKeys {
  core::Bytes kdf_params;  // 59-byte encoding
  core::Bytes account_public_keys;
  core::Bytes wrapped_account_secret;
  core::Bytes wrapped_recovery_secret;
  core::Key32 auth_key;
  core::Key32 kek;
  core::AccountSecret account_secret;
  core::RecoveryCode recovery_secret;
};
// Blocks: one Argon2id derivation.
AccountResult<EnrollmentKeys> prepare_enrollment_keys(const UserId& user_id, std::string_view password,
                                                      core::RandomSource& random);

// The unchanged account secret under a new password: fresh parameters, the
// new password's keys and the secret sealed under its key-encryption key.
// protocol "kdf_unusable" when the keys cannot be derived. Blocks: one
// Argon2id derivation.
struct NewPasswordWrap {
  core::Bytes kdf_params;  // 59-byte encoding
  core::Bytes wrapped_account_secret;
  core::Key32 auth_key;
  core::Key32 kek;
};
AccountResult<NewPasswordWrap> wrap_for_new_password(const core::AccountSecret& secret, const UserId& user_id,
                                                     std::string_view password, core::RandomSource& random);

// The password keys for the account's encoded parameters: protocol
// "kdf_unreadable" when they do not decode, "kdf_unusable" when they do not
// derive. Blocks.
AccountResult<core::PasswordKeys> derive_login_keys_now(std::string_view password, core::ByteView kdf_params);

// The token of a pasted invitation link or a bare token; invalid_invitation
// for anything that does not decode to 32 bytes.
AccountResult<core::SecretString> token_from_invitation_link(std::string_view pasted);

// BLAKE3 keyed by the account secret's recovery-check key over the recovery
// secret's authentication key.
core::ByteArray<32> recovery_check_tag(const core::AccountSecret& secret, const core::RecoveryCode& recovery);

// The secret printed as its recovery code and read back; protocol
// "recovery_code" when that fails.
AccountResult<core::RecoveryCode> check_recovery_secret(const core::RecoveryCode& recovery);

// Number of Unicode scalar values; invalid UTF-8 bytes count one each.
std::size_t count_chars(std::string_view text);
// Unicode white space removed at both ends.
std::string_view trim_unicode_space(std::string_view text);
// A typed code trimmed where it is held; the untrimmed text is wiped.
void trim_code(core::SecretString& code);

}  // namespace lockwren::client::account
