// The pull gate and the push batch claim on a real database, and two
// processes racing them on one file.
#include <lockwren/sync/pull/round_start.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/leases.hpp>
#include "child_process.hpp"
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::round_start_test {
namespace {

using test::add_op;
using test::id_of;
using test::op_row;
using test::OpSpec;

const Uuid kUnit = id_of(0x10);
constexpr std::string_view kMe = "motor-1";

// Both questions are answered with no for any id, so the claims below depend on the database and
// on the waiting callback, not on a loaded view.
const RemapView kNoView{[](const Uuid&) { return false; }, [](const Uuid&) { return false; }};

class RoundStartTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    clock_->set(1'000'000);
    ASSERT_TRUE(upsert_folder(db(), test::folder_row(kUnit)));
  }
  // Writes the columns directly, past the gate and the lease. Leaving out `retry` stores NULL,
  // which also clears a retry time from an earlier case.
  void set_status(const FolderStatus& status, std::optional<std::int64_t> retry = {}) {
    const auto encoded = encode_folder_status(status);
    ASSERT_TRUE(db().execute("UPDATE folders SET status = ?1, status_detail = ?2, next_retry_ms = ?3",
                             {encoded.number, encoded.detail, retry}));
  }
  // The lease ends at 2'000'000 and the manual clock stays at 1'000'000, so it is live for the
  // whole test.
  void lease_to(std::string_view holder) { test::lease_unit(db(), kUnit, holder, 2'000'000); }
  FolderRow row_of() {
    auto row = get_folder(db(), kUnit);
    if (!row || !*row) throw std::runtime_error("no folder row");
    return **row;
  }
  // No lease row gives nullopt, which the cases use for "held by nobody".
  std::optional<std::string> lease_holder() {
    auto holder = db().query_one<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {kUnit});
    if (!holder) return std::nullopt;
    return *holder;
  }
};

// Each case stores a status, a retry time and perhaps another holder's lease, and then asks the
// gate once. A start must have taken the lease. A skip or a busy answer must leave the lease table
// as it was.
TEST_F(RoundStartTest, ThePullGateChecksStatusRetryTimeAndLease) {
  const FolderStatus ok{FolderStatus::Ok{}};
  const FolderStatus offline{FolderStatus::Waiting{WaitKind::offline}};
  const FolderStatus key_changed{FolderStatus::KeyChanged{}};
  // This status and the next differ in the last member alone, the name. The first flag lets the
  // one without a name start, while the named one is still skipped.
  const FolderStatus unnamed{FolderStatus::NeedsOwnerConfirmation{id_of(0x05), "ab12", std::nullopt}};
  const FolderStatus named{FolderStatus::NeedsOwnerConfirmation{id_of(0x05), "ab12", std::string("Foto's")}};
  struct Case {
    const char* name;
    FolderStatus status;
    // Compared with the clock at 1'000'000: a retry time of 1'000'001 still holds the pull back,
    // one of 1'000'000 is due.
    std::optional<std::int64_t> retry;
    // In order, the flags let an unnamed owner confirmation start, ignore the retry time, and
    // start in spite of a stopping status.
    PullGateFlags flags;
    std::optional<std::string> other_holder;
    // 0 is a skip, 1 is busy and 2 is a start.
    std::size_t answer;  // index in PullGate
    // Whether the start carries the owner confirmation it was let through for.
    bool confirmation;
  };
  const Case cases[] = {
      {"ok starts", ok, std::nullopt, {}, std::nullopt, 2, false},
      {"waiting starts", offline, std::nullopt, {}, std::nullopt, 2, false},
      {"a stopping status skips", key_changed, std::nullopt, {}, std::nullopt, 0, false},
      {"even if blocked starts", key_changed, std::nullopt, {false, false, true}, std::nullopt, 2, false},
      {"an unnamed owner confirmation may start", unnamed, std::nullopt, {true, false, false}, std::nullopt, 2, true},
      {"a named one may not", named, std::nullopt, {true, false, false}, std::nullopt, 0, false},
      {"a future retry time skips", offline, 1'000'001, {}, std::nullopt, 0, false},
      {"a retry time now has passed", offline, 1'000'000, {}, std::nullopt, 2, false},
      {"ignoring the retry time starts", offline, 1'000'001, {false, true, false}, std::nullopt, 2, false},
      {"another holder is busy", ok, std::nullopt, {}, std::string("ander-2"), 1, false},
      {"a skip beats another holder", key_changed, std::nullopt, {}, std::string("ander-2"), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.other_holder) lease_to(*c.other_holder);
    set_status(c.status, c.retry);
    auto gate = begin_pull(store(), kUnit, kMe, c.flags);
    ASSERT_TRUE(gate) << sync_error_text(gate.error());
    ASSERT_EQ(gate->index(), c.answer);
    if (c.answer == 0) {
      // The skip hands back the stored status, so the caller can report why nothing was pulled.
      EXPECT_EQ(std::get<PullSkip>(*gate).status, c.status);
    }
    if (c.answer == 2) {
      const auto& start = std::get<PullStart>(*gate);
      EXPECT_EQ(start.unit.folder_id, kUnit);
      EXPECT_EQ(start.owner_confirmation.has_value(), c.confirmation);
      EXPECT_EQ(lease_holder(), kMe);
    } else {
      // With no other holder this expects nobody: a skipped pull does not leave a lease behind
      // that would block the next one.
      EXPECT_EQ(lease_holder(), c.other_holder);
    }
  }
}

