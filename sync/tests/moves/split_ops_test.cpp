// The split's reads and transactions on a real database.
#include "moves/split_ops.hpp"

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include "move_tree.hpp"
#include "outbox_fixture.hpp"

namespace lockwren::sync::split_ops_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_node;
using test::op_row;
using test::OpSpec;

// The ids are spaced 0x10 apart, and the tests fill the gaps with ids for nodes, copies and ops.
const Uuid kSource = id_of(0x10);
const Uuid kFolder = id_of(0x20);  // the folder being split off
const Uuid kNewUnit = id_of(0x30);
const Uuid kOther = id_of(0x40);

// Each test starts with one source unit that holds the folder to be split off, a child of
// id_of(0x01). Neither the split row nor the new unit's folder row exists yet; a test that needs
// one inserts it.
class SplitOpsTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    test::insert_folder(db(), kSource);
    insert_node(db(), kSource, kFolder, id_of(0x01));
  }
  // Adds a create-mount op for unit in the source unit and returns its op id. No test inserts a
  // node row for the default node 0x51, so a done op with the default stands for a mount point
  // that was made but not pulled.
  std::int64_t mount_op(OpState state, const Uuid& node = id_of(0x51), const Uuid& unit = kNewUnit) {
    return add_op(db(), OpSpec{.unit = kSource,
                               .node = node,
                               .kind = OpKind::CreateMount,
                               .state = state,
                               .parent = id_of(0x01),
                               .mounted = unit});
  }
  // The row starts in state moving with no mount node and zero rounds, so a test can tell what the
  // call under test wrote. The name x'46' is the single byte F.
  void insert_split(std::int64_t id) {
    ASSERT_TRUE(db().execute(
        "INSERT INTO splits (id, source_folder, source_node, unit, mount_node, original_name, state, rounds, error, "
        "created_ms) VALUES (?1, ?2, ?3, ?4, NULL, x'46', 'moving', 0, NULL, 1)",
        {id, kSource, kFolder, kNewUnit}));
  }
  // A child of the split folder that moved (and was trashed here) into unit.
  void moved_child(std::uint8_t n, const Uuid& unit, bool landed = true) {
    // The child keeps its row under the split folder, trashed, while its copy gets the id n + 1.
    // Callers therefore leave a gap: 0x70 takes 0x71 for the copy, and the next child is 0x72.
    insert_node(db(), kSource, id_of(n), kFolder, 1, true);
    ASSERT_TRUE(insert_planned_moved(db(), kSource, id_of(n), unit, id_of(n + 1)));
    // Without landing, the moved row stays merely planned, which the progress count must not take
    // for a finished move.
    if (landed) {
      ASSERT_TRUE(land_moved_row(db(), unit, id_of(n + 1), id_of(n + 1), 10));
    }
  }
  // Records a move of the child into the new unit and returns the move's id. The outcome is
  // written in a second step, and pending needs none. created_ms matters to the children plan,
  // which compares it with its start time.
  std::int64_t add_move(const Uuid& child, MoveOutcome outcome, std::int64_t created_ms) {
    const auto id = insert_move(db(), kSource, child, kNewUnit, created_ms).value();
    if (outcome != MoveOutcome::pending) {
      EXPECT_TRUE(set_move_outcome(db(), id, outcome).value());
    }
    return id;
  }
};

