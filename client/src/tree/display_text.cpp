#include <lockwren/client/tree/display_text.hpp>

#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::client::tree {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

// Reads one character at text[at]. A well-formed sequence gives its value and
// length; otherwise the length is that of the maximal subpart (at least 1)
// and valid is false, as the standard lossy conversion counts it.
struct Read {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};

Read read_char(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  char32_t value = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1, value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2, value = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3, value = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= text.size()) return {0, i, false};
    const std::uint8_t next = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xbf;
    if (next < lo || next > hi) return {0, i, false};
    value = (value << 6) | (next & 0x3f);
  }
  return {value, i, true};
}

std::string clean(std::string_view bytes, bool hide) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Read r = read_char(bytes, at);
    if (!r.valid) {
      out += kReplacement;
    } else if (hide && is_hidden(r.value)) {
      out += '?';
    } else {
      out.append(bytes.substr(at, r.length));
    }
    at += r.length;
  }
  return out;
}

}  // namespace

std::string sanitize_display_text(std::string_view bytes) { return clean(bytes, true); }

std::string lossy_utf8(std::string_view bytes) { return clean(bytes, false); }

std::string sanitize_display_text(core::ByteView bytes) {
  return sanitize_display_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string fork_text(const core::ByteArray<16>& id) {
  return std::string(kForkPrefix) + wire::format_uuid(id) + " past niet op deze keten.";
}

std::string rollback_text(std::uint64_t seq) {
  return std::string(kRollbackPrefix) + " (kop " + std::to_string(seq) +
         " ontbreekt of verschilt). Dit kan knoeien zijn; er is niets gewijzigd.";
}

}  // namespace lockwren::client::tree
