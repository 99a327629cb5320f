#pragma once
// KdfParams: an account's password-stretching parameters, carried between
// server, login profile and device as one fixed 59-byte payload. The decoder
// checks only the form; the ranges are checked when a key is derived, so a
// well-formed payload with unusable values decodes and fails there.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kKdfParamsPayloadSize = 59;
inline constexpr std::uint8_t kKdfAlgorithmArgon2id = 1;

struct KdfParams {
  std::uint8_t algorithm = 0;    // 1 = Argon2id
  std::uint32_t memory_kib = 0;  // Argon2 memory cost
  std::uint32_t iterations = 0;  // Argon2 time cost
  std::uint32_t lanes = 0;       // Argon2 parallelism
  ByteArray<16> salt{};          // per account
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// Label, algorithm, memory_kib, iterations, lanes, salt: 59 bytes.
Bytes kdf_params_payload(const KdfParams& params);

// Exactly the 59 bytes above; any deviation is Malformed. No range check.
CoreResult<KdfParams> decode_kdf_params(ByteView bytes);

}  // namespace lockwren::core
