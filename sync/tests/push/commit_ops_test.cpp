// The group claim, the settling of one op, the action lease and the split
// row reads, under the unit's lease, on a real database.
#include <lockwren/sync/push/commit_ops.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::commit_ops_test {
namespace {

using test::add_op;
using test::id_of;
using test::op_row;
using test::OpSpec;

const Uuid kUnit = id_of(0x10);
// The tests act under this holder name; ander-2 plays the rival that holds or asks for the same
// lease.
constexpr std::string_view kMe = "motor-1";

// The clock stands at exactly 1,000,000 ms, so that lease ends can be set to the millisecond.
// Nothing moves it but the tests themselves.
class CommitOpsTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    clock_->set(1'000'000);
    FolderRow row = test::folder_row(kUnit);
    ASSERT_TRUE(upsert_folder(db(), row, KeptFlags{false, false, false}));
    // The pull count is set to 4 so that it can be recognised later: it forms the second half of
    // the settled mark {17, 4}, next to the head that the request passes in.
    ASSERT_TRUE(db().execute("UPDATE folders SET pull_count = 4"));
  }
  void lease_to(std::string_view holder, std::int64_t until) { test::lease_unit(db(), kUnit, holder, until); }
  // The row is read when the request is built, so the op must already be in the state the case
  // starts from. The head is fixed at 17, and the three empty fields are left for a test to fill
  // in.
  SettleRequest settle(std::int64_t op_id, OpState state, OpOutcome outcome) {
    return SettleRequest{kUnit, std::string(kMe), std::move(outcome), 17, op_row(db(), op_id), state, {}, {}, {}};
  }
};

// The same three ops are claimed three times: while another holds the lease, while the unit is
// blocked, and when nothing stands in the way. The first two must leave the rows as they were, or
// the third would start from the wrong state.
TEST_F(CommitOpsTest, AGroupIsClaimedUnderTheLeaseUnlessTheUnitStops) {
  const auto a = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x21), .state = OpState::uploading});
  const auto b = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x22), .state = OpState::cancelled});
  const auto c = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x23), .state = OpState::uploading});

  // This lease ends one millisecond after the present clock. At 1,000,000 it is still live and the
  // claim answers busy; once the clock equals 1,000,001 it has run out and another holder may take
  // it.
  lease_to("ander-2", 1'000'001);
  auto busy = claim_group_ops(store(), kUnit, kMe, {a, b, c});
  ASSERT_TRUE(busy);
  EXPECT_EQ(std::get<FolderStatus>(*busy), (FolderStatus{FolderStatus::Waiting{WaitKind::busy}}));
  EXPECT_EQ(op_row(db(), a).state, OpState::uploading);

  ASSERT_TRUE(db().execute("UPDATE folders SET tamper = ?2 WHERE folder_id = ?1",
                           {kUnit, std::string(R"({"kind":"other","message":""})")}));
  clock_->set(1'000'001);
  auto blocked = claim_group_ops(store(), kUnit, kMe, {a, b, c});
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(status_stops_unit(std::get<FolderStatus>(*blocked)));
  EXPECT_EQ(op_row(db(), a).state, OpState::uploading);
  // The lease changes hands even though the unit is stopped and no op was claimed.
  EXPECT_EQ(*db().query_one<std::string>("SELECT holder FROM leases"), kMe);

  ASSERT_TRUE(db().execute("UPDATE folders SET tamper = NULL, status = 1"));
  auto claimed = claim_group_ops(store(), kUnit, kMe, {a, b, c});
  ASSERT_TRUE(claimed) << sync_error_text(claimed.error());
  // The answer lists the ops that were not claimed. The cancelled b is in it, while a and c move
  // to committing. The claim also pushes the lease end forward, counted from the present clock.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(*claimed), std::vector<std::int64_t>{b});
  EXPECT_EQ(op_row(db(), a).state, OpState::committing);
  EXPECT_EQ(op_row(db(), c).state, OpState::committing);
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT until_ms FROM leases"), 1'000'001 + kUnitLeaseMs);
  // A unit without a row is an error and not an empty claim, even when no ops are asked for.
  EXPECT_EQ(claim_group_ops(store(), id_of(0x99), kMe, {}).error(), SyncError(SyncError::NotFound{}));
}

