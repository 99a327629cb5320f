// Moves across units and the split round steps of one engine against the
// loopback server: another device of the account made two units, "Bron"
// with a folder of files and an empty "Doel", and the engine pulled both.
#include <lockwren/sync/moves/move_across.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/split_rows.hpp>
#include "moves/split_steps.hpp"

#include "engine_device.hpp"
#include "local_state.hpp"
#include "other_device.hpp"

namespace lockwren::sync::move_across_test {
namespace {

namespace tree = client::tree;
using test::run_task;

// Makes contents that can be worked out again for comparison. Values wrap at 256: with salt 1,
// byte 0 is 1, byte 1 is 14 and byte 20 is 261 - 256 = 5. Another salt shifts every byte, so files
// do not look alike.
core::Bytes content_of(std::size_t size, std::uint8_t salt) {
  core::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + salt);
  return bytes;
}

// The other device fills the server first and the engine then pulls, so each test starts with both
// units in the store. The helpers read through new transactions and therefore show what the engine
// has committed.
class MoveAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    engine_ = *opened;
    other_ = test::other_device(setup_);
    source_ = test::make_unit(runtime_, other_, "Bron");
    auto folder = run_task(runtime_, tree::new_folder_node({}, *other_.api, "Docs", source_, other_.view.root_node));
    ASSERT_TRUE(folder);
    // Read here because the node is moved into the list of changes below.
    docs_ = folder->node_id;
    std::vector<tree::NodeChange> changes;
    changes.push_back(std::move(*folder));
    ASSERT_TRUE(run_task(
        runtime_, tree::commit_change(std::move(changes), {}, *other_.api, other_.view, other_.account, other_.sink)));
    first_ = test::commit_file(runtime_, other_, "een.bin", content_of(150'000, 1), docs_);
    second_ = test::commit_file(runtime_, other_, "twee.bin", content_of(20'000, 2), docs_);
    // other_.view describes one unit at a time and make_unit is about to point it at "Doel". A
    // test that commits to "Bron" later has to put this copy back.
    source_view_ = other_.view;
    target_ = test::make_unit(runtime_, other_, "Doel");
    target_root_ = *other_.view.root_node;
    // The list of units is refreshed first, so that the engine knows both units before it pulls
    // each of them.
    ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
    for (const Uuid& unit : {source_, target_}) {
      auto report = run_task(runtime_, pull_unit(engine_, unit, PullOptions{true, false, false}));
      ASSERT_TRUE(report);
      ASSERT_EQ(report->status, FolderStatus{});
    }
  }

  tl::expected<MoveAcrossResult, SyncError> move(const Uuid& node, std::optional<std::string> name = std::nullopt) {
    // A token that is never cancelled; the test of a cancelled move makes its own request.
    CancelToken cancel;
    return run_task(runtime_,
                    move_across_units(engine_, MoveAcrossRequest{source_, node, target_, target_root_, name}, cancel));
  }

  std::vector<OutboxOp> ops(const Uuid& unit) {
    // Lists only the operations that are still active.
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) { return list_unit_active_ops(tx.db(), unit); });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return *read;
  }

  std::vector<std::string> spool_files() {
    std::vector<std::string> names;
    // A directory_iterator on a missing directory throws, so a spool that does not exist counts as
    // empty.
    if (!std::filesystem::exists(engine_->store->spool_dir())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(engine_->store->spool_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Reads the row again on every call. Tests pass the result straight to the next step, which has
  // to see what the step before it wrote, such as mount_node.
  SplitRow split_row(std::int64_t id) {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) { return get_split(tx.db(), id); });
    if (!read || !*read) throw std::runtime_error("split");
    return **read;
  }

  // The row starts as a split whose target unit exists but whose mount point does not: mount_node
  // is NULL and rounds is 0. Tests that need a later stage update the row afterwards.
  void insert_split(std::int64_t id) {
    auto inserted = with_write_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      if (!tx.db().execute("INSERT INTO splits (id, source_folder, source_node, unit, mount_node, original_name, "
                           "state, rounds, error, created_ms) VALUES (?1, ?2, ?3, ?4, NULL, x'446f6373', 'moving', 0, "
                           "NULL, 1)",
                           {id, source_, docs_, target_})) {
        return tl::unexpected(SyncError(SyncError::NotFound{}));
      }
      return {};
    });
    ASSERT_TRUE(inserted);
  }

  client::Runtime runtime_;
  test::EngineSetup setup_;
  std::shared_ptr<Engine> engine_;
  test::OtherDevice other_;
  Uuid source_{}, target_{}, docs_{}, first_{}, second_{}, target_root_{};
  client::tree::UnitView source_view_;
};