// The cases build on each other: ops and nodes of earlier cases stay, so each new op has to win
// over the older ones. When the failed op is added, for instance, the done op with its standing
// node 0x52 is still there and must no longer count. Reordering the cases changes what they test.
TEST_F(SplitOpsTest, TheMountStateFollowsTheNewestCreateMountOp) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::size_t state;  // Mounted, Waiting, Gone, NeedsMount
    bool retried;
    SplitMountOutcome queue;
  };
  // The newest op made for the new unit by a case itself. It is the expected op id of a retry and
  // the limit for the clean-up at the start of each round.
  std::int64_t last_op = 0;
  const Case cases[] = {
      {"nothing yet", [] {}, 3, false, SplitMountOutcome::queued},
      {"a queued op", [&] { last_op = mount_op(OpState::queued); }, 1, false, SplitMountOutcome::pending},
      {"an uploading op", [&] { last_op = mount_op(OpState::uploading); }, 1, false, SplitMountOutcome::pending},
      {"a done op whose node is not pulled", [&] { last_op = mount_op(OpState::done); }, 1, false,
       SplitMountOutcome::pending},
      {"a done op whose node stands",
       [&] {
         last_op = mount_op(OpState::done, id_of(0x52));
         insert_node(db(), kSource, id_of(0x52), id_of(0x01));
       },
       0, false, SplitMountOutcome::placed},
      {"a done op whose node is trashed",
       [&] {
         // The op is done but its node was trashed later, so the mount point is gone again and a
         // fresh op may be queued.
         last_op = mount_op(OpState::done, id_of(0x53));
         insert_node(db(), kSource, id_of(0x53), id_of(0x01), 2, true);
       },
       3, false, SplitMountOutcome::queued},
      {"a failed op", [&] { last_op = mount_op(OpState::failed); }, 3, true, SplitMountOutcome::pending},
      {"a conflict op", [&] { last_op = mount_op(OpState::conflict); }, 3, true, SplitMountOutcome::pending},
      {"a cancelled op", [&] { last_op = mount_op(OpState::cancelled); }, 3, false, SplitMountOutcome::queued},
      {"another unit's op does not count", [&] { mount_op(OpState::failed, id_of(0x54), kOther); }, 3, false,
       SplitMountOutcome::queued},
      {"a live mount point", [&] { insert_node(db(), kSource, id_of(0x55), id_of(0x01), 2, false, kNewUnit); }, 0,
       false, SplitMountOutcome::placed},
      {"the split folder trashed",
       [&] { ASSERT_TRUE(db().execute("UPDATE nodes SET trashed = 1 WHERE node_id = ?1", {kFolder})); }, 2, false,
       SplitMountOutcome::source_gone},
  };
  // The queue call below is given split 7 and writes the chosen mount node into this row.
  insert_split(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes create-mount ops newer than the last one a case recorded, such as the other unit's
    // op, whose id is deliberately not kept in last_op. Recorded ops stay as history.
    ASSERT_TRUE(db().execute("DELETE FROM outbox WHERE kind = 7 AND op_id > ?1", {last_op}));
    c.setup();
    auto state = read_split_mount_state(store(), kSource, kFolder, kNewUnit);
    ASSERT_TRUE(state) << sync_error_text(state.error());
    // The index follows the order of the variant's alternatives. The last case expects Gone
    // although the live mount point 0x55 from the case before still stands: a trashed split folder
    // outranks it.
    ASSERT_EQ(state->value.index(), c.state);
    if (const auto* needs = std::get_if<MountState::NeedsMount>(&state->value)) {
      EXPECT_EQ(needs->source.node_id, kFolder);
      EXPECT_EQ(needs->retried, c.retried);
      // Only a failed or conflict op is named for a retry. After a cancelled op, or a done op with
      // a trashed node, op_id is empty because a new op is to be made.
      EXPECT_EQ(needs->op_id, c.retried ? std::optional(last_op) : std::nullopt);
    }
    // The write checks again and queues only where the read said so.
    const auto ops_before = db().query_one<std::int64_t>("SELECT count(*) FROM outbox").value();
    OutboxOp op = new_outbox_op(kSource, id_of(0x60), OpKind::CreateMount, 1, kNewUnit);
    auto queued = queue_split_mount_op(store(), kSource, kFolder, kNewUnit, op, 7, id_of(0x60));
    ASSERT_TRUE(queued) << sync_error_text(queued.error());
    // A failed or conflict op reads as NeedsMount, yet the queue call answers pending and adds no
    // row. This keeps a second create-mount from being placed beside the one that is to be
    // retried.
    EXPECT_EQ(queued->outcome, c.queue);
    const auto ops_after = db().query_one<std::int64_t>("SELECT count(*) FROM outbox").value();
    if (c.queue == SplitMountOutcome::queued) {
      ASSERT_TRUE(queued->op_id);
      EXPECT_EQ(ops_after, ops_before + 1);
      // The op and the split's mount_node are written by the same call, so the row must already
      // name node 0x60.
      EXPECT_EQ(get_split(db(), 7).value()->mount_node, id_of(0x60));
      ASSERT_TRUE(db().execute("DELETE FROM outbox WHERE op_id = ?1", {*queued->op_id}));
      // Later cases that queue nothing expect mount_node to be empty, so the value left by this
      // case has to go.
      ASSERT_TRUE(db().execute("UPDATE splits SET mount_node = NULL"));
    } else {
      EXPECT_EQ(ops_after, ops_before);
      EXPECT_FALSE(get_split(db(), 7).value()->mount_node);
    }
  }
}

