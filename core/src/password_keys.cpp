/*
 * Derives two separate keys from a password: Argon2id stretches it into one 32-byte key, and HKDF
 * splits that key under two labels. The parameters are tested against fixed bounds before Argon2
 * runs.
 */
#include <lockwren/core/password_keys.hpp>

#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

#include "kdf_bounds.hpp"

namespace lockwren::core {

namespace detail {

// All bounds are inclusive. argon2id_hash calls this first, so parameters out of range cost
// neither memory nor time.
bool kdf_params_usable(const KdfParams& params) noexcept {
  return params.algorithm == kKdfAlgorithmArgon2id && params.memory_kib >= kKdfMinMemoryKib &&
         params.memory_kib <= kKdfMaxMemoryKib && params.iterations >= kKdfMinIterations &&
         params.iterations <= kKdfMaxIterations && params.lanes >= kKdfMinLanes && params.lanes <= kKdfMaxLanes;
}

}  // namespace detail

CoreResult<Key32> argon2id_hash(ByteView password, const KdfParams& params) {
  if (!detail::kdf_params_usable(params)) return tl::unexpected(CoreError::key_derivation_failed());
  Key32 out;
  // The primitive wipes its output itself when Argon2 reports an error.
  if (!primitives::argon2id(password, params.salt, {params.memory_kib, params.iterations, params.lanes},
                            out.mutable_view())) {
    return tl::unexpected(CoreError::key_derivation_failed());
  }
  return out;
}

// Both keys come from the same extracted key and differ only through the label. The labels must
// therefore stay distinct, and changing one changes the key derived for every password.
PasswordKeys split_password_key(const Key32& password_key) {
  Key32 prk = primitives::hkdf_extract({}, password_key);
  PasswordKeys keys;
  primitives::hkdf_expand(prk, as_bytes(labels::kKek), keys.kek.mutable_view());
  primitives::hkdf_expand(prk, as_bytes(labels::kAuth), keys.auth_key.mutable_view());
  return keys;
}

CoreResult<PasswordKeys> derive_password_keys(ByteView password, const KdfParams& params) {
  // Refused parameters and a failure inside Argon2 give the same error, so callers cannot tell
  // them apart.
  auto password_key = argon2id_hash(password, params);
  if (!password_key) return tl::unexpected(password_key.error());
  return split_password_key(*password_key);
}

}  // namespace lockwren::core
