/*
 * Tests moving an item from one sync unit to another. A move is a row in moves, tied through
 * op_deps to a create in the target and deletes in the source, plus a row in moved that tells
 * where the copy landed. The deletes wait until the create is placed; if a delete then fails, the
 * move ends as a duplicate. Most tests build this with plan(), let settle_moves,
 * record_move_outcome or op_move_outcome act on it, and read the rows back. The last two tests
 * cover remaps of node ids and the survey of mounts, which draw on outbox rows as well.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/tables/mounts.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/remaps.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::moves_test {
namespace {

using test::add_op;
using test::id_of;
using test::op_row;
using test::OpSpec;
using test::storage_text;

const Uuid kSource = test::kOpsUnit;
const Uuid kTarget = id_of(0x11);
const Uuid kItem = id_of(0x20);
const Uuid kCopy = id_of(0x30);

class MovesTest : public test::OpsUnitTest {
 protected:
  void SetUp() override {
    OpsUnitTest::SetUp();
    // Moves here run into kTarget, so it gets a folder row of its own.
    test::insert_folder(db(), kTarget);
  }

  struct Move {
    std::int64_t id = 0;
    std::int64_t create = 0;
    std::int64_t delete_op = 0;
  };
  // A move of one item: a create of kCopy in the target, a delete of kItem
  // in the source, and the planned moved row.
  Move plan(OpState create_state, OpState delete_state, std::optional<std::string> create_outcome = {}) {
    Move move;
    // The move row comes first because its id is needed for both op_deps rows below.
    move.id = insert_move(db(), kSource, kItem, kTarget, 500).value();
    move.create = add_op(db(),
                         OpSpec{.unit = kTarget, .node = kCopy, .state = create_state, .outcome = create_outcome});
    // The name matters to the rename test, which expects "rapport.pdf" back in the reported
    // duplicate.
    move.delete_op = add_op(
        db(),
        OpSpec{.unit = kSource, .node = kItem, .kind = OpKind::Delete, .state = delete_state, .name = "rapport.pdf"});
    // EXPECT instead of ASSERT, since the fatal macros leave with a plain return and this function
    // has to return a Move. The role is what tells the create from the delete in op_deps.
    EXPECT_TRUE(insert_op_dep(db(), move.id, move.create, kCreateRole));
    EXPECT_TRUE(insert_op_dep(db(), move.id, move.delete_op, kDeleteRole));
    EXPECT_TRUE(insert_planned_moved(db(), kSource, kItem, kTarget, kCopy));
    return move;
  }
  MoveOutcome outcome_of(std::int64_t move_id) { return get_move(db(), move_id).value()->outcome; }
  // A moved row without at_ms is planned but has not landed; landed rows do not count here.
  bool has_planned_moved() {
    return db().query_one<std::int64_t>("SELECT COUNT(*) FROM moved WHERE at_ms IS NULL").value() > 0;
  }
};

TEST_F(MovesTest, MoveRecordsAndLookups) {
  const auto move_id = insert_move(db(), kSource, kItem, kTarget, 777).value();
  EXPECT_EQ(get_move(db(), move_id).value(), (MoveRow{move_id, kSource, kItem, kTarget, MoveOutcome::pending, 777}));
  EXPECT_TRUE(set_move_outcome(db(), move_id, MoveOutcome::duplicate).value());
  // Only the first outcome sticks: once the move is a duplicate, a later cancel reports false and
  // changes nothing. The count below relies on that.
  EXPECT_FALSE(set_move_outcome(db(), move_id, MoveOutcome::cancelled).value());
  // The time bound is inclusive: a move made at 777 counts from 777 and no longer from 778.
  EXPECT_EQ(count_recent_duplicates(db(), kSource, kItem, kTarget, 777).value(), 1U);
  EXPECT_EQ(count_recent_duplicates(db(), kSource, kItem, kTarget, 778).value(), 0U);

  ASSERT_TRUE(insert_planned_moved(db(), kSource, kItem, kTarget, kCopy));
  // A planned row gives no answer yet, because the copy is not in the target until its create
  // lands.
  EXPECT_EQ(moved_to(db(), kSource, kItem).value(), std::nullopt);
  // The row is found by the target and the planned id kCopy, but it stores the id under which the
  // copy really landed, here 0x31.
  ASSERT_TRUE(land_moved_row(db(), kTarget, kCopy, id_of(0x31), 900));
  EXPECT_EQ(moved_to(db(), kSource, kItem).value(), (std::pair{kTarget, id_of(0x31)}));
  // A second item lands on the same node 0x31, at 950 against 900 for the first. Looking back from
  // the node must then choose one of two sources.
  ASSERT_TRUE(insert_planned_moved(db(), kSource, id_of(0x21), kTarget, id_of(0x41)));
  ASSERT_TRUE(land_moved_row(db(), kTarget, id_of(0x41), id_of(0x31), 950));
  EXPECT_EQ(moved_from(db(), kTarget, id_of(0x31)).value(), (std::pair{kSource, id_of(0x21)})) << "the later landing";
  ASSERT_TRUE(insert_planned_moved(db(), kSource, kItem, kTarget, kCopy));
  EXPECT_EQ(moved_to(db(), kSource, kItem).value(), std::nullopt) << "a new plan replaces the landed row";

  // Text that matches no outcome still reads, as unknown, so such a row does not block the
  // lookups. The blob further down is another matter: it is not text and gives an error.
  ASSERT_TRUE(db().execute("UPDATE moves SET outcome = 'failed' WHERE move_id = ?1", {move_id}));
  EXPECT_EQ(get_move(db(), move_id).value()->outcome, MoveOutcome::unknown) << "a text none of the four";
  EXPECT_EQ(latest_move(db(), kSource, kItem, kTarget).value()->outcome, MoveOutcome::unknown);
  ASSERT_TRUE(db().execute("UPDATE moves SET outcome = x'ff00' WHERE move_id = ?1", {move_id}));
  EXPECT_EQ(sync_error_text(get_move(db(), move_id).error()), storage_text("onverwachte waarde in een kolom"))
      << "an unreadable value names the value";
}

TEST(MoveOpClass, FollowsStateAndOutcome) {
  // Only the state and the outcome text vary between the cases, and the op exists in memory alone,
  // so the test needs no database.
  auto op = [](OpState state, std::optional<std::string> json) {
    OutboxOp o = new_outbox_op(id_of(1), id_of(2), OpKind::CreateFile, 0);
    o.state = state;
    o.outcome_json = std::move(json);
    return o;
  };
  struct Case {
    const char* what;
    OutboxOp op;
    MoveOpClass cls;
  };
  // For a conflict the state does not decide. A conflict copy is placed, remote_wins is placed
  // only with the same-content reason, and deferred lapses even with that reason. One outcome has
  // spaces after its colons, so the match cannot rest on a single layout of the JSON.
  const std::vector<Case> cases = {
      {"queued", op(OpState::queued, {}), MoveOpClass::pending},
      {"committing", op(OpState::committing, {}), MoveOpClass::pending},
      {"done", op(OpState::done, {}), MoveOpClass::placed},
      {"conflict copy", op(OpState::conflict, R"({"kind":"conflict_copy"})"), MoveOpClass::placed},
      {"same content", op(OpState::conflict, R"({"kind": "remote_wins", "reason": "Dezelfde inhoud stond er al."})"),
       MoveOpClass::placed},
      {"another reason", op(OpState::conflict, R"({"kind":"remote_wins","reason":"Anders."})"), MoveOpClass::lapsed},
      {"deferred", op(OpState::conflict, R"({"kind":"deferred","reason":"Dezelfde inhoud stond er al."})"),
       MoveOpClass::lapsed},
      {"no outcome", op(OpState::conflict, {}), MoveOpClass::lapsed},
      {"failed", op(OpState::failed, {}), MoveOpClass::lapsed},
      {"cancelled", op(OpState::cancelled, {}), MoveOpClass::lapsed},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_move_op(c.op), c.cls) << c.what;
}

// What settling makes of a move, by how its pieces ended.
TEST_F(MovesTest, SettlingOutcomesOfAMove) {
  // Built with the same constant and the same writer as a real outcome, so a change to either is
  // tested along with the settling.
  const std::string same_content = outcome_json(
      {OpOutcome::RemoteWins{kTarget, kCopy, std::string(kSameContentText), "a", "a"}}, 0, 0);
  struct Case {
    const char* what;
    OpState create_state;
    std::optional<std::string> create_outcome;
    OpState delete_state;
    // One of: settle the source unit's moves; finish the delete in a push
    // round with this state; fail or cancel the delete outside a round.
    enum class Step {
      settle_moves,
      delete_failed_in_round,
      delete_done_in_round,
      delete_failed_outside,
      delete_conflict_outside,
      delete_cancelled
    } step;
    MoveOutcome outcome;
    OpState delete_after;
    // Held is filled from settle_moves and notice from record_move_outcome. Steps that call
    // neither leave both false.
    bool held = false;
    bool notice = false;
    // False only where settling cancels the move, because the create lapsed and no copy will land.
    // A move cancelled through its delete keeps the planned row.
    bool planned_row_left = true;
  };
  using Step = Case::Step;
  // The states of create and delete at the start decide the result. With a failed create, a queued
  // delete can still be cancelled and the move ends; a delete that is already uploading is left
  // alone and the move stays pending. With a queued create the delete is held, and with a done or
  // same-content create it is free to go, though the move stays pending until the delete has
  // ended.
  const std::vector<Case> cases = {
      {"lapsed create cancels the queued deletes",
       OpState::failed,
       {},
       OpState::queued,
       Step::settle_moves,
       MoveOutcome::cancelled,
       OpState::cancelled,
       false,
       false,
       false},
      {"lapsed create after the deletes left the queue",
       OpState::failed,
       {},
       OpState::uploading,
       Step::settle_moves,
       MoveOutcome::pending,
       OpState::uploading},
      {"pending create holds the deletes",
       OpState::queued,
       {},
       OpState::queued,
       Step::settle_moves,
       MoveOutcome::pending,
       OpState::queued,
       true},
      {"placed creates let the deletes go",
       OpState::done,
       {},
       OpState::queued,
       Step::settle_moves,
       MoveOutcome::pending,
       OpState::queued},
      {"a same-content create counts as placed", OpState::conflict, same_content, OpState::queued, Step::settle_moves,
       MoveOutcome::pending, OpState::queued},
      {"failed delete in a round: duplicate",
       OpState::done,
       {},
       OpState::committing,
       Step::delete_failed_in_round,
       MoveOutcome::duplicate,
       OpState::cancelled,
       false,
       true},
      {"done delete in a round: done",
       OpState::done,
       {},
       OpState::committing,
       Step::delete_done_in_round,
       MoveOutcome::done,
       OpState::done},
      {"failed delete outside a round: duplicate, not done",
       OpState::done,
       {},
       OpState::queued,
       Step::delete_failed_outside,
       MoveOutcome::duplicate,
       OpState::cancelled},
      {"conflicted delete outside a round: duplicate, not done",
       OpState::done,
       {},
       OpState::queued,
       Step::delete_conflict_outside,
       MoveOutcome::duplicate,
       OpState::cancelled},
      {"cancelled delete: cancelled",
       OpState::queued,
       {},
       OpState::queued,
       Step::delete_cancelled,
       MoveOutcome::cancelled,
       OpState::cancelled},
  };
  for (const auto& c : cases) {
    const auto move = plan(c.create_state, c.delete_state, c.create_outcome);
    bool held = false;
    bool notice = false;
    switch (c.step) {
      case Step::settle_moves: {
        // Settling goes by the source unit, because that is where the deletes are that have to
        // wait.
        const auto settlement = settle_moves(db(), kSource).value();
        held = settlement.held.contains(move.delete_op);
        // Of the settling cases only the lapsed create expects a cancelled delete. The settlement
        // carries the op as it stood before, so it says queued while the outbox row already has
        // the aborted text and a failed outcome.
        if (c.delete_after == OpState::cancelled) {
          ASSERT_EQ(settlement.cancelled.size(), 1U) << c.what;
          EXPECT_EQ(settlement.cancelled[0].first.state, OpState::queued) << "as read before";
          EXPECT_EQ(op_row(db(), move.delete_op).error, kMoveAbortedText) << c.what;
          EXPECT_EQ(outcome_kind(*op_row(db(), move.delete_op).outcome_json), "failed") << c.what;
        }
        break;
      }
      case Step::delete_failed_in_round:
      case Step::delete_done_in_round: {
        // Both steps share the path of a push round and differ only in how the delete ended.
        const OpState to = c.step == Step::delete_done_in_round ? OpState::done : OpState::failed;
        const OpOutcome outcome = to == OpState::done ? OpOutcome{OpOutcome::Done{kSource, kItem, 4}}
                                                      : OpOutcome{OpOutcome::Failed{"mislukt"}};
        // The op is finished first, because record_move_outcome is handed the row as it stands
        // afterwards. When the delete failed, that second call turns the row from failed into
        // cancelled.
        ASSERT_TRUE(finish_op(db(), move.delete_op, to, outcome_json(outcome, 0, 0), std::nullopt).value());
        const auto made =
            record_move_outcome(db(), op_row(db(), move.delete_op), to, outcome, std::nullopt, 1000).value();
        // Only the failed delete gives a notice: the item now exists on both sides and the user
        // has to hear of it.
        notice = made.has_value();
        if (made) {
          EXPECT_EQ(made->message, kMoveDuplicateText);
        }
        break;
      }
      case Step::delete_failed_outside:
        // Outside a round the state is written directly and no outcome is passed on.
        // op_move_outcome gets just the op id and must work out from the stored rows that the move
        // became a duplicate.
        ASSERT_TRUE(set_op_error(db(), move.delete_op, OpState::failed, std::string("weg")));
        ASSERT_TRUE(op_move_outcome(db(), move.delete_op));
        break;
      case Step::delete_conflict_outside:
        // A conflict without an error text must not pass for a deleted source, so this ends as a
        // duplicate too.
        ASSERT_TRUE(set_op_error(db(), move.delete_op, OpState::conflict, std::nullopt));
        ASSERT_TRUE(op_move_outcome(db(), move.delete_op));
        break;
      // Cancelling the delete ends the whole move as cancelled, even though its create is still
      // queued.
      case Step::delete_cancelled: ASSERT_TRUE(cancel_op_tx(store(), move.delete_op)); break;
    }
    EXPECT_EQ(outcome_of(move.id), c.outcome) << c.what;
    EXPECT_EQ(op_row(db(), move.delete_op).state, c.delete_after) << c.what;
    EXPECT_EQ(held, c.held) << c.what;
    EXPECT_EQ(notice, c.notice) << c.what;
    EXPECT_EQ(has_planned_moved(), c.planned_row_left) << c.what;
    // Every case plans the same item and the same copy. A moved row left behind would make
    // has_planned_moved() true for the next case, and old ops would mix with the new ones.
    for (const char* table : {"DELETE FROM outbox", "DELETE FROM moves", "DELETE FROM op_deps", "DELETE FROM moved"}) {
      ASSERT_TRUE(db().execute(table));
    }
  }
}

TEST_F(MovesTest, ADuplicateReportsOnceAndCancelsEveryFailedDelete) {
  const auto move = plan(OpState::done, OpState::committing);
  // A second delete under the same move, as when a move covers more than one source node.
  const auto second = add_op(
      db(), OpSpec{.unit = kSource, .node = id_of(0x21), .kind = OpKind::Delete, .state = OpState::committing});
  ASSERT_TRUE(insert_op_dep(db(), move.id, second, kDeleteRole));
  const OpOutcome failed{OpOutcome::Failed{"mislukt"}};
  // The order matters. The first failure takes the move from pending to duplicate and yields the
  // notice; the second finds it a duplicate already and stays silent, but its own op is still
  // cancelled.
  for (auto [op_id, expect_notice] : {std::pair{move.delete_op, true}, std::pair{second, false}}) {
    ASSERT_TRUE(finish_op(db(), op_id, OpState::failed, outcome_json(failed, 0, 0), std::nullopt));
    const auto notice =
        record_move_outcome(db(), op_row(db(), op_id), OpState::failed, failed, std::nullopt, 1).value();
    EXPECT_EQ(notice.has_value(), expect_notice);
    EXPECT_EQ(op_row(db(), op_id).state, OpState::cancelled);
  }
  EXPECT_EQ(outcome_of(move.id), MoveOutcome::duplicate);
}

TEST_F(MovesTest, AnAlreadyDeletedSourceLetsTheMoveFinishAsDone) {
  const auto move = plan(OpState::done, OpState::committing);
  // The delete lost to the server, but only because the item was gone already. That is what the
  // move wanted, so it ends as done and without a notice, unlike other conflicts.
  const OpOutcome gone{OpOutcome::RemoteWins{kSource, kItem, std::string(kAlreadyDeletedText), "a", "a"}};
  ASSERT_TRUE(finish_op(db(), move.delete_op, OpState::conflict, outcome_json(gone, 0, 0), std::nullopt));
  EXPECT_EQ(record_move_outcome(db(), op_row(db(), move.delete_op), OpState::conflict, gone, std::nullopt, 1).value(),
            std::nullopt);
  EXPECT_EQ(outcome_of(move.id), MoveOutcome::done);
}

TEST_F(MovesTest, LandedCreatesRecordWhereTheCopyIs) {
  struct Case {
    const char* what;
    OpState state;
    OpOutcome outcome;
    // The effective node is passed beside the outcome; landed is the node that moved_to should
    // give, or nothing when the copy did not land.
    std::optional<Uuid> effective;
    std::optional<Uuid> landed;
  };
  const Uuid into = id_of(0x3a);
  // The outcome itself names the node when the create is done, merged or a conflict copy: the last
  // two land on 0x3a and not on the planned kCopy. Same content relies on the effective node, and
  // without one nothing lands. The failed case passes an effective node as well, to show that an
  // id alone does not make a landing.
  const std::vector<Case> cases = {
      {"done", OpState::done, {OpOutcome::Done{kTarget, kCopy, 2}}, {}, kCopy},
      {"merged into a folder", OpState::done, {OpOutcome::MergedInto{kTarget, into}}, {}, into},
      {"conflict copy", OpState::conflict, {OpOutcome::ConflictCopy{kTarget, kCopy, into, "c", 2}}, {}, into},
      {"same content with a node",
       OpState::conflict,
       {OpOutcome::RemoteWins{kTarget, kCopy, std::string(kSameContentText), "a", "a"}},
       into,
       into},
      {"same content without a node",
       OpState::conflict,
       {OpOutcome::RemoteWins{kTarget, kCopy, std::string(kSameContentText), "a", "a"}},
       {},
       {}},
      {"failed", OpState::failed, {OpOutcome::Failed{"x"}}, into, {}},
  };
  for (const auto& c : cases) {
    // The outbox row stays committing here. The end state and the outcome reach
    // record_move_outcome as arguments, and it has to go by those.
    const auto move = plan(OpState::committing, OpState::queued);
    EXPECT_EQ(record_move_outcome(db(), op_row(db(), move.create), c.state, c.outcome, c.effective, 1234).value(),
              std::nullopt);
    const auto to = moved_to(db(), kSource, kItem).value();
    EXPECT_EQ(to ? std::optional(to->second) : std::nullopt, c.landed) << c.what;
    for (const char* table : {"DELETE FROM outbox", "DELETE FROM moves", "DELETE FROM op_deps", "DELETE FROM moved"}) {
      ASSERT_TRUE(db().execute(table));
    }
  }
}

TEST_F(MovesTest, ARenameOfTheSourceOutsideTheMoveMakesADuplicate) {
  const auto move = plan(OpState::done, OpState::queued);
  // This op is on the same item but has no op_deps row, so it does not belong to the move. Without
  // it the done create would simply let the delete go.
  add_op(db(), OpSpec{.unit = kSource, .node = kItem, .kind = OpKind::Rename});
  const auto settlement = settle_moves(db(), kSource).value();
  ASSERT_EQ(settlement.duplicates.size(), 1U);
  const auto& [op, row, outcome] = settlement.duplicates[0];
  EXPECT_EQ(op.op_id, move.delete_op);
  EXPECT_EQ(row.move_id, move.id);
  // The duplicate is reported in the form of a remote win, with the delete's own name as both old
  // and new name because nothing was renamed.
  const auto& wins = std::get<OpOutcome::RemoteWins>(outcome.value);
  EXPECT_EQ(wins.old_name, "rapport.pdf");
  EXPECT_EQ(wins.new_name, wins.old_name);
  EXPECT_EQ(wins.reason, kMoveDuplicateText);
  EXPECT_EQ(op_row(db(), move.delete_op).state, OpState::cancelled);
  EXPECT_EQ(outcome_of(move.id), MoveOutcome::duplicate);
  EXPECT_TRUE(settle_moves(db(), kSource).value().duplicates.empty()) << "a second settling changes nothing";
}

TEST_F(MovesTest, MoveLookupsForOtherSteps) {
  const auto move = plan(OpState::queued, OpState::queued);
  EXPECT_TRUE(count_move_deps_in_folder(db(), kSource).value());
  EXPECT_FALSE(count_move_deps_for_node(db(), kSource, kItem).value());
  EXPECT_TRUE(moves_waiting_for_creates(db(), kSource).value());
  // Both ops belong to the move, so the role in op_deps has to tell them apart: only the create
  // counts here.
  EXPECT_TRUE(move_create_result(db(), op_row(db(), move.create)).value());
  EXPECT_FALSE(move_create_result(db(), op_row(db(), move.delete_op)).value());
  EXPECT_EQ(latest_move(db(), kSource, kItem, kTarget).value()->move_id, move.id);

  // No settling has run, so the move is still pending and the outcome set on the next line is
  // accepted.
  ASSERT_TRUE(set_op_state_if(db(), move.create, OpState::queued, OpState::cancelled));
  ASSERT_TRUE(set_move_outcome(db(), move.id, MoveOutcome::cancelled));
  EXPECT_EQ(cancelled_move_ids(db(), kSource, std::nullopt, kTarget).value(), std::vector<std::int64_t>{move.id});
  EXPECT_FALSE(failed_earlier_move(db(), kSource, kItem, kTarget).value()) << "a cancelled create does not count";
  // Only the create's state changes, from cancelled to failed, while the move stays cancelled. The
  // lookup therefore goes by how the create ended.
  ASSERT_TRUE(set_op_error(db(), move.create, OpState::failed, std::string("x")));
  EXPECT_TRUE(failed_earlier_move(db(), kSource, kItem, kTarget).value());
}

TEST_F(MovesTest, RemapsFollowTheFirstFactAndChainFurtherOnes) {
  const Uuid a = id_of(0xa0);
  const Uuid b = id_of(0xb0);
  const Uuid c = id_of(0xc0);
  std::set<Uuid> live;
  std::set<Uuid> known;
  // The first function tells whether an id is live, the second whether it is known at all, and a
  // live id is always known. Both capture the sets by reference, so changing live or known below
  // alters what the next call sees.
  const RemapView view{[&](const Uuid& id) { return live.contains(id); },
                       [&](const Uuid& id) { return live.contains(id) || known.contains(id); }};
  // Adds a modify op on one node and records another node as its effective one, which is the kind
  // of fact that remaps are drawn from.
  auto observed = [&](const Uuid& from, const Uuid& to, OpState state, std::uint8_t successor) {
    const auto op_id = add_op(db(), OpSpec{.unit = kSource, .node = from, .kind = OpKind::Modify, .state = state});
    EXPECT_TRUE(set_effective_node(db(), op_id, to, successor));
  };
  // Two facts start from the same node. The first becomes A -> B; the second can only extend the
  // chain from B, and only once B is no longer live.
  observed(a, b, OpState::done, kSuccessorNewId);
  observed(a, c, OpState::done, kSuccessorNewId);
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 0U) << "the view knows neither B nor C yet";
  known = {b, c};
  live = {b};
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 1U) << "A -> B; B still lives, so no B -> C";
  EXPECT_EQ(load_remaps(db(), kSource).value(), (RemapMap{{a, b}}));
  // With B gone, the second fact is attached to the end of the chain as B -> C, so following A now
  // gives C by way of B.
  live = {c};
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 1U);
  EXPECT_EQ(load_remaps(db(), kSource).value(), (RemapMap{{a, b}, {b, c}})) << "A -> B is never overwritten";
  EXPECT_EQ(follow_remaps(a, load_remaps(db(), kSource).value()), c);
  // The facts are still in the outbox, but each of them has been worked in, so running again adds
  // nothing.
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 0U);

  observed(c, a, OpState::done, kSuccessorNewId);
  // A is made known and nothing is live, so the cycle A -> B -> C -> A is the one thing left that
  // can stop this remap.
  known.insert(a);
  live.clear();
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 0U) << "C -> A would close a cycle";

  const Uuid d = id_of(0xd0);
  const Uuid e = id_of(0xe0);
  // E has to be known, since a fact about an unknown target is passed over, as the first call
  // above showed.
  known.insert(e);
  observed(d, e, OpState::committing, kSuccessorMergedInto);
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 0U) << "a merge is a fact only when done";
  // The same pair in the same state counts at once as a new id: unlike a merge, it need not wait
  // until the op is done.
  observed(d, e, OpState::committing, kSuccessorNewId);
  EXPECT_EQ(record_observed_remaps(db(), kSource, view).value(), 1U);

  // Stored remaps should not form a loop, but following one must still come to an end. Which of
  // the two nodes it stops at is left open.
  RemapMap loop{{a, b}, {b, a}};
  const Uuid end = follow_remaps(a, loop);
  EXPECT_TRUE(end == a || end == b);
  EXPECT_EQ(follow_remaps(a, RemapMap{{a, a}}), a);
}

TEST_F(MovesTest, TheMountSurvey) {
  const Uuid root = id_of(0x01);
  test::insert_folder(db(), root);
  const Uuid u1 = id_of(0x51);  // mounted by a live node
  const Uuid u2 = id_of(0x52);  // only by a trashed node
  const Uuid u3 = id_of(0x53);  // two failed mount ops
  const Uuid u4 = id_of(0x54);  // remounted once, now queued
  const Uuid u5 = id_of(0x55);  // cancelled for another reason
  test::insert_node(db(), root, id_of(0x61), id_of(0x60), 2, false, u1);
  test::insert_node(db(), root, id_of(0x62), id_of(0x60), 2, true, u2);
  // All mount ops share one unit and one node, so the lookups can only tell them apart by the
  // mounted unit.
  auto mount_op = [&](const Uuid& unit, OpState state, std::int64_t created, std::optional<std::string> error = {}) {
    return add_op(db(), OpSpec{.unit = root,
                               .node = id_of(0x70),
                               .kind = OpKind::CreateMount,
                               .state = state,
                               .error = error,
                               .mounted = unit,
                               .created_ms = created});
  };
  // The op with the later time is added first, so that order of adding and order of time give
  // different answers.
  const auto f1 = mount_op(u3, OpState::failed, 300);
  const auto f2 = mount_op(u3, OpState::failed, 200);
  mount_op(u4, OpState::cancelled, 100, std::string(kRemountMark));
  const auto newest_u4 = mount_op(u4, OpState::queued, 400);
  const auto cancelled_u5 = mount_op(u5, OpState::cancelled, 100, std::string("anders"));

  EXPECT_EQ(live_mounts(db()).value(), std::vector<Uuid>{u1});
  // A trashed node counts here, and so does a unit whose op was cancelled for another reason. U3
  // is missing because it has nothing but failed ops.
  EXPECT_EQ(all_mounts(db()).value(), (std::set<Uuid>{u1, u2, u4, u5}));
  const auto failures = failed_mount_ops(db()).value();
  // The parts are the failed ops, the latest created time among them and the number of remounts.
  // U3 gives 300, the later of 300 and 200; u4 has no failed op, but one cancelled with the
  // remount mark.
  EXPECT_EQ(failures.at(u3), (MountOpFailures{{f1, f2}, 300, 0}));
  EXPECT_EQ(failures.at(u4), (MountOpFailures{{}, 0, 1}));
  // A cancelled op without the remount mark is neither a failure nor a remount, so u5 has no entry
  // at all.
  EXPECT_FALSE(failures.contains(u5));
  EXPECT_EQ(find_mount_op(db(), root, u4).value()->op_id, newest_u4);
  EXPECT_EQ(find_mount_op(db(), root, u5).value()->op_id, cancelled_u5);
  // F2 wins although its time is the earlier one, 200 against 300: the op added last counts as the
  // newest.
  EXPECT_EQ(find_mount_op(db(), root, u3).value()->op_id, f2);
  EXPECT_EQ(find_mount_op(db(), root, id_of(0x59)).value(), std::nullopt);
  EXPECT_TRUE(cancel_failed_mount_op(db(), f1).value());
  // Cancelling f1 moves it from the failures to the remounts: the latest time drops from 300 to
  // 200 and the count rises from 0 to 1.
  EXPECT_EQ(failed_mount_ops(db()).value().at(u3), (MountOpFailures{{f2}, 200, 1}));
}

}  // namespace
}  // namespace lockwren::sync::moves_test