TEST_F(RoundStartTest, ATamperReportSkipsAndAMissingUnitFails) {
  // Sets the tamper column and leaves the status column alone, so the stopping status in the skip
  // has to come from the report.
  ASSERT_TRUE(db().execute("UPDATE folders SET tamper = ?1", {std::string(R"({"kind":"other","message":""})")}));
  auto gate = begin_pull(store(), kUnit, kMe, {});
  ASSERT_TRUE(gate);
  EXPECT_TRUE(status_stops_unit(std::get<PullSkip>(*gate).status));
  EXPECT_EQ(begin_pull(store(), id_of(0x99), kMe, {}).error(), SyncError(SyncError::NotFound{}));
  lease_to(kMe);
  // A claim without the lease is answered with busy. The lease is therefore moved to the unknown
  // unit, so that the missing folder row is what the claim fails on.
  ASSERT_TRUE(db().execute("UPDATE leases SET folder_id = ?1", {id_of(0x99)}));
  EXPECT_EQ(claim_push_batch(store(), id_of(0x99), kMe, kNoView, {}).error(), SyncError(SyncError::NotFound{}));
}

// One set of ops goes through three claims: without the lease, under a stopping status, and under
// a wait that does not stop a push. The first two must leave the ops as they are, which the third
// relies on when it checks the attempt counts.
TEST_F(RoundStartTest, TheBatchIsClaimedOnlyUnderTheLease) {
  const auto queued = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x21)});
  const auto committing = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x22), .state = OpState::committing});
  const auto waits = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x23), .state = OpState::uploading});
  const auto waits_committing = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x24), .state = OpState::committing});
  const auto done = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x25), .state = OpState::done});
  const WaitingOnLapsed waiting = [&](const std::vector<OutboxOp>& pending, const std::set<Uuid>&, const RemapMap&) {
    // Five ops were added. The done one is not pending, so the callback sees four.
    EXPECT_EQ(pending.size(), 4u);
    // Names an uploading and a committing op as waiting, to show that the claim follows this
    // answer for the first and not for the second.
    return std::set<std::int64_t>{waits, waits_committing};
  };

  // Not the holder: busy, nothing touched.
  lease_to("ander-2");
  auto busy = claim_push_batch(store(), kUnit, kMe, kNoView, waiting);
  ASSERT_TRUE(busy);
  EXPECT_EQ(std::get<FolderStatus>(*busy), (FolderStatus{FolderStatus::Waiting{WaitKind::busy}}));
  EXPECT_EQ(op_row(db(), queued).state, OpState::queued);

  // A stopping status is answered even with ops queued.
  lease_to(kMe);
  set_status(FolderStatus{FolderStatus::OwnKeyChanged{}});
  auto stopped = claim_push_batch(store(), kUnit, kMe, kNoView, waiting);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<FolderStatus>(*stopped), (FolderStatus{FolderStatus::OwnKeyChanged{}}));
  // The stopping status is answered before any attempt is counted.
  EXPECT_EQ(op_row(db(), queued).attempts, 0u);

  // A full quota is a wait and not a stop, so the claim goes ahead.
  set_status(FolderStatus{FolderStatus::Waiting{WaitKind::quota_full}});
  auto claimed = claim_push_batch(store(), kUnit, kMe, kNoView, waiting);
  ASSERT_TRUE(claimed) << sync_error_text(claimed.error());
  const auto& batch = std::get<PushBatch>(*claimed);
  // The queued op and both committing ones, in the order they were added. The uploading op is held
  // back by the callback and the done one is finished.
  ASSERT_EQ(batch.ops.size(), 3u);
  EXPECT_EQ(batch.ops[0].op_id, queued);
  EXPECT_EQ(batch.ops[0].state, OpState::uploading);
  EXPECT_EQ(batch.ops[1].op_id, committing);
  EXPECT_EQ(batch.ops[1].state, OpState::committing);  // an interrupted round's op is claimed again
  EXPECT_EQ(batch.ops[1].attempts, 1u);
  EXPECT_EQ(batch.ops[2].op_id, waits_committing);  // a committing op never waits
  // Held back, the op goes from uploading to queued again, and the round does not count as an
  // attempt.
  EXPECT_EQ(op_row(db(), waits).state, OpState::queued);
  EXPECT_EQ(op_row(db(), waits).attempts, 0u);
  EXPECT_EQ(op_row(db(), done).attempts, 0u);
}

