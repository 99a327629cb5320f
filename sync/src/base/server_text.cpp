/*
 * Trims Unicode white space from both ends of a text, one decoded character at a time. The result
 * is a view into the caller's bytes.
 */
#include "base/server_text.hpp"

#include <lockwren/core/utf8.hpp>

namespace lockwren::sync::detail {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t at = 0;
    char32_t c = 0;
    if (!core::next_scalar(text, at, c) || !is_white_space(c)) break;
    // next_scalar has moved at past the character, so it equals that character's length in bytes.
    text.remove_prefix(at);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    const std::size_t start = core::last_scalar_start(text);
    std::size_t at = start;
    char32_t c = 0;
    // The decoded character must end exactly where the text ends; otherwise trimming stops.
    if (!core::next_scalar(text, at, c) || at != text.size() || !is_white_space(c)) break;
    text.remove_suffix(at - start);
  }
  return text;
}

}  // namespace lockwren::sync::detail
