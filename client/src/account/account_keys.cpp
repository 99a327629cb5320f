/*
 * Makes, wraps, opens and checks the key material of an account. A password and its KDF parameters
 * yield a KEK and an auth key; the KEK wraps the account secret, and at enrolment a second wrap
 * under a key from the recovery code is made as well. Logging in runs the other way:
 * derive_login_keys_now gives the KEK, and open_server_account_secret opens the server's record
 * with it and compares the public keys. The remaining functions prepare input for these steps,
 * such as an invitation link, or make the certificate for a new device.
 */
#include <lockwren/client/account/account_keys.hpp>

#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>
#include <lockwren/core/white_space.hpp>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <cstring>

namespace lockwren::client::account {

namespace {

tl::unexpected<AccountFailure> fail(AccountFailure failure) { return tl::unexpected(std::move(failure)); }

// The code point at i and the index after it; a bad byte is U+FFFD, one byte long.
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  UChar32 c = 0;
  std::int32_t next = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next, static_cast<std::int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(next)};
}

UserId random_uuid_v4() {
  UserId id = core::system_random().array<16>();
  // Sets the version and variant bits of a random UUID and leaves the other bits random: 0xab in
  // byte 6 becomes 0x4b, 0xff in byte 8 becomes 0xbf.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace

// Counts code points, not bytes or visible characters: an é stored as one code point takes two
// bytes in UTF-8 and counts once, while an e followed by a combining accent counts twice. The
// minimum password length is measured this way.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i = code_point_at(text, i).second;
  return n;
}

std::string_view trim_unicode_space(std::string_view text) { return core::trim_white_space(text); }

// The trimmed copy is complete before it is assigned, which matters because the trimmed view
// points into the old code.
void trim_code(core::SecretString& code) { code = core::SecretString(trim_unicode_space(core::text_of(code))); }

AccountResult<ServerClient> api_client_for_server(std::string_view address) {
  auto checked = api::check_server_url(address);
  if (!checked) return fail({AccountError::protocol("server_url"), std::move(checked.error())});
  auto client = api::new_api_client(*checked, std::nullopt);
  if (!client) return fail(account_error_with_source(std::move(client.error())));
  // The address moves out last, because new_api_client still reads it above. Callers keep this
  // checked form and not the text they passed in.
  return ServerClient{std::move(*client), std::move(*checked)};
}

AccountResult<void> parse_webauthn_answer(const std::optional<std::string>& answer) {
  if (!answer) return {};
  // Only tests that the text is JSON; its members are not looked at. No answer at all is accepted
  // too.
  if (!nlohmann::json::accept(*answer)) return fail(account_protocol_error("webauthn_answer"));
  return {};
}

// Every call makes a new key pair and a new writer id, and certifies the public key with the
// account secret. The result holds the private half as well, so the caller must pass on this same
// object: a second call gives a different device.
AccountResult<DeviceWriter> new_device_writer(const core::AccountSecret& account_secret, const UserId& user_id) {
  DeviceWriter writer;
  writer.writer_secret = core::Key32(core::system_random().array<32>());
  writer.writer_id = random_uuid_v4();
  writer.public_key = core::ed25519_public_key(writer.writer_secret);
  auto cert = core::sign_writer_cert(account_secret, user_id, writer.writer_id, core::WriterKind::Device, 1,
                                     std::nullopt, writer.public_key, tree::now_unix_ms());
  if (!cert) return fail(account_error_with_source(crypto_check_error(cert.error())));
  writer.cert_bytes = core::signed_writer_cert_bytes(*cert);
  writer.cert = std::move(*cert);
  return writer;
}

AccountResult<OpenedAccount> open_server_account_secret(wire::AccountInfo record, core::ByteView kdf_params,
                                                        const core::Key32& kek) {
  // The KEK was derived from the parameters the caller holds, so a record with others is refused
  // before anything is opened. Comparing sizes first keeps std::equal from reading past the
  // shorter one.
  if (record.kdf_params.size() != kdf_params.size() ||
      !std::equal(kdf_params.begin(), kdf_params.end(), record.kdf_params.begin())) {
    return fail(account_protocol_error("kdf_changed"));
  }
  auto secret = core::open_account_secret(record.wrapped_account_secret, record.user_id, kek);
  if (!secret) return fail(account_protocol_error("secret_unopened"));
  OpenedAccount opened;
  opened.keys = core::account_keys_from_secret(*secret, record.user_id);
  // Opening the secret does not show that the public keys in the record belong to it, so they are
  // computed again from the secret and compared as encoded bytes.
  if (core::account_public_keys_payload(opened.keys) != record.account_public_keys) {
    return fail(account_protocol_error("keys_mismatch"));
  }
  opened.secret = std::move(*secret);
  opened.user_id = record.user_id;
  opened.wrapped_account_secret = std::move(record.wrapped_account_secret);
  return opened;
}

// The label and user id go into the associated data, so a wrap made for one purpose or account
// does not open as another. Each call draws a new nonce.
core::Bytes seal_account_secret(const core::AccountSecret& secret, std::string_view label, const UserId& user_id,
                                const core::Key32& wrapping_key, core::RandomSource& random) {
  // The 112-byte plaintext that core::open_account_secret reads.
  core::Encoder e = core::begin_payload(core::labels::kAccountSecretPlaintext, core::kAccountSecretPlaintextSize);
  // The order is part of the format: first the X25519 secret, then the signing seed.
  e.put_bytes(secret.x25519_secret());
  e.put_bytes(secret.signing_seed());
  const core::SecretBytes plaintext = std::move(e).finish_secret();
  const core::ByteArray<24> nonce = random.array<24>();
  return core::seal_symmetric(wrapping_key, core::account_secret_aad(label, user_id), nonce,
                              core::ByteView(plaintext.data(), plaintext.size()));
}

