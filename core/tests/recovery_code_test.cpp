// Recovery codes: printed form, tolerant reading with its check bytes, and
// the keys derived from the secret. Fixtures from an independent BLAKE3 and
// HKDF.
#include <lockwren/core/recovery_code.hpp>

#include <lockwren/core/random.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::recovery_code_test {
namespace {

using testing::fails_with;
using testing::hex;

// Takes 32 hex digits, the 16 bytes of a secret, so that fixtures can be written as text.
RecoveryCode code_of(std::string_view hex_text) { return RecoveryCode(to_array<16>(hex(hex_text))); }

// Copies the code out of its SecretString into an ordinary string, which the tests can compare,
// edit and print.
std::string text_of(const RecoveryCode& recovery) {
  SecretString text = recovery_code_text(recovery);
  return std::string(text.begin(), text.end());
}

// Builds a new string, because the replacement may be empty or longer than one character: "A-B"
// with '-' replaced by "" becomes "AB", and by "--" becomes "A--B".
std::string replace_all(std::string text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(RecoveryCode, PrintedFormMatchesTheFixtures) {
  struct Case {
    const char* secret;
    const char* text;
  };
  // Each character carries 5 bits, so the 32 characters hold 160 bits: 16 secret bytes and 4 check
  // bytes. Seven dashes between the eight groups make 39 characters. In the first row the leading
  // bits 00000 00000 00000 10000 give "000G".
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "000G-40R4-0M30-E209-185G-R38E-1YKA-94MP"},
      {"ffffffffffffffffffffffffffffffff", "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZ1R-E1B5"},
      {"00000000000000000000000000000000", "0000-0000-0000-0000-0000-0000-03JQ-5QZR"},
  };
  for (const auto& c : cases) {
    std::string text = text_of(code_of(c.secret));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), kRecoveryCodeTextSize);
    auto decoded = decode_recovery_code(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(to_hex(*decoded), c.secret);
  }
}

TEST(RecoveryCode, EverySecretReadsBackFromItsText) {
  // A fixed seed keeps the 200 secrets the same on each run, so a failure can be repeated.
  SeededRandom random(11);
  for (int i = 0; i < 200; ++i) {
    RecoveryCode recovery(random.array<16>());
    auto decoded = decode_recovery_code(text_of(recovery));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, recovery);
  }
}

TEST(RecoveryCode, ReadingToleratesCaseSeparatorsAndLookAlikes) {
  const RecoveryCode recovery = code_of("000102030405060708090a0b0c0d0e0f");
  const std::string text = text_of(recovery);  // 000G-40R4-0M30-E209-185G-R38E-1YKA-94MP
  std::string lower = text;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The text contains 0, 1, G and dashes, so each replacement really changes it. A different
  // secret could make some variants equal to the plain text and check nothing.
  const std::string variants[] = {
      lower,
      replace_all(text, '-', ""),
      replace_all(text, '-', " "),
      text + "\n",
      "  \t" + text + "\r\n",
      replace_all(text, '0', "O"),
      replace_all(text, '0', "o"),
      replace_all(text, '1', "I"),
      replace_all(text, '1', "l"),
      replace_all(text, '1', "L"),
      replace_all(text, '-', "--"),
      "-" + replace_all(replace_all(text, '-', ""), 'G', "-G-") + "-",
      replace_all(text, '-', "\xc2\xa0"),      // no-break space
      replace_all(text, '-', "\xe3\x80\x80"),  // ideographic space
      replace_all(text, '-', "\xe2\x80\xa8"),  // line separator
      replace_all(text, '-', "\x0b\x0c"),      // vertical tab, form feed
  };
  for (const auto& variant : variants) {
    auto decoded = decode_recovery_code(variant);
    ASSERT_TRUE(decoded) << variant << ": " << decoded.error();
    EXPECT_EQ(*decoded, recovery) << variant;
  }
}

TEST(RecoveryCode, EveryRefusalIsBadRecoveryCode) {
  const std::string text = text_of(code_of("000102030405060708090a0b0c0d0e0f"));
  std::string changed_secret = text;
  // X is a valid character of the alphabet, so this can only be noticed through the check bytes.
  changed_secret[2] = 'X';  // in the secret's part
  std::string changed_check = text;
  // Position 38 is the last of the 39 characters. N is valid as well, so here the secret reads
  // correctly and the check bytes disagree.
  changed_check[38] = 'N';  // in the check bytes
  std::string with_u = text;
  // U is left out of the alphabet and is not read as some similar letter, in either case.
  with_u[3] = 'U';
  std::string with_lower_u = text;
  with_lower_u[3] = 'u';
  // Exactly 32 characters, from which the cases below take one away or add one.
  const std::string no_dashes = replace_all(text, '-', "");
  // The last entry gives its length explicitly so that the zero byte stays in the string; a reader
  // must not stop there. Separators are limited to white space and the plain dash, so look-alike
  // dashes and malformed UTF-8 count as errors.
  const std::string cases[] = {
      "",
      "----",
      " \n",
      changed_secret,
      changed_check,
      with_u,
      with_lower_u,
      no_dashes.substr(0, 31),        // 31 characters
      no_dashes + "0",                // 33 characters
      no_dashes.substr(0, 31) + "_",  // other punctuation
      replace_all(text, '-', "."),
      replace_all(text, '-', "\xe2\x80\x8b"),  // zero-width space is not white space
      replace_all(text, 'G', "\xc3\xa9"),      // a non-ASCII letter
      replace_all(text, '-', "\xef\xbc\x8d"),  // full-width hyphen-minus
      text + "\xff",                           // not UTF-8
      text + "\xc2",                           // truncated sequence
      replace_all(text, '-', "\xc0\xa0"),      // overlong space
      replace_all(text, '-', "\xed\xa0\x80"),  // surrogate
      std::string("000G\0", 5) + text.substr(4),
  };
  for (const auto& c : cases) {
    // One error for every cause, so callers cannot tell from it which part of the text was wrong.
    EXPECT_TRUE(fails_with(decode_recovery_code(c), CoreError::bad_recovery_code())) << c;
  }
}

TEST(RecoveryCode, KeysFromTheSecretMatchTheFixtures) {
  const RecoveryCode recovery = code_of("000102030405060708090a0b0c0d0e0f");
  // The two keys come from the same secret but must differ, so that knowing one does not give the
  // other.
  EXPECT_EQ(to_hex(recovery_kek(recovery)), "bace1c83dd1ee440198a87d8c2f6c00304ffc3a2a2a0049e9d31a6e08c4a6c8f");
  EXPECT_EQ(to_hex(recovery_auth_key(recovery)), "be067c784c927d1dc1e5cb5b84a3eb0a5e78c058038a7ff0d92abc920746ce05");
}

}  // namespace
}  // namespace lockwren::core::recovery_code_test
