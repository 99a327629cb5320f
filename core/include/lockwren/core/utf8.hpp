#pragma once
// Strict UTF-8 reading: the one check of the whole program, for decoders,
// the local state and the JSON writer alike.
#include <lockwren/core/bytes.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace lockwren::core {

// One scalar value from UTF-8 at text[at] (at < text.size()), moving at past
// it; false for a malformed sequence (stray continuation byte, truncation,
// overlong form, surrogate, > U+10FFFF), and then at is left where it was.
bool next_scalar(std::string_view text, std::size_t& at, char32_t& out);

// True when the whole text is well-formed UTF-8 (empty included).
bool is_utf8(std::string_view text);
bool is_utf8(ByteView bytes);

// The lossy reading: like next_scalar, but always moves at forward. A
// malformed sequence is passed over by its maximal subpart (at least one
// byte), out becomes U+FFFD and the result is false.
bool next_scalar_or_subpart(std::string_view text, std::size_t& at, char32_t& out);

// Calls per_char(code, bytes) for each character of text in turn: bytes is
// its well-formed sequence, or empty for a malformed subpart (code U+FFFD).
template <class F>
void for_each_scalar(std::string_view text, F&& per_char) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    char32_t code = 0;
    const bool valid = next_scalar_or_subpart(text, at, code);
    per_char(code, valid ? text.substr(start, at - start) : std::string_view());
  }
}

// The text with U+FFFD in place of each malformed sequence (its maximal
// subpart), everything else unchanged.
std::string lossy_utf8(std::string_view text);

// Where the last character of text starts (text not empty): back over at
// most three continuation bytes.
std::size_t last_scalar_start(std::string_view text);

// Bytes code takes in UTF-8.
constexpr std::size_t utf8_length(char32_t code) { return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4; }

// Appends code (a scalar value) as UTF-8 to any string-like out.
template <class Out>
void append_utf8(Out& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace lockwren::core
