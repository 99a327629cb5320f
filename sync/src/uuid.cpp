/*
 * Writes ids as lowercase hyphenated text and makes random ones.
 */
#include "lockwren/sync/uuid.hpp"

namespace lockwren::sync {

std::string uuid_text(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0f];
  }
  return out;
}

Uuid new_random_uuid(core::RandomSource& random) {
  Uuid id = random.array<16>();
  // Sets the version 4 and variant bits; 0xff becomes 0x4f here and 0xbf below.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace lockwren::sync
