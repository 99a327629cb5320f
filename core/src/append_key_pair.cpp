/*
 * Pairs a seed with the X25519 public key computed from it.
 */
#include <lockwren/core/append_key_pair.hpp>

#include <lockwren/core/primitives.hpp>

namespace lockwren::core {

AppendKeyPair append_key_pair_from_seed(const Key32& seed) {
  return AppendKeyPair(seed, primitives::x25519_public_key(seed));
}

}  // namespace lockwren::core
