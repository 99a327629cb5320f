// Placeholders whose item the index does not hold, reached through local
// change handling over the model and a real engine on the loopback server.
#include <lockwren/provider/unknown_placeholders.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "shared_unit_fixture.hpp"

namespace lockwren::provider::test {
namespace {

// A byte, because QueuedWork::kind is a std::uint8_t into which open_work casts the outbox's kind
// column.
constexpr std::uint8_t kRescuedFolderOp = static_cast<std::uint8_t>(sync::OpKind::CreateFolder);
constexpr std::uint8_t kRestoredOp = static_cast<std::uint8_t>(sync::OpKind::Restore);

// SetUp leaves one file, notities.txt, known to the engine, recorded in the index and shown in
// sync on disk. The tests then take those three views apart by hand, mostly by forgetting the
// index record, and check which view wins when the path is reported as changed.
class UnknownPlaceholdersTest : public SharedUnitFixture {
 protected:
  void SetUp() override {
    SharedUnitFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would go on with members that were not set.
    if (HasFatalFailure()) return;
    // Has to be set before the first handle_local_change, since this is how a placeholder without
    // an index record gets to the code under test.
    hooks_->unindexed_placeholder = handle_unindexed_placeholder;
    item_ = remote_file(root_key_, "notities.txt", "n");
    show(item_, "", "n");
    // Deletions and moves on disk go past the callbacks, which allow them.
    connect(false);
  }

  // The item deleted on the server and pulled back into the trash, and
  // dropped from the index; its placeholder stays.
  void trash_and_forget(const ffi::ItemRecord& item) {
    // The deletion needs the version the engine holds, and the push and pull have to follow before
    // the item can be seen as trashed. The index record goes last.
    ASSERT_TRUE(facade_->queue_delete_tree(item.key, item.version));
    push_and_pull();
    ASSERT_TRUE(facade_->item_view(item.key).value()->trashed);
    // The engine still has the item, as trashed. That sets this case apart from a stranger_key,
    // for which it has no item at all.
    forget_subtree(*state_, item.key);
  }
  // A placeholder of an item the engine never heard of.
  std::string stranger_key(char last) { return unit_key() + "/00000000-0000-4000-8000-00000000000" + last; }
  // Makes an ordinary file or folder through the shell and then converts it, so that neither the
  // index nor the engine learns of it. The parent folder must already exist.
  void placeholder(const std::string& path, const std::string& key, std::uint64_t version, bool folder) {
    ASSERT_TRUE(folder ? shell_->create_folder(path) : shell_->create_file(path, bytes_of("x")));
    auto converted = fs_->convert_to_placeholder(path, identity_bytes(key, version), win::InSyncMode{});
    // The call can succeed and still answer false, so both layers are checked.
    ASSERT_TRUE(converted && *converted);
  }
  std::optional<std::string> path_of(const std::string& key) { return indexed_path_of(*state_, key); }

  ffi::ItemRecord item_;
};

TEST_F(UnknownPlaceholdersTest, AFileTheWatcherBringsBackFromTheTrashIsRestoredWhereItStands) {
  struct Row {
    const char* case_name;
    std::string name;   // where the user put it back
    bool looked_again;  // its place differs from the engine's
  };
  // The engine keeps the name notities.txt throughout. In the second row the disk says terug.txt,
  // so that path is expected among the retry paths; in the first row both names agree and it is
  // not.
  const Row rows[] = {{"at its own place", "notities.txt", false}, {"under another name", "terug.txt", true}};
  // Done once for both rows: the second row starts from the disk and the outbox that the first one
  // left.
  trash_and_forget(item_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    // The first row puts the item back in the index, so it has to be forgotten again before the
    // second can meet an unindexed placeholder.
    forget_subtree(*state_, item_.key);
    state_->with_inner([](ProviderInner& in) { in.retry_paths.clear(); });
    if (row.name != "notities.txt") {
      ASSERT_TRUE(shell_->rename("notities.txt", row.name));
    }
    handle_local_change(*state_, row.name, true);
    EXPECT_EQ(path_of(item_.key), row.name);
    // The outbox is not emptied between the rows, so the second row also checks that its restore
    // does not stand beside the first as another open operation.
    EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kRestoredOp, item_.key}}));
    EXPECT_TRUE(state_->with_inner([&](ProviderInner& in) { return in.units_to_send.count(unit_key()) == 1; }));
    EXPECT_EQ(retry_paths().count(row.name), row.looked_again ? 1u : 0u);
  }
}

TEST_F(UnknownPlaceholdersTest, AFileFromTheTrashFoundByAScanIsRemovedAsGoneFromTheServer) {
  trash_and_forget(item_);
  // The false is what differs from the first row of the test above: the same trashed item and the
  // same path now lead to removal and not to a restore.
  handle_local_change(*state_, "notities.txt", false);
  EXPECT_FALSE(shell_->state("notities.txt").has_value());
  EXPECT_FALSE(indexed(item_.key));
  // The server already has the deletion, so removing the leftover must not queue another one.
  EXPECT_TRUE(open_work().empty());
}

TEST_F(UnknownPlaceholdersTest, RestoringIntoAFolderThisAccountMayOnlyReadOnlyAddsTheNotice) {
  trash_and_forget(item_);
  // Comes after the deletion has been pushed, so that the missing right to write meets the restore
  // and not the preparation.
  make_read_only();
  handle_local_change(*state_, "notities.txt", true);
  EXPECT_EQ(notices(), std::vector<std::uint8_t>{kNoticeReadOnly});
  EXPECT_FALSE(indexed(item_.key));
  EXPECT_TRUE(open_work().empty());
  // No retry is planned either: the notice is the one trace checked for.
  EXPECT_TRUE(retry_paths().empty());
}