// Each case gives the stored state, who holds the lease and the wished state, then what must come
// out. A lease that is gone or held by another blocks the write, and so does an op that is already
// done. A cancel yields to a link that landed, but not to a failure.
TEST_F(CommitOpsTest, SettlingWritesOnlyUnderALiveLeaseAndKeepsACancel) {
  const OpOutcome done{OpOutcome::Done{kUnit, id_of(0x21), 18}};
  const OpOutcome failed{OpOutcome::Failed{"De server weigerde."}};
  struct Case {
    const char* name;
    OpState before;
    std::optional<std::string> lease_holder;
    OpState after;
    OpOutcome outcome;
    // Index 0 means the row was left alone, 1 that the outcome was written, and 2 that the cancel
    // was kept.
    std::size_t answer;  // index in SettleAnswer
    OpState stored;
    std::optional<std::string> spool;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"done under the lease", OpState::committing, std::string(kMe), OpState::done, done, 1, OpState::done,
       std::nullopt, std::nullopt},
      {"failed keeps its copy and its text", OpState::uploading, std::string(kMe), OpState::failed, failed, 1,
       OpState::failed, "tmp-a", "De server weigerde."},
      {"lease run out", OpState::committing, std::nullopt, OpState::done, done, 0, OpState::committing, "tmp-a",
       std::nullopt},
      {"another holder", OpState::committing, std::string("ander-2"), OpState::done, done, 0, OpState::committing,
       "tmp-a", std::nullopt},
      {"already done", OpState::done, std::string(kMe), OpState::done, done, 0, OpState::done, "tmp-a", std::nullopt},
      {"a cancel stays against a failure", OpState::cancelled, std::string(kMe), OpState::failed, failed, 2,
       OpState::cancelled, std::nullopt, std::nullopt},
      {"a landed link replaces a cancel", OpState::cancelled, std::string(kMe), OpState::done, done, 1, OpState::done,
       std::nullopt, std::nullopt},
  };
  std::uint8_t fill = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lease table is emptied for each case, so a holder from the case before cannot let this
    // one through. A case without a holder then runs with no lease at all.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.lease_holder) lease_to(*c.lease_holder, 2'000'000);
    const auto op = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(fill++), .state = c.before, .spool = "tmp-a"});
    auto answer = settle_op_tx(store(), settle(op, c.after, c.outcome));
    ASSERT_TRUE(answer) << sync_error_text(answer.error());
    EXPECT_EQ(answer->index(), c.answer);
    const auto row = op_row(db(), op);
    EXPECT_EQ(row.state, c.stored);
    EXPECT_EQ(row.spool_name, c.spool);
    EXPECT_EQ(row.error, c.error);
    if (c.answer == 1) {
      EXPECT_EQ(outcome_settled_mark(*row.outcome_json), (std::pair<std::uint64_t, std::uint64_t>{17, 4}));
    }
    if (c.answer == 2) {
      // The row has already lost its spool name by now, so the answer hands it over. Without it
      // the caller could no longer find the copy to remove.
      EXPECT_EQ(std::get<KeptCancelled>(*answer).spool_name, "tmp-a");
    }
  }
}

// The later op was based on version 3 and the landed one made version 18, so its base must move
// from 3 to 18. The second entry names a node without ops and must pass without an error.
TEST_F(CommitOpsTest, SettlingRebasesLaterOpsOfTheItem) {
  lease_to(kMe, 2'000'000);
  const Uuid node = id_of(0x21);
  const auto op = add_op(
      db(),
      OpSpec{.unit = kUnit, .node = node, .kind = OpKind::Modify, .state = OpState::committing, .base_version = 3});
  const auto later = add_op(db(), OpSpec{.unit = kUnit, .node = node, .kind = OpKind::Modify, .base_version = 3});
  auto request = settle(op, OpState::done, OpOutcome{OpOutcome::Done{kUnit, node, 18}});
  request.rebase = {RebaseEntry{node, 3, 18, std::nullopt}, RebaseEntry{id_of(0x22), 1, 2, std::nullopt}};
  ASSERT_TRUE(settle_op_tx(store(), request));
  EXPECT_EQ(op_row(db(), later).base_version, 18u);
}