// Two live children, 0x61 and 0x62, plus the landed copy of 0x70 give one moved out of three. The
// children that are excluded count neither as moved nor towards the total.
TEST_F(SplitOpsTest, ProgressCountsChildrenMovedIntoTheNewUnitOnly) {
  insert_split(1);
  insert_node(db(), kSource, id_of(0x61), kFolder, 1);
  insert_node(db(), kSource, id_of(0x62), kFolder, 1);
  moved_child(0x70, kNewUnit);
  moved_child(0x72, kOther);                                      // into another unit: not counted
  moved_child(0x74, kNewUnit, false);                             // not landed yet: not counted
  insert_node(db(), kSource, id_of(0x76), id_of(0x01), 1, true);  // trashed elsewhere
  EXPECT_EQ(read_split_progress(store(), get_split(db(), 1).value().value()).value(), (SplitProgress{1, 3}));
}

// The cases share one outbox, so the failed op of the third is still there in the fourth. The
// answer turns false only because an op under way outweighs the failure.
TEST_F(SplitOpsTest, SubtreeTroubleNeedsAFailureAndNothingUnderWay) {
  const Uuid child = id_of(0x61);
  const Uuid grandchild = id_of(0x62);
  insert_node(db(), kSource, child, kFolder);
  // The grandchild sits two levels below the split folder, so a check of direct children alone
  // would miss its failed op.
  insert_node(db(), kSource, grandchild, child, 1);
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool trouble;
  };
  const Case cases[] = {
      {"no ops", [] {}, false},
      {"done ops only", [&] { add_op(db(), OpSpec{.unit = kSource, .node = grandchild, .state = OpState::done}); },
       false},
      {"a failed op deep down",
       [&] {
         add_op(db(), OpSpec{.unit = kSource, .node = grandchild, .kind = OpKind::Modify, .state = OpState::failed});
       },
       true},
      {"and a queued create under the folder wins",
       [&] { add_op(db(), OpSpec{.unit = kSource, .node = id_of(0x63), .parent = child}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(read_subtree_trouble(store(), kSource, kFolder, kNewUnit).value(), c.trouble);
  }
  // A moved copy's ops count in the destination.
  ASSERT_TRUE(db().execute("DELETE FROM outbox"));
  // The child's copy is 0x71 in the new unit, and the only op left is a conflict on that copy. It
  // counts when the new unit is the destination asked about, and not when kOther is.
  ASSERT_TRUE(insert_planned_moved(db(), kSource, child, kNewUnit, id_of(0x71)));
  ASSERT_TRUE(land_moved_row(db(), kNewUnit, id_of(0x71), id_of(0x71), 10));
  add_op(db(), OpSpec{.unit = kNewUnit, .node = id_of(0x71), .state = OpState::conflict});
  EXPECT_TRUE(read_subtree_trouble(store(), kSource, kFolder, kNewUnit).value());
  EXPECT_FALSE(read_subtree_trouble(store(), kSource, kFolder, kOther).value());
}

// Reads the probe twice, first with nothing but children present and then with ops and mount
// points added, so each optional field is seen both empty and filled. An unknown folder id yields
// SplitFolderGone as a value, not an error.
TEST_F(SplitOpsTest, TheSourceProbeReadsFolderChildrenDeletionAndMountPoint) {
  EXPECT_TRUE(
      std::holds_alternative<SplitFolderGone>(probe_split_source(store(), kSource, id_of(0x99), kNewUnit).value()));
  insert_node(db(), kSource, id_of(0x61), kFolder, 1);
  insert_node(db(), kSource, id_of(0x62), kFolder, 1, true);
  const auto bare = std::get<SplitSourceProbe>(probe_split_source(store(), kSource, kFolder, kNewUnit).value());
  EXPECT_EQ(bare.folder.node_id, kFolder);
  EXPECT_EQ(bare.live_children, 1u);
  EXPECT_FALSE(bare.deletion);
  EXPECT_FALSE(bare.mount_point);

  // The failed delete must not be reported; the probe has to return the second one, whose id is
  // kept for the check.
  add_op(db(), OpSpec{.unit = kSource, .node = kFolder, .kind = OpKind::Delete, .state = OpState::failed});
  const auto deletion = add_op(db(), OpSpec{.unit = kSource, .node = kFolder, .kind = OpKind::Delete});
  insert_node(db(), kSource, id_of(0x58), id_of(0x01), 2, false, kNewUnit);
  insert_node(db(), kSource, id_of(0x57), id_of(0x01), 2, true, kNewUnit);  // trashed: not the mount point
  // The rename is on the mount point 0x58, not on the split folder, and must come back as
  // mount_rename.
  const auto rename = add_op(db(), OpSpec{.unit = kSource, .node = id_of(0x58), .kind = OpKind::Rename});
  auto full = std::get<SplitSourceProbe>(probe_split_source(store(), kSource, kFolder, kNewUnit).value());
  ASSERT_TRUE(full.deletion);
  EXPECT_EQ(full.deletion->op_id, deletion);
  ASSERT_TRUE(full.mount_point);
  EXPECT_EQ(full.mount_point->node_id, id_of(0x58));
  ASSERT_TRUE(full.mount_rename);
  EXPECT_EQ(full.mount_rename->op_id, rename);
}

// A child is left out of to_move while its move is pending, after a cancelled move, or after more
// than ten duplicates since kSince. The last two also set a message, and the child latest in order
// decides which one is kept.
TEST_F(SplitOpsTest, TheChildrenPlanSkipsMovingChildrenAndKeepsTheLastMessage) {
  constexpr std::int64_t kSince = 1'000;
  EXPECT_TRUE(std::holds_alternative<SplitUnitNotReady>(
      plan_split_children(store(), kNewUnit, kSource, kFolder, kSince).value()));
  test::insert_folder(db(), kNewUnit);  // a row without a snapshot is not ready either
  EXPECT_TRUE(std::holds_alternative<SplitUnitNotReady>(
      plan_split_children(store(), kNewUnit, kSource, kFolder, kSince).value()));
  ASSERT_TRUE(upsert_folder(db(), test::unit_row(kNewUnit, id_of(0x31), id_of(0xaa))));
  EXPECT_TRUE(split_unit_exists(store(), kNewUnit).value());
  EXPECT_FALSE(split_unit_exists(store(), kOther).value());

  // Children in name order: the fixture names every node "n", so node id order.
  const auto child = [&](std::uint8_t n) {
    // Ids are handed out in rising order, so the order of the calls below is also the order
    // expected in to_move.
    insert_node(db(), kSource, id_of(n), kFolder, 1);
    return id_of(n);
  };
  const Uuid never = child(0x61);
  const Uuid old_move = child(0x62);
  add_move(old_move, MoveOutcome::done, kSince - 1);  // before the time: as never moved
  const Uuid pending = child(0x63);
  add_move(pending, MoveOutcome::pending, kSince);
  const Uuid ten_duplicates = child(0x64);
  // Ten duplicates, at 1000 to 1009, are still within the limit and the child is tried again. The
  // eleventh, given to the next child at 1010, makes the plan give up on it.
  for (int i = 0; i < 10; ++i) add_move(ten_duplicates, MoveOutcome::duplicate, kSince + i);
  const Uuid eleven = child(0x65);
  for (int i = 0; i < 11; ++i) add_move(eleven, MoveOutcome::duplicate, kSince + i);
  const Uuid cancelled = child(0x66);
  add_move(cancelled, MoveOutcome::cancelled, kSince);
  const Uuid after = child(0x67);
  const Uuid strange = child(0x68);  // an outcome text none of ours: as never moved
  const auto strange_move = add_move(strange, MoveOutcome::pending, kSince);
  ASSERT_TRUE(db().execute("UPDATE moves SET outcome = 'vreemd' WHERE move_id = ?1", {strange_move}));

  auto plan = plan_split_children(store(), kNewUnit, kSource, kFolder, kSince);
  ASSERT_TRUE(plan) << sync_error_text(plan.error());
  const auto& children = std::get<SplitChildrenPlan>(*plan);
  EXPECT_EQ(children.to_move, (std::vector<Uuid>{never, old_move, ten_duplicates, after, strange}));
  // The pending move of 0x63 alone sets this; that child is waited for and not moved a second
  // time.
  EXPECT_TRUE(children.still_moving);
  EXPECT_EQ(children.message, std::string(kSplitChildStuckText));  // the cancelled move came last
  EXPECT_EQ(children.new_root, id_of(0x31));

  // An earlier cancelled move that left a failed create: the child is stuck.
  ASSERT_TRUE(db().execute("DELETE FROM moves WHERE source_node = ?1", {cancelled}));
  // This move lies before kSince, at 995, and would normally be ignored. The failed create tied to
  // it below makes the child stuck all the same, so it drops out of to_move.
  const auto left = add_move(never, MoveOutcome::cancelled, kSince - 5);
  const auto create = add_op(db(), OpSpec{.unit = kNewUnit, .node = id_of(0x91), .state = OpState::failed});
  ASSERT_TRUE(insert_op_dep(db(), left, create, kCreateRole));
  const auto again = std::get<SplitChildrenPlan>(
      plan_split_children(store(), kNewUnit, kSource, kFolder, kSince).value());
  // With its move deleted, the cancelled child counts as never moved and returns to the list. The
  // message now comes from 0x65 with its eleven duplicates, which stands after the stuck child
  // 0x61.
  EXPECT_EQ(again.to_move, (std::vector<Uuid>{old_move, ten_duplicates, cancelled, after, strange}));
  EXPECT_EQ(again.message, std::string(kSplitKeepsChangingText));
}

TEST_F(SplitOpsTest, SplitStateAndRoundsAreCountedInTheirOwnTransactions) {
  insert_split(3);
  EXPECT_TRUE(save_split_state(store(), 3, SplitState{SplitState::Finishing{}}).value());
  EXPECT_TRUE(save_split_state(store(), 3, SplitState{SplitState::Failed{"weg"}}).value());
  // Failed is final: the later Done is refused with false, and the stored error text stays as it
  // was.
  EXPECT_FALSE(save_split_state(store(), 3, SplitState{SplitState::Done{}}).value());
  EXPECT_EQ(get_split(db(), 3).value()->error, "weg");

  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  for (std::uint32_t round = 1; round <= 11; ++round) {
    // Rounds 1 to 10 return true and the eleventh false, but the eleventh is still stored and
    // logged, as the checks below show.
    EXPECT_EQ(count_split_round(store(), 3).value(), round <= 10) << round;
  }
  // The level is put back before the assertions, since a fatal one leaves the test at once and
  // would keep debug on for the tests that follow.
  client::log::set_level(client::log::Level::info);
  const auto texts = capture.texts("lockwren_sync::split");
  ASSERT_EQ(texts.size(), 11u);
  EXPECT_EQ(texts.back(), "afsplitsing: nog een ronde split_id=3 rounds=11");
  EXPECT_EQ(get_split(db(), 3).value()->rounds, 11u);
  // Split 99 has no row, so the call returns an error; this tests the result itself, not a counted
  // round.
  EXPECT_FALSE(count_split_round(store(), 99));
}

}  // namespace
}  // namespace lockwren::sync::split_ops_test