// Follows two kinds of lost parent over three rounds. Ops under the cancelled folder are held back
// in round 1, handed over as orphaned in round 2 and gone in round 3. The op under the failed
// parent just keeps waiting, and the op without a parent is claimed every time.
TEST_F(RoundStartTest, AnOpUnderACancelledFolderSitsOneRoundOutAndIsThenHandedToTheBatchToFail) {
  const Uuid never = id_of(0x31);
  const Uuid broken = id_of(0x32);
  // A cancelled creation will not come any more, while the failed one below may still be tried
  // again. The claim has to treat the ops under them differently.
  add_op(db(), OpSpec{.unit = kUnit, .node = never, .kind = OpKind::CreateFolder, .state = OpState::cancelled});
  add_op(db(), OpSpec{.unit = kUnit, .node = broken, .state = OpState::failed});
  const auto inside = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x41), .kind = OpKind::Rename, .parent = never});
  const auto under_failed = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x42), .parent = broken});
  const auto free = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x43)});
  // Claimed in earlier rounds, before its folder's creation was cancelled.
  const auto earlier = add_op(db(),
                              OpSpec{.unit = kUnit, .node = id_of(0x44), .kind = OpKind::Rename, .parent = never});
  // Starts with two attempts, so that a count above zero is not by itself a reason to hand the op
  // over: it too sits round 1 out and goes from 2 to 3.
  ASSERT_TRUE(db().execute("UPDATE outbox SET attempts = 2 WHERE op_id = ?1", {earlier}));
  const WaitingOnLapsed waiting = [](const std::vector<OutboxOp>& pending, const std::set<Uuid>& lapsed,
                                     const RemapMap&) {
    std::set<std::int64_t> found;
    for (const OutboxOp& op : pending) {
      // `lapsed` comes from the claim. An op waits when its parent is in that set, whether the
      // parent was cancelled or failed.
      if (op.parent_id && lapsed.contains(*op.parent_id)) found.insert(op.op_id);
    }
    return found;
  };
  lease_to(kMe);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto claimed = claim_push_batch(store(), kUnit, kMe, kNoView, waiting);
    ASSERT_TRUE(claimed) << sync_error_text(claimed.error());
    const auto& batch = std::get<PushBatch>(*claimed);
    ASSERT_EQ(batch.ops.size(), 1u);
    EXPECT_EQ(batch.ops[0].op_id, free);
    // A failed create may still come: its ops wait, uncounted, every round.
    EXPECT_EQ(op_row(db(), under_failed).state, OpState::queued);
    EXPECT_EQ(op_row(db(), under_failed).attempts, 0u);
    if (round == 1) {
      EXPECT_TRUE(batch.orphaned.empty());
      EXPECT_EQ(op_row(db(), inside).state, OpState::queued);
      // Unlike an op under a failed parent, this one has the round counted although it was held
      // back: 0 becomes 1.
      EXPECT_EQ(op_row(db(), inside).attempts, 1u);
      EXPECT_EQ(op_row(db(), earlier).state, OpState::queued);
      EXPECT_EQ(op_row(db(), earlier).attempts, 3u);
    } else if (round == 2) {
      // Orphans come apart from batch.ops, in the order they were added, so that the caller can
      // fail them without sending them.
      ASSERT_EQ(batch.orphaned.size(), 2u);
      EXPECT_EQ(batch.orphaned[0].op_id, inside);
      EXPECT_EQ(batch.orphaned[1].op_id, earlier);
      for (const OutboxOp& orphan : batch.orphaned) {
        EXPECT_EQ(orphan.state, OpState::uploading);
        // The claim itself does not end the orphans. Without this update they would still be
        // pending in round 3, which expects none.
        ASSERT_TRUE(db().execute("UPDATE outbox SET state = 6 WHERE op_id = ?1", {orphan.op_id}));  // as the batch does
      }
    } else {
      EXPECT_TRUE(batch.orphaned.empty());
    }
    // Puts the free op back after each claim, so that every round has it to hand out.
    ASSERT_TRUE(db().execute("UPDATE outbox SET state = 1 WHERE op_id = ?1", {free}));
  }
}

