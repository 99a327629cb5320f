// The lease-guarded waits and the push planning reads on a real database.
#include "push/push_waits.hpp"

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::push_waits_test {
namespace {

using test::add_op;
using test::id_of;
using test::kOpsUnit;
using test::op_row;
using test::OpSpec;

// The holder in whose name the functions under test are called; a lease under another name must
// stop them from writing.
constexpr std::string_view kMe = "motor-1";
constexpr std::string_view kPush = "lockwren_sync::push";

// Works on one unit with a clock set by hand, so that lease expiry and retry times are exact
// numbers. The waits are checked through the rows they leave in folders and outbox.
class PushWaitsTest : public test::OpsUnitTest {
 protected:
  void SetUp() override {
    OpsUnitTest::SetUp();
    // The expiries in the tests are read against this time: a lease until 2'000'000 is alive, one
    // until 999'999 has just run out.
    clock_->set(1'000'000);
  }
  void lease_to(std::string_view holder, std::int64_t until = 2'000'000) {
    // Clears the table first, so the new lease is the only one and a holder from an earlier case
    // cannot linger.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    test::lease_unit(db(), kOpsUnit, holder, until);
  }
  // Two layers are unwrapped: the result of the read and the row, which may be absent.
  FolderRow row() { return get_folder(db(), kOpsUnit).value().value(); }
  std::int64_t uploading() {
    return add_op(db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x21), .state = OpState::uploading});
  }
};

// The cases build on each other: all write to the same row, so their order matters. Offline stores
// a wait of 2000 ms, then 4000 ms when repeated, and the retry time is now plus that wait:
// 1'000'000 + 4000 = 1'004'000. Another status clears both values, after which offline starts at
// 2000 again.
TEST_F(PushWaitsTest, WaitingStatusesAreStoredByKind) {
  struct Case {
    WaitKind kind;
    std::int64_t number;
    std::optional<std::string> detail;
    std::optional<std::int64_t> retry;
    bool read_only;
  };
  const Case cases[] = {
      {WaitKind::offline, 1, R"({"wait_ms":2000})", 1'002'000, false},
      {WaitKind::offline, 1, R"({"wait_ms":4000})", 1'004'000, false},  // the same wait doubles
      {WaitKind::quota_full, 3, std::nullopt, std::nullopt, false},
      {WaitKind::offline, 1, R"({"wait_ms":2000})", 1'002'000, false},  // another status in between starts again
      {WaitKind::busy, 1, R"({"wait_ms":2000})", 1'002'000, false},     // busy writes nothing
      {WaitKind::read_only, 2, std::nullopt, std::nullopt, true},
      {WaitKind::unavailable, 5, std::nullopt, std::nullopt, true},
      {WaitKind::rotation_required, 4, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wait_kind_name(c.kind));
    ASSERT_TRUE(store_waiting_status(db(), kOpsUnit, c.kind, 1'000'000));
    const FolderRow r = row();
    EXPECT_EQ(r.status, c.number);
    EXPECT_EQ(r.status_detail, c.detail);
    EXPECT_EQ(r.next_retry_ms, c.retry);
    EXPECT_EQ(r.read_only, c.read_only);
  }
  // Offline builds on the wait already stored and so needs the row; without one it answers
  // NotFound.
  EXPECT_EQ(store_waiting_status(db(), id_of(0x99), WaitKind::offline, 1).error(), SyncError(SyncError::NotFound{}));
  // Quota_full needs nothing from the old row, so a missing unit is no error here.
  EXPECT_TRUE(store_waiting_status(db(), id_of(0x99), WaitKind::quota_full, 1));
}

TEST_F(PushWaitsTest, OfflineIsStoredOnlyUnderTheLease) {
  struct Case {
    const char* name;
    std::optional<std::string> holder;
    std::int64_t until;
    std::int64_t status_after;
  };
  // Status 1 is offline. It is written in the last case alone, where the lease is both our own and
  // still alive.
  const Case cases[] = {
      {"no lease", std::nullopt, 0, 0},
      {"another holder", std::string("ander-2"), 2'000'000, 0},
      {"an expired own lease", std::string(kMe), 999'999, 0},
      {"the own lease", std::string(kMe), 2'000'000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("UPDATE folders SET status = 0, status_detail = NULL, next_retry_ms = NULL"));
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.holder) lease_to(*c.holder, c.until);
    // Succeeds in all four cases: a lease that is missing, foreign or expired means nothing is
    // written, not that the call fails.
    ASSERT_TRUE(wait_offline_if_leased(store(), kOpsUnit, kMe));
    EXPECT_EQ(row().status, c.status_after);
  }
}

