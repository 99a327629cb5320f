/*
 * Turns server names into names Windows accepts, and recognises local names that stem from them.
 * windows_safe_name replaces characters, shortens, then repairs the ending and the device stem;
 * numbered_name adds a counter to such a name. Numbering and its recognition both split through
 * split_for_number, so they must keep agreeing on where the extension starts. matches_remote_name
 * recomputes the safe form from the server name, so nothing about earlier renames has to be
 * stored. The marker and temporary-name tests stand apart and work on case-folded text.
 */
#include <lockwren/provider/win/names.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>
#include <lockwren/provider/win/paths.hpp>

namespace lockwren::provider::win {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Office and system temporary names ending in ".tmp" (lower-cased input).
bool is_temporary(std::string_view lower) {
  constexpr std::string_view kTmp = ".tmp";
  if (!ends_with(lower, kTmp) || lower.size() == kTmp.size()) return false;
  if (lower.front() == '~') return true;
  const std::string_view stem = lower.substr(0, lower.size() - kTmp.size());
  // Eight hex characters count only when digits and letters are mixed: "1a2b3c4d.tmp" is
  // temporary, while "12345678.tmp" and "deadbeef.tmp" are kept as ordinary names.
  if (stem.size() == 8) {
    bool digit = false;
    bool letter = false;
    bool all_hex = true;
    for (char c : stem) {
      all_hex = all_hex && is_hex(c);
      digit = digit || is_digit(c);
      letter = letter || (c >= 'a' && c <= 'f');
    }
    if (all_hex && digit && letter) return true;
  }
  // After "ppt" the rest must be hex with at least one digit, so "ppt1f.tmp" matches and
  // "pptabc.tmp" does not.
  if (stem.size() > 3 && stem.substr(0, 3) == "ppt") {
    bool digit = false;
    for (char c : stem.substr(3)) {
      if (!is_hex(c)) return false;
      digit = digit || is_digit(c);
    }
    return digit;
  }
  return false;
}

bool is_forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
         c == U'>' || c == U'?' || c == U'\\' || c == U'|';
}

// Room left for a numbered form's " (4294967295)" and the two underscores
// the rules below may add, so every name placement may choose stays within
// Windows' 255 UTF-16 units.
constexpr std::size_t kSafeBudget = 255 - 13 - 2;

// The text cut to at most `budget` UTF-16 units at a scalar boundary.
std::string cut_to_units(std::string_view text, std::size_t budget) {
  std::string out;
  std::size_t units = 0;
  // Once one character does not fit, everything after it is dropped too. Without this flag a
  // one-unit character could still slip in behind a skipped two-unit one, and the result would no
  // longer be a prefix of the text.
  bool full = false;
  core::for_each_scalar(text, [&](char32_t c, std::string_view) {
    const std::size_t width = c >= 0x10000 ? 2 : 1;
    if (full || units + width > budget) {
      full = true;
      return;
    }
    units += width;
    core::append_utf8(out, c);
  });
  return out;
}

// Shortens the stem (before the last '.', as numbered names split it) and
// keeps the extension, unless the extension alone takes most of the room.
std::string shorten(std::string text) {
  if (platform::cf::utf16_length(text) <= kSafeBudget) return text;
  const std::size_t dot = text.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    const std::string ext = text.substr(dot);
    const std::size_t ext_units = platform::cf::utf16_length(ext);
    // With a budget of 240, an extension of up to 120 units is kept whole: a 250-unit name ending
    // in ".txt" keeps 236 units of stem plus those 4. A longer extension is cut along with the
    // rest.
    if (ext_units <= kSafeBudget / 2) return cut_to_units(text.substr(0, dot), kSafeBudget - ext_units) + ext;
  }
  return cut_to_units(text, kSafeBudget);
}

}  // namespace

bool is_system_marker_name(std::string_view name) {
  const std::string lower = platform::cf::fold_case(name);
  // The entries are compared with folded text, so a new one must be written in its folded form or
  // it will not match.
  static constexpr std::array<std::string_view, 5> kMarkers = {"icon\r", "thumbs.db", ".ds_store", ".localized",
                                                               "desktop.ini"};
  return std::find(kMarkers.begin(), kMarkers.end(), lower) != kMarkers.end();
}

bool is_ignored_name(std::string_view name) {
  if (is_system_marker_name(name)) return true;
  const std::string lower = platform::cf::fold_case(name);
  if (name.size() >= 2 && name.substr(0, 2) == "~$") return true;
  // Tested on the name as given, so the case of "lock" matters here, unlike in the marker and
  // ".tmp" tests.
  if (name.size() >= 7 && name.substr(0, 7) == ".~lock." && name.back() == '#') return true;
  return is_temporary(lower);
}

std::string windows_safe_name(std::string_view name) {
  std::string result;
  core::for_each_scalar(name, [&](char32_t c, std::string_view) {
    if (is_forbidden(c)) {
      result += '_';
    } else {
      core::append_utf8(result, c);
    }
  });
  if (result.empty()) return "_";
  // Shortening comes first because a cut can leave a space or dot at the end, which the next step
  // then covers: "report." becomes "report._". The emptiness check above is what makes back()
  // valid.
  result = shorten(std::move(result));
  if (result.back() == ' ' || result.back() == '.') result += '_';
  // Exactly the stems the creation refuses, so a prefixed name is accepted.
  if (platform::cf::has_reserved_device_stem(result)) result.insert(0, "_");
  return result;
}

std::pair<std::string_view, std::string_view> split_for_number(std::string_view safe) {
  const std::size_t dot = safe.rfind('.');
  // A leading dot does not start an extension, so ".profile" numbers as ".profile (2)", and
  // "a.tar.gz" as "a.tar (2).gz". The returned views point into the caller's text and must not
  // outlive it.
  if (dot == std::string_view::npos || dot == 0) return {safe, {}};
  return {safe.substr(0, dot), safe.substr(dot)};
}

std::string numbered_name(std::string_view safe, std::uint64_t n) {
  const auto [stem, ext] = split_for_number(safe);
  std::string out(stem);
  out += " (";
  out += std::to_string(n);
  out += ')';
  out += ext;
  return out;
}

bool is_numbered_form(std::string_view name, std::string_view safe) {
  const auto [stem, ext] = split_for_number(safe);
  const std::string head = std::string(stem) + " (";
  const std::string tail = ")" + std::string(ext);
  // Demands at least one character between head and tail, which also keeps the two from
  // overlapping in a short name.
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Leading zeros and any length are accepted: "a (007).txt" is a numbered form of "a.txt".
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool matches_remote_name(std::string_view local, std::string_view server) {
  const std::string safe = windows_safe_name(server);
  // Server name "a:b.txt" becomes "a_b.txt", which matches a local "a_b.txt", the same name in
  // other case, or "a_b (2).txt". The numbered comparison, in contrast, is exact about case.
  return same_path_key(local, safe) || is_numbered_form(local, safe);
}

// Without a slash find gives npos and the whole text is returned; a leading slash gives an empty
// component.
std::string first_component(std::string_view relative) { return std::string(relative.substr(0, relative.find('/'))); }

}  // namespace lockwren::provider::win
