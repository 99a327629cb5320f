// Cleaning of server-given text before display, and the fixed texts the pull
// round reads back.
#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/core/utf8.hpp>

#include <gtest/gtest.h>

namespace lockwren::client::tree::display_text_test {
namespace {

// A hidden character becomes one question mark however many bytes it has: the zero-width row holds
// five characters in 14 bytes and gives five marks. Bytes that are not valid UTF-8 become U+FFFD
// instead.
TEST(DisplayText, HidesControlInvisibleAndDirectionCharactersOneForOne) {
  // The start of a valid sequence is replaced as a whole, so e2 82 gives one replacement; a0
  // cannot follow ed, so ed a0 80 gives three.
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"right-to-left override", "abc\u202Efdp.exe", "abc?fdp.exe"},
      {"tab and line breaks", "a\tb\nc\r", "a?b?c?"},
      {"en dash kept", "a\u2013b", "a\u2013b"},
      {"C1 control and delete", "a\u0085\x7f", "a??"},
      {"zero-width and marks", "\u200B\u200F\u061C\u2066\uFEFF", "?????"},
      {"soft hyphen, filler and tag", "a\u00ADb\u3164c\U000E0041", "a?b?c?"},
      {"other scripts kept", "日本語 café", "日本語 café"},
      {"replacement character kept", "\uFFFD", "\uFFFD"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"truncated sequence is one replacement", "a\xe2\x82", "a\uFFFD"},
      {"surrogate encoding is three", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_display_text(c.in), c.out) << c.what;
  EXPECT_EQ(core::lossy_utf8("a\tb\xff"), "a\tb\uFFFD") << "lossy reading hides nothing";
}

TEST(DisplayText, ForkAndRollbackTextsKeepTheirFixedBeginnings) {
  core::ByteArray<16> id{};
  // Sixteen different bytes, a0 to af, so that a swapped or dropped byte shows in the printed id.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(fork_text(id), "Splitsing: de kop van a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf past niet op deze keten.");
  // The 22 bytes run up to the id, including the space before it.
  EXPECT_EQ(kForkPrefix.size(), 22u);
  EXPECT_EQ(rollback_text(7),
            "De server toont een andere geschiedenis van deze map dan je eerder zag (kop 7 "
            "ontbreekt of verschilt). Dit kan knoeien zijn; er is niets gewijzigd.");
  // Seventy bytes end after "zag", before the part that holds the head's number.
  EXPECT_EQ(kRollbackPrefix.size(), 70u);
}

}  // namespace
}  // namespace lockwren::client::tree::display_text_test
