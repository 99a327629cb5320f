// Deletions, renames and cancellations in the outbox on a real database and
// spool: a subtree deleted in one group with each folder after its contents,
// the refusals, and creations never sent that are cancelled or rewritten
// instead of getting new rows.
#include <lockwren/sync/intake/outbox_edits.hpp>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::outbox_edits_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_node;
using test::kOpsUnit;
using test::OpSpec;

// The listing of children falls back on node ids, so the rising values from 0x31 to 0x36 fix the
// deletion order that the tests expect.
const Uuid kRoot = id_of(0x20);
const Uuid kFolder = id_of(0x30);
const Uuid kFileA = id_of(0x31);
const Uuid kFileB = id_of(0x32);
const Uuid kSub = id_of(0x33);
const Uuid kInner = id_of(0x34);
const Uuid kTrashed = id_of(0x35);
const Uuid kMountPoint = id_of(0x36);
const Uuid kLooseRoot = id_of(0x37);  // a second node without a parent
// Never inserted, so looking it up has to end in NotFound.
const Uuid kUnknown = id_of(0x7f);

// Gives each test the same small tree, in which the nodes of kFolder's subtree have different
// versions. A test can therefore tell from an op's base version which row it was taken from.
class OutboxEditsTest : public test::OpsUnitTest {
 protected:
  void SetUp() override {
    OpsUnitTest::SetUp();
    auto fs = new_sync_fs({dir_.path()});
    ASSERT_TRUE(fs);
    fs_ = *fs;
    // root / folder {a, b, sub {inner}, trashed, mount point}
    insert_node(db(), kOpsUnit, kRoot);
    // The argument after the parent is 1 for a file and 2 for a folder, and the last one is the
    // version. This folder has version 5, while the tests pass 7 when they delete it, which shows
    // whose number ends up in the op.
    insert_node(db(), kOpsUnit, kFolder, kRoot, 2, false, {}, 5);
    insert_node(db(), kOpsUnit, kFileA, kFolder, 1, false, {}, 11);
    insert_node(db(), kOpsUnit, kFileB, kFolder, 1, false, {}, 12);
    insert_node(db(), kOpsUnit, kSub, kFolder, 2, false, {}, 13);
    insert_node(db(), kOpsUnit, kInner, kSub, 1, false, {}, 14);
    // Already in the trash, so a deletion of the tree has to pass over it.
    insert_node(db(), kOpsUnit, kTrashed, kFolder, 1, true, {}, 15);
    // Carries the id of a mounted unit. A tree deletion queues this node alone, and a rename may
    // not use it as a destination.
    insert_node(db(), kOpsUnit, kMountPoint, kFolder, 2, false, id_of(0x11), 16);
    insert_node(db(), kOpsUnit, kLooseRoot);
  }

