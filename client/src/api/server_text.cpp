/*
 * Makes text from the server fit to display by putting a "?" in place of each invisible or control
 * character and passing the rest on byte for byte.
 */
#include <lockwren/client/api/server_text.hpp>

#include <unicode/uchar.h>

#include <lockwren/core/utf8.hpp>

namespace lockwren::client::api {

namespace {

bool is_hidden(char32_t c) {
  const auto scalar = static_cast<UChar32>(c);
  switch (u_charType(scalar)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return u_hasBinaryProperty(scalar, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
  }
}

}  // namespace

std::string sanitize_server_text(std::string_view text) {
  std::string out;
  // Enough for the whole result, as a replacement is a single byte: the three bytes of U+202E
  // become one "?". Newlines and tabs are replaced as well.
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
