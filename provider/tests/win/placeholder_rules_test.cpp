/*
 * Fixes the rules for placeholder input and information: times, reserved names, what creation
 * refuses, and what is read back for placeholders and ordinary files. The first two tests call
 * plain functions with tables of values; the others go through the files and shell of the shared
 * fixture.
 */
#include <gtest/gtest.h>

#include <limits>

#include <lockwren/provider/win/placeholders.hpp>

#include "provider_fixture.hpp"

namespace lockwren::provider::win {
namespace {

// Input is in milliseconds since 1970, output in steps of 100 ns since 1601, so 1000 adds
// 10000000. The start of 1601 gives exactly 0; earlier times stay at 0 and too large ones stop at
// the maximum.
TEST(WindowsFileTime, SaturatesAndNeverGoesBelowZero) {
  EXPECT_EQ(windows_file_time(0), 116444736000000000);
  EXPECT_EQ(windows_file_time(1000), 116444736010000000);
  EXPECT_EQ(windows_file_time(-11644473600000), 0);
  EXPECT_EQ(windows_file_time(std::numeric_limits<std::int64_t>::min()), 0);
  EXPECT_EQ(windows_file_time(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

TEST(ReservedDeviceNames, Table) {
  struct Row {
    std::string_view name;
    bool reserved;
  };
  // Only the part before the first dot counts, without trailing spaces and regardless of case:
  // "nul .txt" is judged as "nul". A superscript one counts as a digit, while 0 and 10 do not make
  // a device.
  const Row rows[] = {{"con.txt.bak", true}, {"nul .txt", true}, {"Com1", true},  {"lpt9.log", true},
                      {"COM\u00B9", true},   {"COM0", false},    {"LPT0", false}, {"COM10", false},
                      {"console", false},    {"aux", true},      {"prn.x", true}, {"nul_", false}};
  for (const auto& row : rows) EXPECT_EQ(is_reserved_device_name(row.name), row.reserved) << row.name;
}

class PlaceholderCalls : public test::ProviderFixture {};

TEST_F(PlaceholderCalls, CreationRefusesBadInputBeforeAnyCall) {
  struct Row {
    PlaceholderSpec spec;
    std::string_view word;
  };
  const Row rows[] = {
      {{"", {}, 0, 0, false, false}, "naam"},
      {{"a\tb", {}, 0, 0, false, false}, "naam"},
      {{"a:b", {}, 0, 0, false, false}, "naam"},
      {{"a.", {}, 0, 0, false, false}, "naam"},
      {{"con.txt.bak", {}, 0, 0, false, false}, "naam"},
      {{std::string(256, 'x'), {}, 0, 0, false, false}, "naam"},
      {{"ok", std::vector<std::uint8_t>(4097, 1), 0, 0, false, false}, "identiteit"},
      {{"ok", {}, -1, 0, false, false}, "grootte"},
  };
  for (const auto& row : rows) {
    // The good item comes first, so creating items one by one before checking them all would leave
    // "goed" behind.
    auto r = cf_create_placeholders(*files_, root_, {PlaceholderSpec{"goed", {}, 0, 0, false, false}, row.spec});
    ASSERT_FALSE(r) << row.spec.name;
    EXPECT_EQ(r.error(), CfError::invalid(row.word)) << row.spec.name;
    EXPECT_FALSE(shell_->state("goed")) << row.spec.name;  // nothing of the batch is created
  }
  EXPECT_TRUE(cf_create_placeholders(*files_, root_, {})->empty());
}

TEST_F(PlaceholderCalls, InformationOfPlaceholdersAndPlainItems) {
  place_file("", "p.txt", 10, "id-p");
  ASSERT_TRUE(shell_->create_file("gewoon.txt", test::bytes_of("x")));
  auto p = placeholder_info(*files_, abs("p.txt"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_placeholder);
  EXPECT_TRUE(p->in_sync);
  EXPECT_FALSE(p->local);
  EXPECT_EQ(*p->identity, test::bytes_of("id-p"));
  auto plain = placeholder_info(*files_, abs("gewoon.txt"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_placeholder);
  EXPECT_FALSE(plain->identity);
  EXPECT_TRUE(plain->local);
  EXPECT_EQ(placeholder_info(*files_, abs("weg.txt")).error().kind, CfErrorKind::not_found);
  // The explicit length of 4 keeps the zero byte inside the path; without it the string would end
  // at "/a".
  EXPECT_EQ(placeholder_info(*files_, std::string("/a\0b", 4)).error(), CfError::invalid("pad"));
}

}  // namespace
}  // namespace lockwren::provider::win
