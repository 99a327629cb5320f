#include "lockwren/client/api/server_text.hpp"

#include <unicode/utf8.h>

namespace lockwren::client::api {

namespace {

bool is_hidden(UChar32 c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

}  // namespace

std::string sanitize_server_text(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 3) / 4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // A malformed sequence (c < 0) is shown as "?" too.
    if (c < 0 || is_hidden(c)) {
      out += '?';
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  return out;
}

}  // namespace lockwren::client::api
