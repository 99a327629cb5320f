/*
 * Exercises win::WinFs on a sync root that is connected afresh for each test and disconnected
 * afterwards. Tests typically build placeholders with the fixture's place_file and place_folder,
 * act as a user through shell_, call WinFs, then read the result back through shell_ instead of
 * trusting the returned value alone. Results have two layers: an error such as missing or
 * occupied, and inside a success an outcome such as kept, in_use or not_empty. The suppression set
 * is shared with WinFs, so several tests also check that a finished call leaves no keys behind.
 */
#include <gtest/gtest.h>

#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "allowing_callbacks.hpp"
#include "provider_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using win::InSyncMode;
using win::RemoveOutcome;

// GoogleTest builds a new fixture object per test, so the suppression set, the WinFs and the
// connection never carry over from one test to the next.
class WinFsTest : public ProviderFixture {
 protected:
  // The base SetUp runs first because files_ and root_ are used right after it. If the connect
  // assertion fails, GoogleTest skips the test body but still runs TearDown, with connection
  // default-constructed.
  void SetUp() override {
    ProviderFixture::SetUp();
    fs = std::make_shared<win::WinFs>(*files_, root_, suppressed);
    fs->repin_wait = std::chrono::milliseconds(1);
    auto c = win::connect_sync_root(*files_, root_, std::make_shared<AllowingCallbacks>());
    ASSERT_TRUE(c);
    connection = std::move(*c);
  }
  // Disconnects before the base class tears down, the reverse of the order in SetUp. The result is
  // discarded, so a failed disconnect does not fail the test.
  void TearDown() override {
    (void)win::disconnect_sync_root(connection);
    ProviderFixture::TearDown();
  }
  win::SyncRootConnection connection;
  std::shared_ptr<win::SuppressionSet> suppressed = std::make_shared<win::SuppressionSet>();
  std::shared_ptr<win::WinFs> fs;
};

// Both files are created through shell_ as ordinary local files, yet they don't count as content
// that blocks removal of the folder.
TEST_F(WinFsTest, RemovingAFolderOfSystemMarkersDeletesThemWithIt) {
  place_folder("", "oud");
  ASSERT_TRUE(shell_->create_file("oud/desktop.ini", bytes_of("[x]")));
  ASSERT_TRUE(shell_->create_file("oud/Thumbs.db", bytes_of("t")));
  auto removed = fs->remove_item("oud");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, RemoveOutcome::removed);
  EXPECT_FALSE(shell_->state("oud"));
}

// Each pass puts one file worth keeping next to a desktop.ini. The marker must survive too, which
// shows that a refused removal deletes nothing, not even what it could have deleted in a folder of
// markers alone.
TEST_F(WinFsTest, RemovingAFolderKeepsOfficeFilesWhoseContentExistsNowhereElse) {
  for (std::string_view kept : {"~$rapport.docx", "1a2b3c4d.tmp", "gewoon.txt"}) {
    place_folder("", "oud");
    const std::string path = "oud/" + std::string(kept);
    ASSERT_TRUE(shell_->create_file(path, bytes_of("werk van vandaag")));
    ASSERT_TRUE(shell_->create_file("oud/desktop.ini", bytes_of("[x]")));
    EXPECT_EQ(*fs->remove_item("oud"), RemoveOutcome::not_empty) << kept;
    EXPECT_TRUE(shell_->state(path)) << kept;
    EXPECT_TRUE(shell_->state("oud/desktop.ini")) << kept;
    // Clears the folder so that the next pass can place "oud" again.
    ASSERT_TRUE(shell_->delete_tree("oud", platform::testing::TreeOrder::children_first));
  }
}

