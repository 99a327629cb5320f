#include <lockwren/core/utf8.hpp>

#include <cstdint>

namespace lockwren::core {

bool next_scalar(std::string_view text, std::size_t& at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    out = lead;
    ++at;
    return true;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (length > text.size() - at) return false;
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t next = byte(at + i);
    if ((next & 0xc0) != 0x80) return false;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
  out = value;
  at += length;
  return true;
}

bool is_utf8(ByteView bytes) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_utf8(std::string_view text) {
  std::size_t at = 0;
  char32_t c = 0;
  while (at < text.size()) {
    if (!next_scalar(text, at, c)) return false;
  }
  return true;
}

}  // namespace lockwren::core
