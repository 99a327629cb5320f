// The push round's batch reads and its hand-backs on a real database.
#include "push/push_batch_ops.hpp"

#include <string>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>
#include "outbox_fixture.hpp"
#include "push/push_report.hpp"

namespace lockwren::sync::push_batch_ops_test {
namespace {

using test::add_op;
using test::id_of;
using test::kOpsUnit;
using test::op_row;
using test::OpSpec;

// Queues ops straight into the outbox in a chosen state, so that each batch function can be run
// against states a real push would need several steps to reach.
class PushBatchOpsTest : public test::OpsUnitTest {
 protected:
  // The default node is the same for each call, so ops made in a row share one node and differ by
  // op id. The spool name gives a later drop something to clear.
  std::int64_t op_in(OpState state, std::uint8_t node = 0x21, const Uuid& unit = kOpsUnit) {
    return add_op(db(), OpSpec{.unit = unit, .node = id_of(node), .state = state, .spool = std::string("s")});
  }
  // One block is enough: blocks_of then reads 1 while the op's blocks are kept and 0 once they are
  // dropped.
  void give_blocks(std::int64_t op_id) {
    ASSERT_TRUE(replace_upload_chunks(db(), op_id, BlockList{{core::ByteArray<32>{}, 10}}));
  }
  std::size_t blocks_of(std::int64_t op_id) { return load_upload_chunks(db(), op_id).value().size(); }
};

TEST_F(PushBatchOpsTest, TheOpenOpsOfAUnitAreReadInOpOrder) {
  const Uuid other_unit = id_of(0x11);
  test::insert_folder(db(), other_unit);
  std::vector<std::int64_t> open;
  // The states are deliberately out of their natural order. The three open ones go in as
  // committing, queued, uploading and must come back in that order, which a read sorted or grouped
  // by state would not give.
  for (const OpState state : {OpState::committing, OpState::queued, OpState::done, OpState::uploading,
                              OpState::conflict, OpState::failed, OpState::cancelled}) {
    const auto id = op_in(state);
    if (state == OpState::queued || state == OpState::uploading || state == OpState::committing) open.push_back(id);
  }
  // Queued too, but in another unit, so it must not show up in the read below.
  op_in(OpState::queued, 0x22, other_unit);
  auto ids = [](const std::vector<OutboxOp>& ops) {
    std::vector<std::int64_t> out;
    for (const auto& op : ops) out.push_back(op.op_id);
    return out;
  };
  const Uuid mounted = id_of(0x31);
  // Queued last, so it also has the highest op id and is the last key read. No state is given: the
  // default one has to count as open for the lists to match.
  open.push_back(
      add_op(db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x23), .kind = OpKind::CreateMount, .mounted = mounted}));
  const auto ops = read_queued_ops(store(), kOpsUnit).value();
  EXPECT_EQ(ids(ops), open);
  // The keys read alone are the keys of the whole rows, a mount's unit included.
  EXPECT_EQ(read_unit_queued_keys(store(), kOpsUnit).value(), op_keys(ops));
  EXPECT_EQ(op_keys(ops).back().mounted_unit, mounted);

  // A unit without a row: the plain read answers empty, the unit read not_found.
  EXPECT_TRUE(read_queued_ops(store(), id_of(0x99)).value().empty());
  EXPECT_EQ(read_unit_queued_keys(store(), id_of(0x99)).error(), SyncError(SyncError::NotFound{}));
}

TEST_F(PushBatchOpsTest, ABatchIsReloadedWithoutItsRemovedOpsAndMoveOpsAreFound) {
  const auto a = op_in(OpState::uploading);
  const auto b = op_in(OpState::uploading);
  const auto c = op_in(OpState::committing);
  // Both changes happen after the ids were collected, as when rows change between two steps of a
  // push: b's row is gone, and c has moved on to state 4, which reads back as done.
  ASSERT_TRUE(db().execute("DELETE FROM outbox WHERE op_id = ?1", {b}));
  ASSERT_TRUE(db().execute("UPDATE outbox SET state = 4 WHERE op_id = ?1", {c}));
  // The result follows the order of the request, c before a, and not the op ids. Each op keeps the
  // value it was paired with, so dropping b must not shift "een" onto another op.
  auto reloaded = reload_batch_ops<std::string>(store(), {{c, "drie"}, {b, "twee"}, {a, "een"}});
  ASSERT_TRUE(reloaded) << sync_error_text(reloaded.error());
  ASSERT_EQ(reloaded->size(), 2u);
  EXPECT_EQ((*reloaded)[0].first.op_id, c);
  EXPECT_EQ((*reloaded)[0].first.state, OpState::done);  // as it reads now
  EXPECT_EQ((*reloaded)[0].second, "drie");
  EXPECT_EQ((*reloaded)[1].first.op_id, a);
  EXPECT_EQ((*reloaded)[1].second, "een");

  // a becomes the delete side of the move and c its create side. b and 999 have no such link, so
  // the lookups below must leave them out without an error.
  const auto move_id = insert_move(db(), kOpsUnit, id_of(0x21), id_of(0x11), 500).value();
  ASSERT_TRUE(insert_op_dep(db(), move_id, a, kDeleteRole));
  ASSERT_TRUE(insert_op_dep(db(), move_id, c, kCreateRole));
  EXPECT_EQ(ops_in_moves(store(), {a, b, c, 999}).value(), (std::set<std::int64_t>{a, c}));
  EXPECT_TRUE(ops_in_moves(store(), {}).value().empty());
  const std::map<std::int64_t, MoveRole> roles{{a, MoveRole{move_id, "delete"}}, {c, MoveRole{move_id, "create"}}};
  EXPECT_EQ(read_move_roles(store(), {c, b, a, 999}).value(), roles);
  EXPECT_TRUE(read_move_roles(store(), {b}).value().empty());
}

