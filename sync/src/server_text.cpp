#include "server_text.hpp"

#include <lockwren/core/utf8.hpp>

namespace lockwren::sync::detail {

namespace {

bool is_hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

std::string sanitize_server_text(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 3) / 4);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    char32_t c = 0;
    if (!core::next_scalar(text, at, c)) {
      // A malformed byte is shown as "?" as well rather than passed on.
      out += '?';
      ++at;
      continue;
    }
    if (is_hidden(c)) {
      out += '?';
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t at = 0;
    char32_t c = 0;
    if (!core::next_scalar(text, at, c) || !is_white_space(c)) break;
    text.remove_prefix(at);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4) --start;
    std::size_t at = start;
    char32_t c = 0;
    if (!core::next_scalar(text, at, c) || at != text.size() || !is_white_space(c)) break;
    text.remove_suffix(at - start);
  }
  return text;
}

}  // namespace lockwren::sync::detail
