/*
 * Exercises the move of an item from one sync unit to another, which happens in two steps.
 * check_move_plan reads the database and yields a plan, and write_move_plan later turns that plan
 * into outbox rows, a move record and dependencies. The fixture's move helper runs the steps in
 * separate transactions and can change the database in between. The tests cover the size limit,
 * the order of the written rows, refusals at check time, a plan gone stale before its write, and a
 * copy that an earlier move already landed in the target.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/intake/move_plan.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include "local_state.hpp"
#include "move_tree.hpp"

namespace lockwren::sync::move_plan_test {
namespace {

namespace fs = std::filesystem;
using test::MoveTree;

class MovePlanTest : public test::LocalStateTest {
 protected:
  MoveRequest request(const MoveTree& tree, const Uuid& node) const {
    return MoveRequest{tree.user, tree.source, node, tree.target, tree.target_root, std::nullopt};
  }
  // Plans and writes in two transactions, as the engine does; between them
  // `between` may change the database.
  tl::expected<WrittenMove, SyncError> move(
      const MoveTree& tree, const Uuid& node, const std::function<void()>& between = [] {}) {
    // The read transaction ends with this statement, so the plan can be stale by the time it is
    // written. The Busy cases below depend on that gap.
    auto plan = with_read_tx(store(), [&](Transaction& tx) { return check_move_plan(tx.db(), request(tree, node)); });
    // A refused plan returns before `between` runs, so a change made there can only affect the
    // write step.
    if (!plan) return tl::unexpected(plan.error());
    between();
    fs::create_directories(dir_.path() / "spool");
    auto sync_fs = new_sync_fs({dir_.path()}).value();
    return with_write_tx(store(), [&](Transaction& tx) {
      return write_move_plan(tx.db(), *sync_fs, dir_.path() / "spool", *plan, tree.source, node, tree.target,
                             tree.target_root, 1000);
    });
  }
  // SQL cannot bind a table name as a parameter, so it is joined into the text; callers pass
  // literals.
  std::int64_t count(const char* table) {
    return db().query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value();
  }
};

// The limit counts the moved folder itself: 100000 items are the folder and 99999 entries below
// it.
TEST_F(MovePlanTest, AtMost100000ItemsMoveInOneGo) {
  struct Case {
    std::uint64_t items;
    bool accepted;
  };
  for (const auto& c : {Case{100000, true}, Case{100001, false}}) {
    // The second round must not find the first tree's rows, or its item count would no longer be
    // c.items.
    ASSERT_TRUE(db().execute_batch("DELETE FROM nodes; DELETE FROM folders;"));
    // Outside a transaction SQLite commits each statement by itself; one transaction around the
    // build spares all those commits.
    ASSERT_TRUE(db().execute("BEGIN"));
    const auto tree = test::build_move_tree(db(), c.items);
    ASSERT_TRUE(db().execute("COMMIT"));
    const auto plan = with_read_tx(store(),
                                   [&](Transaction& tx) { return check_move_plan(tx.db(), request(tree, tree.item)); });
    if (c.accepted) {
      ASSERT_TRUE(plan) << sync_error_text(plan.error());
      EXPECT_EQ(plan->items.size(), c.items);
      // The moved item comes first in the plan and is the one hung under the target's root.
      EXPECT_EQ(plan->items[0].new_parent, tree.target_root);
      EXPECT_EQ(plan->target_number, 3U);
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), SyncError(SyncError::InvalidName{std::string(kMoveTooManyText)}));
    }
  }
}

TEST_F(MovePlanTest, WritesCreatesThenDeletesChildrenFirst) {
  const auto tree = test::build_move_tree(db(), 3);  // the folder and two files
  const auto written = move(tree, tree.item);
  ASSERT_TRUE(written) << sync_error_text(written.error());
  // Three items give one create in the target and one delete in the source each, so 3 + 3 = 6.
  ASSERT_EQ(written->op_ids.size(), 6U);
  EXPECT_EQ(get_move(db(), written->move_id).value()->outcome, MoveOutcome::pending);
  const auto deletes = db().query_all<std::tuple<Uuid, std::int64_t>>(
                               "SELECT node_id, kind FROM outbox WHERE folder_id = ?1 ORDER BY op_id", {tree.source})
                           .value();
  ASSERT_EQ(deletes.size(), 3U);
  EXPECT_EQ(std::get<0>(deletes.back()), tree.item) << "the folder is deleted after its children";
  const auto creates = db().query_all<std::tuple<std::int64_t, std::optional<Uuid>>>(
                               "SELECT kind, parent_id FROM outbox WHERE folder_id = ?1 ORDER BY op_id", {tree.target})
                           .value();
  ASSERT_EQ(creates.size(), 3U);
  // The first create hangs directly under the target's root, so it is the moved folder, queued
  // ahead of its contents.
  EXPECT_EQ(std::get<0>(creates[0]), 2);
  EXPECT_EQ(std::get<1>(creates[0]), tree.target_root);
  EXPECT_EQ(count("moved"), 3);
  EXPECT_EQ(count("op_deps"), 6);
}

TEST_F(MovePlanTest, AChangeBetweenCheckAndWriteIsBusyAndWritesNothing) {
  const auto tree = test::build_move_tree(db(), 3);
  struct Case {
    const char* what;
    const char* change;
    SyncError error;
  };
  // The first two changes touch the items and come back as Busy on the source; the third comes
  // back as ReadOnly on the target. ?1 is bound to the source unit, so the third statement reaches
  // the target by excluding the source.
  const std::vector<Case> cases = {
      {"a new version of a file", "UPDATE nodes SET version = 9 WHERE folder_id = ?1 AND kind = 1",
       SyncError::Busy{tree.source}},
      {"an item moved to the trash", "UPDATE nodes SET trashed = 1 WHERE folder_id = ?1 AND kind = 1",
       SyncError::Busy{tree.source}},
      {"the target turned read-only", "UPDATE folders SET read_only = 1 WHERE folder_id != ?1",
       SyncError::ReadOnly{tree.target}},
  };
  for (const auto& c : cases) {
    const auto written = move(tree, tree.item, [&] { ASSERT_TRUE(db().execute(c.change, {tree.source})); });
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), c.error) << c.what;
    for (const char* table : {"outbox", "moves", "op_deps", "moved"}) EXPECT_EQ(count(table), 0) << c.what << table;
    // Without this reset a trashed item or a read-only target would still be there when the next
    // case runs its check.
    ASSERT_TRUE(db().execute_batch("UPDATE nodes SET version = 2, trashed = 0; UPDATE folders SET read_only = 0;"));
  }
}

TEST_F(MovePlanTest, RefusalsOfTheCheck) {
  const auto tree = test::build_move_tree(db(), 3);
  // Despite its name this is the id of the mount node itself; its parent is tree.item.
  const Uuid mount_parent = test::numbered_id(0x90, 1);
  struct Case {
    const char* what;
    Uuid node;
    std::function<void()> setup;
    SyncError error;
  };
  const std::vector<Case> cases = {
      {"the unit's root", tree.source_root, [] {}, SyncError::InvalidName{std::string(kMoveRootText)}},
      {"a missing item", test::numbered_id(0x99, 9), [] {}, SyncError::NotFound{}},
      {"a mount point inside", tree.item,
       [&] {
         NodeRow mount = test::tree_node(tree.source, mount_parent, tree.item, 2, 77);
         mount.mount = test::numbered_id(0x91, 1);
         test::must(upsert_node(db(), mount));
       },
       SyncError::InvalidName{std::string(kMoveMountInsideText)}},
      {"work still queued on an item", tree.item,
       [&] {
         OutboxOp op = new_outbox_op(tree.source, test::numbered_id(0x55, 1), OpKind::Modify, 1);
         ASSERT_TRUE(insert_op(db(), op));
       },
       SyncError::Busy{tree.source}},
      {"a target in the same unit", tree.item, [&] { ASSERT_TRUE(db().execute("UPDATE folders SET read_only = 0")); },
       SyncError::InvalidName{std::string(kMoveSameUnitText)}},
  };
  for (const auto& c : cases) {
    c.setup();
    MoveRequest req = request(tree, c.node);
    // request() aims at the other unit, so this case has to replace both the unit and the node of
    // the target.
    if (std::string(c.what) == "a target in the same unit") {
      req.target_unit = tree.source;
      req.target_node = tree.source_root;
    }
    const auto plan = with_read_tx(store(), [&](Transaction& tx) { return check_move_plan(tx.db(), req); });
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error(), c.error) << c.what;
    // A queued op or mount left behind would make a later case fail for the wrong reason.
    ASSERT_TRUE(db().execute_batch("DELETE FROM outbox; DELETE FROM nodes WHERE mount IS NOT NULL;"));
  }
}

TEST_F(MovePlanTest, ALandedEarlierCopyIsReusedOrModified) {
  const auto tree = test::build_move_tree(db(), 2);  // the folder and one file
  // This id has to match the one build_move_tree gives its file, since move() looks the file up by
  // it.
  const Uuid file = test::numbered_id(0x55, 1);
  const Uuid copy = test::numbered_id(0x77, 1);
  NodeRow copy_row = test::tree_node(tree.target, copy, tree.target_root, 1, 1);
  test::must(upsert_node(db(), copy_row));
  // Stages an earlier move by hand: the planned row ties the file to its copy, and landing it lets
  // the next move reuse that copy.
  ASSERT_TRUE(insert_planned_moved(db(), tree.source, file, tree.target, copy));
  ASSERT_TRUE(land_moved_row(db(), tree.target, copy, copy, 10));
  auto written = move(tree, file);
  ASSERT_TRUE(written) << sync_error_text(written.error());
  EXPECT_EQ(written->op_ids.size(), 1U) << "an unchanged copy: only the delete";

  // The delete queued by the first move would otherwise count as waiting work and turn the second
  // move into Busy.
  ASSERT_TRUE(db().execute_batch("DELETE FROM outbox; DELETE FROM op_deps;"));
  // The copy's size now differs from the source file's, so reuse no longer suffices: one op
  // updates the copy and a second deletes the source.
  ASSERT_TRUE(db().execute("UPDATE nodes SET size = 99 WHERE node_id = ?1", {copy}));
  written = move(tree, file);
  ASSERT_TRUE(written) << sync_error_text(written.error());
  ASSERT_EQ(written->op_ids.size(), 2U);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT kind FROM outbox WHERE op_id = ?1", {written->op_ids[0]}).value(), 3);
}

}  // namespace
}  // namespace lockwren::sync::move_plan_test
