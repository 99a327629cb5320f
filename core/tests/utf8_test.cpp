// The one UTF-8 check: what is well-formed and where the next scalar starts.
#include <gtest/gtest.h>

#include <lockwren/core/utf8.hpp>

#include <string>
#include <string_view>

namespace lockwren::core::utf8_test {
namespace {

TEST(Utf8, WellFormedTextIsAcceptedAndMalformedRefused) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length, so "a\0b" is three bytes; a conversion from a
  // plain char pointer would stop at the nul. The upper limit is tested from both sides: f4 8f bf
  // bf is U+10FFFF, and f4 90 80 80 would be 0x110000.
  const Case cases[] = {
      {"empty", ""sv, true},
      {"ascii with nul", "a\0b"sv, true},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv, true},
      {"largest scalar", "\xf4\x8f\xbf\xbf"sv, true},
      {"stray continuation", "\x80"sv, false},
      {"truncated", "\xe2\x82"sv, false},
      {"overlong two bytes", "\xc0\xaf"sv, false},
      {"overlong three bytes", "\xe0\x80\xaf"sv, false},
      {"surrogate", "\xed\xa0\x80"sv, false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"sv, false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.text), c.ok);
    // The text and byte overloads must agree on each row.
    EXPECT_EQ(is_utf8(as_bytes(c.text)), c.ok);
  }
}

TEST(Utf8, NextScalarStepsOverOneScalarAndStaysPutOnAFault) {
  // One byte for 'a', three for the euro sign, then a stray continuation byte at offset 4.
  std::string_view text = "a\xe2\x82\xac\x80";
  std::size_t at = 0;
  char32_t c = 0;
  ASSERT_TRUE(next_scalar(text, at, c));
  EXPECT_EQ(c, U'a');
  EXPECT_EQ(at, 1u);
  ASSERT_TRUE(next_scalar(text, at, c));
  EXPECT_EQ(c, U'\u20ac');
  EXPECT_EQ(at, 4u);
  EXPECT_FALSE(next_scalar(text, at, c));
  // On failure the offset still points at the faulty byte, so a loop that wants to go on has to
  // advance it itself.
  EXPECT_EQ(at, 4u);
}

TEST(Utf8, LossyReadingReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view lossy;
  };
  using namespace std::string_view_literals;
  // A cut-off but so far valid prefix such as e2 82 becomes one U+FFFD. In e0 80 af the second
  // byte can never follow e0, so each of the three bytes is replaced separately. "a\x80" and "b"
  // are separate literals because a hex escape takes in every hex digit after it, and b is one.
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"well-formed kept", "a\0\xc3\xa9\xf4\x8f\xbf\xbf"sv, "a\0\xc3\xa9\xf4\x8f\xbf\xbf"sv},
      {"replacement kept", "\xef\xbf\xbd"sv, "\xef\xbf\xbd"sv},
      {"invalid bytes", "\xff\xfe"sv, "\uFFFD\uFFFD"sv},
      {"stray continuation",
       "a\x80"
       "b"sv,
       "a\uFFFD"
       "b"sv},
      {"truncated is one", "a\xe2\x82"sv, "a\uFFFD"sv},
      {"truncated then ascii",
       "\xf0\x9f\x98"
       "x"sv,
       "\uFFFD"
       "x"sv},
      {"overlong two bytes", "\xc0\xaf"sv, "\uFFFD\uFFFD"sv},
      {"overlong three bytes", "\xe0\x80\xaf"sv, "\uFFFD\uFFFD\uFFFD"sv},
      {"surrogate is three", "\xed\xa0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy);
    EXPECT_TRUE(is_utf8(lossy_utf8(c.text)));
  }
}

TEST(Utf8, EncodingAndLastCharacterStartMatchTheReading) {
  // One code point for each encoded length from one to four bytes. The leading "x" puts the scalar
  // at offset 1, so a last_scalar_start that merely returned 0 would fail.
  for (char32_t code : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    std::string text = "x";
    append_utf8(text, code);
    EXPECT_EQ(text.size(), 1 + utf8_length(code));
    std::size_t at = 1;
    char32_t back = 0;
    ASSERT_TRUE(next_scalar(text, at, back));
    EXPECT_EQ(back, code);
    EXPECT_EQ(last_scalar_start(text), 1u);
  }
}

}  // namespace
}  // namespace lockwren::core::utf8_test
