#pragma once
// The text form of a fingerprint, apart from the hash that feeds it, so the
// digit grouping can be tested on chosen bytes.
#include <lockwren/core/bytes.hpp>

#include <string>

namespace lockwren::core::detail {

inline constexpr std::size_t kFingerprintStreamSize = 60;

// Twelve 5-byte big-endian pieces, each modulo 100000 as five digits, joined
// by single spaces.
std::string fingerprint_text(const ByteArray<kFingerprintStreamSize>& stream);

}  // namespace lockwren::core::detail
