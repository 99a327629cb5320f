#pragma once
// Ed25519 (RFC 8032) from 32-byte seeds, strict verification, and the framing
// of signed payloads. A signature is always made over the complete payload
// (label included); the signed bytes are payload ‖ 00 00 00 40 ‖ signature.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>

namespace lockwren::core {

inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kSignatureFieldSize = 4 + kSignatureSize;

ByteArray<32> ed25519_public_key(const Key32& seed);

// Deterministic; cannot fail.
ByteArray<64> sign(const Key32& seed, ByteView message);

// Strict: the key must decode and not be of small order, S canonical, R not of
// small order, no cofactor. An unusable key and a wrong signature are both
// BadSignature.
CoreResult<void> verify_signature(ByteView message, ByteView signature, ByteView public_key);

// payload ‖ 00 00 00 40 ‖ signature.
Bytes signed_payload_bytes(ByteView payload, const ByteArray<64>& signature);

}  // namespace lockwren::core