  // The key ring lookup succeeds but yields no ring; the edits tested here go through without one.
  QueueSite site() {
    return QueueSite{
        store(), *fs_,
        [](const FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, SyncError> { return std::nullopt; }};
  }
  std::size_t op_count() { return *db().query_one<std::int64_t>("SELECT count(*) FROM outbox"); }
  // Empty for an op that belongs to no group, as a plain enqueue_delete leaves it.
  std::optional<Uuid> group_of(std::int64_t op_id) { return *delete_group_root(db(), op_id); }
  // Returns the bare name, because outbox rows name a copy relative to the spool directory.
  std::string spool_file(const std::string& name) {
    std::filesystem::create_directories(store().spool_dir());
    std::ofstream(store().spool_dir() / name) << "inhoud";
    return name;
  }
  bool spooled(const std::string& name) { return std::filesystem::exists(store().spool_dir() / name); }

  // site() hands out a reference to this object, so it has to outlive the sites made from it.
  std::shared_ptr<SyncFs> fs_;
};

TEST_F(OutboxEditsTest, ATreeIsDeletedInOneGroupWithEachFolderAfterItsContents) {
  auto queued = enqueue_delete_tree(site(), {kOpsUnit, kFolder}, 7);
  ASSERT_TRUE(queued) << sync_error_text(queued.error());
  // The children list by node id (equal names); the stack takes the last first.
  const std::vector<Uuid> expected{kMountPoint, kInner, kSub, kFileB, kFileA, kFolder};
  // The mount point has the highest id and goes first. kSub comes next but waits for kInner, then
  // follow kFileB and kFileA, and last the folder itself. kTrashed is absent.
  ASSERT_EQ(queued->size(), expected.size());
  // The items below go with the version in their own node row. The folder goes with the version
  // the caller passed, 7, and not with the 5 in its row.
  const std::vector<std::uint64_t> bases{16, 14, 13, 12, 11, 7};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const OutboxOp op = test::op_row(db(), (*queued)[i]);
    EXPECT_EQ(op.kind, OpKind::Delete);
    EXPECT_EQ(op.node_id, expected[i]) << i;
    EXPECT_EQ(op.base_version, std::optional<std::uint64_t>(bases[i])) << i;
    // The group is named after the node that was asked for, also for kInner, which lies two levels
    // down.
    EXPECT_EQ(group_of((*queued)[i]), std::optional<Uuid>(kFolder));
  }
  // Asked again, the deletion is already pending: nothing more.
  auto again = enqueue_delete_tree(site(), {kOpsUnit, kFolder}, 7);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(op_count(), expected.size());
}

TEST_F(OutboxEditsTest, PendingDeletionsAreSkippedAndASingleFileIsItsOwnGroup) {
  auto inner = enqueue_delete_tree(site(), {kOpsUnit, kSub}, 13);
  ASSERT_TRUE(inner);
  // kInner and kSub, which are now pending when the whole folder is deleted further on.
  EXPECT_EQ(inner->size(), 2u);
  auto file = enqueue_delete_tree(site(), {kOpsUnit, kFileA}, 11);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 1u);
  // The tree call gives even a lone file a group, with the file as its root; enqueue_delete gives
  // none.
  EXPECT_EQ(group_of(file->front()), std::optional<Uuid>(kFileA));
  auto rest = enqueue_delete_tree(site(), {kOpsUnit, kFolder}, 7);
  ASSERT_TRUE(rest);
  std::vector<Uuid> nodes;
  for (auto op_id : *rest) nodes.push_back(test::op_row(db(), op_id).node_id);
  // kInner, kSub and kFileA already have a deletion waiting, so three of the six nodes remain, in
  // the same order as before.
  EXPECT_EQ(nodes, (std::vector<Uuid>{kMountPoint, kFileB, kFolder}));
}

