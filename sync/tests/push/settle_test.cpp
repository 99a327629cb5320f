// The round report and the settling of a round's ops against a real
// database with an engine that holds only its store, spool and lease holder:
// what is written, what the report says, and that a cancel or another
// holder's row is never overwritten.
#include "push/settle.hpp"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>
#include "outbox_fixture.hpp"
#include "push/push_report.hpp"
#include "push/reencrypt.hpp"
#include "row_fixtures.hpp"
#include "run_task.hpp"

namespace lockwren::sync::settle_test {
namespace {

using test::add_op;
using test::id_of;
using test::op_row;
using test::OpSpec;

// Checks how finished, cancelled and postponed ops end up in the database, in the spool directory
// and in the RoundReport. The fixture sets a fixed clock, one folder row and a small engine; its
// tests then add op rows, grant a lease, run one settling function to its end and read everything
// back. Whether a row changes depends on two things: the lease must belong to the engine's holder
// and still run at the clock's time, and the row's state must allow the step. The report gets an
// outcome even when nothing may be written. The RoundReport tests at the end work on values alone.
const Uuid kUnit = id_of(0x10);
// SetUp gives the engine this holder name, so a lease under it is the engine's own and one under
// another name is foreign.
constexpr std::string_view kMe = "motor-1";

// Whether an event of the push starts with text.
bool logged(const client::log::Capture& capture, std::string_view text) {
  // Matches a prefix only: fields after the text are ignored, and a text ending in op_id=1 would
  // also match op_id=12.
  for (const auto& line : capture.texts("lockwren_sync::push")) {
    if (line.starts_with(text)) return true;
  }
  return false;
}

// Debug events are written while it lives.
struct DebugLevel {
  DebugLevel() { client::log::set_level(client::log::Level::debug); }
  // Goes back to info, not to the level that was set before.
  ~DebugLevel() { client::log::set_level(client::log::Level::info); }
};

OpOutcome deferred(WaitKind kind) { return OpOutcome{OpOutcome::Deferred{kind}}; }

class SettleTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    // The store, clock and directory used below belong to the base fixture, so its setup runs
    // first.
    LocalStateTest::SetUp();
    // Lease times are measured against this value: 2'000'000 still lies ahead, 999'999 has just
    // passed.
    clock_->set(1'000'000);
    FolderRow row = test::folder_row(kUnit);
    ASSERT_TRUE(upsert_folder(db(), row, KeptFlags{false, false, false}));
    // This count is stored with a settled outcome and returns as the 4 in the mark {17, 4}.
    ASSERT_TRUE(db().execute("UPDATE folders SET pull_count = 4"));
    engine_ = std::make_shared<Engine>(runtime_);
    engine_->store = store_;
    engine_->config.holder = std::string(kMe);
    auto fs = new_sync_fs({dir_.path()});
    ASSERT_TRUE(fs);
    engine_->fs = *fs;
  }
  // The second argument is a point in time on the test clock, not a duration.
  void lease(std::string_view holder, std::int64_t until) { test::lease_unit(db(), kUnit, holder, until); }
  // An op with a spool copy on disk and one upload row.
  std::int64_t op_with_copy(std::uint8_t node, OpState state, const std::string& spool) {
    // The file has the name that the op row stores as its spool, so settling the op can find and
    // remove it.
    test::write_file(store().spool_dir() / spool, "inhoud");
    const auto op = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(node), .state = state, .spool = spool});
    // One confirmed chunk of 6 bytes, the length of "inhoud". It needs the op's id and so comes
    // after add_op.
    EXPECT_TRUE(
        db().execute("INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) "
                     "VALUES (?1, 0, zeroblob(32), 6, 1)",
                     {op}));
    return op;
  }
  bool copy_exists(const std::string& spool) { return std::filesystem::exists(store().spool_dir() / spool); }
  // A count gives a row even when nothing matches, so an op without uploads yields 0.
  std::int64_t upload_rows(std::int64_t op) {
    return *db().query_one<std::int64_t>("SELECT count(*) FROM upload_chunks WHERE op_id = ?1", {op});
  }

  client::Runtime runtime_;
  std::shared_ptr<Engine> engine_;
  RoundReport report_;
};

