#include <lockwren/client/api/server_text.hpp>

#include <lockwren/core/utf8.hpp>

namespace lockwren::client::api {

namespace {

bool is_hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

}  // namespace

std::string sanitize_server_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  core::for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
    // A malformed sequence (its maximal subpart) is shown as "?" too.
    if (bytes.empty() || is_hidden(c)) {
      out += '?';
    } else {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace lockwren::client::api
