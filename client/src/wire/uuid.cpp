#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::client::wire {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens expected at the given text positions.
bool parse_digits(std::string_view text, bool hyphenated, Uuid& out) {
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_here) {
      if (text[i] != '-') return false;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return false;
    if (digit % 2 == 0) {
      out[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[digit / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digit;
  }
  return digit == 32;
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
  switch (text.size()) {
    case 32:
      ok = parse_digits(text, false, id);
      break;
    case 36:
      ok = parse_digits(text, true, id);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && parse_digits(text.substr(1, 36), true, id);
      break;
    case 45:
      ok = equals_ignoring_case(text.substr(0, 9), "urn:uuid:") &&
           parse_digits(text.substr(9), true, id);
      break;
    default:
      break;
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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0x0f]);
  }
  return out;
}

}  // namespace lockwren::client::wire