TEST_F(PushBatchOpsTest, HandedBackOpsMoveOnlyFromTheExpectedState) {
  struct Case {
    OpState from;
    OpState after_requeue;
    OpState after_return;
  };
  // Requeueing moves just uploading back to queued, and returning to upload moves just committing
  // back to uploading. Any other state stays put, so a finished, failed or cancelled op is not
  // revived by a late hand-back.
  const Case cases[] = {
      {OpState::queued, OpState::queued, OpState::queued},
      {OpState::uploading, OpState::queued, OpState::uploading},
      {OpState::committing, OpState::committing, OpState::uploading},
      {OpState::done, OpState::done, OpState::done},
      {OpState::failed, OpState::failed, OpState::failed},
      {OpState::cancelled, OpState::cancelled, OpState::cancelled},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(op_in(c.from));
  ids.push_back(999);  // gone: no error
  ASSERT_TRUE(requeue_ops(store(), ids));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(op_row(db(), ids[i]).state, cases[i].after_requeue) << i;

  // Puts each op back in its starting state, since the requeue has changed some. Without this the
  // uploading op would enter the second half as queued and stay queued, where the table expects
  // uploading.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(
        db().execute("UPDATE outbox SET state = ?2 WHERE op_id = ?1", {ids[i], static_cast<int>(cases[i].from)}));
  }
  ASSERT_TRUE(return_ops_to_upload(store(), ids));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(op_row(db(), ids[i]).state, cases[i].after_return) << i;
}

TEST_F(PushBatchOpsTest, AFailingStepRollsBackTheWholeHandBack) {
  const auto a = op_in(OpState::uploading);
  const auto b = op_in(OpState::uploading);
  // The trigger refuses the update of b alone. The id is pasted into the text because SQLite
  // allows no bound parameters inside a trigger.
  ASSERT_TRUE(db().execute("CREATE TRIGGER refuse BEFORE UPDATE ON outbox WHEN NEW.op_id = " + std::to_string(b) +
                           " BEGIN SELECT RAISE(ABORT, 'nee'); END"));
  EXPECT_FALSE(requeue_ops(store(), {a, b}));
  // In SQLite, ABORT undoes the failing statement but leaves earlier ones in the transaction
  // standing. So a is back in uploading only if the whole transaction was rolled back, not just
  // the update of b.
  EXPECT_EQ(op_row(db(), a).state, OpState::uploading);
}

TEST_F(PushBatchOpsTest, ANewEffectiveNodeDropsTheBlocksSealedUnderTheOldOne) {
  const auto same = op_in(OpState::uploading);
  const auto changes = op_in(OpState::uploading);
  const auto first = op_in(OpState::uploading);
  // Gives two of the ops an effective node before any blocks exist; the third, first, has none
  // yet. The blocks are added afterwards, so what is lost later is lost through the second call.
  ASSERT_TRUE(set_effective_nodes(store(), {{id_of(0x31), same, 0}, {id_of(0x32), changes, 0}}));
  for (const auto id : {same, changes, first}) give_blocks(id);
  // same keeps node 0x31 and changes only its successor from 0 to 1, so its block stays. changes
  // goes from 0x32 to 0x33 and loses its block. Op 999 has no row, and the call must still succeed
  // for the others.
  ASSERT_TRUE(set_effective_nodes(
      store(), {{id_of(0x31), same, 1}, {id_of(0x33), changes, 2}, {id_of(0x34), first, 0}, {id_of(0x35), 999, 0}}));
  EXPECT_EQ(op_row(db(), same).effective_node_id, id_of(0x31));
  EXPECT_EQ(op_row(db(), same).successor, 1);
  EXPECT_EQ(blocks_of(same), 1u);
  EXPECT_EQ(op_row(db(), changes).effective_node_id, id_of(0x33));
  EXPECT_EQ(op_row(db(), changes).successor, 2);
  EXPECT_EQ(blocks_of(changes), 0u);
  EXPECT_EQ(op_row(db(), first).effective_node_id, id_of(0x34));
}

TEST_F(PushBatchOpsTest, OnlyACancelledOpLosesItsSpoolAndBlocks) {
  struct Case {
    OpState state;
    bool dropped;
  };
  for (const Case c : {Case{OpState::cancelled, true}, Case{OpState::queued, false}, Case{OpState::uploading, false},
                       Case{OpState::failed, false}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const auto id = op_in(c.state);
    give_blocks(id);
    // The returned value says whether anything was dropped, and the spool name and the blocks must
    // agree with it: both go or both stay. An open or failed op keeps them.
    EXPECT_EQ(drop_cancelled_op_spool(store(), id).value(), c.dropped);
    EXPECT_EQ(op_row(db(), id).spool_name.has_value(), !c.dropped);
    EXPECT_EQ(blocks_of(id), c.dropped ? 0u : 1u);
  }
  // An op without a row is an ordinary "nothing dropped", not an error.
  EXPECT_FALSE(drop_cancelled_op_spool(store(), 999).value());
}

}  // namespace
}  // namespace lockwren::sync::push_batch_ops_test