// The cancelled op must lose its spool name and its chunk rows in the claim. The failed op beside
// it must keep its spool.
TEST_F(RoundStartTest, TheClaimLetsGoOfTheSpoolOfOpsCancelledOutsideARound) {
  const auto cancelled = add_op(
      db(),
      OpSpec{
          .unit = kUnit, .node = id_of(0x21), .state = OpState::cancelled, .spool = std::string("00000000000000aa")});
  const auto failed = add_op(
      db(),
      OpSpec{.unit = kUnit, .node = id_of(0x22), .state = OpState::failed, .spool = std::string("00000000000000bb")});
  // A chunk row of the cancelled op and the only one in the table, so the count of 0 at the end
  // shows that the claim removed it.
  ASSERT_TRUE(db().execute(
      "INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (?1, 0, zeroblob(32), 4, 1)",
      {cancelled}));
  lease_to(kMe);
  auto claimed = claim_push_batch(store(), kUnit, kMe, kNoView, {});
  ASSERT_TRUE(claimed) << sync_error_text(claimed.error());
  // The claim clears the name in the row, so the batch is where the caller can still find out
  // which spool to remove.
  EXPECT_EQ(std::get<PushBatch>(*claimed).cancelled_spools, std::vector<std::string>{"00000000000000aa"});
  EXPECT_FALSE(op_row(db(), cancelled).spool_name);
  EXPECT_EQ(op_row(db(), failed).spool_name, "00000000000000bb");
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT count(*) FROM upload_chunks"), 0);
}