TEST_F(SettleTest, SettlingWritesTheOutcomeUnderTheLeaseAndReportsIt) {
  const OpOutcome done{OpOutcome::Done{kUnit, id_of(0x21), 18}};
  const OpOutcome failed{OpOutcome::Failed{"De server weigerde."}};
  const OpOutcome wins{OpOutcome::RemoteWins{kUnit, id_of(0x21), "Op de server gewijzigd.", "a", "b"}};
  const OpOutcome cancelled{OpOutcome::Failed{"De opdracht is geannuleerd."}};
  // before is the row's state when the call starts, given the state the caller asks for and stored
  // the state expected afterwards. reported differs from outcome where the row could not take the
  // given state.
  struct Case {
    const char* name;
    OpState before;
    std::optional<std::int64_t> lease_until;  // this process's lease
    OpState given;
    OpOutcome outcome;
    OpState stored;
    bool copy_left;
    std::optional<std::string> error;
    OpOutcome reported;
  };
  // In the case with the lease that ran out, the clock stands at 1'000'000 and the lease ended at
  // 999'999: the row stays committing, its copy stays, and the report says busy although the
  // caller passed done. A cancelled row accepts done but not failed; in the second case the copy
  // still goes and the report tells of the cancel, not of the server's refusal.
  const Case cases[] = {
      {"done", OpState::uploading, 2'000'000, OpState::done, done, OpState::done, false, std::nullopt, done},
      {"failed keeps its copy", OpState::committing, 2'000'000, OpState::failed, failed, OpState::failed, true,
       "De server weigerde.", failed},
      {"remote wins stores its reason", OpState::uploading, 2'000'000, OpState::done, wins, OpState::done, false,
       "Op de server gewijzigd.", wins},
      {"lease run out a millisecond ago", OpState::committing, 999'999, OpState::done, done, OpState::committing, true,
       std::nullopt, deferred(WaitKind::busy)},
      {"settled by another writer", OpState::done, 2'000'000, OpState::done, done, OpState::done, true, std::nullopt,
       deferred(WaitKind::busy)},
      {"a landed link replaces a cancel", OpState::cancelled, 2'000'000, OpState::done, done, OpState::done, false,
       std::nullopt, done},
      {"a cancel is never overwritten by failed", OpState::cancelled, 2'000'000, OpState::failed, failed,
       OpState::cancelled, false, std::nullopt, cancelled},
  };
  std::uint8_t node = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the lease of the case before is removed first.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.lease_until) lease(kMe, *c.lease_until);
    // Built before node is raised, so the file name and the op's node carry the same number: the
    // first is tmp-48 for 0x30.
    const std::string spool = "tmp-" + std::to_string(node);
    const auto op = op_with_copy(node++, c.before, spool);
    auto settled = test::run(runtime_,
                             record_round_results(*engine_, op_row(db(), op), report_, 17, c.outcome, c.given));
    ASSERT_TRUE(settled) << sync_error_text(settled.error());
    const auto row = op_row(db(), op);
    EXPECT_EQ(row.state, c.stored);
    EXPECT_EQ(row.error, c.error);
    EXPECT_EQ(copy_exists(spool), c.copy_left);
    // The report gathers the results of all cases, and looking them up by op id keeps them apart.
    EXPECT_EQ(report_.outcomes.at(op).outcome, c.reported);
    const bool written = c.stored != c.before;
    // The condition covers both parts of the or: chunk rows are gone when the state changed or the
    // op was already cancelled. For done given to a done row neither holds, so the one row stays.
    EXPECT_EQ(upload_rows(op), written || c.before == OpState::cancelled ? 0 : 1);
    if (written && c.stored != OpState::cancelled) {
      // 17 is the number passed to the call above, and 4 is the folder's pull count from SetUp.
      EXPECT_EQ(outcome_settled_mark(*row.outcome_json), (std::pair<std::uint64_t, std::uint64_t>{17, 4}));
    }
  }
}