TEST_F(OutboxEditsTest, DeletionsThatCannotGoQueueNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Uuid node;
    SyncError error;
  };
  const Case cases[] = {
      {"the unit's root", [] {}, kRoot, SyncError::InvalidName{std::string(kRootNotDeletableText)}},
      {"a creation below still queued",
       [&] { add_op(db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x40), .parent = kSub}); }, kFolder,
       SyncError::Busy{kOpsUnit}},
      {"an item nobody knows", [] {}, kUnknown, SyncError::NotFound{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Counted after arrange, so that the row a case sets up itself is not taken for one the
    // refused call wrote.
    const std::size_t before = op_count();
    auto refused = enqueue_delete_tree(site(), {kOpsUnit, c.node}, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(op_count(), before);
  }
}

TEST_F(OutboxEditsTest, ASingleDeletionCancelsACreationNeverSent) {
  const std::string copy = spool_file("tmp-00aa00aa00aa00aa");
  const std::int64_t create = add_op(
      db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x41), .parent = kFolder, .spool = copy, .name = "n"});
  const std::int64_t failed = add_op(
      db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x42), .state = OpState::failed, .parent = kSub, .name = "weg"});
  // The item exists only as a queued creation, so there is no node version to give and 0 is
  // passed.
  auto cancelled = enqueue_delete(site(), {kOpsUnit, id_of(0x41)}, 0);
  ASSERT_TRUE(cancelled) << sync_error_text(cancelled.error());
  // The answer is the id of the creation itself: it is cancelled and no deletion is queued.
  EXPECT_EQ(*cancelled, create);
  EXPECT_EQ(test::op_row(db(), create).state, OpState::cancelled);
  EXPECT_FALSE(spooled(copy));

  auto ended = enqueue_delete(site(), {kOpsUnit, id_of(0x42)}, 0);
  ASSERT_TRUE(ended);
  // A creation that failed is not cancelled this way: the call queues a real deletion with an id
  // of its own.
  EXPECT_NE(*ended, failed);
  const OutboxOp after_failure = test::op_row(db(), *ended);
  EXPECT_EQ(after_failure.kind, OpKind::Delete);
  // The fixture inserts no node 0x42, so the parent and the name have to come from the failed
  // creation's row.
  EXPECT_EQ(after_failure.parent_id, std::optional<Uuid>(kSub));
  EXPECT_EQ(after_failure.name, std::optional<core::Bytes>(test::name_bytes("weg")));

  auto plain = enqueue_delete(site(), {kOpsUnit, kFileA}, 11);
  ASSERT_TRUE(plain);
  EXPECT_EQ(test::op_row(db(), *plain).parent_id, std::optional<Uuid>(kFolder));
  // Unlike a tree deletion, a single deletion records no group root.
  EXPECT_EQ(group_of(*plain), std::nullopt);
  EXPECT_EQ(enqueue_delete(site(), {kOpsUnit, kRoot}, 1).error(),
            SyncError(SyncError::InvalidName{std::string(kRootNotDeletableText)}));
}

