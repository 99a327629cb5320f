/*
 * Normalizes and checks what the user types or pastes. Codes and links are stripped scalar by
 * scalar, and what is left is tested. Intermediate text that may be secret is wiped or kept in a
 * zeroing string.
 */
#include <lockwren/app/input_rules.hpp>

#include <lockwren/core/utf8.hpp>
#include <lockwren/core/white_space.hpp>

namespace lockwren::app {

namespace {

using Kind = client::account::FfiError::Kind;

bool is_invisible(char32_t c) { return c == 0x200b || c == 0x200c || c == 0x200d || c == 0x2060 || c == 0xfeff; }

// The text without the characters drop() names; malformed bytes are kept.
template <class Out, class Drop>
Out without(std::string_view text, Drop drop) {
  Out out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    char32_t c = 0;
    // The call moves at past one scalar or one malformed part, so the loop advances even on broken
    // input.
    const bool valid = core::next_scalar_or_subpart(text, at, c);
    if (valid && drop(c)) continue;
    out.append(text.data() + start, at - start);
  }
  return out;
}

// Covers the whole capacity, because bytes of longer earlier contents can lie beyond the current
// size.
void wipe(std::string& text) { core::secure_zero(text.data(), text.capacity()); }

}  // namespace

bool is_white_space(char32_t c) { return core::is_white_space(c); }

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  core::for_each_scalar(text, [&](char32_t, std::string_view) { ++count; });
  return count;
}

std::string strip_whitespace(std::string_view text) {
  return without<std::string>(text, [](char32_t c) { return core::is_white_space(c); });
}

std::string_view trim_whitespace(std::string_view text) { return core::trim_white_space(text); }

// "123 456" gives "123456"; five digits or a letter give nullopt. On success the caller holds the
// digits and has to wipe them.
std::optional<std::string> normalize_totp_code(std::string_view text) {
  std::string stripped = strip_whitespace(text);
  bool digits = stripped.size() == 6;
  for (char c : stripped) digits = digits && c >= '0' && c <= '9';
  if (digits) return stripped;
  wipe(stripped);
  return std::nullopt;
}

// Two blank codes do not match, so an empty answer cannot pass for an empty code.
bool codes_match(std::string_view a, std::string_view b) {
  const std::string left = strip_whitespace(a);
  return !left.empty() && left == strip_whitespace(b);
}

std::string_view error_kind_name(const client::account::FfiError& error) {
  switch (error.kind) {
    case Kind::offline:
    case Kind::unavailable:
    case Kind::not_logged_in:
    case Kind::device_revoked:
    case Kind::busy:
    case Kind::storage:
    case Kind::internal:
    case Kind::step_up_required:
    case Kind::wrong_kek:
    case Kind::repair_needed:
    case Kind::recovery_refused: return client::account::ffi_error_kind_name(error.kind);
    // Kinds outside the list above share one name, so what they were does not show in the result.
    default: return "other";
  }
}

// The pairs are tried once, in this order: <"abc"> loses its angle brackets first and its quotes
// next, leaving abc. The size test keeps a lone quote from counting as both ends.
std::optional<core::SecretString> clean_invitation_link(std::string_view text) {
  auto cleaned = without<core::SecretString>(text,
                                             [](char32_t c) { return core::is_white_space(c) || is_invisible(c); });
  static constexpr std::pair<char, char> kPairs[] = {{'<', '>'}, {'"', '"'}, {'\'', '\''}, {'(', ')'}};
  for (const auto& [open, close] : kPairs) {
    if (cleaned.size() >= 2 && cleaned.front() == open && cleaned.back() == close) {
      // The zeroing allocator wipes the storage the longer copy leaves.
      cleaned = core::SecretString(cleaned.substr(1, cleaned.size() - 2));
    }
  }
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Shows the server and path but replaces the token with a fixed run of bullets, so neither its
// text nor its length shows. Text for another server yields bullets alone.
std::string mask_invitation_link(std::string_view cleaned, std::string_view server_address) {
  static constexpr std::string_view kBullets =
      "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  const std::string prefix = std::string(server_address) + "/uitnodiging#";
  if (!cleaned.starts_with(prefix)) return std::string(kBullets);
  // The scheme part is everything up to and including "//", whatever the
  // scheme: a loopback server is http.
  std::string_view shown = prefix;
  if (const auto slashes = shown.find("//"); slashes != std::string_view::npos) shown.remove_prefix(slashes + 2);
  return std::string(shown) + std::string(kBullets);
}

}  // namespace lockwren::app
