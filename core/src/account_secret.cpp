/*
 * Creates, seals and opens the 64-byte account secret: an X25519 secret key followed by an Ed25519
 * signing seed. Sealing writes both halves into a labelled plaintext and encrypts it with
 * associated data made of a purpose label and the user id; opening rebuilds that data and splits
 * the plaintext again. The recovery wrap takes this path with a key derived from the recovery
 * code, so both directions need the same code, user id and label.
 */
#include <lockwren/core/account_secret.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>

#include <cstring>

namespace lockwren::core {
namespace {

constexpr std::size_t kHalf = 32;

SecretBytes account_secret_plaintext(const AccountSecret& secret) {
  Encoder e = begin_payload(labels::kAccountSecretPlaintext, kAccountSecretPlaintextSize);
  e.put_bytes(secret.bytes.view().first(kHalf));
  e.put_bytes(secret.bytes.view().subspan(kHalf));
  return std::move(e).finish_secret();
}

// The plaintext must be exactly label, 32-byte string, 32-byte string.
CoreResult<AccountSecret> read_account_secret_plaintext(ByteView plaintext) {
  Decoder d(plaintext);
  Key32 x25519_secret;
  Key32 signing_seed;
  bool read = d.label(labels::kAccountSecretPlaintext) && d.fixed_bytes(x25519_secret) && d.fixed_bytes(signing_seed);
  // The halves stay in their own wiped buffers until the whole plaintext is accepted, so no partly
  // filled secret is returned.
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  AccountSecret secret;
  std::memcpy(secret.bytes.data(), x25519_secret.data(), kHalf);
  std::memcpy(secret.bytes.data() + kHalf, signing_seed.data(), kHalf);
  return secret;
}

}  // namespace

Key32 AccountSecret::x25519_secret() const noexcept { return Key32::from(bytes.view().first(kHalf)); }

Key32 AccountSecret::signing_seed() const noexcept { return Key32::from(bytes.view().subspan(kHalf)); }

AccountSecret new_account_secret(RandomSource& random) {
  AccountSecret secret;
  // With a deterministic source the order matters: swapping the two calls would give another
  // secret for the same seed.
  random.fill(secret.bytes.mutable_view().first(kHalf));
  random.fill(secret.bytes.mutable_view().subspan(kHalf));
  return secret;
}

AccountPublicKeys account_keys_from_secret(const AccountSecret& secret, const ByteArray<16>& user_id) {
  AccountPublicKeys keys;
  keys.x25519_public = primitives::x25519_public_key(secret.bytes.view().first(kHalf));
  keys.ed25519_public = ed25519_public_key(secret.signing_seed());
  keys.user_id = user_id;
  return keys;
}

Bytes account_secret_aad(std::string_view label, const ByteArray<16>& user_id) {
  // A 4-byte length, the label and 16 id bytes: a 21-byte label gives 41.
  Encoder e = begin_payload(label, 4 + label.size() + user_id.size());
  e.put_id(user_id);
  return std::move(e).finish();
}

CoreResult<AccountSecret> open_account_secret(ByteView envelope, const ByteArray<16>& user_id, const Key32& key,
                                              std::string_view label) {
  // An envelope sealed for another user or under another label fails authentication here, even
  // with the right key.
  auto plaintext = open_symmetric(key, account_secret_aad(label, user_id), envelope);
  if (!plaintext) return tl::unexpected(plaintext.error());
  // The SecretBytes wipes the plaintext whether or not it has the right shape.
  return read_account_secret_plaintext(*plaintext);
}

Bytes wrap_account_secret_for_recovery(const AccountSecret& secret, const ByteArray<16>& user_id,
                                       const RecoveryCode& recovery, RandomSource& random) {
  Key32 kek = recovery_kek(recovery);
  SecretBytes plaintext = account_secret_plaintext(secret);
  // The same code gives the same key each time, so each wrap needs a fresh nonce.
  ByteArray<24> nonce = random.array<24>();
  return seal_symmetric(kek, account_secret_aad(labels::kRecoveryWrap, user_id), nonce, plaintext);
}

CoreResult<AccountSecret> open_recovery_wrap(ByteView envelope, const ByteArray<16>& user_id,
                                             const RecoveryCode& recovery) {
  Key32 kek = recovery_kek(recovery);
  return open_account_secret(envelope, user_id, kek, labels::kRecoveryWrap);
}

Key32 recovery_check(const AccountSecret& secret) {
  // Covers both halves, and the label as context separates the result from other keys derived from
  // the secret.
  return primitives::blake3_derive_key(labels::kRecoveryCheck, secret.bytes);
}

}  // namespace lockwren::core