TEST_F(SettleTest, AnOpNoLongerInProgressIsFinishedOnlyWhenTheUserCancelledIt) {
  lease(kMe, 2'000'000);
  const auto cancelled = op_with_copy(0x41, OpState::cancelled, "tmp-c");
  const auto queued = op_with_copy(0x42, OpState::queued, "tmp-q");
  DebugLevel debug;
  client::log::Capture logs;
  ASSERT_TRUE(test::run(runtime_, settle_op_not_in_progress(*engine_, op_row(db(), cancelled), report_)));
  ASSERT_TRUE(test::run(runtime_, settle_op_not_in_progress(*engine_, op_row(db(), queued), report_)));

  // The cancelled op keeps its state but loses its spool name, file and chunk rows, and the report
  // shows it as failed with the cancel text.
  EXPECT_EQ(op_row(db(), cancelled).state, OpState::cancelled);
  EXPECT_EQ(op_row(db(), cancelled).spool_name, std::nullopt);
  EXPECT_FALSE(copy_exists("tmp-c"));
  EXPECT_EQ(upload_rows(cancelled), 0);
  EXPECT_EQ(report_.outcomes.at(cancelled).outcome, OpOutcome{OpOutcome::Failed{"De opdracht is geannuleerd."}});

  // A queued op still has work ahead that needs its copy and chunk rows, so nothing is cleaned up
  // and it is only reported as busy.
  EXPECT_EQ(op_row(db(), queued).state, OpState::queued);
  EXPECT_TRUE(copy_exists("tmp-q"));
  EXPECT_EQ(upload_rows(queued), 1);
  EXPECT_EQ(report_.outcomes.at(queued).outcome, deferred(WaitKind::busy));
  EXPECT_TRUE(logged(logs, std::string(kCancelledDuringPushLog) + " op_id=" + std::to_string(cancelled)));
  EXPECT_TRUE(logged(logs, std::string(kNoLongerInProgressLog) + " op_id=" + std::to_string(queued)));
}

TEST_F(SettleTest, PostponingRequeuesUploadingRowsOnlyUnderTheLease) {
  // stored_status is the number in folders.status. Every case starts at 0, so an expected 0 means
  // that no waiting status was stored.
  struct Case {
    const char* name;
    std::optional<std::string> holder;
    FolderStatus status;
    OpState uploading_after;
    std::int64_t stored_status;
  };
  // With a foreign lease the row stays uploading and the folder's status stays 0, yet the report
  // still says offline for both ops.
  const Case cases[] = {
      {"waiting quota under the lease", std::string(kMe), FolderStatus{FolderStatus::Waiting{WaitKind::quota_full}},
       OpState::queued, 3},
      {"blocked waits busy, which is never stored", std::string(kMe),
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{}}}}, OpState::queued, 0},
      {"another holder: nothing written", std::string("ander-2"),
       FolderStatus{FolderStatus::Waiting{WaitKind::offline}}, OpState::uploading, 0},
  };
  std::uint8_t node = 0x50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    // Without this reset the 3 stored by the first case would still be there in the next ones.
    ASSERT_TRUE(db().execute("UPDATE folders SET status = 0, status_detail = NULL"));
    if (c.holder) lease(*c.holder, 2'000'000);
    RoundReport report;
    const auto uploading = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(node++), .state = OpState::uploading});
    const auto committing = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(node++), .state = OpState::committing});
    // Puts a done result in the report first, so that the check below shows postponing replaces
    // it.
    record_op_result(report, op_row(db(), uploading), OpOutcome{OpOutcome::Done{kUnit, id_of(1), 3}});
    PreparedOp prepared;
    prepared.op = op_row(db(), committing);
    std::vector<PreparedOp> ops;
    ops.push_back(std::move(prepared));
    client::log::Capture logs;
    // One op is handed over as a prepared op and the other only by its key. Both must be
    // postponed, which is why the log line is expected to end in ops=2.
    ASSERT_TRUE(test::run(
        runtime_, postpone_push(*engine_, kUnit, std::move(ops), {op_key(op_row(db(), uploading))}, c.status, report)));
    // A waiting status passes its own kind on to the ops, while a blocked one has no kind to pass
    // and becomes busy.
    const auto* waiting = std::get_if<FolderStatus::Waiting>(&c.status.value);
    const OpOutcome expected = deferred(waiting ? waiting->kind : WaitKind::busy);
    EXPECT_EQ(report.outcomes.at(uploading).outcome, expected);
    EXPECT_EQ(report.outcomes.at(committing).outcome, expected);
    EXPECT_EQ(op_row(db(), uploading).state, c.uploading_after);
    // Only the uploading row may go back to queued. The committing one keeps its state in every
    // case, though it is reported as postponed too.
    EXPECT_EQ(op_row(db(), committing).state, OpState::committing);
    EXPECT_EQ(*db().query_one<std::int64_t>("SELECT status FROM folders"), c.stored_status);
    EXPECT_TRUE(logged(
        logs, std::string(kPushPostponedLog) + " status=" + std::string(folder_status_name(c.status)) + " ops=2"));
  }
}