TEST_F(WinFsTest, RemovingFilesKeepsEditsAndItemsInUse) {
  place_file("", "schoon.txt", 0, "s");
  ASSERT_TRUE(shell_->create_file("eigen.txt", bytes_of("x")));
  place_file("", "open.txt", 0, "o");
  EXPECT_EQ(*fs->remove_item("eigen.txt"), RemoveOutcome::kept);
  {
    // Only read sharing is granted, so Windows refuses a delete while this handle is open. The
    // block limits the lifetime of hold.
    auto hold = shell_->hold_open("open.txt", platform::cf::kFileReadData, platform::cf::kFileShareRead);
    ASSERT_TRUE(hold);
    EXPECT_EQ(*fs->remove_item("open.txt"), RemoveOutcome::in_use);
  }
  // An absent item is an error, whereas kept and in_use above are outcomes of a successful call.
  EXPECT_EQ(fs->remove_item("nergens.txt").error().kind, ProviderErrorKind::missing);
}

TEST_F(WinFsTest, MovingKeepsInSyncAndNeverOverwrites) {
  place_file("", "a.txt", 0, "a");
  place_file("", "b.txt", 0, "b");
  ASSERT_TRUE(fs->move_item("a.txt", "c.txt"));
  EXPECT_TRUE(shell_->state("c.txt")->in_sync);
  // A refused move must leave both ends in place, which the two checks below confirm.
  EXPECT_EQ(fs->move_item("c.txt", "b.txt").error().kind, ProviderErrorKind::occupied);
  EXPECT_TRUE(shell_->state("c.txt"));
  EXPECT_TRUE(shell_->state("b.txt"));
}

// Marking has to work despite the read-only attribute, and that attribute must still be set
// afterwards. The refusal record and the suppression set must both end up clear.
TEST_F(WinFsTest, ReadOnlyPlaceholderIsMarkedAndStaysReadOnly) {
  place_file("", "alleen.txt", 0, "r", false);
  ASSERT_TRUE(shell_->set_readonly("alleen.txt", true));
  auto marked = fs->set_in_sync("alleen.txt", InSyncMode{InSyncMode::Tag::in_sync});
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_TRUE(*marked);
  const auto state = *shell_->state("alleen.txt");
  EXPECT_TRUE(state.in_sync);
  EXPECT_NE(state.attributes & platform::cf::kFileAttributeReadonly, 0u);
  EXPECT_FALSE(fs->is_in_sync_refused("alleen.txt"));
  EXPECT_TRUE(suppressed->keys.empty());
}

TEST_F(WinFsTest, MarkingOnlyIfUnchangedComparesTheStamp) {
  place_file("", "m.txt", 0, "m", false);
  ASSERT_TRUE(shell_->write("m.txt", 0, bytes_of("inhoud")));
  auto stamp = fs->stat_path(abs("m.txt"));
  ASSERT_TRUE(stamp);
  // A mismatch is a success holding false, not an error. With a stamp of 6 bytes, for instance,
  // this call asks for 7 and leaves the file unmarked; the exact stamp then succeeds below.
  auto other = fs->set_in_sync("m.txt",
                               InSyncMode{InSyncMode::Tag::in_sync_if_unchanged, stamp->size + 1, stamp->last_write});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto same = fs->set_in_sync("m.txt",
                              InSyncMode{InSyncMode::Tag::in_sync_if_unchanged, stamp->size, stamp->last_write});
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
}

TEST_F(WinFsTest, StateAndIdentityEdges) {
  // Absence is a successful result without a value, whether only the file or its parent folders
  // are missing too.
  EXPECT_FALSE(fs->read_placeholder_state("nergens.txt")->has_value());
  EXPECT_FALSE(fs->read_placeholder_state("geen/map/x.txt")->has_value());
  place_file("", "i.txt", 0, "i");
  // Cloud Files limits a file identity to 4096 bytes, so 4097 is one too many. The old identity
  // must survive the refusal.
  EXPECT_EQ(fs->set_identity("i.txt", std::vector<std::uint8_t>(4097, 1), InSyncMode{}).error(),
            ProviderError::file("identiteit"));
  EXPECT_EQ(shell_->state("i.txt")->identity, bytes_of("i"));
  EXPECT_EQ(fs->set_in_sync("a/../b", InSyncMode{}).error(), ProviderError::file("pad"));
}

