/*
 * Decodes UTF-8 strictly, one scalar value at a time, and builds validation, lossy conversion and
 * white space trimming on that. next_scalar_or_subpart does the decoding and moves past bad input,
 * so that a caller can replace it and go on; next_scalar wraps it for callers that stop at the
 * first error. Both read text[at] at once, so `at` must be below text.size().
 */
#include <lockwren/core/utf8.hpp>
#include <lockwren/core/white_space.hpp>

#include <cstdint>

namespace lockwren::core {

bool next_scalar_or_subpart(std::string_view text, std::size_t& at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  out = U'\uFFFD';
  if (lead < 0x80) {
    out = lead;
    ++at;
    return true;
  }
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF, so a malformed sequence stops at its maximal subpart.
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  char32_t value = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1, value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2, value = lead & 0x0f;
    // These narrower ranges apply to the second byte only. E0 80 80 would be an overlong form, and
    // 80 is below A0, so it is refused at its second byte.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3, value = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence. One byte is skipped, so a loop over the text
    // still advances.
    ++at;
    return false;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= text.size()) break;
    const std::uint8_t next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) break;
    value = (value << 6) | (next & 0x3f);
  }
  // On failure the byte that did not fit is left for the next call: in E2 82 41 the first two
  // bytes are passed over and 'A' is read next.
  at += i;
  if (i <= need) return false;
  out = value;
  return true;
}

// On failure `at` and `out` keep their old values.
bool next_scalar(std::string_view text, std::size_t& at, char32_t& out) {
  std::size_t next = at;
  char32_t value = 0;
  if (!next_scalar_or_subpart(text, next, value)) return false;
  at = next;
  out = value;
  return true;
}

std::string lossy_utf8(std::string_view text) {
  // Valid text is itself, copied whole rather than scalar by scalar: a
  // listing shows thousands of names.
  if (is_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_scalar(text,
                  [&](char32_t, std::string_view bytes) { out.append(bytes.empty() ? kReplacementChar : bytes); });
  return out;
}

// The text must not be empty, or the subtraction wraps. It goes back over three continuation bytes
// at most, the longest tail a valid character has, and does not check that the result decodes.
std::size_t last_scalar_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4) --start;
  return start;
}

bool is_utf8(ByteView bytes) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_utf8(std::string_view text) {
  std::size_t at = 0;
  char32_t c = 0;
  while (at < text.size()) {
    // Runs of ASCII, most of every name, pass without decoding.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    if (!next_scalar(text, at, c)) return false;
  }
  return true;
}

}  // namespace lockwren::core

namespace lockwren::core {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t at = 0;
    char32_t c = 0;
    if (!next_scalar(text, at, c) || !is_white_space(c)) break;
    text.remove_prefix(at);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    const std::size_t start = last_scalar_start(text);
    std::size_t at = start;
    char32_t c = 0;
    // The character must end exactly at the end of the text. With a space and a stray 80, the
    // space decodes but stops one byte short, so nothing is trimmed.
    if (!next_scalar(text, at, c) || at != text.size() || !is_white_space(c)) break;
    text.remove_suffix(at - start);
  }
  return text;
}

}  // namespace lockwren::core
