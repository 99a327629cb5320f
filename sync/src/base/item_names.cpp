/*
 * Checks, cleans and compares item names, and picks a free name for a shared folder. validate_name
 * refuses a bad name with a text, while sanitize_name repairs one and always returns something
 * non-empty. shared_folder_name builds on the repair, and free_mount_name adds a number until the
 * folded key of the name is not taken. Nothing here keeps state.
 */
#include <lockwren/sync/base/item_names.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/name_rules.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>

#include <lockwren/core/white_space.hpp>

namespace lockwren::sync {

namespace {

// Each invalid sequence (its maximal subpart) reads as U+FFFD.
template <class F>
void for_each_char(std::string_view raw, F&& per_char) {
  core::for_each_scalar(raw, [&](char32_t code, std::string_view) { per_char(code); });
}

using core::append_utf8;
using core::utf8_length;

using core::is_control_char;
// One limit for the names checked here and the names the client makes.
static_assert(kMaxNameBytes == core::kMaxNameBytes);

struct Range {
  char32_t first;
  char32_t last;
};

// Both ends of a range count as inside, so a single character is written as a range with equal
// ends.
bool in_ranges(char32_t code, std::span<const Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [code](const Range& r) { return code >= r.first && code <= r.last; });
}

// General category Cf, as a fixed list so the rule does not move with the
// Unicode version of the library.
constexpr std::array<Range, 21> kFormatChars{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

using core::is_white_space;

}  // namespace

// The checks run in order and the first that fails decides the text, so an empty name is never
// reported as anything else.
tl::expected<void, SyncError> validate_name(std::string_view name) {
  auto refuse = [](std::string_view text) {
    return tl::unexpected(SyncError(SyncError::InvalidName{std::string(text)}));
  };
  if (name.empty()) return refuse("Een naam mag niet leeg zijn.");
  if (name == "." || name == "..") return refuse("Een naam van alleen een of twee punten is gereserveerd.");
  if (name.find_first_of("/\\") != std::string_view::npos) return refuse("Een naam mag geen schuine streep bevatten.");
  bool control = false;
  for_each_char(name, [&](char32_t code) { control = control || is_control_char(code); });
  if (control) return refuse("Een naam mag geen stuurtekens bevatten.");
  // The limit counts bytes, not characters: 200 letters of two bytes each make 400 bytes and are
  // refused.
  if (name.size() > kMaxNameBytes) return refuse("Een naam mag hoogstens 255 bytes lang zijn.");
  return {};
}

std::string sanitize_name(std::string_view raw) {
  std::string out;
  out.reserve(std::min(raw.size(), kMaxNameBytes));
  bool full = false;
  for_each_char(raw, [&](char32_t code) {
    if (full || in_ranges(code, kFormatChars)) return;
    if (core::is_refused_name_char(code)) code = U'_';
    // The cut falls between characters, never inside one. Once a character does not fit,
    // everything after it is dropped as well, so the result stays a prefix: with one byte left, a
    // two-byte letter ends the name even if an "a" follows.
    if (out.size() + utf8_length(code) > kMaxNameBytes) {
      full = true;
      return;
    }
    append_utf8(out, code);
  });
  // Input made only of format characters, such as a lone U+200B, leaves nothing over and also
  // becomes "_".
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string shared_folder_name(std::string_view raw) {
  std::string marked;
  marked.reserve(raw.size());
  for_each_char(raw, [&](char32_t code) { append_utf8(marked, code == U'/' || code == U':' ? U'?' : code); });
  const std::string clean = sanitize_name(marked);

  // Whole characters are needed to trim from both ends. Dots and white space go at the front but
  // only white space at the back, so " .foo. " becomes "foo.".
  std::u32string chars;
  for_each_char(clean, [&](char32_t code) { chars += code; });
  std::size_t begin = 0;
  while (begin < chars.size() && (chars[begin] == U'.' || is_white_space(chars[begin]))) ++begin;
  std::size_t end = chars.size();
  while (end > begin && is_white_space(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
  // sanitize_name returns "_" when nothing usable is left, so that result counts as no name here.
  if (out.empty() || out == "_") return std::string(kSharedFolderFallbackName);
  return out;
}

// The sync root on disk folds names with the same function, so the engine,
// the index and the folder agree on what "the same name" is.
std::string name_key(std::string_view raw) { return platform::cf::fold_case(raw); }

// The entries in taken must be made with name_key, since only folded keys are looked up. Numbering
// starts at 2, so a taken "Foto" becomes "Foto (2)", then "Foto (3)".
std::string free_mount_name(std::string_view raw, const TakenNames& taken) {
  const std::string base = shared_folder_name(raw);
  if (!taken.contains(name_key(base))) return base;
  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::string candidate = base + suffix;
    // The suffix can push a long base over the limit: 253 bytes plus the four of " (2)" is 257.
    // The short fallback name then takes its place with the same number.
    if (!validate_name(candidate)) candidate = std::string(kSharedFolderFallbackName) + suffix;
    if (!taken.contains(name_key(candidate))) return candidate;
  }
}

// A value that is no object, a missing key, a member that is no string and a malformed id all give
// nullopt, so a caller can't tell them apart.
std::optional<Uuid> json_uuid_member(const client::wire::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto member = value.find(key);
  if (member == value.end() || !member->is_string()) return std::nullopt;
  auto id = client::wire::uuid_field(member->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace lockwren::sync
