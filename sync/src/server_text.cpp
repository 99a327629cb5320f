/*
 * Trims Unicode white space from both ends of a text, one decoded character at a time. The result
 * is a view into the caller's text, which must outlive it.
 */
#include "server_text.hpp"

#include "utf8.hpp"

namespace lockwren::sync::detail {

namespace {

// The code points with the Unicode White_Space property. Zero-width characters such as U+200B do
// not have it and stay.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

// A text of white space alone gives an empty view. Bytes that do not decode stop the trimming at
// that end.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8_char(text);
    if (!decoded || !is_white_space(decoded->code)) break;
    text.remove_prefix(decoded->length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4) --start;
    const auto decoded = decode_utf8_char(text.substr(start));
    // The character must end exactly at the end of the text. After "a" and U+3000 (e3 80 80) the
    // step back finds e3, and all three bytes go. For a space followed by a stray 80 it finds the
    // space, but 0 + 1 is not 2, so nothing is cut.
    if (!decoded || start + decoded->length != text.size() || !is_white_space(decoded->code)) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

}  // namespace lockwren::sync::detail
