/*
 * Holds the rules for the recovery code check and the password length. pick_challenge draws the
 * positions of the groups to ask for, and check_recovery_answers compares what was typed with
 * those groups. Both sides go through normalise_group, so case, spaces, hyphens and look-alike
 * letters make no difference.
 */
#include <lockwren/app/rules.hpp>

#include <algorithm>
#include <numeric>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/secret_display.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/core/white_space.hpp>

namespace lockwren::app {

namespace {

// Upper case by the full mapping, without white space and "-", and with the
// Crockford readings of I, L and O. The intermediates are wiped.
core::SecretString normalise_group(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toUpper(icu::Locale::getRoot());
  core::SecretString upper;
  wide.toUTF8String(upper);
  // UnicodeString keeps its buffer; overwrite it before it is freed.
  const int32_t capacity = wide.getCapacity();
  char16_t* buffer = wide.getBuffer(-1);
  if (buffer) {
    std::fill(buffer, buffer + capacity, u'\0');
    wide.releaseBuffer(0);
  }
  core::SecretString out;
  // Typed "o1l-a" is "O1L-A" by now and comes out as "011A".
  core::for_each_scalar(core::text_of(upper), [&](char32_t c, std::string_view bytes) {
    if (c == '-' || core::is_white_space(c)) return;
    if (c == 'I' || c == 'L') {
      out.push_back('1');
    } else if (c == 'O') {
      out.push_back('0');
    } else if (bytes.empty()) {
      core::append_utf8(out, c);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace

std::vector<std::uint64_t> pick_challenge(std::uint64_t n) {
  std::vector<std::uint64_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0);
  // Shuffles from the back: with n = 8 the first round swaps index 7 with one of 0 to 7, the last
  // swaps index 1 with 0 or 1. The first two entries are then kept and sorted, so n = 1 gives just
  // position 0 and n = 0 gives an empty list.
  for (std::uint64_t b = n; b >= 2; --b) {
    std::uint64_t r = 0;
    core::system_random().fill(core::MutableByteView(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    std::swap(positions[b - 1], positions[r % b]);
  }
  positions.resize(std::min<std::uint64_t>(n, 2));
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

bool check_recovery_answers(const std::vector<std::uint64_t>& challenge, std::string_view code,
                            const std::vector<std::string>& answers) {
  const std::vector<core::SecretString> groups = split_recovery_groups(code);
  // An empty challenge must fail here, as the loop below would otherwise run zero times and accept
  // it.
  if (answers.size() != challenge.size() || challenge.empty()) return false;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const core::SecretString typed = normalise_group(answers[i]);
    // Positions count from 0, and answers[i] belongs to challenge[i]. An answer of just spaces or
    // hyphens normalises to nothing and is refused before the comparison.
    if (challenge[i] >= groups.size() || typed.empty()) return false;
    if (typed != normalise_group(core::text_of(groups[challenge[i]]))) return false;
  }
  return true;
}

bool password_long_enough(std::string_view password) { return scalar_count(password) >= kMinPasswordScalars; }

}  // namespace lockwren::app
