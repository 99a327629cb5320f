// The claim of a push batch in a unit that many moves across units leave:
// what it reads per op does not grow with the number of moves, and a move
// whose source another op of the unit still works on is still a duplicate.
#include <lockwren/sync/pull/round_start.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include "move_tree.hpp"
#include "moves/vm_steps.hpp"
#include "outbox_fixture.hpp"

namespace lockwren::sync::push_claim_test {
namespace {

using test::add_op;
using test::numbered_id;
using test::OpSpec;

const Uuid kSource = test::kOpsUnit;
const Uuid kTarget = test::id_of(0x11);
constexpr std::string_view kHolder = "deze-engine";

// Fills a unit with moves whose creates have already landed, then claims a push batch there as a
// real round does, under a lease.
class PushClaimTest : public test::OpsUnitTest {
 protected:
  void SetUp() override {
    OpsUnitTest::SetUp();
    test::insert_folder(db(), kTarget);
  }

  // What a test needs to find one move again: its row, the node that leaves the unit, and the op
  // that deletes that node there.
  struct Move {
    std::int64_t id = 0;
    Uuid source{};
    std::int64_t delete_op = 0;
  };

  // n moves of one item each out of the unit, their creates placed in the
  // target and their deletes queued.
  std::vector<Move> placed_moves(std::uint64_t n) {
    std::vector<Move> moves;
    // Counting from 1 gives each move its own source and created node, while the sources share one
    // parent, as when many items are moved out of one folder.
    for (std::uint64_t i = 1; i <= n; ++i) {
      Move move;
      move.source = numbered_id(0x55, i);
      move.id = insert_move(db(), kSource, move.source, kTarget, 500).value();
      // The create is already done with a stored outcome, so the delete is the part of the move
      // that still has to be pushed and is what a claim picks up.
      const std::int64_t create = add_op(db(), OpSpec{.unit = kTarget,
                                                      .node = numbered_id(0x77, i),
                                                      .state = OpState::done,
                                                      .outcome = R"({"kind":"done","version":1})"});
      move.delete_op = add_op(db(), OpSpec{.unit = kSource,
                                           .node = move.source,
                                           .kind = OpKind::Delete,
                                           .parent = numbered_id(0x52, 0),
                                           .name = "foto.jpg"});
      // These two links are what make the ops one move. Without them the delete would be an
      // ordinary deletion, unrelated to the create in the other unit.
      EXPECT_TRUE(insert_op_dep(db(), move.id, create, kCreateRole));
      EXPECT_TRUE(insert_op_dep(db(), move.id, move.delete_op, kDeleteRole));
      moves.push_back(move);
    }
    return moves;
  }

  // Lets one test run several rounds in the same database. The lease is not touched, so each later
  // claim asks for it again under the same holder name.
  void clear() {
    for (const char* table : {"DELETE FROM outbox", "DELETE FROM moves", "DELETE FROM op_deps"}) {
      ASSERT_TRUE(db().execute(table));
    }
  }

  PushBatch claim() {
    auto leased = with_write_tx(store(), [](Transaction& tx) {
      return acquire_lease(tx.db(), kSource, kHolder, tx.now_ms(), kUnitLeaseMs);
    });
    // Two cases end here: the transaction failed, or it succeeded but the lease was not granted.
    // They throw because gtest's ASSERT macros can't be used in a function that returns a value.
    if (!leased || !*leased) throw std::runtime_error("no lease");
    // Both predicates answer no for any id, so nothing in the view steers the claim and the result
    // depends on the rows alone.
    const RemapView view{[](const Uuid&) { return false; }, [](const Uuid&) { return false; }};
    auto claimed = claim_push_batch(store(), kSource, kHolder, view, {});
    if (!claimed) throw std::runtime_error(sync_error_text(claimed.error()));
    // A claim can end in something other than a batch; std::get then throws, which fails the test.
    return std::get<PushBatch>(std::move(*claimed));
  }
};

TEST_F(PushClaimTest, RowsReadPerClaimedOpDoNotGrowWithTheMovesQueued) {
  const auto steps_per_op = [&](std::uint64_t n) -> std::int64_t {
    clear();
    placed_moves(n);
    // Counting starts after the moves are inserted, so their setup is left out. The lease is taken
    // inside claim and does count, as a cost that is spread over the n ops.
    test::start_vm_steps();
    const PushBatch batch = claim();
    const std::int64_t steps = test::stop_vm_steps();
    EXPECT_EQ(batch.ops.size(), n);
    EXPECT_TRUE(batch.moves.held.empty());
    EXPECT_TRUE(batch.moves.duplicates.empty());
    return steps / static_cast<std::int64_t>(n);
  };
  const std::int64_t small = steps_per_op(50);
  const std::int64_t large = steps_per_op(500);
  // Fewer than 50 steps in total would divide down to 0, so this shows that the counter really
  // ran.
  ASSERT_GT(small, 0);
  // Ten times as many moves may cost at most a quarter more per op: with 200 steps at 50 moves,
  // the limit at 500 is 250. A claim that scanned all moves for each op would come out near ten
  // times as high.
  EXPECT_LT(large, small + small / 4) << "50 moves: " << small << " steps per op, 500 moves: " << large;
}

TEST_F(PushClaimTest, AMoveWhoseSourceAnotherOpWorksOnIsADuplicate) {
  struct Case {
    const char* what;
    OpKind kind;
    OpState state;
    bool under;  // the op's parent is the source, else its node
    bool duplicate;
  };
  // An op on the source itself counts while it is queued or committing, and no longer once it is
  // done. A create inside the source also counts when it has failed, but not when it is done or
  // cancelled. A rename of something inside the source does not count.
  const Case cases[] = {
      {"a queued rename of the source", OpKind::Rename, OpState::queued, false, true},
      {"a committing change of the source", OpKind::Modify, OpState::committing, false, true},
      {"a finished rename of the source", OpKind::Rename, OpState::done, false, false},
      {"a queued create in the source", OpKind::CreateFile, OpState::queued, true, true},
      {"a failed create in the source", OpKind::CreateFolder, OpState::failed, true, true},
      {"a finished create in the source", OpKind::CreateFile, OpState::done, true, false},
      {"a cancelled create in the source", OpKind::CreateFile, OpState::cancelled, true, false},
      {"a queued rename of something in the source", OpKind::Rename, OpState::queued, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    const std::vector<Move> moves = placed_moves(3);
    // The middle one of three, so the check also shows that the moves on either side are not
    // reported along with it.
    const Move& touched = moves[1];
    add_op(db(), OpSpec{.unit = kSource,
                        .node = c.under ? numbered_id(0x99, 1) : touched.source,
                        .kind = c.kind,
                        .state = c.state,
                        .parent = c.under ? touched.source : numbered_id(0x52, 0)});
    const PushBatch batch = claim();
    std::vector<std::int64_t> duplicates;
    for (const auto& [op, move, outcome] : batch.moves.duplicates) duplicates.push_back(op.op_id);
    // Compares the whole list, so a stray extra duplicate fails as well as a missing one. What is
    // reported is the move's delete op, not the op that got in its way.
    EXPECT_EQ(duplicates, c.duplicate ? std::vector<std::int64_t>{touched.delete_op} : std::vector<std::int64_t>{});
  }
}

}  // namespace
}  // namespace lockwren::sync::push_claim_test
