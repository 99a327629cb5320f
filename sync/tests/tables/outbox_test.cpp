/*
 * Exercises the upload queue's SQLite tables through their public functions: rows are inserted in
 * a chosen state, one operation is run on them, and the row is read back to see what moved. The
 * transition tests pin down which states each function accepts, and the tests around them cover
 * the data tied to a row, namely its spool name, block list, base version and effective node.
 * Later tests check the JSON outcome stored with a finished op and the rule that says when that
 * outcome counts as settled. The last two go through the store and cancel single ops or a folder's
 * group of deletions. Many tests are table driven and share one database across their cases, so
 * several delete their rows before the next case starts.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>
#include "moves/vm_steps.hpp"
#include "outbox_fixture.hpp"

namespace lockwren::sync::outbox_test {
namespace {

using test::add_op;
using test::id_of;
using test::op_row;
using test::OpSpec;
using test::storage_text;

const Uuid kUnit = test::kOpsUnit;
const Uuid kNode = id_of(0x20);

class OutboxTest : public test::OpsUnitTest {
 protected:
  // Inserts one op on kNode that already has a spool name, so a test can tell whether a function
  // kept, cleared or handed back "tmp-spool". A mounted unit is filled in for CreateMount alone;
  // the other kinds get none.
  std::int64_t op_in(OpState state, OpKind kind = OpKind::CreateFile, std::optional<std::string> error = {}) {
    return add_op(db(), OpSpec{.unit = kUnit,
                               .node = kNode,
                               .kind = kind,
                               .state = state,
                               .error = error,
                               .spool = "tmp-spool",
                               .mounted = kind == OpKind::CreateMount ? std::optional(id_of(0x77)) : std::nullopt});
  }
  // Stores two blocks of 10 and 20 bytes with equal ids; the tests look at how many remain, not at
  // what they hold. The helper returns void because ASSERT_TRUE needs that, and a failure here
  // leaves the helper without ending the calling test.
  void give_chunks(std::int64_t op_id) {
    ASSERT_TRUE(replace_upload_chunks(db(), op_id, {{core::ByteArray<32>{}, 10}, {core::ByteArray<32>{}, 20}}));
  }
  // The pair from chunk_progress is (confirmed, total), so this gives the number of stored blocks,
  // confirmed or not.
  std::uint32_t chunk_count(std::int64_t op_id) { return chunk_progress(db(), op_id).value().second; }
};

// Sets the fields by hand and then compares whole records, so a column that is dropped or swapped
// on the way in or out makes the equality fail.
TEST_F(OutboxTest, ARecordRoundTripsThroughItsRow) {
  OutboxOp op = new_outbox_op(kUnit, kNode, OpKind::CreateMount, 1234, id_of(0x55));
  EXPECT_EQ(op.extra->size(), 21U);
  op.effective_node_id = id_of(0x21);
  // The largest value a signed 64-bit column holds, to show that the upper end of the range
  // survives the trip.
  op.base_version = std::numeric_limits<std::int64_t>::max();
  op.base_content_hash = core::ByteArray<32>{};
  op.parent_id = id_of(0x22);
  op.name = test::name_bytes("naam");
  op.spool_name = "tmp-x";
  op.size = 7;
  // A negative time must come back negative, so the column has to be read as signed, unlike size.
  op.modified_ms = -5;
  op.wrapped_node_key = core::Bytes{1, 2, 3};
  op.wrap_generation = 4;
  op.successor = kSuccessorMergedInto;
  op.outcome_json = "{}";
  op.error = "e";
  const auto op_id = insert_op(db(), op).value();
  // The id is assigned by the insert, so the expected record has to take it over before the two
  // are compared.
  op.op_id = op_id;
  EXPECT_EQ(op_row(db(), op_id), op);
  // The mounted unit was never assigned above; it entered through the last argument of
  // new_outbox_op and must be found again in the row that was read.
  EXPECT_EQ(op_row(db(), op_id).mounted_unit, id_of(0x55));
}

// Each case inserts a valid row and then damages it with plain SQL, because the point is what the
// reading side does with values that are already stored.
TEST_F(OutboxTest, RowsThatBreakTheReadingRulesFailTheRead) {
  struct Case {
    const char* what;
    const char* damage;
  };
  const std::vector<Case> cases = {
      {"kind 7 without extra", "UPDATE outbox SET kind = 7, extra = NULL WHERE op_id = ?1"},
      {"kind 7 with extra that does not decode", "UPDATE outbox SET kind = 7, extra = x'0100' WHERE op_id = ?1"},
      {"kind 8", "UPDATE outbox SET kind = 8 WHERE op_id = ?1"},
      {"state 0", "UPDATE outbox SET state = 0 WHERE op_id = ?1"},
      {"state 8", "UPDATE outbox SET state = 8 WHERE op_id = ?1"},
      {"negative size", "UPDATE outbox SET size = -1 WHERE op_id = ?1"},
  };
  for (const auto& c : cases) {
    const auto op_id = op_in(OpState::queued);
    ASSERT_TRUE(db().execute(c.damage, {op_id})) << c.what;
    const auto read = get_op(db(), op_id);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(sync_error_text(read.error()), storage_text("onverwachte waarde in een kolom")) << c.what;
    // One bad row fails the whole listing; it is not skipped, so a caller cannot mistake a partial
    // list for a complete one.
    EXPECT_FALSE(list_unfinished_ops(db(), std::nullopt)) << c.what;
    // The damaged row has to go before the next case, or the listing would fail because of it and
    // prove nothing about the new damage.
    ASSERT_TRUE(db().execute("DELETE FROM outbox WHERE op_id = ?1", {op_id}));
  }
}

TEST_F(OutboxTest, UnsignedValuesBeyondTheDatabaseRangeAreRefusedBeforeWriting) {
  OutboxOp op = new_outbox_op(kUnit, kNode, OpKind::Modify, 1);
  // 2^63 is 9223372036854775808, one more than a signed 64-bit integer can hold.
  op.size = std::uint64_t{1} << 63;
  const auto refused = insert_op(db(), op);
  ASSERT_FALSE(refused);
  EXPECT_EQ(sync_error_text(refused.error()), storage_text("waarde buiten bereik"));
  // A count of zero shows that the refusal left no row behind.
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM outbox").value(), 0);
  // The largest size that fits, 9223372036854775807. The same record is now accepted, so size
  // alone caused the refusal.
  op.size = (std::uint64_t{1} << 63) - 1;
  EXPECT_EQ(op_row(db(), insert_op(db(), op).value()).size, op.size);
}

// Every transition of the outbox state table, with the guard that decides it.
TEST_F(OutboxTest, EveryStateTransitionHoldsItsGuard) {
  using Action = std::function<sqlite::Result<bool>(sqlite::Connection&, std::int64_t)>;
  // The actions are wrapped to share one signature that yields whether the row changed.
  // begin_attempt gives an optional op, and its presence becomes that flag.
  const Action begin = [](auto& db, auto id) {
    return begin_attempt(db, id).map([](auto op) { return op.has_value(); });
  };
  const Action requeue = [](auto& db, auto id) { return requeue_op(db, id); };
  const Action to_committing = [](auto& db, auto id) {
    return set_op_state_if(db, id, OpState::uploading, OpState::committing);
  };
  const Action back_to_uploading = [](auto& db, auto id) {
    return set_op_state_if(db, id, OpState::committing, OpState::uploading);
  };
  const Action finish_done = [](auto& db, auto id) { return finish_op(db, id, OpState::done, "{}", std::nullopt); };
  const Action finish_failed = [](auto& db, auto id) {
    return finish_op(db, id, OpState::failed, "{}", std::string("mislukt"));
  };
  // The result is a nested optional. Only the outer level counts here: it has a value when the op
  // was cancelled, even if there was no spool name to return.
  const Action cancel_queued = [](auto& db, auto id) {
    return cancel_queued_op(db, id).map([](auto spool) { return spool.has_value(); });
  };
  const Action cancel_mount = [](auto& db, auto id) { return cancel_failed_mount_op(db, id); };
  // This action ignores the id and sweeps the table, giving the number of ops it put back. It
  // therefore depends on the case's row being the only one present.
  const Action retry_401 = [](auto& db, auto) {
    return requeue_bare_401_failures(db).map([](std::int64_t n) { return n > 0; });
  };
  // The state passed here is the one to set, not one to require: the "unguarded error" case starts
  // from done and ends in failed.
  const Action set_error = [](auto& db, auto id) { return set_op_error(db, id, OpState::failed, std::string("x")); };
  const std::string bare_401(kBare401Text);

  // A case gives the starting row, the action, and the flag, state and attempt count expected
  // afterwards. Where changed is false, the expected state equals the starting state.
  struct Case {
    const char* what;
    OpState from;
    OpKind kind;
    std::optional<std::string> error;
    Action action;
    bool changed;
    OpState to;
    std::uint32_t attempts;
  };
  // Attempts start at 0 and rise to 1 for claims alone. Claiming an uploading or committing op
  // again counts as a new attempt but leaves its state as it was, so a committing op does not fall
  // back to uploading. A finish is accepted over a cancelled op, yet not over a queued or done
  // one. The 401 retry needs the exact text: the same text followed by " Opnieuw." stays failed.
  const std::vector<Case> cases = {
      {"claim a queued op", OpState::queued, OpKind::CreateFile, {}, begin, true, OpState::uploading, 1},
      {"claim again an uploading op", OpState::uploading, OpKind::CreateFile, {}, begin, true, OpState::uploading, 1},
      {"claim again a committing op", OpState::committing, OpKind::CreateFile, {}, begin, true, OpState::committing, 1},
      {"no claim of a done op", OpState::done, OpKind::CreateFile, {}, begin, false, OpState::done, 0},
      {"no claim of a failed op", OpState::failed, OpKind::CreateFile, {}, begin, false, OpState::failed, 0},
      {"no claim of a cancelled op", OpState::cancelled, OpKind::CreateFile, {}, begin, false, OpState::cancelled, 0},
      {"uploading to committing", OpState::uploading, OpKind::Modify, {}, to_committing, true, OpState::committing, 0},
      {"queued is not uploading", OpState::queued, OpKind::Modify, {}, to_committing, false, OpState::queued, 0},
      {"committing back to uploading",
       OpState::committing,
       OpKind::Modify,
       {},
       back_to_uploading,
       true,
       OpState::uploading,
       0},
      {"uploading back to queued", OpState::uploading, OpKind::Modify, {}, requeue, true, OpState::queued, 0},
      {"committing is not requeued", OpState::committing, OpKind::Modify, {}, requeue, false, OpState::committing, 0},
      {"finish an uploading op", OpState::uploading, OpKind::Modify, {}, finish_done, true, OpState::done, 0},
      {"finish a committing op", OpState::committing, OpKind::Modify, {}, finish_failed, true, OpState::failed, 0},
      {"finish over a cancel", OpState::cancelled, OpKind::Modify, {}, finish_done, true, OpState::done, 0},
      {"no finish of a queued op", OpState::queued, OpKind::Modify, {}, finish_done, false, OpState::queued, 0},
      {"no finish of a done op", OpState::done, OpKind::Modify, {}, finish_failed, false, OpState::done, 0},
      {"cancel a queued op", OpState::queued, OpKind::Delete, {}, cancel_queued, true, OpState::cancelled, 0},
      {"no cancel of an uploading op",
       OpState::uploading,
       OpKind::Delete,
       {},
       cancel_queued,
       false,
       OpState::uploading,
       0},
      {"remount a failed mount", OpState::failed, OpKind::CreateMount, {}, cancel_mount, true, OpState::cancelled, 0},
      {"no remount of a queued mount",
       OpState::queued,
       OpKind::CreateMount,
       {},
       cancel_mount,
       false,
       OpState::queued,
       0},
      {"no remount of another kind",
       OpState::failed,
       OpKind::CreateFolder,
       {},
       cancel_mount,
       false,
       OpState::failed,
       0},
      {"retry a bare 401", OpState::failed, OpKind::Modify, bare_401, retry_401, true, OpState::queued, 0},
      {"no retry of a longer text", OpState::failed, OpKind::Modify, bare_401 + " Opnieuw.", retry_401, false,
       OpState::failed, 0},
      {"unguarded error", OpState::done, OpKind::Modify, {}, set_error, true, OpState::failed, 0},
  };
  for (const auto& c : cases) {
    const auto op_id = op_in(c.from, c.kind, c.error);
    const auto result = c.action(db(), op_id);
    // A guard that declines is a successful call whose value is false. An error result here means
    // the call itself failed, so the loop stops before reading the value.
    ASSERT_TRUE(result) << c.what << ": " << sync_error_text(result.error());
    EXPECT_EQ(*result, c.changed) << c.what;
    const auto after = op_row(db(), op_id);
    EXPECT_EQ(after.state, c.to) << c.what;
    EXPECT_EQ(after.attempts, c.attempts) << c.what;
    // Empties the table so that retry_401, which is not bound to an id, cannot pick up a row from
    // an earlier case.
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
  }
}

// The whole unit's claim at once ends where a claim per op ends, and the
// rows it was given read as the rows now stored.
TEST_F(OutboxTest, ClaimingEveryActiveOpOfAUnitAtOnceMatchesClaimingEachOp) {
  // The second unit gets an op on the same node id, so an update that matched on the node without
  // the unit would be caught by the two checks at the end.
  const Uuid other = id_of(0x11);
  test::insert_folder(db(), other);
  const std::vector<OpState> states = {OpState::queued,   OpState::uploading, OpState::committing, OpState::done,
                                       OpState::conflict, OpState::failed,    OpState::cancelled,  OpState::queued};
  std::vector<std::int64_t> ids;
  for (const OpState state : states) ids.push_back(op_in(state));
  const auto elsewhere = add_op(db(), OpSpec{.unit = other, .node = kNode});
  auto ops = list_unit_active_ops(db(), kUnit).value();
  // Four of the eight are active: two queued, one uploading and one committing. An op in conflict
  // is not among them.
  ASSERT_EQ(ops.size(), 4u);
  ASSERT_TRUE(begin_unit_attempts(db(), kUnit, ops));
  // begin_unit_attempts also brings the records in ops up to date. The comparison with the stored
  // rows fails if state or attempts were changed in the table alone.
  for (const OutboxOp& op : ops) EXPECT_EQ(op, op_row(db(), op.op_id)) << op.op_id;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const OutboxOp after = op_row(db(), ids[i]);
    const bool active = states[i] == OpState::queued || states[i] == OpState::uploading ||
                        states[i] == OpState::committing;
    // Only queued ops change state, while each of the four active ops gains an attempt. The
    // finished, conflicting and cancelled ones keep both values.
    EXPECT_EQ(after.state, states[i] == OpState::queued ? OpState::uploading : states[i]) << i;
    EXPECT_EQ(after.attempts, active ? 1u : 0u) << i;
  }
  EXPECT_EQ(op_row(db(), elsewhere).state, OpState::queued);
  EXPECT_EQ(op_row(db(), elsewhere).attempts, 0u);
}

// A failed op keeps its spool copy, while done and conflict clear the name; in all three the block
// list goes. The fourth case starts from queued, where the finish is declined, so the name and
// both blocks must still be there.
TEST_F(OutboxTest, FinishingKeepsTheSpoolCopyOnlyWhenFailedAndDropsTheBlockList) {
  struct Case {
    OpState from;
    OpState to;
    bool changed;
    std::optional<std::string> spool_after;
    std::uint32_t chunks_after;
  };
  for (const auto& c : std::vector<Case>{{OpState::uploading, OpState::failed, true, "tmp-spool", 0},
                                         {OpState::uploading, OpState::done, true, std::nullopt, 0},
                                         {OpState::committing, OpState::conflict, true, std::nullopt, 0},
                                         {OpState::queued, OpState::done, false, "tmp-spool", 2}}) {
    const auto op_id = op_in(c.from);
    give_chunks(op_id);
    EXPECT_EQ(finish_op(db(), op_id, c.to, R"({"kind":"done"})", std::nullopt).value(), c.changed);
    const auto after = op_row(db(), op_id);
    EXPECT_EQ(after.spool_name, c.spool_after);
    EXPECT_EQ(chunk_count(op_id), c.chunks_after);
    // The outcome is compared only where the finish took effect, as a declined one has no new text
    // to look for.
    if (c.changed) {
      EXPECT_EQ(after.outcome_json, R"({"kind":"done"})");
    }
  }
}

// The outer optional says whether the op was cancelled and the inner one holds its spool name, if
// it had one. A caller has to keep these apart, because "cancelled without a file" and "not
// cancelled" are different answers.
TEST_F(OutboxTest, CancellingAQueuedOpHandsBackItsSpoolName) {
  const auto with_spool = op_in(OpState::queued);
  EXPECT_EQ(cancel_queued_op(db(), with_spool).value(), std::optional<std::optional<std::string>>("tmp-spool"));
  // The op is no longer queued after the first call, so the second reports no cancel and does not
  // hand out the name twice.
  EXPECT_EQ(cancel_queued_op(db(), with_spool).value(), std::nullopt);
  const auto bare = add_op(db(), OpSpec{.unit = kUnit, .node = kNode});
  // std::in_place builds an outer optional that has a value, with an empty inner one. Writing
  // std::nullopt here would instead mean that nothing was cancelled.
  EXPECT_EQ(cancel_queued_op(db(), bare).value(), std::optional<std::optional<std::string>>(std::in_place));
}

TEST_F(OutboxTest, AttemptFieldsAndTheBlockList) {
  const auto op_id = op_in(OpState::uploading);
  give_chunks(op_id);
  // The block list survives as long as the effective node does not change from one id to another.
  // Setting the first id, or the same id again, keeps both blocks; moving from 0x31 to 0x32 drops
  // them.
  EXPECT_TRUE(set_effective_node(db(), op_id, id_of(0x31), kSuccessorNewId).value());
  EXPECT_EQ(chunk_count(op_id), 2U) << "no earlier node: the blocks stay";
  EXPECT_TRUE(set_effective_node(db(), op_id, id_of(0x31), kSuccessorNewId).value());
  EXPECT_EQ(chunk_count(op_id), 2U) << "the same node: the blocks stay";
  EXPECT_TRUE(set_effective_node(db(), op_id, id_of(0x32), kNoSuccessor).value());
  EXPECT_EQ(chunk_count(op_id), 0U) << "another node: the blocks are forgotten";
  // An op id that does not exist gives false, not an error.
  EXPECT_FALSE(set_effective_node(db(), 999, id_of(0x32), kNoSuccessor).value());

  // The key, its generation and the effective node are set in one call. The last argument is an
  // optional spool name, where absent means "leave it", not "clear it".
  EXPECT_TRUE(set_attempt_key(db(), op_id, core::Bytes{9, 9}, 3, id_of(0x33), std::nullopt).value());
  auto row = op_row(db(), op_id);
  EXPECT_EQ(row.wrapped_node_key, (core::Bytes{9, 9}));
  EXPECT_EQ(row.wrap_generation, 3U);
  EXPECT_EQ(row.effective_node_id, id_of(0x33));
  EXPECT_EQ(row.spool_name, "tmp-spool") << "an absent spool name keeps the old one";

  const auto queued = op_in(OpState::queued);
  give_chunks(queued);
  // New content for a queued op makes the stored blocks go, since they were listed for the content
  // it replaces.
  EXPECT_TRUE(update_queued_content(db(), queued, "tmp-new", core::ByteArray<32>{}, 99, 5).value());
  EXPECT_EQ(op_row(db(), queued).size, 99U);
  EXPECT_EQ(chunk_count(queued), 0U);
  // The blocks of this uploading op were dropped by the change of node above, so they are stored
  // again. That lets the count of 2 show that a declined update leaves the list alone.
  give_chunks(op_id);
  EXPECT_FALSE(update_queued_content(db(), op_id, "tmp-new", core::ByteArray<32>{}, 99, 5).value());
  EXPECT_EQ(chunk_count(op_id), 2U);
  // This op is still queued, so the state guard would let the update through. The size of 2^63 is
  // what fails, and it comes back as an error instead of false.
  EXPECT_EQ(sync_error_text(
                update_queued_content(db(), queued, "x", core::ByteArray<32>{}, std::uint64_t{1} << 63, 0).error()),
            storage_text("waarde buiten bereik"));
}

// Distinct ids for a and b make the order of the blocks visible, which the helper's equal ids
// could not do.
TEST_F(OutboxTest, UploadChunksAreReplacedWholeAndConfirmedOneByOne) {
  const auto op_id = op_in(OpState::uploading);
  core::ByteArray<32> a{};
  a.fill(1);
  core::ByteArray<32> b{};
  b.fill(2);
  ASSERT_TRUE(replace_upload_chunks(db(), op_id, {{a, 100}, {b, 50}}));
  ASSERT_TRUE(confirm_chunk(db(), op_id, 1));
  // Confirming a block twice succeeds, and so does index 7, for which there is no block. Neither
  // changes the count: progress is still 1 of 2 below. Success from confirm_chunk thus does not
  // prove that a block was marked.
  ASSERT_TRUE(confirm_chunk(db(), op_id, 1));
  ASSERT_TRUE(confirm_chunk(db(), op_id, 7));
  EXPECT_EQ(load_upload_chunks(db(), op_id).value(), (std::vector<UploadChunk>{{0, a, 100, false}, {1, b, 50, true}}));
  EXPECT_EQ(chunk_progress(db(), op_id).value(), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  // Block b was confirmed at index 1, but a replaced list starts again from index 0 with nothing
  // confirmed, even for an id that was there before.
  ASSERT_TRUE(replace_upload_chunks(db(), op_id, {{b, 50}}));
  EXPECT_EQ(load_upload_chunks(db(), op_id).value(), (std::vector<UploadChunk>{{0, b, 50, false}}));
  ASSERT_TRUE(replace_upload_chunks(db(), op_id, {}));
  EXPECT_EQ(chunk_progress(db(), op_id).value(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  // Written with plain SQL to get an id of 31 bytes, one short of the 32 that the reader needs.
  // The load must then fail as a whole.
  ASSERT_TRUE(
      db().execute("INSERT INTO upload_chunks (op_id, idx, chunk_id, len) VALUES (?1, 0, zeroblob(31), 1)", {op_id}));
  EXPECT_FALSE(load_upload_chunks(db(), op_id));
}

TEST_F(OutboxTest, LaterOpsRebaseAndEarlierOpsFollowTheItem) {
  const Uuid other = id_of(0x21);
  // The ops are inserted in the order in which they should count as earlier or later, so moving
  // these lines changes what the checks below mean.
  auto op = [&](OpKind kind, OpState state, std::uint64_t base, Uuid node) {
    return add_op(db(), OpSpec{.unit = kUnit, .node = node, .kind = kind, .state = state, .base_version = base});
  };
  const auto committed = op(OpKind::Modify, OpState::committing, 5, kNode);
  const auto later_modify = op(OpKind::Modify, OpState::queued, 5, kNode);
  const auto later_rename = op(OpKind::Rename, OpState::uploading, 5, kNode);
  const auto done = op(OpKind::Modify, OpState::done, 5, kNode);
  const auto other_item = op(OpKind::Modify, OpState::queued, 5, other);
  const auto move_delete = op(OpKind::Delete, OpState::queued, 5, kNode);
  // Ties the delete to a move. Such an op is left out of the rebase, although it is queued, later,
  // on the same item and at the same base version.
  ASSERT_TRUE(db().execute("INSERT INTO op_deps (move_id, op_id, role) VALUES (1, ?1, 'delete')", {move_delete}));
  core::ByteArray<32> hash{};
  hash.fill(7);
  // Moves base 5 to 6 for ops after the committed one. The two counted are later_modify and
  // later_rename; the done op, the op on the other item and the move's delete stay at 5.
  EXPECT_EQ(rebase_later_ops(db(), kUnit, kNode, committed, 5, 6, hash).value(), 2U);
  EXPECT_EQ(op_row(db(), committed).base_version, 5U);
  EXPECT_EQ(op_row(db(), later_modify).base_version, 6U);
  EXPECT_EQ(op_row(db(), later_modify).base_content_hash, hash);
  EXPECT_EQ(op_row(db(), later_rename).base_version, 6U);
  // A rename takes the new version but not the content hash, which goes to the modify alone.
  EXPECT_EQ(op_row(db(), later_rename).base_content_hash, std::nullopt);
  EXPECT_EQ(op_row(db(), done).base_version, 5U);
  EXPECT_EQ(op_row(db(), other_item).base_version, 5U);
  EXPECT_EQ(op_row(db(), move_delete).base_version, 5U);

  const Uuid successor = id_of(0x2f);
  const auto bound = later_rename;
  // Takes ops before the bound, with the bound itself left out, and spares the op given last. The
  // committed op is early enough but spared, which leaves later_modify as the one that is moved to
  // the successor.
  EXPECT_EQ(retarget_earlier_ops(db(), kUnit, kNode, successor, bound, committed).value(), 1U);
  EXPECT_EQ(op_row(db(), later_modify).node_id, successor);
  EXPECT_EQ(op_row(db(), committed).node_id, kNode);
  EXPECT_EQ(op_row(db(), later_rename).node_id, kNode) << "at the bound";
}

TEST_F(OutboxTest, ItemQueriesTellConflictsAndUnlandedCreatesApart) {
  const auto conflict = op_in(OpState::conflict, OpKind::Modify);
  // An op in conflict is not active work, yet it is unfinished. The two queries differ on this
  // state, so one cannot stand in for the other.
  EXPECT_FALSE(count_active_ops_for_node(db(), kUnit, kNode).value());
  EXPECT_TRUE(has_unfinished_ops_for_node(db(), kUnit, kNode).value());
  ASSERT_TRUE(set_op_state_if(db(), conflict, OpState::conflict, OpState::done));
  EXPECT_FALSE(has_unfinished_ops_for_node(db(), kUnit, kNode).value());

  const auto create = add_op(
      db(),
      OpSpec{
          .unit = kUnit, .node = kNode, .kind = OpKind::CreateFolder, .state = OpState::done, .parent = id_of(0x40)});
  // A create counts as unlanded while its node has no row in the tables, even when the op itself
  // is done. Inserting the node below is what makes it disappear from these queries.
  EXPECT_EQ(latest_create_for_node(db(), kUnit, kNode).value()->op_id, create) << "done but not landed";
  EXPECT_EQ(list_unlanded_creates(db()).value().size(), 1U);
  EXPECT_EQ(list_unlanded_creates_under(db(), kUnit, id_of(0x40)).value().size(), 1U);
  test::insert_node(db(), kUnit, kNode);
  EXPECT_EQ(latest_create_for_node(db(), kUnit, kNode).value(), std::nullopt);
  EXPECT_TRUE(list_unlanded_creates(db()).value().empty());

  const Uuid effective = id_of(0x41);
  const auto failed_file = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x42), .state = OpState::failed});
  ASSERT_TRUE(set_effective_node(db(), failed_file, effective, kNoSuccessor));
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x43), .state = OpState::cancelled});
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x44), .kind = OpKind::CreateFolder, .state = OpState::cancelled});
  // A failed create contributes both its own id, 0x42, and its effective id, 0x41. The cancelled
  // folder create adds 0x44, but the cancelled op on 0x43, which was given no kind, does not
  // appear.
  EXPECT_EQ(lapsed_create_ids(db(), kUnit).value(), (std::set<Uuid>{id_of(0x41), id_of(0x42), id_of(0x44)}));
  // The name comes from the first op, which moved from conflict to done through set_op_state_if.
  // That call changes the state without clearing the spool name, unlike finish_op, so the name is
  // still in use.
  EXPECT_EQ(spool_names_in_use(db()).value(), std::vector<std::string>{"tmp-spool"});
}

TEST_F(OutboxTest, PerItemQueriesAreServedByTheFolderIndex) {
  // The plan must narrow on both folder_id and state. SQLite shows an IN list on an indexed column
  // as state=?, so losing the state part, or falling back to a scan, changes the text that is
  // searched for.
  for (const char* sql : {"SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND (node_id = ?2 OR effective_node_id = "
                          "?2) AND state IN (1, 2, 3, 5, 6)",
                          "SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND parent_id = ?2 AND kind IN (1, 2, 7) "
                          "AND state IN (1, 2, 3, 5, 6)"}) {
    const auto plan = db().query_all<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>>(
        "EXPLAIN QUERY PLAN " + std::string(sql), {kUnit, kNode});
    ASSERT_TRUE(plan);
    std::string details;
    // SQLite returns four columns per plan row, and the readable description is the last one.
    for (const auto& row : *plan) details += std::get<3>(row) + "\n";
    EXPECT_NE(details.find("USING INDEX outbox_by_folder (folder_id=? AND state=?)"), std::string::npos) << details;
  }
}

// A remote pass asks this of every item it settles while a burst's ops
// wait: the answer reads the item's own rows, however many the unit has open.
TEST_F(OutboxTest, AnItemsOpenWorkIsToldFromItsOwnRowsHoweverManyOpsTheUnitHasOpen) {
  // The op was made for 0x22 and later given 0x21 as its effective node, so asking about 0x21
  // finds it only if that column is searched too.
  const Uuid moved = id_of(0x21);
  const auto remapped = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x22)});
  ASSERT_TRUE(set_effective_node(db(), remapped, moved, kNoSuccessor));
  const auto done = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x23), .state = OpState::done});
  ASSERT_TRUE(set_effective_node(db(), done, id_of(0x24), kNoSuccessor));
  EXPECT_TRUE(count_active_ops_for_node(db(), kUnit, moved).value()) << "through its effective node";
  EXPECT_FALSE(count_active_ops_for_node(db(), kUnit, id_of(0x24)).value()) << "a done op is no open work";
  EXPECT_FALSE(count_active_ops_for_node(db(), kUnit, kNode).value());

  // Lives outside the lambda so that the second call continues the numbering and no node id is
  // used twice. The counter fills the last two bytes, high byte first: 300 gives 1 and 44.
  std::uint16_t others = 0;
  auto open_more = [&](std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i, ++others) {
      Uuid node = id_of(0x60);
      node[14] = static_cast<std::uint8_t>(others >> 8);
      node[15] = static_cast<std::uint8_t>(others);
      add_op(db(), OpSpec{.unit = kUnit, .node = node});
    }
  };
  auto steps = [&] {
    // Nothing but the query stands between start and stop, and the expectation comes after them,
    // so the count covers this one question.
    test::start_vm_steps();
    const bool open = count_active_ops_for_node(db(), kUnit, kNode).value();
    const std::int64_t counted = test::stop_vm_steps();
    EXPECT_FALSE(open);
    return counted;
  };
  open_more(20);
  const std::int64_t few = steps();
  open_more(400);
  const std::int64_t many = steps();
  ASSERT_GT(few, 0);
  // Allows a quarter of growth: if the first count were 40, the second would have to stay under
  // 50. Reading every open op of the unit would grow with their number, here from 20 to 420, and
  // go far past that.
  EXPECT_LT(many, few + few / 4) << "20 open ops: " << few << " steps, 420: " << many;
}

TEST(OpOutcomeJson, IsCompactWithKeysInByteOrder) {
  const Uuid unit = id_of(0x01);
  const Uuid node = id_of(0x02);
  const std::string u = client::wire::format_uuid(unit);
  const std::string n = client::wire::format_uuid(node);
  struct Case {
    OpOutcome outcome;
    std::string json;
  };
  // The expected text is compared byte for byte, so key order and the lack of spaces are part of
  // the format. The two numbers passed to outcome_json below, 5 and 2, appear as settled_seq and
  // settled_pull in that order.
  const std::vector<Case> cases = {
      {{OpOutcome::Failed{"Dit onderdeel bestaat niet."}},
       R"({"kind":"failed","message":"Dit onderdeel bestaat niet.","settled_pull":2,"settled_seq":5})"},
      {{OpOutcome::Deferred{WaitKind::quota_full}},
       R"({"kind":"deferred","reason":"quota_full","settled_pull":2,"settled_seq":5})"},
      {{OpOutcome::Done{unit, node, 18}},
       R"({"folder_id":")" + u + R"(","kind":"done","node_id":")" + n +
           R"(","settled_pull":2,"settled_seq":5,"version":18})"},
      {{OpOutcome::ConflictCopy{unit, node, unit, "a-conflict", 3}},
       R"({"copy":")" + u + R"(","copy_name":"a-conflict","folder_id":")" + u +
           R"(","kind":"conflict_copy","original":")" + n + R"(","settled_pull":2,"settled_seq":5,"version":3})"},
      {{OpOutcome::RemoteWins{unit, node, "r", "o", "n"}},
       R"({"folder_id":")" + u + R"(","kind":"remote_wins","new_name":"n","node_id":")" + n +
           R"(","old_name":"o","reason":"r","settled_pull":2,"settled_seq":5})"},
      {{OpOutcome::MergedInto{unit, node}},
       R"({"folder_id":")" + u + R"(","kind":"merged_into","node_id":")" + n +
           R"(","settled_pull":2,"settled_seq":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_json(c.outcome, 5, 2), c.json);
  // For a conflict copy the target is the copy, not the original. This case uses unit as the id of
  // the copy, hence the pair with the same id twice.
  EXPECT_EQ(outcome_target(cases[3].json), (std::pair{unit, unit}));
  EXPECT_EQ(outcome_target(cases[0].json), std::nullopt);
  EXPECT_EQ(outcome_version("not json"), std::nullopt);
  // A negative pull count makes the whole mark unreadable, even though its sequence number is
  // valid.
  EXPECT_EQ(outcome_settled_mark(R"({"settled_seq":1,"settled_pull":-1})"), std::nullopt);
}

// A done outcome marked 17 is settled once the known head is above 17, and further pulls do not
// help. A merged one can also be settled by a later pull: a count of 5 passes the mark of 4, while
// 4 does not. Without marks the head has to reach the version, so 18 is enough for version 18.
TEST(OpOutcomeSettlement, FollowsTheKnownHeadAndThePullCount) {
  const Uuid unit = id_of(0x01);
  const Uuid node = id_of(0x02);
  auto op = [&](OpState state, std::optional<std::string> json) {
    OutboxOp o = new_outbox_op(unit, node, OpKind::Modify, 0);
    o.state = state;
    o.outcome_json = std::move(json);
    return o;
  };
  const std::string done = outcome_json({OpOutcome::Done{unit, node, 18}}, 17, 4);
  const std::string merged = outcome_json({OpOutcome::MergedInto{unit, node}}, 17, 4);
  const std::string failed = outcome_json({OpOutcome::Failed{"x"}}, 17, 4);
  const std::string unmarked = R"({"kind":"done","version":18})";
  struct Case {
    const char* what;
    OutboxOp op;
    std::uint64_t known_seq;
    std::uint64_t pull_count;
    bool settled;
  };
  // The op's state is weighed as well as its outcome. The same failed outcome is unsettled on a
  // failed op at any numbers tried here, but settled on a done op at zero. A missing outcome on a
  // cancelled op counts as settled, whereas one that cannot be parsed does not.
  const std::vector<Case> cases = {
      {"done, head at the mark", op(OpState::done, done), 17, 9, false},
      {"done, head beyond the mark", op(OpState::done, done), 18, 0, true},
      {"merged, a pull after it", op(OpState::done, merged), 17, 5, true},
      {"merged, no pull after it", op(OpState::done, merged), 17, 4, false},
      {"without marks, below the version", op(OpState::done, unmarked), 17, 99, false},
      {"without marks, at the version", op(OpState::done, unmarked), 18, 0, true},
      {"failed op with a failed outcome", op(OpState::failed, failed), 99, 99, false},
      {"done op with a failed outcome", op(OpState::done, failed), 0, 0, true},
      {"queued op", op(OpState::queued, std::nullopt), 99, 99, false},
      {"no outcome", op(OpState::cancelled, std::nullopt), 0, 0, true},
      {"unreadable outcome", op(OpState::done, "{"), 99, 99, false},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_is_settled(c.op, c.known_seq, c.pull_count), c.settled) << c.what;
}

TEST_F(OutboxTest, OutcomesOfTheItemItselfWaitForTheUnit) {
  // The outcome is marked at sequence 2, so it waits until the unit's known_seq goes past that.
  // Setting known_seq to 3 further down settles it without touching the op.
  const auto own = add_op(db(), OpSpec{.unit = kUnit,
                                       .node = kNode,
                                       .kind = OpKind::Modify,
                                       .state = OpState::done,
                                       .outcome = outcome_json({OpOutcome::Done{kUnit, kNode, 3}}, 2, 0)});
  EXPECT_TRUE(outcome_unsettled_in_unit(db(), op_row(db(), own)).value());
  EXPECT_TRUE(node_has_unsettled_ops(db(), kUnit, kNode).value());
  const auto copy = add_op(
      db(), OpSpec{.unit = kUnit,
                   .node = id_of(0x50),
                   .kind = OpKind::Modify,
                   .state = OpState::done,
                   .outcome = outcome_json({OpOutcome::ConflictCopy{kUnit, id_of(0x50), id_of(0x51), "c", 3}}, 2, 0)});
  // The op is on 0x50 but its outcome points at the copy, 0x51, so it does not hold back the item
  // it was made for.
  EXPECT_FALSE(outcome_unsettled_in_unit(db(), op_row(db(), copy)).value()) << "the target is the copy";
  ASSERT_TRUE(db().execute("UPDATE folders SET known_seq = 3 WHERE folder_id = ?1", {kUnit}));
  EXPECT_FALSE(outcome_unsettled_in_unit(db(), op_row(db(), own)).value());
  EXPECT_FALSE(node_has_unsettled_ops(db(), kUnit, kNode).value());
}

// A committing op is refused as busy and keeps its state. An uploading op is cancelled, but its
// spool name is not handed back, unlike for queued, conflict and failed ops. Cancelling a done or
// cancelled op succeeds and changes nothing.
TEST_F(OutboxTest, CancellingAnOpFollowsItsState) {
  struct Case {
    OpState state;
    std::optional<SyncError> error;
    std::optional<std::string> spool;
    OpState after;
  };
  const std::vector<Case> cases = {
      {OpState::queued, std::nullopt, "tmp-spool", OpState::cancelled},
      {OpState::conflict, std::nullopt, "tmp-spool", OpState::cancelled},
      {OpState::failed, std::nullopt, "tmp-spool", OpState::cancelled},
      {OpState::uploading, std::nullopt, std::nullopt, OpState::cancelled},
      {OpState::committing, SyncError(SyncError::Busy{kUnit}), std::nullopt, OpState::committing},
      {OpState::done, std::nullopt, std::nullopt, OpState::done},
      {OpState::cancelled, std::nullopt, std::nullopt, OpState::cancelled},
  };
  for (const auto& c : cases) {
    const auto op_id = op_in(c.state);
    const auto result = cancel_op_tx(store(), op_id);
    if (c.error) {
      ASSERT_FALSE(result) << op_state_name(c.state);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << op_state_name(c.state);
      EXPECT_EQ(*result, c.spool) << op_state_name(c.state);
      EXPECT_EQ(cancel_op_tx(store(), op_id).value(), std::nullopt) << "a second cancel changes nothing";
    }
    EXPECT_EQ(op_row(db(), op_id).state, c.after) << op_state_name(c.state);
  }
  // An unknown id is an error, which sets it apart from an op that is already finished, where the
  // call succeeds with no name.
  EXPECT_EQ(cancel_op_tx(store(), 9999).error(), SyncError(SyncError::NotFound{}));
}

// Revoking a folder's deletion takes its whole group or nothing, and only
// deletions: a queued rename of the folder stays.
TEST_F(OutboxTest, RevokingADeletedFolderTakesItsWholeGroupOrNothing) {
  const Uuid folder = id_of(0x60);
  // Builds deletions for three children, 0x61 to 0x63, and for the folder itself, and marks them
  // all with the folder as group root. Only the middle child takes the given state, so a single op
  // decides whether the group can be revoked.
  auto group = [&](OpState child_state) {
    std::vector<std::int64_t> ids;
    for (std::uint8_t i = 1; i <= 3; ++i) {
      ids.push_back(add_op(db(), OpSpec{.unit = kUnit,
                                        .node = id_of(0x60 + i),
                                        .kind = OpKind::Delete,
                                        .state = i == 2 ? child_state : OpState::queued}));
    }
    ids.push_back(add_op(db(), OpSpec{.unit = kUnit, .node = folder, .kind = OpKind::Delete}));
    for (auto id : ids) EXPECT_TRUE(set_delete_group_root(db(), id, folder));
    return ids;
  };
  const auto rename = add_op(db(), OpSpec{.unit = kUnit, .node = folder, .kind = OpKind::Rename});
  const auto busy = group(OpState::uploading);
  EXPECT_EQ(cancel_queued_delete(store(), kUnit, folder).error(), SyncError(SyncError::Busy{kUnit}));
  // The other three were still queued and could have been cancelled one by one, so this catches a
  // revoke that stops halfway.
  for (auto id : busy) EXPECT_NE(op_row(db(), id).state, OpState::cancelled);
  // Clears the busy group, which would otherwise block the next revoke too. The rename has to
  // outlive this statement, because its state is read further down.
  ASSERT_TRUE(db().execute("DELETE FROM outbox WHERE kind = 5"));

  const auto whole = group(OpState::queued);
  // With one rename queued before the group and one after it, the check does not depend on where a
  // rename stands in the queue.
  const auto later = add_op(db(), OpSpec{.unit = kUnit, .node = folder, .kind = OpKind::Rename});
  EXPECT_TRUE(cancel_queued_delete(store(), kUnit, folder));
  for (auto id : whole) EXPECT_EQ(op_row(db(), id).state, OpState::cancelled);
  for (auto id : {rename, later}) EXPECT_EQ(op_row(db(), id).state, OpState::queued);
  // Revoking again, or for a node without any deletion, is a success, so a caller may repeat the
  // call without checking first.
  EXPECT_TRUE(cancel_queued_delete(store(), kUnit, folder)) << "nothing left to revoke";
  EXPECT_TRUE(cancel_queued_delete(store(), kUnit, id_of(0x99)));
  for (auto id : {rename, later}) EXPECT_EQ(op_row(db(), id).state, OpState::queued);
}

}  // namespace
}  // namespace lockwren::sync::outbox_test
