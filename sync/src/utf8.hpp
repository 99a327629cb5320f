#pragma once
// UTF-8 decoding for the few places that check texts byte by byte.
#include <optional>
#include <string_view>

namespace lockwren::sync::detail {

struct Utf8Char {
  char32_t code;
  std::size_t length;
};

// The character at the start of a non-empty text; none when the bytes there
// are not a well-formed UTF-8 sequence (overlong forms and surrogates included).
std::optional<Utf8Char> decode_utf8_char(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace lockwren::sync::detail
