// The placeholder identity's text and how it reads back.
#include <lockwren/provider/identity.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace lockwren::provider {
namespace {

// Takes text so that a case can hold raw bytes such as \xff; the copy into a byte vector gives
// parse_identity the form it reads.
std::optional<ItemIdentity> parse_text(std::string_view text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return parse_identity(bytes);
}

// Two ids of 36 characters and a slash make 73 bytes, so with a colon and a one-digit version the
// text comes to 75.
constexpr std::string_view kKey = "0f7e2c1a-0000-4000-8000-000000000001/6b1d3e2f-0000-4000-8000-000000000002";

TEST(IdentityTest, AKeyAndVersionMakeSeventyFiveBytesAndReadBack) {
  const std::string text = format_identity(kKey, 7);
  EXPECT_EQ(text, std::string(kKey) + ":7");
  EXPECT_EQ(text.size(), 75U);
  EXPECT_EQ(parse_text(text), (ItemIdentity{std::string(kKey), 7}));
  EXPECT_EQ(format_identity(kKey, 0), std::string(kKey) + ":0");
}

TEST(IdentityTest, VersionsAndKeysThatDoAndDoNotParse) {
  struct Case {
    std::string_view text;
    std::optional<ItemIdentity> expected;
  };
  // The last colon ends the key, so u/a:b:4 gives key u/a:b and version 4. One leading plus is
  // accepted, a minus is not. 18446744073709551615 is the largest 64-bit value, and one more is
  // refused rather than wrapped. The key needs a slash, and the byte \xff is not valid UTF-8.
  const std::vector<Case> cases = {
      {"u/n:+12", ItemIdentity{"u/n", 12}},
      {"u/n:18446744073709551615", ItemIdentity{"u/n", 18446744073709551615ULL}},
      {"u/n:18446744073709551616", std::nullopt},
      {"u/n:-5", std::nullopt},
      {"u/n:1a", std::nullopt},
      {"u/n:", std::nullopt},
      {"u/n:+", std::nullopt},
      {"u/n:++1", std::nullopt},
      {"un:3", std::nullopt},
      {"u/n", std::nullopt},
      {"u/a:b:4", ItemIdentity{"u/a:b", 4}},
      {"u/\xff:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace lockwren::provider
