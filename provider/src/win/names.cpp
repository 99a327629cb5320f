#include <lockwren/provider/win/names.hpp>

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>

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

bool is_reserved_stem(std::string_view result) {
  std::string stem = platform::cf::fold_case(result);
  stem = stem.substr(0, stem.find('.'));
  while (!stem.empty()) {
    const std::size_t start = core::last_scalar_start(stem);
    std::size_t at = start;
    char32_t c = 0;
    if (!core::next_scalar(stem, at, c) || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    stem.resize(start);
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto word : kPlain) {
    if (stem == word) return true;
  }
  return stem.size() == 4 && (stem.substr(0, 3) == "com" || stem.substr(0, 3) == "lpt") && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

bool is_system_marker_name(std::string_view name) {
  const std::string lower = platform::cf::fold_case(name);
  static constexpr std::array<std::string_view, 5> kMarkers = {"icon\r", "thumbs.db", ".ds_store", ".localized",
                                                               "desktop.ini"};
  return std::find(kMarkers.begin(), kMarkers.end(), lower) != kMarkers.end();
}

bool is_ignored_name(std::string_view name) {
  if (is_system_marker_name(name)) return true;
  const std::string lower = platform::cf::fold_case(name);
  if (name.size() >= 2 && name.substr(0, 2) == "~$") return true;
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
  if (result.back() == ' ' || result.back() == '.') result += '_';
  if (is_reserved_stem(result)) result.insert(0, "_");
  return result;
}

std::string first_component(std::string_view relative) { return std::string(relative.substr(0, relative.find('/'))); }

}  // namespace lockwren::provider::win