TEST_F(MoveAcross, AFileIsCopiedFromTheServerIntoTheSpoolAndQueuedAsOneMove) {
  auto moved = move(first_, "nieuw.bin");
  ASSERT_TRUE(moved) << sync_error_text(moved.error());
  // One move is two operations: the create in the target and the delete in the source, each
  // checked in its own unit below.
  EXPECT_EQ(moved->op_ids.size(), 2u);
  EXPECT_EQ(moved->target_unit, target_);

  const std::vector<OutboxOp> created = ops(target_);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].kind, OpKind::CreateFile);
  EXPECT_EQ(created[0].node_id, moved->new_node);
  EXPECT_EQ(created[0].name, core::Bytes({'n', 'i', 'e', 'u', 'w', '.', 'b', 'i', 'n'}));
  ASSERT_TRUE(created[0].spool_name);
  // The spool holds the contents as plain bytes, so the file can be compared directly with what
  // the other device committed.
  std::ifstream in(engine_->store->spool_dir() / *created[0].spool_name, std::ios::binary);
  EXPECT_EQ(core::Bytes(std::istreambuf_iterator<char>(in), {}), content_of(150'000, 1)) << "byte for byte";

  const std::vector<OutboxOp> deleted = ops(source_);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].kind, OpKind::Delete);
  EXPECT_EQ(deleted[0].node_id, first_);
}

TEST_F(MoveAcross, ABlockThatDoesNotMatchLeavesNoCopyAndNoRow) {
  // One corrupt block is enough to fail the move of the whole folder. The file that is not
  // affected must not leave a row or a spool copy behind either.
  setup_.server().driver().control("/_test/faults",
                                   {{"method", "GET"},
                                    {"path", test::ts::ServerDriver::folder_path(source_) + "/blocks/*"},
                                    {"action", "corrupt_block"},
                                    {"times", 1}});
  auto moved = move(docs_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(sync_error_kind(moved.error()), "integrity");
  EXPECT_TRUE(ops(source_).empty());
  EXPECT_TRUE(ops(target_).empty());
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(MoveAcross, RefusalsBeforeAnythingIsRead) {
  auto named = move(first_, "a/b");
  ASSERT_FALSE(named);
  EXPECT_EQ(sync_error_kind(named.error()), "invalid_name");
  CancelToken cancel;
  // Cancelled before the call starts, so the move has to notice it without any progress to
  // interrupt.
  cancel.cancel();
  auto cancelled = run_task(
      runtime_,
      move_across_units(engine_, MoveAcrossRequest{source_, first_, target_, target_root_, std::nullopt}, cancel));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), SyncError(SyncError::Cancelled{}));
  EXPECT_TRUE(ops(target_).empty());
}

TEST_F(MoveAcross, ASplitQueuesOneMountPointAndMovesTheChildrenOnce) {
  insert_split(7);
  auto queued = run_task(runtime_, queue_split_mount_point(engine_, split_row(7)));
  ASSERT_TRUE(queued) << sync_error_text(queued.error());
  EXPECT_EQ(queued->outcome, SplitMountOutcome::queued);
  const std::vector<OutboxOp> mounts = ops(source_);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].kind, OpKind::CreateMount);
  EXPECT_EQ(mounts[0].mounted_unit, target_);
  const std::string name = "Docs (wordt gedeeld)";
  EXPECT_EQ(mounts[0].name, core::Bytes(name.begin(), name.end()));
  // The split row remembers the node of the queued mount point. That is how the second call, which
  // reads the row again, finds the create-mount and answers pending.
  EXPECT_EQ(split_row(7).mount_node, mounts[0].node_id);

  auto again = run_task(runtime_, queue_split_mount_point(engine_, split_row(7)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, SplitMountOutcome::pending) << "never a second create-mount";
  EXPECT_EQ(ops(source_).size(), 1u);

  CancelToken cancel;
  auto children = run_task(runtime_, move_split_children(engine_, split_row(7), cancel));
  ASSERT_TRUE(children) << sync_error_text(children.error());
  // The first flag tells that children are still waiting and the second that this call queued
  // moves. Here both files are queued at once, so it is false and true; the repeat below finds
  // them on their way and gives true and false.
  EXPECT_EQ(*children, (SplitChildrenOutcome{std::nullopt, false, true}));
  EXPECT_EQ(ops(target_).size(), 2u);

  auto later = run_task(runtime_, move_split_children(engine_, split_row(7), cancel));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (SplitChildrenOutcome{std::nullopt, true, false})) << "moves on their way are not queued again";
  EXPECT_EQ(ops(target_).size(), 2u);
}