// No lease is taken here, unlike in the settling test above: the link is already on the chain, so
// its outcome is recorded for ops that are committing, uploading or cancelled. Ops already done or
// failed keep what they have.
TEST_F(CommitOpsTest, ACommittedLinkSettlesTheOpsTheRoundStillOwns) {
  const OpOutcome done{OpOutcome::Done{kUnit, id_of(0x21), 18}};
  const OpOutcome failed{OpOutcome::Failed{"De server weigerde de schakel."}};
  struct Case {
    const char* name;
    OpState before;
    OpState after;
    OpOutcome outcome;
    bool overwritten;
    OpState stored;
    std::optional<std::string> spool;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"committing lands", OpState::committing, OpState::done, done, true, OpState::done, std::nullopt, std::nullopt},
      {"uploading lands", OpState::uploading, OpState::conflict, done, true, OpState::conflict, std::nullopt,
       std::nullopt},
      {"cancelled meanwhile still lands", OpState::cancelled, OpState::done, done, true, OpState::done, std::nullopt,
       std::nullopt},
      {"a failure keeps its copy and carries its text", OpState::committing, OpState::failed, failed, true,
       OpState::failed, "tmp-a", "De server weigerde de schakel."},
      {"already done is left", OpState::done, OpState::done, done, false, OpState::done, "tmp-a", std::nullopt},
      {"already failed is left", OpState::failed, OpState::done, done, false, OpState::failed, "tmp-a", std::nullopt},
  };
  // The flag is raised beforehand so that the last check can show that a committed link clears it.
  ASSERT_TRUE(db().execute("UPDATE folders SET read_only = 1"));
  std::vector<LinkOpResult> results;
  std::vector<std::int64_t> ids;
  std::uint8_t fill = 0x30;
  for (const auto& c : cases) {
    const auto op = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(fill++), .state = c.before, .spool = "tmp-a"});
    ids.push_back(op);
    results.push_back(LinkOpResult{op_row(db(), op), c.after, c.outcome, {}, {}, {}});
  }
  auto committed = record_committed_link(store(), kUnit, 18, ids.back(), results, {});
  ASSERT_TRUE(committed) << sync_error_text(committed.error());
  // These are the two last rows of the table, counted from zero. A case added before them shifts
  // the indexes.
  EXPECT_EQ(committed->not_overwritten, (std::set<std::int64_t>{ids[4], ids[5]}));
  EXPECT_TRUE(committed->notices.empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto row = op_row(db(), ids[i]);
    EXPECT_EQ(row.state, c.stored);
    EXPECT_EQ(row.spool_name, c.spool);
    EXPECT_EQ(row.error, c.error);
    if (c.overwritten) {
      // Settled at the head before the link: the closing pull to 18 settles it.
      EXPECT_EQ(outcome_settled_mark(*row.outcome_json), (std::pair<std::uint64_t, std::uint64_t>{17, 4}));
    }
  }
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT read_only FROM folders"), 0);
}