TEST_F(WinFsTest, CreatingABatchWithOneExistingNameCreatesTheOthers) {
  place_file("", "er.txt", 0, "er");
  // The existing name comes first on purpose: the batch reports occupied, yet the two entries
  // after it must still be created.
  std::vector<win::PlaceholderSpec> specs = {{"er.txt", bytes_of("er2"), 1, 0, false, false},
                                             {"nieuw.txt", bytes_of("n"), 5, 0, false, false},
                                             {"map", bytes_of("m"), 9, 0, true, false}};
  EXPECT_EQ(fs->create_placeholders_in("", specs).error().kind, ProviderErrorKind::occupied);
  EXPECT_TRUE(shell_->state("nieuw.txt")->in_sync);
  EXPECT_TRUE(shell_->state("map")->is_dir);
  EXPECT_EQ(fs->create_placeholder("", specs[1]).error(), ProviderError::file("pad"));
  EXPECT_TRUE(fs->create_placeholder("x", win::PlaceholderSpec{}));
  // CON is a reserved Windows device name even with an extension.
  EXPECT_EQ(fs->create_placeholder("con.txt", win::PlaceholderSpec{}).error(), ProviderError::file("naam"));
}

// A local edit outranks the incoming node: the call succeeds with kept, and the identity stays "u"
// instead of becoming "u2".
TEST_F(WinFsTest, UpdateKeepsEditedPlaceholders) {
  place_file("", "u.txt", 0, "u");
  ASSERT_TRUE(shell_->write("u.txt", 0, bytes_of("bewerkt")));
  auto outcome = fs->update_placeholder_from_node("u.txt", win::PlaceholderSpec{"", bytes_of("u2"), 3, 0, false, true},
                                                  true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, win::UpdateOutcome::kept);
  EXPECT_EQ(shell_->state("u.txt")->identity, bytes_of("u"));
}

// The new identity must be applied and the pin be back in place by the time the call returns, with
// no suppression key left over.
TEST_F(WinFsTest, UpdateWithDehydrateOfAPinnedFileRepinsWithoutAUserChange) {
  place_file("", "p.txt", 0, "p");
  ASSERT_TRUE(shell_->pin("p.txt"));
  auto outcome = fs->update_placeholder_from_node("p.txt", win::PlaceholderSpec{"", bytes_of("p2"), 0, 0, false, true},
                                                  true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, win::UpdateOutcome::updated);
  const auto state = *shell_->state("p.txt");
  EXPECT_EQ(state.pin, platform::cf::kCfPinStatePinned);
  EXPECT_EQ(state.identity, bytes_of("p2"));
  EXPECT_TRUE(suppressed->keys.empty());
}

TEST_F(WinFsTest, HydrationIsRefusedInCallbackWorkAndDehydrationKeepsPinnedFiles) {
  place_file("", "h.txt", 10, "h");
  win::enter_callback_work();
  // EXPECT lets the test go on after a failure, so leave_callback_work still runs; an ASSERT here
  // would return before it.
  EXPECT_EQ(fs->hydrate_file("h.txt").error().kind, ProviderErrorKind::in_use);
  win::leave_callback_work();
  place_file("", "vast.txt", 0, "v");
  ASSERT_TRUE(shell_->pin("vast.txt"));
  EXPECT_EQ(*fs->dehydrate_file("vast.txt"), win::DehydrateOutcome::kept);
  ASSERT_TRUE(shell_->create_file("gewoon.txt", bytes_of("x")));
  EXPECT_EQ(fs->dehydrate_file("gewoon.txt").error(), ProviderError::file("geen plaatshouder"));
}

