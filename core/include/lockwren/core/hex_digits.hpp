#pragma once
// Lower-case hex written in place, for the text forms built by the thousand
// (the ids and hashes of a folder listing): one two-byte copy per byte from
// a table, and no string in between.
#include <array>
#include <cstdint>
#include <cstring>

#include <lockwren/core/bytes.hpp>

namespace lockwren::core {

inline constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < pairs.size(); ++b) pairs[b] = {digits[b >> 4], digits[b & 0x0f]};
  return pairs;
}();

// Writes 2 * bytes.size() digits at out; gives the end of what it wrote.
inline char* write_hex(ByteView bytes, char* out) noexcept {
  for (std::uint8_t b : bytes) {
    std::memcpy(out, kHexPairs[b].data(), 2);
    out += 2;
  }
  return out;
}

}  // namespace lockwren::core