// The link replaces the old node with a new one, and later ops on the old node must follow it. The
// limit is the id of the op called other: follows lies below it and moves, beyond was added after
// it and stays, and the cancelled op is left as it was. The order of the inserts therefore
// matters.
TEST_F(CommitOpsTest, ACommittedLinkMovesAndRebasesTheLaterOpsOfItsItems) {
  const Uuid old_node = id_of(0x21);
  const Uuid new_node = id_of(0x22);
  const auto op = add_op(
      db(),
      OpSpec{.unit = kUnit, .node = old_node, .kind = OpKind::Modify, .state = OpState::committing, .base_version = 3});
  const auto follows = add_op(db(), OpSpec{.unit = kUnit, .node = old_node, .kind = OpKind::Modify});
  const auto finished = add_op(db(), OpSpec{.unit = kUnit, .node = old_node, .state = OpState::cancelled});
  const auto other = add_op(db(),
                            OpSpec{.unit = kUnit, .node = id_of(0x23), .kind = OpKind::Modify, .base_version = 3});
  const auto beyond = add_op(db(), OpSpec{.unit = kUnit, .node = old_node, .kind = OpKind::Modify});

  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  const OpOutcome done{OpOutcome::Done{kUnit, new_node, 18}};
  // Two rebases are passed but only the first meets an op, the one on node 0x23 with base 3. The
  // event counts the ops really changed, so it says 1 and not 2.
  auto committed = record_committed_link(
      store(), kUnit, 18, other, {LinkOpResult{op_row(db(), op), OpState::done, done, {}, {{old_node, new_node}}, {}}},
      {LinkRebase{op, RebaseEntry{id_of(0x23), 3, 18, std::nullopt}},
       LinkRebase{op, RebaseEntry{id_of(0x24), 1, 2, std::nullopt}}});
  // The level goes back before the first ASSERT, so that a failing check does not leave debug
  // logging on for the tests that follow.
  client::log::set_level(client::log::Level::info);
  ASSERT_TRUE(committed) << sync_error_text(committed.error());
  EXPECT_EQ(op_row(db(), follows).node_id, new_node);
  EXPECT_EQ(op_row(db(), finished).node_id, old_node);
  EXPECT_EQ(op_row(db(), beyond).node_id, old_node);
  EXPECT_EQ(op_row(db(), other).base_version, 18u);
  EXPECT_EQ(capture.texts("lockwren_sync::push"),
            std::vector<std::string>{"R17: latere opdrachten herbaseerd rebased=1"});

  // Nothing rebased: no event.
  client::log::Capture quiet;
  ASSERT_TRUE(
      record_committed_link(store(), kUnit, 19, other, {}, {LinkRebase{op, RebaseEntry{id_of(0x25), 1, 2, {}}}}));
  EXPECT_TRUE(quiet.texts("lockwren_sync::push").empty());
}

// The lease and the facts an action needs come back together in one answer. A second holder is
// turned away while the first lease runs, and a unit that is not known still gives a context, with
// the unit left empty.
TEST_F(CommitOpsTest, TheActionLeaseReadsTheUnitPinsAndRoot) {
  ASSERT_TRUE(set_meta(db(), "root_folder", client::wire::format_uuid(kUnit)));
  auto taken = take_action_lease(store(), kUnit, kMe);
  ASSERT_TRUE(taken) << sync_error_text(taken.error());
  const auto& context = std::get<ActionContext>(*taken);
  ASSERT_TRUE(context.unit);
  EXPECT_EQ(context.unit->folder_id, kUnit);
  EXPECT_EQ(context.root_folder, kUnit);
  EXPECT_EQ(*db().query_one<std::string>("SELECT holder FROM leases"), kMe);
  EXPECT_TRUE(std::holds_alternative<LeaseHeldElsewhere>(*take_action_lease(store(), kUnit, "ander-2")));
  // This text is not a UUID. The root folder then comes back empty and the call still succeeds, so
  // a bad value does not block the action.
  ASSERT_TRUE(set_meta(db(), "root_folder", "geen"));
  auto unknown = take_action_lease(store(), id_of(0x99), kMe);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(std::get<ActionContext>(*unknown).unit);
  EXPECT_FALSE(std::get<ActionContext>(*unknown).root_folder);
  // The star opens the result of the read, and the negation then asks whether a row was found. A
  // split that does not exist is thus a successful read with nothing in it.
  EXPECT_FALSE(*read_split(store(), 5));
  EXPECT_TRUE(*read_unit_row(store(), kUnit));
}

// A text given for the op itself goes before the one in the outcome, so "eigen" wins over "weg".
// For a state other than failed there is no text, even when the outcome holds one.
TEST(FailureText, AFailedOpAlwaysCarriesItsText) {
  const OpOutcome failed{OpOutcome::Failed{"weg"}};
  EXPECT_EQ(failure_text(OpState::failed, failed, std::nullopt), "weg");
  EXPECT_EQ(failure_text(OpState::failed, failed, std::string("eigen")), "eigen");
  EXPECT_EQ(failure_text(OpState::done, failed, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::commit_ops_test