// The new salt makes the same password give other keys each time, so the parameters must be stored
// with whatever is wrapped under those keys.
core::KdfParams fresh_kdf_params(core::RandomSource& random) {
  core::KdfParams params;
  params.algorithm = core::kKdfAlgorithmArgon2id;
  params.memory_kib = kFreshKdfMemoryKib;
  params.iterations = kFreshKdfIterations;
  params.lanes = kFreshKdfLanes;
  params.salt = random.array<16>();
  return params;
}

// Wraps one account secret twice: under the KEK from the password and under a key from the
// recovery code, each with its own label. The password derivation is deliberately heavy, so
// accept_invitation runs this on a thread pool.
AccountResult<EnrollmentKeys> prepare_enrollment_keys(const UserId& user_id, std::string_view password,
                                                      core::RandomSource& random) {
  const core::KdfParams params = fresh_kdf_params(random);
  auto keys = core::derive_password_keys(core::as_bytes(password), params);
  if (!keys) return fail(account_protocol_error("kdf_unusable"));
  EnrollmentKeys out;
  out.account_secret = core::new_account_secret(random);
  random.fill(out.recovery_secret.mutable_view());
  out.wrapped_account_secret = seal_account_secret(out.account_secret, core::labels::kAccountSecret, user_id, keys->kek,
                                                   random);
  const core::Key32 recovery_key = core::recovery_kek(out.recovery_secret);
  out.wrapped_recovery_secret = seal_account_secret(out.account_secret, core::labels::kRecoveryWrap, user_id,
                                                    recovery_key, random);
  out.kdf_params = core::kdf_params_payload(params);
  out.account_public_keys = core::account_public_keys_payload(
      core::account_keys_from_secret(out.account_secret, user_id));
  // Moved only now, because the first wrap above uses the KEK.
  out.kek = std::move(keys->kek);
  out.auth_key = std::move(keys->auth_key);
  return out;
}

// The account secret stays the same and only its password wrap is renewed, so the public keys are
// not recomputed and no recovery wrap is made.
AccountResult<NewPasswordWrap> wrap_for_new_password(const core::AccountSecret& secret, const UserId& user_id,
                                                     std::string_view password, core::RandomSource& random) {
  const core::KdfParams params = fresh_kdf_params(random);
  auto keys = core::derive_password_keys(core::as_bytes(password), params);
  if (!keys) return fail(account_protocol_error("kdf_unusable"));
  NewPasswordWrap out;
  out.wrapped_account_secret = seal_account_secret(secret, core::labels::kAccountSecret, user_id, keys->kek, random);
  out.kdf_params = core::kdf_params_payload(params);
  out.auth_key = std::move(keys->auth_key);
  out.kek = std::move(keys->kek);
  return out;
}

// Tells parameters that cannot be decoded from those that decode but that the derivation refuses.
// It runs on the calling thread.
AccountResult<core::PasswordKeys> derive_login_keys_now(std::string_view password, core::ByteView kdf_params) {
  auto params = core::decode_kdf_params(kdf_params);
  if (!params) return fail(account_protocol_error("kdf_unreadable"));
  auto keys = core::derive_password_keys(core::as_bytes(password), *params);
  if (!keys) return fail(account_protocol_error("kdf_unusable"));
  return std::move(*keys);
}

// Takes a whole link or a bare token. Without the expected prefix the text is decoded as it
// stands, so a link to another server fails as an invalid invitation.
AccountResult<core::SecretString> token_from_invitation_link(std::string_view pasted) {
  std::string_view text = trim_unicode_space(pasted);
  std::string prefix(kDefaultServerAddress);
  prefix += kInvitationLinkPath;
  if (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  auto decoded = wire::deserialize_base64url(text);
  const bool ok = decoded && decoded->size() == kInvitationTokenBytes;
  // The decoded bytes served only for the length check, so they are wiped on both outcomes; the
  // caller gets the token in its text form.
  if (decoded) core::secure_zero(decoded->data(), decoded->size());
  if (!ok) return fail(describe_account_error(AccountError::Kind::invalid_invitation));
  return core::SecretString(text);
}

// Ties a recovery code to one account secret: the key comes from the secret and the message from
// the code, so a change in either gives another tag.
core::ByteArray<32> recovery_check_tag(const core::AccountSecret& secret, const core::RecoveryCode& recovery) {
  const core::Key32 key = core::recovery_check(secret);
  const core::Key32 message = core::recovery_auth_key(recovery);
  return core::primitives::blake3_keyed(key, message);
}

// Passes the code through its printed form and returns what was read back, so the caller goes on
// with the value the printed text stands for.
AccountResult<core::RecoveryCode> check_recovery_secret(const core::RecoveryCode& recovery) {
  const core::SecretString printed = core::recovery_code_text(recovery);
  auto decoded = core::decode_recovery_code(printed);
  if (!decoded) return fail(account_protocol_error("recovery_code"));
  return std::move(*decoded);
}

}  // namespace lockwren::client::account