TEST_F(WinFsTest, CopyToTempTakesAConsistentCopy) {
  ASSERT_TRUE(shell_->create_file("bron.txt", bytes_of("inhoud van de bron")));
  const auto temp = base_ / "kopie";
  auto stamp = fs->copy_to_temp("bron.txt", temp);
  ASSERT_TRUE(stamp) << stamp.error().text();
  // The source text is 18 bytes, and both the returned stamp and the copy must agree with that. A
  // missing source must not leave a destination file behind.
  EXPECT_EQ(stamp->size, 18);
  EXPECT_EQ(std::filesystem::file_size(temp), 18u);
  EXPECT_EQ(fs->copy_to_temp("weg.txt", base_ / "kopie2").error().kind, ProviderErrorKind::missing);
  EXPECT_FALSE(std::filesystem::exists(base_ / "kopie2"));
}

TEST_F(WinFsTest, ListingGivesNamesAndFolders) {
  place_folder("", "map");
  place_file("", "a.txt", 0, "a");
  auto listed = fs->list_directory("");
  ASSERT_TRUE(listed);
  // Stops the test before the indexing below if the count is wrong. The folder was placed first
  // but is expected second, so the checks rely on "a.txt" being listed before "map".
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a.txt");
  EXPECT_FALSE((*listed)[0].is_dir);
  EXPECT_TRUE((*listed)[1].is_dir);
}

TEST_F(WinFsTest, FolderIconIsADesktopIniKeptInSync) {
  place_folder("", "gedeeld");
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string("/data/map-gedeeld.ico")));
  const auto ini = *shell_->state("gedeeld/desktop.ini");
  EXPECT_TRUE(ini.placeholder);
  EXPECT_TRUE(ini.in_sync);
  EXPECT_EQ(ini.identity, bytes_of("desktop.ini"));
  // Comparing with the full mask requires both bits; a test for nonzero would pass with just one.
  EXPECT_EQ(ini.attributes & (platform::cf::kFileAttributeHidden | platform::cf::kFileAttributeSystem),
            platform::cf::kFileAttributeHidden | platform::cf::kFileAttributeSystem);
  const auto folder = *shell_->state("gedeeld");
  // Explorer reads desktop.ini only in folders marked read-only or system.
  EXPECT_NE(folder.attributes & platform::cf::kFileAttributeSystem, 0u);
  EXPECT_TRUE(folder.in_sync);
  auto content = shell_->read("gedeeld/desktop.ini");
  ASSERT_TRUE(content);
  const std::string text = "[.ShellClassInfo]\r\nIconResource=/data/map-gedeeld.ico,0\r\n";
  // UTF-16LE with a byte order mark: 2 bytes for the mark plus 2 for each ASCII character, so 57
  // characters give 116 bytes.
  ASSERT_EQ(content->size(), 2 + 2 * text.size());
  EXPECT_EQ((*content)[0], 0xFF);
  EXPECT_EQ((*content)[1], 0xFE);
  EXPECT_EQ((*content)[2], '[');
  EXPECT_EQ((*content)[3], 0);
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string("/data/map-gedeeld.ico")));  // current: kept
  EXPECT_TRUE(suppressed->keys.empty());

  // Passing no icon undoes everything: the ini disappears, the folder loses its system attribute,
  // and it must still be in sync.
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::nullopt));
  EXPECT_FALSE(shell_->state("gedeeld/desktop.ini"));
  EXPECT_EQ(shell_->state("gedeeld")->attributes & platform::cf::kFileAttributeSystem, 0u);
  EXPECT_TRUE(shell_->state("gedeeld")->in_sync);

  place_file("", "bestand.txt", 0, "b");
  // An existing file is reported as missing, just like an absent path, because the call needs a
  // folder.
  EXPECT_EQ(fs->set_folder_icon("bestand.txt", std::string("/x.ico")).error().kind, ProviderErrorKind::missing);
  EXPECT_EQ(fs->set_folder_icon("weg", std::string("/x.ico")).error().kind, ProviderErrorKind::missing);
}

}  // namespace
}  // namespace lockwren::provider::test