// Runs finish_failed_pull with and without the lease, and compares the answer, the folder row and
// the lease afterwards. Statuses are written only under the lease. Errors come back as errors and
// leave the status alone.
TEST_F(RoundStartTest, AFailedPullRecordsOnlyAStatusUnderItsLease) {
  using Outcome = std::variant<FolderStatus, SyncError>;
  const FolderStatus ok{FolderStatus::Ok{}};
  const FolderStatus offline{FolderStatus::Waiting{WaitKind::offline}};
  const FolderStatus quota{FolderStatus::Waiting{WaitKind::quota_full}};
  const FolderStatus blocked{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUnit, 3}}}};
  const SyncError failure{SyncError::Offline{"geen verbinding"}};
  struct Case {
    const char* name;
    bool lease;
    Outcome outcome;
    // In order: whether to record the outcome, the status that must still be stored for the
    // outcome to replace it, and whether to keep the lease. The default records, expects nothing
    // and releases.
    PullEnd end;
    bool fails;
    // Whether the call still found the lease in its own hands, which is not the same as having it
    // afterwards: a released lease also answers true.
    bool held_after;
    // The stored number; in these cases 0 is ok, 1 is waiting offline and 3 is a full quota.
    std::int64_t status_after;
    std::optional<std::string> detail_after;
    std::optional<std::string> lease_after;
  };
  // The order matters, because a status other than 0 stays for the next case. The first case
  // stores a wait of 2000, so the second doubles it to 4000. The third stores the full quota,
  // which the fourth finds where it expected offline, so its ok is not written and the 3 stays.
  // The fifth then writes the ok.
  const Case cases[] = {
      {"offline waits 2 s", true, offline, {}, false, true, 1, R"({"wait_ms":2000})", std::nullopt},
      {"offline again waits 4 s", true, offline, {}, false, true, 1, R"({"wait_ms":4000})", std::nullopt},
      {"another wait has no retry time", true, quota, {}, false, true, 3, std::nullopt, std::nullopt},
      {"an unexpected stored status is kept",
       true,
       ok,
       {true, offline, false},
       false,
       true,
       3,
       std::nullopt,
       std::nullopt},
      {"the lease may be kept", true, ok, {true, std::nullopt, true}, false, true, 0, std::nullopt, std::string(kMe)},
      {"not recording only releases",
       true,
       offline,
       {false, std::nullopt, false},
       false,
       true,
       0,
       std::nullopt,
       std::nullopt},
      {"an error is never recorded as a status", true, failure, {}, true, false, 0, std::nullopt, std::string(kMe)},
      {"an error without recording releases",
       true,
       failure,
       {false, std::nullopt, false},
       false,
       true,
       0,
       std::nullopt,
       std::nullopt},
      {"an error with the lease lost fails", false, failure, {}, true, false, 0, std::nullopt, std::nullopt},
      {"a lost lease writes nothing", false, offline, {}, false, false, 0, std::nullopt, std::nullopt},
      {"busy is reported, never stored",
       true,
       FolderStatus{FolderStatus::Waiting{WaitKind::busy}},
       {},
       false,
       true,
       0,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.lease) lease_to(kMe);
    auto record = finish_failed_pull(store(), kUnit, kMe, c.outcome, c.end);
    if (c.fails) {
      ASSERT_FALSE(record);
      // The caller gets back the same error it passed in, not one about the lease or the store.
      EXPECT_EQ(record.error(), std::get<SyncError>(c.outcome));
    } else {
      ASSERT_TRUE(record) << sync_error_text(record.error());
      EXPECT_EQ(record->lease_held, c.held_after);
      if (!c.held_after) {
        // With the lease lost the row belongs to someone else, so the answer repeats the outcome
        // itself.
        EXPECT_EQ(record->status, std::get<FolderStatus>(c.outcome));
      }
    }
    const auto row = row_of();
    EXPECT_EQ(row.status, c.status_after);
    EXPECT_EQ(row.status_detail, c.detail_after);
    EXPECT_EQ(lease_holder(), c.lease_after);
    // Also clears the detail and the retry time, so that the next case starts from a plain ok.
    // After another status nothing is reset, as the first cases build on each other.
    if (c.status_after == 0) set_status(ok);
    if (std::string_view(c.name) == "another wait has no retry time") {
      // This case runs right after two offline waits, so a retry time left over from them would
      // show here.
      EXPECT_FALSE(row.next_retry_ms);
    }
  }

  // A blocked outcome leaves its report even with the lease lost.
  ASSERT_TRUE(db().execute("DELETE FROM leases"));
  auto lost = finish_failed_pull(store(), kUnit, kMe, Outcome(blocked), {});
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, (FailedPullRecord{false, blocked}));
  // The report goes into its own log, which needs no lease. The folder's status does need it and
  // so stays 0 below.
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT count(*) FROM tamper_log"), 1);
  EXPECT_EQ(row_of().status, 0);
  EXPECT_EQ(finish_failed_pull(store(), id_of(0x99), kMe, Outcome(ok), {}).error(), SyncError(SyncError::NotFound{}));
}

constexpr const char* kRacerVariable = "LOCKWREN_ROUND_START_RACER";