// Under the lease the uploading op goes back to queued, and the flag decides whether the unit's
// status is written too. Without the lease both stay as they are and one line is logged.
TEST_F(PushWaitsTest, APostponementRequeuesAndWaitsOnlyUnderTheLease) {
  struct Case {
    const char* name;
    bool leased;
    bool store_status;
    OpState op_after;
    std::int64_t status_after;
    std::size_t logged;
  };
  // The case that stores status 3, quota_full, has to come last: the status is not reset between
  // cases, and the first two expect 0.
  const Case cases[] = {
      {"another holder leaves everything", false, true, OpState::uploading, 0, 1},
      {"without the flag the status stays", true, false, OpState::queued, 0, 0},
      {"with the flag the unit waits", true, true, OpState::queued, 3, 0},
  };
  client::log::set_level(client::log::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lease_to(c.leased ? kMe : "ander-2");
    const auto op = uploading();
    // An op that is committing is passed along with the other but must keep its state, with or
    // without the lease.
    const auto committing = add_op(db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x22), .state = OpState::committing});
    client::log::Capture capture;
    ASSERT_TRUE(postpone_if_leased(store(), kOpsUnit, kMe, {op, committing}, c.store_status, WaitKind::quota_full));
    EXPECT_EQ(op_row(db(), op).state, c.op_after);
    EXPECT_EQ(op_row(db(), committing).state, OpState::committing);
    EXPECT_EQ(row().status, c.status_after);
    EXPECT_EQ(capture.texts(kPush).size(), c.logged);
    if (c.logged) {
      EXPECT_EQ(capture.texts(kPush)[0], kPostponedWithoutLeaseLog);
    }
  }
  client::log::set_level(client::log::Level::info);
}

TEST_F(PushWaitsTest, APostponementIsStoredWholeOrNotAtAll) {
  // The lease is held, so the postponement gets past its first check and fails later, when the
  // status is stored.
  lease_to(kMe);
  const auto op = uploading();
  // offline needs the unit's row; without it the requeue is rolled back too.
  ASSERT_TRUE(db().execute("UPDATE leases SET folder_id = ?1", {id_of(0x99)}));
  ASSERT_TRUE(db().execute("UPDATE outbox SET folder_id = ?1", {id_of(0x99)}));
  EXPECT_EQ(postpone_if_leased(store(), id_of(0x99), kMe, {op}, true, WaitKind::offline).error(),
            SyncError(SyncError::NotFound{}));
  // Still uploading, so the requeue and the status belong to one transaction. A queued op here
  // would mean that half of the postponement was kept.
  EXPECT_EQ(op_row(db(), op).state, OpState::uploading);
}

// Of the two flags in PushWork the first tells of open ops, the second of open move deletions. The
// test takes one unit from no work to a ready deletion and checks the flags after each change.
TEST_F(PushWaitsTest, PushWorkAndMoveDeletionReadiness) {
  const Uuid target = id_of(0x11);
  test::insert_folder(db(), target);
  EXPECT_EQ(unit_has_push_work(store(), kOpsUnit).value(), (PushWork{false, false}));
  EXPECT_FALSE(move_deletions_ready(store(), kOpsUnit).value());  // no deletions, no waiting move

  const auto done = add_op(db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x21), .state = OpState::done});
  EXPECT_EQ(unit_has_push_work(store(), kOpsUnit).value(), (PushWork{false, false}));
  // The same row is turned from done back to an open state, so the state alone accounts for the
  // changed answer.
  ASSERT_TRUE(db().execute("UPDATE outbox SET state = 1 WHERE op_id = ?1", {done}));
  EXPECT_EQ(unit_has_push_work(store(), kOpsUnit).value(), (PushWork{true, false}));

  const auto move_id = insert_move(db(), kOpsUnit, id_of(0x21), target, 500).value();
  // The create lies in the target unit while its deletion lies in this one, so readiness has to be
  // read across units through the move.
  const auto create = add_op(db(), OpSpec{.unit = target, .node = id_of(0x31)});
  const auto deletion = add_op(db(), OpSpec{.unit = kOpsUnit, .node = id_of(0x21), .kind = OpKind::Delete});
  ASSERT_TRUE(insert_op_dep(db(), move_id, create, kCreateRole));
  ASSERT_TRUE(insert_op_dep(db(), move_id, deletion, kDeleteRole));
  EXPECT_EQ(unit_has_push_work(store(), kOpsUnit).value(), (PushWork{true, true}));
  EXPECT_FALSE(move_deletions_ready(store(), kOpsUnit).value());  // its create still waits
  // State 4 with the outcome done is what the deletion waits for; nothing in its own unit changes,
  // and yet the answer turns to true.
  ASSERT_TRUE(db().execute("UPDATE outbox SET state = 4, outcome_json = ?2 WHERE op_id = ?1",
                           {create, std::string(R"({"kind":"done"})")}));
  EXPECT_TRUE(move_deletions_ready(store(), kOpsUnit).value());
}

}  // namespace
}  // namespace lockwren::sync::push_waits_test
