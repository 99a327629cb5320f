#pragma once
// Byte contents for tests of the on-demand folder: a text's bytes, and a
// repeatable pseudo-random pattern (the same size and seed give the same bytes).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lockwren::platform_testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace lockwren::platform_testing