// The children move in one batch, each as a move of its own would: a busy
// child waits while the ones on either side of it move, and contents that
// do not arrive leave the children for later with no row and no spool copy.
TEST_F(MoveAcross, ABatchOfChildrenMovesAroundABusyOneAndKeepsNoCopyOfWhatItCouldNotMove) {
  // other_ was left on "Doel" by SetUp; the new file has to go into "Docs" in "Bron".
  other_.view = source_view_;
  // By name the children are now "drie.bin", "een.bin" and "twee.bin", which puts the busy one in
  // the middle.
  const Uuid third = test::commit_file(runtime_, other_, "drie.bin", content_of(3'000, 3), docs_);
  auto pulled = run_task(runtime_, pull_unit(engine_, source_, PullOptions{true, false, false}));
  ASSERT_TRUE(pulled);
  insert_split(9);
  test::Device device(runtime_, engine_, setup_.folder_root());
  device.rename(source_, first_, docs_, "een-b.bin");  // queued, so the file is busy
  // Read once and used for both calls. Its mount_node is still NULL, so moving the children does
  // not depend on a queued mount point.
  const SplitRow split = split_row(9);
  CancelToken cancel;

  // The count is far above the number of files, so repeated requests fail as well. What is left of
  // it is cleared by the DELETE below.
  setup_.server().driver().control("/_test/faults",
                                   {{"method", "GET"},
                                    {"path", test::ts::ServerDriver::folder_path(source_) + "/blocks/*"},
                                    {"action", "unavailable"},
                                    {"times", 100}});
  auto waiting = run_task(runtime_, move_split_children(engine_, split, cancel));
  ASSERT_TRUE(waiting) << sync_error_text(waiting.error());
  // Contents that cannot be fetched are not an error of the step: the children just stay waiting
  // and nothing is queued.
  EXPECT_EQ(*waiting, (SplitChildrenOutcome{std::nullopt, true, false}));
  EXPECT_TRUE(ops(target_).empty());
  EXPECT_TRUE(spool_files().empty()) << "every copy of the batch removed";
  setup_.server().driver().http().request("DELETE", "/_test/faults");

  auto moved = run_task(runtime_, move_split_children(engine_, split, cancel));
  ASSERT_TRUE(moved) << sync_error_text(moved.error());
  EXPECT_EQ(*moved, (SplitChildrenOutcome{std::nullopt, true, true})) << "the busy child moves later";
  // move_id follows the order in which moves were written, so this shows the order within the
  // batch, which the operations per unit do not.
  auto sources = with_read_tx(*engine_->store, [&](Transaction& tx) {
    return tx.db().query_all<Uuid>("SELECT source_node FROM moves ORDER BY move_id", {});
  });
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::vector<Uuid>{third, second_})) << "in name order, around the busy one";
  // Two creates for three children, as the renamed file is left out.
  EXPECT_EQ(ops(target_).size(), 2u);
}

TEST_F(MoveAcross, ASplitWhoseRoundsAreUsedUpGivesUpWithoutAnOp) {
  insert_split(8);
  auto set = with_write_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    // mount_node points at an ordinary file for which no create-mount is queued, and 10 rounds are
    // already used. The next step therefore raises the count to 11 and gives up instead of
    // queueing another attempt.
    if (!tx.db().execute("UPDATE splits SET mount_node = ?2, rounds = 10 WHERE id = ?1", {std::int64_t{8}, first_})) {
      return tl::unexpected(SyncError(SyncError::NotFound{}));
    }
    return {};
  });
  ASSERT_TRUE(set);
  auto step = run_task(runtime_, queue_split_mount_point(engine_, split_row(8)));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (SplitMountStep{SplitMountOutcome::give_up, std::string(kSplitMountGiveUpText)}));
  EXPECT_TRUE(ops(source_).empty());
  // The used round is stored even though the step queued nothing.
  EXPECT_EQ(split_row(8).rounds, 11u);
}

TEST(ChangedPins, OnlyProfilePinsTheStoreDoesNotHoldExactly) {
  client::Pin same{core::Bytes{1}, "aa", std::nullopt, {}, true};
  client::Pin changed{core::Bytes{2}, "bb", std::nullopt, {}, false};
  const Uuid a = test::id_of(0x01);
  const Uuid b = test::id_of(0x02);
  const Uuid c = test::id_of(0x03);
  // The store holds the same pin for a and b, and nothing for c.
  std::map<Uuid, PinRow> stored{{a, pin_row_from_pin(a, same)}, {b, pin_row_from_pin(b, same)}};
  const std::map<Uuid, client::Pin> profile{{c, same}, {a, same}, {b, changed}};
  // a is skipped because its stored row is equal, b is returned because its pin differs and c
  // because it is new. The rows come in the order of the map, b before c, although c is written
  // first in the profile.
  EXPECT_EQ(changed_pin_rows(profile, stored), (std::vector{pin_row_from_pin(b, changed), pin_row_from_pin(c, same)}));
  // Without a profile there is nothing to compare, so the stored pins lead to no changes.
  EXPECT_TRUE(changed_pin_rows(std::nullopt, stored).empty());
}

}  // namespace
}  // namespace lockwren::sync::move_across_test
