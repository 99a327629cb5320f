/*
 * Turns UUID text into sixteen bytes and back, and makes random ids. uuid_field accepts four
 * spellings, told apart by length, while parse_hyphenated_uuid takes just the 36-character one;
 * both rest on parse_digits. format_uuid makes the string and lets write_uuid fill it.
 */
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/client/wire/uuid_text.hpp>

#include <algorithm>
#include <utility>

#include <lockwren/core/hex_digits.hpp>

namespace lockwren::client::wire {
namespace {

// 32 hex digits, with hyphens expected at the given text positions.
bool parse_digits(std::string_view text, bool hyphenated, Uuid& out) {
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    // A hyphen must stand at exactly these places: one missing there, or found elsewhere, fails
    // the whole text.
    if (hyphen_here != (text[i] == '-')) return false;
    if (!hyphen_here) digits.push_back(text[i]);
  }
  core::Bytes bytes;
  // Thirty-two digits give the sixteen bytes that out holds; on failure out is left untouched.
  if (digits.size() != 32 || !core::from_hex(digits, bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

ReadResult<Uuid> uuid_field(std::string_view text) {
  Uuid id{};
  bool ok = false;
  // The lengths are 32 bare digits, 36 with four hyphens, 38 with braces added, and 45 with the
  // nine characters of "urn:uuid:" in front.
  switch (text.size()) {
    case 32: ok = parse_digits(text, false, id); break;
    case 36: ok = parse_digits(text, true, id); break;
    case 38: ok = text.front() == '{' && text.back() == '}' && parse_digits(text.substr(1, 36), true, id); break;
    case 45: ok = equals_ignoring_case(text.substr(0, 9), "urn:uuid:") && parse_digits(text.substr(9), true, id); break;
    default: break;
  }
  if (!ok) return tl::unexpected(ReadError{ReadErrorKind::invalid_value, "geen geldige UUID"});
  return id;
}

std::optional<Uuid> parse_hyphenated_uuid(std::string_view text) {
  Uuid id{};
  if (text.size() != 36 || !parse_digits(text, true, id)) return std::nullopt;
  return id;
}

std::string format_uuid(const Uuid& id) {
  std::string out(kUuidTextSize, '\0');
  write_uuid(id, out.data());
  return out;
}

// Written in place, with no hex text in between: listings format thousands of ids.
char* write_uuid(const Uuid& id, char* out) noexcept {
  const core::ByteView bytes(id);
  // Groups of 4, 2, 2, 2 and 6 bytes, a hyphen between each two.
  out = core::write_hex(bytes.subspan(0, 4), out);
  // Bytes 4, 6 and 8 each start a two-byte group.
  for (std::size_t group = 4; group < 10; group += 2) {
    *out++ = '-';
    out = core::write_hex(bytes.subspan(group, 2), out);
  }
  *out++ = '-';
  // The returned pointer is 36 characters past the start; no terminator is written.
  return core::write_hex(bytes.subspan(10, 6), out);
}

Uuid new_random_uuid(core::RandomSource& random) {
  Uuid id = random.array<16>();
  // The high four bits become 4, the version of random UUIDs: 0xff turns into 0x4f.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xff turns into 0xbf and 0x00 into 0x80.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace lockwren::client::wire
