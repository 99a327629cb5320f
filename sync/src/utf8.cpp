/*
 * Decodes one UTF-8 character from the front of a text, and checks whole texts by doing so until
 * nothing is left.
 */
#include "utf8.hpp"

namespace lockwren::sync::detail {

std::optional<Utf8Char> decode_utf8_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t length;
  char32_t code;
  char32_t minimum;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2, code = b0 & 0x1f, minimum = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, code = b0 & 0x0f, minimum = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4, code = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // Each following byte adds six bits: C3 A9 starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    code = (code << 6) | (b & 0x3f);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
  return Utf8Char{code, length};
}

// An empty text is valid. Each decoded length is at least 1, so the loop ends.
bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8_char(text);
    if (!c) return false;
    text.remove_prefix(c->length);
  }
  return true;
}

}  // namespace lockwren::sync::detail