TEST_F(SettleTest, PostponingTheUnitTakesEveryOpenOp) {
  lease(kMe, 2'000'000);
  const auto queued = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x61), .state = OpState::queued});
  const auto uploading = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x62), .state = OpState::uploading});
  const auto done = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x63), .state = OpState::done});
  ASSERT_TRUE(test::run(runtime_, postpone_unit_ops(*engine_, kUnit, report_, WaitKind::busy)));
  // Two, not three: the done op has nothing left to postpone and stays out of the report.
  EXPECT_EQ(report_.outcomes.size(), 2u);
  EXPECT_TRUE(report_.outcomes.contains(queued));
  EXPECT_EQ(op_row(db(), uploading).state, OpState::queued);
  EXPECT_FALSE(report_.outcomes.contains(done));
}

TEST(RoundReport, ResultsNoticesAndTheFinalReport) {
  RoundReport report;
  OutboxOp op = new_outbox_op(kUnit, id_of(1), OpKind::CreateMount, 0, id_of(7));
  // Recorded as 9, 3, 5, while the built report must list them as 3, 5, 9.
  for (const std::int64_t id : {9, 3, 5}) {
    op.op_id = id;
    record_op_result(report, op, OpOutcome{OpOutcome::Done{kUnit, id_of(1), 4}});
  }
  op.op_id = 5;
  // A second result for the same op replaces the first, so there are still three outcomes.
  record_op_result(report, op, deferred(WaitKind::offline));
  add_move_notice(report, MoveNotice{1, kUnit, id_of(2), MoveOutcome::duplicate, "eerste"});
  // Differs from the notice before it only in its message and is dropped: for notices the first
  // one stays, unlike results, where the last one counts.
  add_move_notice(report, MoveNotice{1, kUnit, id_of(2), MoveOutcome::duplicate, "tweede"});
  report.rekeyed.insert(rekeyed_node(kUnit, id_of(0x22)));
  report.temporary_spool_files.push_back("tmp-x");

  const FolderStatus blocked{FolderStatus::Blocked{BlockKind{BlockKind::Fork{}}}};
  const PushReport built = build_push_report(kUnit, report, blocked);
  ASSERT_EQ(built.outcomes.size(), 3u);
  EXPECT_EQ(built.outcomes[0].key.op_id, 3);
  EXPECT_EQ(built.outcomes[1].key.op_id, 5);
  EXPECT_EQ(built.outcomes[1].outcome, deferred(WaitKind::offline));
  EXPECT_EQ(built.outcomes[2].key, (OpKey{9, OpKind::CreateMount, id_of(7)}));
  ASSERT_EQ(built.move_notices.size(), 1u);
  EXPECT_EQ(built.move_notices[0].message, "eerste");
  ASSERT_EQ(built.rekeyed.size(), 1u);
  // The entry is the unit's sixteen bytes followed by the node's, so byte 0 is 0x10 and byte 16 is
  // 0x22.
  EXPECT_EQ(built.rekeyed[0][0], 0x10);
  EXPECT_EQ(built.rekeyed[0][16], 0x22);
  EXPECT_EQ(built.blocked_detail, BlockKind{BlockKind::Fork{}});
  EXPECT_EQ(built.unit_id, kUnit);
  // The detail comes from the status passed in, not from the report: the same report with a
  // default status has none.
  EXPECT_EQ(build_push_report(kUnit, report, FolderStatus{}).blocked_detail, std::nullopt);
}

TEST(RoundReport, StatusNamesAndEquality) {
  // Waiting and blocked statuses take the name of the kind inside them, while the owner's
  // confirmation has a name of its own.
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::Waiting{WaitKind::rotation_required}}), "rotation_required");
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::NeedsOwnerConfirmation{}}), "needs_owner_confirmation");
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::ChainWithheld{}}}}),
            "chain_withheld");
  // These two differ only in their last, optional field, so the comparison has to look inside the
  // status and not just at which alternative it holds.
  const FolderStatus unnamed{FolderStatus::NeedsOwnerConfirmation{id_of(1), "ab cd", std::nullopt}};
  const FolderStatus named{FolderStatus::NeedsOwnerConfirmation{id_of(1), "ab cd", "Foto's"}};
  EXPECT_NE(unnamed, named);
  EXPECT_EQ(unnamed, unnamed);
  EXPECT_NE(FolderStatus{FolderStatus::Waiting{WaitKind::busy}},
            FolderStatus{FolderStatus::Waiting{WaitKind::offline}});
  EXPECT_EQ(revoked_in_unit_message("Log opnieuw in."),
            "Dit apparaat is in deze map ingetrokken en kan daar niet meer schrijven. Log opnieuw in.");
}

}  // namespace
}  // namespace lockwren::sync::settle_test
