#pragma once
// Runs of JSON string text that need no escape: the writer copies them out
// whole and the profile reader takes them in whole, eight bytes at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lockwren::client::wire::detail {

// Whether none of eight bytes ends a run of plain string text: a control
// byte, a byte past ASCII, a quote or a backslash.
inline bool plain_json_word(const char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w = 0;
  std::memcpy(&w, at, sizeof w);
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

// The end of the run of plain string text that starts at from.
inline std::size_t plain_json_run_end(std::string_view text, std::size_t from) {
  std::size_t run = from;
  while (run + 8 <= text.size() && plain_json_word(text.data() + run)) run += 8;
  while (run < text.size()) {
    const auto b = static_cast<unsigned char>(text[run]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++run;
  }
  return run;
}

}  // namespace lockwren::client::wire::detail