TEST_F(UnknownPlaceholdersTest, ALeftoverFolderTheEngineNeverKnewIsDeletedWhenEmptyAndRescuedOtherwise) {
  struct Row {
    const char* case_name;
    bool with_entry;
  };
  const Row rows[] = {{"empty", false}, {"with a file in it", true}};
  char last = 'a';
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    const std::string folder = std::string("Rest-") + last;
    // The letter is raised only after the folder name has used it, so the rows get Rest-a with a
    // key ending in a, then Rest-b with one ending in b, and do not disturb each other.
    const std::string key = stranger_key(last++);
    placeholder(folder, key, 4, true);
    if (row.with_entry) {
      ASSERT_TRUE(shell_->create_file(folder + "/eigen.txt", bytes_of("e")));
    }
    handle_local_change(*state_, folder, true);
    EXPECT_EQ(shell_->state(folder).has_value(), row.with_entry);
    if (row.with_entry) {
      // Recorded, and queued again as a new folder.
      const auto work = open_work();
      // One operation, although the folder holds eigen.txt: this call queues the folder alone.
      ASSERT_EQ(work.size(), 1u);
      EXPECT_EQ(work[0].kind, kRescuedFolderOp);
      EXPECT_EQ(path_of(key), folder);
    } else {
      EXPECT_TRUE(open_work().empty());
      EXPECT_FALSE(indexed(key));
    }
  }
}

TEST_F(UnknownPlaceholdersTest, AForgottenItemMovedIntoASharedFolderIsPutBackWhereTheEngineHasIt) {
  forget_subtree(*state_, item_.key);
  // The connected callbacks allow each rename, so the file really stands in the other folder when
  // the change is handled.
  ASSERT_TRUE(shell_->rename("notities.txt", "Doel/notities.txt"));
  // Must exist before the call whose log lines it is to collect.
  client::log::Capture logs;
  handle_local_change(*state_, "Doel/notities.txt", true);
  const auto texts = logs.texts("lockwren_win_provider::local");
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find("hernoeming van buiten de app geweigerd"), std::string::npos);
  EXPECT_NE(texts.back().find("MovingInBackground"), std::string::npos);
  EXPECT_FALSE(shell_->state("Doel/notities.txt").has_value());
  // The same identity at the old path shows that the placeholder was put back with its key and
  // version unchanged.
  EXPECT_EQ(identity_at("notities.txt"), (ItemIdentity{item_.key, item_.version}));
  EXPECT_EQ(path_of(item_.key), "notities.txt");
  // The move the rename asked for ran in the background.
  settle(item_.key);
  EXPECT_TRUE(in_flight().empty());
  EXPECT_TRUE(state_->with_inner(
      [&](ProviderInner& in) { return in.units_to_send.count(ffi::format_unit_key(target_unit_)) == 1; }));
}

TEST_F(UnknownPlaceholdersTest, AnOlderPlaceholderElsewhereIsMovedToTheEnginesFolderAndLookedAtThere) {
  const auto map = remote_folder(root_key_, "Map");
  show(map, "");
  // Not shown, so the engine knows the file while the index and the disk do not.
  const auto inner = remote_file(map.key, "lijst.txt", "l");
  // The version is one off the engine's, so the identity check below can tell the moved
  // placeholder from one newly made from the engine's item.
  placeholder("lijst.txt", inner.key, inner.version + 1, false);
  handle_local_change(*state_, "lijst.txt", true);
  EXPECT_FALSE(shell_->state("lijst.txt").has_value());
  EXPECT_EQ(identity_at("Map/lijst.txt"), (ItemIdentity{inner.key, inner.version + 1}));
  EXPECT_EQ(path_of(inner.key), "Map/lijst.txt");
  EXPECT_TRUE(open_work().empty());
}

TEST_F(UnknownPlaceholdersTest, AnAdoptedFolderRecordsEveryUnknownPlaceholderBelowIt) {
  // Parents come first, because each path needs its folder on disk.
  placeholder("A", stranger_key('a'), 1, true);
  placeholder("A/B", stranger_key('b'), 2, true);
  placeholder("A/B/c.txt", stranger_key('c'), 3, false);
  ASSERT_TRUE(shell_->create_file("A/gewoon.txt", bytes_of("g")));
  ASSERT_TRUE(adopt_subtree(*state_, "A", root_key_, stranger_key('a'), 1));
  EXPECT_EQ(path_of(stranger_key('a')), "A");
  EXPECT_EQ(path_of(stranger_key('b')), "A/B");
  EXPECT_EQ(path_of(stranger_key('c')), "A/B/c.txt");
  // The version 3 can only come from the identity on disk, since the engine has no such item.
  EXPECT_EQ(indexed_record(*state_, stranger_key('c'))->version, 3u);
  // An ordinary file carries no identity, so adoption gives it no record.
  EXPECT_FALSE(resolve_path_key(*state_, "A/gewoon.txt"));
  EXPECT_FALSE(adopt_subtree(*state_, "weg", root_key_, stranger_key('d'), 1)) << "nothing stands there";
}

}  // namespace
}  // namespace lockwren::provider::test
