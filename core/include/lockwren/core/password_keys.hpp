#pragma once
// Password key derivation: Argon2id stretches the password under the
// account's KdfParams, and HKDF-SHA-256 splits the 32-byte result into the
// key-encryption key (opens the account secret) and the authentication key
// (stands in for the password towards the server). One derivation can take
// seconds and up to 1 GiB, so callers run it on a blocking worker. The
// password is taken as given: no trimming, folding or normalisation.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/kdf_params.hpp>

#include <cstdint>

namespace lockwren::core {

// The ranges a derivation accepts, inclusive.
inline constexpr std::uint32_t kKdfMinMemoryKib = 19456;
inline constexpr std::uint32_t kKdfMaxMemoryKib = 1048576;
inline constexpr std::uint32_t kKdfMinIterations = 2;
inline constexpr std::uint32_t kKdfMaxIterations = 64;
inline constexpr std::uint32_t kKdfMinLanes = 1;
inline constexpr std::uint32_t kKdfMaxLanes = 16;

// Both keys are wiped when the value is dropped.
struct PasswordKeys {
  Key32 kek;
  Key32 auth_key;
};

// Argon2id version 0x13, 32-byte output, no secret or associated data.
// KeyDerivationFailed for an algorithm other than 1, a value outside the
// ranges above, or an error of Argon2 itself.
CoreResult<Key32> argon2id_hash(ByteView password, const KdfParams& params);

// HKDF-SHA-256 without salt: one extract, then expand with "lockwren/v1/kek"
// and "lockwren/v1/auth".
PasswordKeys split_password_key(const Key32& password_key);

// argon2id_hash then split_password_key; the entry point of the account
// operations.
CoreResult<PasswordKeys> derive_password_keys(ByteView password, const KdfParams& params);

}  // namespace lockwren::core