TEST_F(OutboxEditsTest, RenamesAndMovesWithinTheUnit) {
  const core::Bytes name = test::name_bytes("nieuw");
  // A move and a rename are one call and one row, which holds the new parent as well as the new
  // name.
  auto moved = enqueue_rename(site(), {kOpsUnit, kFileA}, 11, {kOpsUnit, kSub}, name);
  ASSERT_TRUE(moved) << sync_error_text(moved.error());
  const OutboxOp rename = test::op_row(db(), *moved);
  EXPECT_EQ(rename.kind, OpKind::Rename);
  EXPECT_EQ(rename.parent_id, std::optional<Uuid>(kSub));
  EXPECT_EQ(rename.name, std::optional<core::Bytes>(name));
  EXPECT_EQ(rename.base_version, std::optional<std::uint64_t>(11));

  struct Case {
    const char* name;
    Uuid node;
    Uuid unit;
    Uuid parent;
    std::string new_name;
    SyncError error;
  };
  // The new name is valid throughout, so each refusal comes from the item or its destination. The
  // mount point stands for the same unit as the foreign one above it, and both give the same text.
  const Case cases[] = {
      {"into itself", kFolder, kOpsUnit, kFolder, "x", SyncError::InvalidName{std::string(kMoveIntoItselfText)}},
      {"below itself", kFolder, kOpsUnit, kSub, "x", SyncError::InvalidName{std::string(kMoveIntoItselfText)}},
      {"into another unit", kFileB, id_of(0x11), kRoot, "x", SyncError::InvalidName{std::string(kMoveIntoSharedText)}},
      {"into a mount point", kFileB, kOpsUnit, kMountPoint, "x",
       SyncError::InvalidName{std::string(kMoveIntoSharedText)}},
      // The walk up from the destination meets the root first, so a node
      // without a parent outside it stands for the root here.
      {"the unit's root", kLooseRoot, kOpsUnit, kFolder, "x", SyncError::InvalidName{std::string(kRootNotMovableText)}},
      {"into a file", kFileB, kOpsUnit, kFileA, "x", SyncError::NotFound{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = op_count();
    auto refused = enqueue_rename(site(), {kOpsUnit, c.node}, 1, {c.unit, c.parent}, test::name_bytes(c.new_name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(op_count(), before);
  }
  // kSub is a valid destination for this file, so the empty name alone causes the refusal.
  EXPECT_EQ(enqueue_rename(site(), {kOpsUnit, kFileB}, 1, {kOpsUnit, kSub}, test::name_bytes("")).error().kind(),
            SyncErrorKind::invalid_name);
}

TEST_F(OutboxEditsTest, ACreationNeverSentIsRenamedInPlaceUntilARoundTakesIt) {
  const std::int64_t create = add_op(db(),
                                     OpSpec{.unit = kOpsUnit, .node = id_of(0x43), .parent = kFolder, .name = "oud"});
  auto renamed = enqueue_rename(site(), {kOpsUnit, id_of(0x43)}, 0, {kOpsUnit, kSub}, test::name_bytes("nieuw"));
  ASSERT_TRUE(renamed) << sync_error_text(renamed.error());
  // The waiting row is rewritten and keeps its id, so the outbox still holds a single op for the
  // item.
  EXPECT_EQ(*renamed, create);
  const OutboxOp row = test::op_row(db(), create);
  EXPECT_EQ(row.parent_id, std::optional<Uuid>(kSub));
  EXPECT_EQ(row.name, std::optional<core::Bytes>(test::name_bytes("nieuw")));
  EXPECT_EQ(op_count(), 1u);

  // Takes the creation out of the queued state, as a round would. Renaming the row now would
  // change work already under way, so the call answers Busy.
  ASSERT_TRUE(db().execute("UPDATE outbox SET state = 2 WHERE op_id = ?1", {create}));
  auto taken = enqueue_rename(site(), {kOpsUnit, id_of(0x43)}, 0, {kOpsUnit, kFolder}, test::name_bytes("later"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), SyncError(SyncError::Busy{kOpsUnit}));
}

TEST_F(OutboxEditsTest, CancellingRemovesTheCopyOfWorkNoRoundHolds) {
  struct Case {
    const char* name;
    OpState state;
    std::optional<SyncError> error;
    OpState after;
    bool copy_kept;
  };
  // Queued and failed work loses its copy, while uploading work is cancelled with the copy left in
  // place. For work that is done the call succeeds and changes nothing; work being committed is
  // refused with Busy.
  const Case cases[] = {
      {"queued", OpState::queued, std::nullopt, OpState::cancelled, false},
      {"failed", OpState::failed, std::nullopt, OpState::cancelled, false},
      {"uploading: the round keeps the copy", OpState::uploading, std::nullopt, OpState::cancelled, true},
      {"done", OpState::done, std::nullopt, OpState::done, true},
      {"committing", OpState::committing, SyncError(SyncError::Busy{kOpsUnit}), OpState::committing, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from 10 keeps the number at two digits, so the names have one length and no two
    // cases share a copy.
    const std::string copy = spool_file("tmp-00000000000000" + std::to_string(10 + n++));
    // n has already gone up on the line above, so the first case pairs the copy ending in 10 with
    // node 0x51.
    const std::int64_t op = add_op(
        db(),
        OpSpec{.unit = kOpsUnit, .node = id_of(0x50 + n), .kind = OpKind::Modify, .state = c.state, .spool = copy});
    auto done = cancel_op(store(), *fs_, op);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      ASSERT_TRUE(done) << sync_error_text(done.error());
    }
    EXPECT_EQ(test::op_row(db(), op).state, c.after);
    EXPECT_EQ(spooled(copy), c.copy_kept);
  }
  EXPECT_EQ(cancel_op(store(), *fs_, 9999).error(), SyncError(SyncError::NotFound{}));
}

}  // namespace
}  // namespace lockwren::sync::outbox_edits_test
