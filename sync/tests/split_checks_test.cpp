/*
 * Checks the decisions around splitting a folder off into a unit of its own: whether its mount
 * point still has to be made, how many children have moved, and whether failed outbox work stands
 * in the way. The SplitChecks tests write nodes, outbox and moved rows themselves and call the
 * check on them directly. The later tests cover the name given to a folder being shared and a
 * split's state read back through a coroutine.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/move_rows.hpp>
#include <lockwren/sync/split_checks.hpp>

#include "outbox_fixture.hpp"

namespace lockwren::sync::test {
namespace {

const Uuid kSource = kOpsUnit;
const Uuid kFolderNode = id_of(0x30);
const Uuid kNewUnit = id_of(0x40);
const Uuid kOtherUnit = id_of(0x41);
const Uuid kMountNode = id_of(0x31);

// Records a move in its two steps, first planned and then landed, under the same new node id.
// ASSERT_TRUE needs a void function and leaves only this helper.
void moved(sqlite::Connection& db, const Uuid& old_node, const Uuid& new_unit, const Uuid& new_node) {
  ASSERT_TRUE(insert_planned_moved(db, kSource, old_node, new_unit, new_node));
  ASSERT_TRUE(land_moved_row(db, new_unit, new_node, new_node, 5));
}

class SplitChecks : public OpsUnitTest {
 protected:
  MountState mount_state() {
    auto state = split_mount_state(db(), kSource, kFolderNode, kNewUnit);
    // Throws because the ASSERT macros cannot be used in a function that returns a value.
    if (!state) throw std::runtime_error(sync_error_text(state.error()));
    return *state;
  }
  std::int64_t mount_op(OpState state) {
    return add_op(db(), OpSpec{.unit = kSource, .node = kMountNode, .kind = OpKind::CreateMount, .state = state,
                               .mounted = kNewUnit});
  }
};

// A queued mount op is there on purpose: the trashed folder node outweighs it.
TEST_F(SplitChecks, MountStateOfATrashedSourceIsGoneEvenWithAMountOp) {
  insert_node(db(), kSource, kFolderNode, std::nullopt, 2, true);
  mount_op(OpState::queued);
  EXPECT_EQ(mount_state(), MountState{MountState::Gone{}});
}

struct MountOpCase {
  const char* name;
  OpState state;
  bool node_row;
  int expected;  // variant index
  bool retried;
};

class MountOpStates : public SplitChecks, public ::testing::WithParamInterface<MountOpCase> {};

// Puts one CreateMount op in the given state and asks for the mount state. Only NeedsMount has
// details to compare: op_id names the earlier op when this is a retry and is 0 otherwise.
TEST_P(MountOpStates, FollowTheLatestCreateMount) {
  insert_node(db(), kSource, kFolderNode);
  const std::int64_t op_id = mount_op(GetParam().state);
  // The mount node has a row but is trashed, so the done op no longer stands for a mount in place.
  if (GetParam().node_row) insert_node(db(), kSource, kMountNode, kFolderNode, 2, true, kNewUnit);
  const MountState state = mount_state();
  ASSERT_EQ(static_cast<int>(state.value.index()), GetParam().expected);
  if (const auto* needs = std::get_if<MountState::NeedsMount>(&state.value)) {
    EXPECT_EQ(needs->retried, GetParam().retried);
    EXPECT_EQ(needs->op_id, GetParam().retried ? op_id : 0);
    EXPECT_EQ(needs->source.node_id, kFolderNode);
  }
}

// A queued op, and a done one whose node row is not there yet, both give index 1. The other four
// give index 3, and of these only failed and conflict count as a retry; a cancelled op does not.
INSTANTIATE_TEST_SUITE_P(Cases, MountOpStates,
                         ::testing::Values(MountOpCase{"queued", OpState::queued, false, 1, false},
                                           MountOpCase{"done_not_seen", OpState::done, false, 1, false},
                                           MountOpCase{"done_trashed", OpState::done, true, 3, false},
                                           MountOpCase{"failed", OpState::failed, false, 3, true},
                                           MountOpCase{"conflict", OpState::conflict, false, 3, true},
                                           MountOpCase{"cancelled", OpState::cancelled, false, 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitChecks, MountStateSeesALiveMountPoint) {
  insert_node(db(), kSource, kFolderNode);
  insert_node(db(), kSource, kMountNode, kFolderNode, 2, false, kNewUnit);
  EXPECT_EQ(mount_state(), MountState{MountState::Mounted{}});
}

// The three children differ in where they are: 0x50 still lives in the source, 0x51 moved to
// kNewUnit and 0x52 to kOtherUnit. The first two make the total of 2, and 0x51 is the 1 that has
// moved; 0x52 is left out of both numbers.
TEST_F(SplitChecks, ProgressCountsOnlyChildrenMovedIntoTheSplitsUnit) {
  insert_node(db(), kSource, kFolderNode);
  insert_node(db(), kSource, id_of(0x50), kFolderNode);
  insert_node(db(), kSource, id_of(0x51), kFolderNode, 1, true);
  insert_node(db(), kSource, id_of(0x52), kFolderNode, 1, true);
  moved(db(), id_of(0x51), kNewUnit, id_of(0x61));
  moved(db(), id_of(0x52), kOtherUnit, id_of(0x62));
  SplitRow split;
  split.source_folder = kSource;
  split.source_node = kFolderNode;
  split.unit = kNewUnit;
  auto progress = split_progress(db(), split);
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (SplitProgress{1, 2}));
}

TEST_F(SplitChecks, TroubleOnlyOnceNothingIsPending) {
  insert_node(db(), kSource, kFolderNode);
  insert_node(db(), kSource, id_of(0x50), kFolderNode);
  add_op(db(), OpSpec{.unit = kSource, .node = id_of(0x50), .kind = OpKind::Modify, .state = OpState::failed});
  auto trouble = subtree_outbox_trouble(db(), kSource, kFolderNode, kNewUnit);
  ASSERT_TRUE(trouble);
  EXPECT_TRUE(*trouble);
  // 0x59 has no nodes row and is tied to the subtree only by its op's parent, 0x50. This one
  // create turns the answer back to false, although the failed op is still there.
  add_op(db(), OpSpec{.unit = kSource, .node = id_of(0x59), .kind = OpKind::CreateFile, .parent = id_of(0x50)});
  trouble = subtree_outbox_trouble(db(), kSource, kFolderNode, kNewUnit);
  ASSERT_TRUE(trouble);
  EXPECT_FALSE(*trouble);
}

// The folder itself has landed in kNewUnit as 0x70, and the source unit has no ops. The conflict
// can only be found by following the moved row to the new node.
TEST_F(SplitChecks, TroubleFollowsItemsMovedIntoTheDestination) {
  insert_node(db(), kSource, kFolderNode);
  moved(db(), kFolderNode, kNewUnit, id_of(0x70));
  insert_folder(db(), kNewUnit);
  add_op(db(), OpSpec{.unit = kNewUnit, .node = id_of(0x70), .kind = OpKind::CreateFolder, .state = OpState::conflict});
  auto trouble = subtree_outbox_trouble(db(), kSource, kFolderNode, kNewUnit);
  ASSERT_TRUE(trouble);
  EXPECT_TRUE(*trouble);
}

}  // namespace
}  // namespace lockwren::sync::test

#include <lockwren/sync/split_steps.hpp>

namespace lockwren::sync::test {
namespace {

TEST(MountShareName, MarksTheNameAndReplacesWhatIsNotUtf8) {
  EXPECT_EQ(mount_share_name(name_bytes("Foto's")), "Foto's (wordt gedeeld)");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing, so it becomes U+FFFD, the
  // bytes EF BF BD. The letter before it stays.
  const core::Bytes broken{'a', 0xC3};
  EXPECT_EQ(mount_share_name(broken), "a\xEF\xBF\xBD (wordt gedeeld)");
}

}  // namespace
}  // namespace lockwren::sync::test

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>

namespace lockwren::sync::test {
namespace {

class SplitDecision : public LocalStateTest {
 protected:
  // Written with plain SQL, as the state column is free text and the test needs a word the program
  // does not know.
  void split(std::int64_t id, std::string_view state) {
    auto inserted = db().execute(
        "INSERT INTO splits (id, source_folder, source_node, unit, mount_node, original_name, state, rounds, "
        "error, created_ms) VALUES (?1, ?2, ?3, ?4, NULL, x'46', ?5, 0, NULL, 0)",
        {id, id_of(1), id_of(2), id_of(3), state});
    ASSERT_TRUE(inserted) << sync_error_text(inserted.error());
  }
  // get() holds the test thread until the coroutine is done, so the local runtime outlives the
  // read. The error is returned along with the value, for the test to compare.
  tl::expected<SplitState, SyncError> decision(std::int64_t id) {
    client::Runtime rt({.workers = 1, .blocking_threads = 1});
    return boost::asio::co_spawn(rt.io_context(), read_split_decision(rt.blocking_pool(), store_, id),
                                 boost::asio::use_future)
        .get();
  }
};

// A state word that is not known reads as Done, while an id without a row, 3 here, gives NotFound.
TEST_F(SplitDecision, ReadsTheStateAnotherProcessLeftAndUnknownAsDone) {
  split(1, "moving");
  split(2, "verzonnen");
  EXPECT_EQ(decision(1), SplitState{SplitState::Moving{}});
  EXPECT_EQ(decision(2), SplitState{SplitState::Done{}});
  EXPECT_EQ(decision(3).error(), SyncError(SyncError::NotFound{}));
}

}  // namespace
}  // namespace lockwren::sync::test