// A racing process of the test below ("database|holder|clock|go fd|report
// fd"): opens its own store on the file, says it is ready, and at the go
// takes the gate and then the claim.
TEST(RoundStartRacer, TakesTheGateAndTheClaim) {
  // In a normal run of the test program the variable is not set and this test is skipped.
  const char* spec = std::getenv(kRacerVariable);
  if (spec == nullptr) GTEST_SKIP() << "runs as a racing process only";
  const std::vector<std::string> parts = test::split_fields(spec, '|');
  ASSERT_EQ(parts.size(), 5u);
  const std::string& holder = parts[1];
  // The numbers are descriptors inherited from the parent, valid here because they stay the same
  // across the start of the new program.
  const int go = std::stoi(parts[3]);
  const int report = std::stoi(parts[4]);
  // The clock is set to the parent's time, so that both racers judge the lease by the same moment.
  auto own = test::open_test_store(parts[0], std::make_shared<test::ManualClock>(std::stoll(parts[2])));
  char byte = 'r';
  // Says that the store is open, then blocks in the read below until the parent gives the go. Each
  // failure has its own exit code, so the parent's check on the status catches a racer that never
  // got to race.
  if (write(report, &byte, 1) != 1) _exit(4);
  if (read(go, &byte, 1) != 1) _exit(2);
  auto gate = begin_pull(*own, kUnit, holder, {});
  // Runs even when the gate answered busy: the loser's claim must be refused as well.
  auto batch = claim_push_batch(*own, kUnit, holder, kNoView, {});
  // One line: gate answer, claim answer, number claimed.
  char line[3] = {static_cast<char>(gate ? '0' + gate->index() : 'e'),
                  static_cast<char>(batch ? '0' + batch->index() : 'e'),
                  static_cast<char>(batch && batch->index() == 1 ? std::get<PushBatch>(*batch).ops.size() : 0)};
  // Three bytes in one write to a pipe are not split, so the lines of the two racers cannot mix.
  // _exit ends the process at once, without gtest's own ending.
  _exit(write(report, line, sizeof line) == sizeof line ? 0 : 3);
}

// Two processes, each with its own store on the file, race the gate and then
// the claim: one start and one busy, and every op claimed exactly once.
TEST_F(RoundStartTest, TwoProcessesNeverBothWinTheLeaseNorClaimAnOpTwice) {
  std::vector<std::int64_t> ops;
  for (std::uint8_t i = 0; i < 20; ++i) ops.push_back(add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x40 + i)}));
  int go[2];
  int report[2];
  // The second argument is the end the child inherits: the reading end of `go` and, below, the
  // writing end of `report`.
  ASSERT_TRUE(test::pipe_to_child(go, 0));
  ASSERT_TRUE(test::pipe_to_child(report, 1));
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    // A new program, not a fork: a forked child would carry this process's
    // SQLite state and any lock another thread held.
    const std::string spec = path().string() + "|proces-" + std::to_string(child) + "|" +
                             std::to_string(clock_->now_ms()) + "|" + std::to_string(go[0]) + "|" +
                             std::to_string(report[1]);
    const pid_t pid = test::start_test_child("RoundStartRacer.*", {{kRacerVariable, spec}});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // The parent closes its copies of the children's ends. With its own writing end of `report`
  // open, the loop that reads the answers would never see the end of the pipe.
  close(go[0]);
  close(report[1]);
  // Both wait at the go with their stores open, so that they race. A child
  // that never says so is given a minute; the go comes anyway, so that the
  // other one ends.
  std::string ready;
  pollfd readable{report[0], POLLIN, 0};
  char byte = 0;
  while (ready.size() < 2 && poll(&readable, 1, 60'000) == 1 && read(report[0], &byte, 1) == 1) ready += byte;
  // One byte for each child, as each reads a single one before it starts.
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  close(go[1]);
  // Checked after the go is sent, so that a missing child does not leave the other one blocked.
  EXPECT_EQ(ready, "rr");
  std::string answers;
  char line[3];
  while (read(report[0], line, sizeof line) == sizeof line) answers.append(line, sizeof line);
  close(report[0]);
  // Collects both children, so that neither is left behind and every write is done before the rows
  // are checked.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two lines of three bytes, in whichever order the children finished.
  ASSERT_EQ(answers.size(), 6u);
  // Takes the two answer digits of each line. The third byte is a raw count and not a digit, so it
  // is added up separately below.
  const std::string first = answers.substr(0, 2);
  const std::string second = answers.substr(3, 2);
  // gate 2 = start, 1 = busy; claim 1 = batch, 0 = status (busy)
  EXPECT_TRUE((first == "21" && second == "10") || (first == "10" && second == "21")) << first << " " << second;
  // The winner claims all 20 and the loser adds 0.
  EXPECT_EQ(static_cast<int>(answers[2]) + static_cast<int>(answers[5]), 20);
  for (const auto op : ops) {
    // The sum alone could hide an op claimed twice and another one missed. One attempt on every
    // row rules that out.
    EXPECT_EQ(op_row(db(), op).attempts, 1u);
    EXPECT_EQ(op_row(db(), op).state, OpState::uploading);
  }
}

}  // namespace
}  // namespace lockwren::sync::round_start_test
