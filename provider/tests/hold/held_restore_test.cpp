// Putting back what left the disk although its deletion was refused, over
// a real sync root and a real engine on the loopback server.
#include <lockwren/provider/holds.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/deletion_requests.hpp>
#include "deletion_fixture.hpp"

namespace lockwren::provider::test {
namespace {

constexpr std::string_view kRestoreTarget = "lockwren_win_provider::hold";

// Each test starts with Docs holding a.txt and Sub, and Sub holding b.txt, both on the server and
// on disk. A test then makes items vanish, marks keys as refused and runs a restore pass by hand.
class HeldRestoreTest : public DeletionFixture {
 protected:
  void SetUp() override {
    DeletionFixture::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    rules_->handle_delete_request = handle_delete_request;
    connect_deletions();
    docs_ = remote_folder(root_key_, "Docs");
    a_ = remote_file(docs_.key, "a.txt", "aaa");
    sub_ = remote_folder(docs_.key, "Sub");
    b_ = remote_file(sub_.key, "b.txt", "bb");
    // Parents are shown before their children, because a placeholder needs its folder on disk.
    show(docs_, "");
    show(a_, "Docs", "aaa");
    show(sub_, "Docs");
    show(b_, "Docs/Sub", "bb");
  }

  // Removes the item from disk as the provider's own deletion.
  void vanish(const ffi::ItemRecord& item, const std::string& path) {
    // Only the disk copy goes. The engine still knows the item, and that is what a restore works
    // from.
    auto removed = state_->delete_local(item.key, path);
    ASSERT_TRUE(removed && *removed == win::RemoveOutcome::removed) << path;
  }

  // Puts the key straight into the state, without going through a real refused request.
  void refuse(const std::string& key) {
    state_->with_inner([&](ProviderInner& inner) { inner.refused_deletions.insert(key); });
  }
  bool on_disk(const std::string& path) { return shell_->state(path).has_value(); }

  ffi::ItemRecord docs_, a_, sub_, b_;
};

// The second pass shows that an item still waiting for its deletion to happen stays quiet on
// repeated visits too.
TEST_F(HeldRestoreTest, AnItemStillOnDiskStaysRefusedAndNothingIsLogged) {
  refuse(a_.key);
  client::log::Capture capture;
  restore_held_deletions(*state_);
  restore_held_deletions(*state_);
  EXPECT_EQ(inner().refused_deletions, (std::set<std::string>{a_.key}));
  EXPECT_TRUE(capture.texts(kRestoreTarget).empty());
  EXPECT_TRUE(inner().notices.empty());
}

// The queued deletion is open work on the item, so restoring it now would go against that work.
// The key stays refused, which leaves it for a later pass.
TEST_F(HeldRestoreTest, AVanishedItemWithOpenWorkIsNotPutBack) {
  ASSERT_TRUE(facade_->queue_delete_tree(a_.key, a_.version));
  vanish(a_, "Docs/a.txt");
  refuse(a_.key);
  restore_held_deletions(*state_);
  EXPECT_FALSE(on_disk("Docs/a.txt"));
  EXPECT_EQ(inner().refused_deletions, (std::set<std::string>{a_.key}));
}

TEST_F(HeldRestoreTest, AVanishedFolderComesBackWithEverythingUnderIt) {
  // Children go before their folders, so each folder is empty when its turn comes.
  vanish(b_, "Docs/Sub/b.txt");
  vanish(sub_, "Docs/Sub");
  vanish(a_, "Docs/a.txt");
  vanish(docs_, "Docs");
  // Only the top folder is refused. The three items below it must come back because the restore
  // walks down from there.
  refuse(docs_.key);
  restore_held_deletions(*state_);
  for (const char* path : {"Docs", "Docs/a.txt", "Docs/Sub", "Docs/Sub/b.txt"}) EXPECT_TRUE(on_disk(path)) << path;
  EXPECT_EQ(identity_at("Docs/Sub/b.txt"), (ItemIdentity{b_.key, b_.version}));
  EXPECT_EQ(identity_at("Docs/a.txt"), (ItemIdentity{a_.key, a_.version}));
  EXPECT_EQ(shell_->state("Docs/a.txt")->size, 3);
  const auto now = inner();
  EXPECT_TRUE(now.refused_deletions.empty());
  // One notice for the whole tree, not one for each of the four items.
  EXPECT_EQ(now.notices, (std::vector<std::uint8_t>{12}));
}

// Two ways a key can be beyond restoring: the first has an index record but is unknown to the
// engine, the second has no record and so no path. Both leave the refused set, and the first loses
// its record as well.
TEST_F(HeldRestoreTest, AKeyTheEngineNoLongerKnowsOrWithoutAPathLeaves) {
  const std::string unknown = unit_key() + "/3c2b1a09-0000-4000-8000-00000000abcd";
  ItemRecord record;
  record.key = unknown;
  record.name = "spook.txt";
  record.parent = root_key_;
  ASSERT_TRUE(insert_record(*state_, record));
  refuse(unknown);
  refuse(unit_key() + "/nergens");
  restore_held_deletions(*state_);
  EXPECT_TRUE(inner().refused_deletions.empty());
  EXPECT_FALSE(indexed(unknown));
  EXPECT_FALSE(on_disk("spook.txt"));
}

TEST_F(HeldRestoreTest, SomethingAlreadyStandingAtThePathCountsAsPutBack) {
  // The file was never removed, so there is nothing to create and the call still reports success.
  EXPECT_TRUE(restore_item(*state_, a_.key, "Docs/a.txt", a_));
}

TEST_F(HeldRestoreTest, RefusedFoldersLeaveAtTheirFirstVisitAndOnlyAStandingFolderIsWalked) {
  // The children's deletions went through (and left the index) before the
  // folder's own was refused.
  vanish(b_, "Docs/Sub/b.txt");
  vanish(a_, "Docs/a.txt");
  forget_subtree(*state_, b_.key);
  forget_subtree(*state_, a_.key);
  state_->with_inner([&](ProviderInner& inner) {
    // A standing folder, two vanished files and a key that belongs to nothing. Sub itself is not
    // in the set, so b.txt can only return through the walk down from Docs.
    inner.refused_folders = {docs_.key, a_.key, b_.key, sub_.key + "x"};
  });
  client::log::Capture capture;
  restore_held_deletions(*state_);
  EXPECT_TRUE(inner().refused_folders.empty());
  EXPECT_TRUE(on_disk("Docs/a.txt"));
  EXPECT_TRUE(on_disk("Docs/Sub/b.txt"));
  const auto lines = capture.texts(kRestoreTarget);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("teruggezet onder een geweigerde map"), std::string::npos);
  EXPECT_NE(lines[0].find("mappen=2"), std::string::npos) << lines[0];
}

// The key has to stay refused when a pass is skipped, or the item would be forgotten without
// having been put back.
TEST_F(HeldRestoreTest, NothingIsRestoredWhileStopping) {
  vanish(a_, "Docs/a.txt");
  refuse(a_.key);
  state_->stopping = true;
  restore_held_deletions(*state_);
  EXPECT_FALSE(on_disk("Docs/a.txt"));
  EXPECT_EQ(inner().refused_deletions, (std::set<std::string>{a_.key}));
}

}  // namespace
}  // namespace lockwren::provider::test
