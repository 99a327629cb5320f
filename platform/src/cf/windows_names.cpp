/*
 * Applies Windows file name rules with the help of ICU. fold_case turns a name into a key under
 * which spellings that differ in case or in composed and decomposed accents meet, while
 * is_windows_name decides whether a name is acceptable, using the device name and length checks
 * that are also offered separately.
 */
#include <lockwren/platform/cf/windows_names.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <lockwren/core/utf8.hpp>

namespace lockwren::platform::cf {

namespace {

// The lookup runs on first use and its result is kept; ICU owns the instance, so nothing here may
// delete it.
const icu::Normalizer2& nfc() {
  static const icu::Normalizer2& instance = []() -> const icu::Normalizer2& {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* found = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || found == nullptr) throw std::logic_error("ICU NFC data missing");
    return *found;
  }();
  return instance;
}

icu::UnicodeString normalized(const icu::Normalizer2& form, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  if (form.isNormalized(text, status) && U_SUCCESS(status)) return text;
  // ICU functions return at once when handed a failing status, so an error from the check must not
  // reach normalize.
  status = U_ZERO_ERROR;
  icu::UnicodeString out = form.normalize(text, status);
  if (U_FAILURE(status)) throw std::logic_error("ICU normalisation failed");
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// What follows the first dot doesn't count: "nul.tar.gz" is cut to "nul", upper-cased and matched.
// "com1 .txt" also loses its space and matches, while "COM10" has five characters and "COM0" ends
// outside 1 to 9, so neither does.
bool reserved_stem(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  icu::UnicodeString upper = from_utf8(stem);
  upper.toUpper(icu::Locale::getRoot());
  std::u32string chars;
  for (std::int32_t i = 0; i < upper.length();) {
    const UChar32 c = upper.char32At(i);
    chars += static_cast<char32_t>(c);
    i += U16_LENGTH(c);
  }
  if (chars == U"CON" || chars == U"PRN" || chars == U"AUX" || chars == U"NUL") return true;
  if (chars.size() != 4) return false;
  const std::u32string head = chars.substr(0, 3);
  if (head != U"COM" && head != U"LPT") return false;
  const char32_t last = chars[3];
  return (last >= U'1' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
}

}  // namespace

std::string fold_case(std::string_view name) {
  // Plain ASCII is already NFC and lower-cases letter by letter.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const icu::Normalizer2& form = nfc();
  const std::string clean = core::lossy_utf8(name);
  icu::UnicodeString text = normalized(form, from_utf8(clean));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  // Lower-casing can leave text that is no longer in NFC, hence the second pass.
  normalized(form, text).toUTF8String(out);
  return out;
}

bool is_windows_name(std::string_view name) {
  if (name.empty() || !core::is_utf8(name)) return false;
  bool bad = false;
  core::for_each_scalar(name, [&](char32_t c, std::string_view) {
    if (c < 0x20) bad = true;
    switch (c) {
      case U'"':
      case U'*':
      case U'/':
      case U':':
      case U'<':
      case U'>':
      case U'?':
      case U'\\':
      case U'|': bad = true; break;
      default: break;
    }
  });
  // The limit counts UTF-16 units, not bytes or characters.
  if (bad || utf16_length(name) > 255) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  return !reserved_stem(name);
}

bool has_reserved_device_stem(std::string_view name) { return reserved_stem(name); }

std::size_t utf16_length(std::string_view name) {
  std::size_t units = 0;
  // Characters from U+10000 up take a surrogate pair: an emoji adds 2, an accented letter such as
  // U+00E9 adds 1.
  core::for_each_scalar(name, [&](char32_t c, std::string_view) { units += c >= 0x10000 ? 2 : 1; });
  return units;
}

}  // namespace lockwren::platform::cf
