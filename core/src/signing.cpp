/*
 * Signs and checks messages with Ed25519, turning a failed check into bad_signature, and joins a
 * payload to its signature for storage or sending.
 */
#include <lockwren/core/signing.hpp>

#include <lockwren/core/primitives.hpp>

namespace lockwren::core {

ByteArray<32> ed25519_public_key(const Key32& seed) { return primitives::ed25519_public_key(seed); }

ByteArray<64> sign(const Key32& seed, ByteView message) { return primitives::ed25519_sign(seed, message); }

CoreResult<void> verify_signature(ByteView message, ByteView signature, ByteView public_key) {
  if (!primitives::ed25519_verify(message, signature, public_key)) {
    return tl::unexpected(CoreError::bad_signature());
  }
  return {};
}

Bytes signed_payload_bytes(ByteView payload, const ByteArray<64>& signature) {
  Bytes out;
  out.reserve(payload.size() + kSignatureFieldSize);
  out.insert(out.end(), payload.begin(), payload.end());
  // The length 64 as four bytes, most significant first, as in any other length-prefixed field, so
  // a decoder can read the signature as the last field of the payload.
  const std::uint8_t length[4] = {0, 0, 0, 64};
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

}  // namespace lockwren::core
