/*
 * Checks how names are compared, accepted and stored. Tables first test fold_case and
 * is_windows_name by themselves; the fixture tests then expect the same rules from real
 * operations, where lookups go by fold key, listings give the stored spelling and refused names
 * give an error. The last tests cover the errors for paths that do not resolve and the size limit
 * of identities.
 */
#include <lockwren/platform/cf/windows_names.hpp>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

TEST(FoldCase, GivesOneKeyForCaseAndNormalisationVariants) {
  struct Row {
    std::string a, b;
    bool same;
  };
  // The third row mixes e plus a combining accent (CC 81) with the composed letter (C3 A9), so the
  // key must normalise as well as lower-case. Full case folding would turn the sharp s into ss and
  // make the fourth pair equal; lower-casing leaves it alone.
  const Row rows[] = {
      {"Foo.TXT", "foo.txt", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},   // Été / éTÉ
      {"e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},  // NFD and NFC spellings
      {"Stra\xC3\x9F"
       "e",
       "strasse", false},                              // lower-case mapping, not folding
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", true},  // ΣΑ / σα
      {"a", "b", false},
  };
  // Compares the keys with each other and not with a fixed text, so the form of the key may change
  // as long as equality holds.
  for (const auto& r : rows) EXPECT_EQ(fold_case(r.a) == fold_case(r.b), r.same) << r.a << " / " << r.b;
}

TEST(IsWindowsName, RefusesWhatWindowsRefuses) {
  struct Row {
    std::string name;
    bool ok;
  };
  // For device names the part before the first dot counts, without trailing spaces: CON.txt.bak
  // and "nul .txt" are refused. One digit from 1 to 9 makes a port, also as a superscript (C2 B9),
  // so COM0 and LPT10 pass, as does console, which merely starts with con.
  const Row rows[] = {
      {"notities.txt", true},
      {"", false},
      {"a:b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?", false},
      {"q\"", false},
      {"a<b>", false},
      {"pipe|", false},
      {"tab\tx", false},
      {"trailing ", false},
      {"trailing.", false},
      {"con", false},
      {"CON.txt.bak", false},
      {"nul .txt", false},
      {"COM1", false},
      {"lpt9.log", false},
      {"COM\xC2\xB9", false},
      {"COM0", true},
      {"LPT10", true},
      {"console", true},
      {".hidden", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"\xFF\xFE", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_windows_name(r.name), r.ok) << r.name;
  // 128 characters outside the BMP are 256 UTF-16 units.
  std::string astral;
  // Each character is 4 bytes in UTF-8 and 2 units in UTF-16. A limit of 255 counted in characters
  // would accept these 128; counted in units, the name is one too long.
  for (int i = 0; i < 128; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(is_windows_name(astral));
}

class CfNames : public CfFixture {};

TEST_F(CfNames, LookupFoldsAndListingKeepsTheStoredSpelling) {
  ASSERT_TRUE(shell_->create_file("Notities.txt", bytes_of("x")));
  ASSERT_TRUE(shell_->create_folder("Map"));
  ASSERT_TRUE(shell_->create_file("b.txt", bytes_of("y")));
  EXPECT_TRUE(shell_->state("NOTITIES.TXT"));
  EXPECT_TRUE(shell_->state("map"));
  // Byte order would put the capitals first, as Map, Notities.txt, b.txt. The expected order shows
  // that sorting ignores case while the spelling is kept.
  EXPECT_EQ(*shell_->list(""), (std::vector<std::string>{"b.txt", "Map", "Notities.txt"}));
  // A create whose fold key is taken fails for create-new and opens otherwise.
  auto made = files_->create_file(abs("notities.TXT"), kFileGenericWrite, 0, kCreateNew, 0);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kErrorFileExists);
  auto opened = files_->create_file(abs("notities.TXT"), kFileGenericRead, kFileShareAll, kOpenAlways, 0);
  ASSERT_TRUE(opened);
  std::uint8_t b[4];
  // Reading one byte into a buffer of four shows that the existing file with "x" was opened and no
  // empty one was made.
  EXPECT_EQ(*files_->read(*opened, b), 1u);
}

TEST_F(CfNames, NfdAndNfcSpellingsAreOneItem) {
  ASSERT_TRUE(shell_->create_file("\xC3\xA9t\xC3\xA9.txt", bytes_of("nfc")));
  auto again = shell_->create_file("e\xCC\x81te\xCC\x81.txt");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrorFileExists);
  EXPECT_EQ(shell_->list("")->size(), 1u);
}

TEST_F(CfNames, RefusedNamesGiveInvalidName) {
  // One name for each kind of refusal: a forbidden character, a device name, a trailing dot and a
  // control character.
  for (const char* name : {"a:b", "con", "x.", "tab\t"}) {
    auto r = shell_->create_file(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), kErrorInvalidName) << name;
    EXPECT_EQ(errno_of(r.error()), EINVAL);
  }
}

TEST_F(CfNames, CaseOnlyRenameChangesTheStoredSpelling) {
  ASSERT_TRUE(shell_->create_file("Foo", bytes_of("x")));
  // Both spellings have the same fold key, so the item finds itself at the target; that must not
  // count as a collision. BAR below meets a different item, Bar, and is refused instead of
  // replacing it.
  ASSERT_TRUE(shell_->rename("Foo", "foo"));
  EXPECT_EQ(*shell_->list(""), std::vector<std::string>{"foo"});
  auto taken = shell_->create_file("Bar");
  ASSERT_TRUE(taken);
  auto onto = shell_->rename("foo", "BAR");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error(), kErrorAlreadyExists);
}

// An absent last component gives file-not-found, an absent folder on the way gives path-not-found,
// and a path outside the sync root has an error of its own.
TEST_F(CfNames, MissingItemAndMissingAncestorDiffer) {
  auto item = files_->file_attributes(abs("nope.txt"));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), kErrorFileNotFound);
  auto ancestor = files_->file_attributes(abs("nope/x.txt"));
  ASSERT_FALSE(ancestor);
  EXPECT_EQ(ancestor.error(), kErrorPathNotFound);
  auto outside = files_->file_attributes((base_ / "elders").string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), kErrorCloudFileNotUnderSyncRoot);
}

TEST_F(CfNames, IdentitiesUpTo4096BytesAreKept) {
  std::vector<std::uint8_t> identity(4096, 0xAB);
  PlaceholderCreateInfo ok;
  ok.relative_file_name = "groot";
  ok.fs_metadata.file_size = 10;
  ok.file_identity = identity;
  PlaceholderCreateInfo too_long = ok;
  too_long.relative_file_name = "te-groot";
  // One byte more makes 4097, just over the limit.
  too_long.file_identity.push_back(0);
  PlaceholderCreateInfo entries[] = {ok, too_long};
  std::uint32_t processed = 0;
  auto r = files_->create_placeholders(root_, entries, 0, &processed);
  ASSERT_FALSE(r);
  // The call fails as a whole, yet the first entry is created and counted. The result field of
  // each entry tells which one was refused.
  EXPECT_EQ(processed, 1u);
  EXPECT_EQ(entries[0].result, kSOk);
  EXPECT_EQ(entries[1].result, kErrorInvalidParameter);
  // Reading the identity after reopening shows that the first entry was really stored, even though
  // its batch returned an error.
  open_files();  // from SQLite again
  auto h = open_attr("groot");
  auto info = files_->get_placeholder_info(h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_identity, identity);
}

}  // namespace
}  // namespace lockwren::platform::cf::test
