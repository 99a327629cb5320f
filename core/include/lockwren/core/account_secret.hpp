#pragma once
// AccountSecret: the 64 bytes from which an account's two long-lived key
// pairs follow. Bytes 0-31 are the X25519 secret key (used directly as the
// scalar), bytes 32-63 the Ed25519 seed. It is only ever stored sealed, as a
// kind-1 envelope of 154 bytes around a 112-byte plaintext: under the
// password's key-encryption key ("lockwren/v1/account-secret") and, as the
// recovery wrap, under the key of the recovery code ("lockwren/v1/recovery-wrap").
// The user id is part of the associated data, so a copy opens only for its
// own account.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/recovery_code.hpp>

#include <cstddef>
#include <string_view>

namespace lockwren::core {

inline constexpr std::size_t kAccountSecretSize = 64;
inline constexpr std::size_t kAccountSecretPlaintextSize = 112;
inline constexpr std::size_t kSealedAccountSecretSize = 154;

// Wiped when dropped.
struct AccountSecret {
  SecretArray<kAccountSecretSize> bytes;

  // Bytes 0 to 31: the X25519 secret key.
  Key32 x25519_secret() const noexcept;
  // Bytes 32 to 63: the Ed25519 seed that signs for the account.
  Key32 signing_seed() const noexcept;

  friend bool operator==(const AccountSecret&, const AccountSecret&) = default;
};

// Two draws of 32 bytes: the X25519 secret key, then the Ed25519 seed.
AccountSecret new_account_secret(RandomSource& random);

// X25519(bytes 0-31, 9), the Ed25519 public key of bytes 32-63, and user_id.
AccountPublicKeys account_keys_from_secret(const AccountSecret& secret, const ByteArray<16>& user_id);

// Length-prefixed label, then the user id: 46 bytes for the password copy,
// 45 for the recovery wrap.
Bytes account_secret_aad(std::string_view label, const ByteArray<16>& user_id);

// Opens a sealed copy under key with the associated data of label and
// user_id. The envelope's own errors pass unchanged (a wrong key or user id is
// DecryptFailed); a plaintext of any other shape than the 112 bytes is
// Malformed.
CoreResult<AccountSecret> open_account_secret(ByteView envelope, const ByteArray<16>& user_id, const Key32& key,
                                              std::string_view label = labels::kAccountSecret);

// The recovery wrap: the secret sealed under recovery_kek(recovery) with a
// fresh nonce from random; 154 bytes.
Bytes wrap_account_secret_for_recovery(const AccountSecret& secret, const ByteArray<16>& user_id,
                                       const RecoveryCode& recovery, RandomSource& random);

CoreResult<AccountSecret> open_recovery_wrap(ByteView envelope, const ByteArray<16>& user_id,
                                             const RecoveryCode& recovery);

// BLAKE3 derive-key ("lockwren/v1/recovery-check") over the 64 bytes; used with
// recovery_auth_key to build the check value of the current recovery code.
Key32 recovery_check(const AccountSecret& secret);

}  // namespace lockwren::core
