// The push of a unit in rounds with a real engine against the loopback
// server, its batch played by the test: the round limits, a unit another
// process holds, a unit waiting offline, the endings of a batch and the
// clean-up of a round's temporary spool files; and the order in which all
// units are pushed, sources of moves across units last and again while
// their moves allow.
#include <lockwren/sync/push/push_unit.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/log.hpp>
#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include "push/push_report.hpp"

#include "engine_setup.hpp"
#include "other_device.hpp"
#include "outbox_fixture.hpp"
#include "own_folder.hpp"
#include "push/push_rounds.hpp"

namespace lockwren::sync::push_unit_test {
namespace {

namespace tree = client::tree;
using test::add_op;
using test::OpSpec;
using test::run_task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Log target by which the captured lines are filtered. Several tests compare the whole list of
// texts, so lines logged under other targets, such as those of the pulls, must not end up in it.
constexpr std::string_view kPush = "lockwren_sync::push";

const FolderStatus kOk{FolderStatus::Ok{}};
// The same kind of wait appears as the status of the unit here and as the outcome of an op in
// deferred(); the tests compare both.
FolderStatus waiting(WaitKind kind) { return FolderStatus{FolderStatus::Waiting{kind}}; }
OpOutcome deferred(WaitKind kind) { return OpOutcome{OpOutcome::Deferred{kind}}; }

Uuid random_id() { return core::system_random().array<16>(); }

// Answers the batch results of a script in turn (the last one again once
// the script runs out) and counts its calls.
struct ScriptedBatch {
  // Must hold at least one answer: step() computes size() - 1, which wraps around for an empty
  // script.
  std::vector<tl::expected<BatchResult, SyncError>> script;
  // Runs after calls has gone up, so a hook that reads calls sees 1 in the first round.
  std::function<void(RoundReport&)> touch;  // what the batch writes into the report
  // Runs after touch, on the view the push handed to the batch, so its changes are what the push
  // finds when the batch has answered.
  std::function<void(tree::UnitView&)> change_view;
  std::size_t calls = 0;

  // The returned step captures this, so the ScriptedBatch has to outlive the push. The tests keep
  // it on their own stack while run_task waits for the result.
  BatchStep step() {
    return [this](tree::UnitView& view, Engine&, RoundReport& report,
                  Uuid) -> boost::asio::awaitable<tl::expected<BatchResult, SyncError>> {
      // The index stops at the last entry: a script of {again, done} answers entries 0, 1, 1 and
      // so on, and a single again is repeated until the push gives up by itself.
      const std::size_t at = std::min(calls, script.size() - 1);
      ++calls;
      if (touch) touch(report);
      if (change_view) change_view(view);
      co_return script[at];
    };
  }
};

// A counted round uses up one of the attempts, an uncounted one a free round;
// PastTheRoundLimitsEveryOpWaitsBusy shows that the two have separate limits.
BatchResult again(bool counted) { return BatchResult{BatchResult::Again{counted}}; }
BatchResult done() { return BatchResult{BatchResult::Done{}}; }
BatchResult status(FolderStatus s) { return BatchResult{BatchResult::Status{std::move(s)}}; }

// Gives the tests a loaded folder with a real engine, and beside it a second connection to the
// same database. Rows are seeded and checked through that connection, so the checks see what the
// push really stored.
class PushUnitTest : public test::LoadedFolderTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the helper returns from the helper alone; the macro makes SetUp stop
    // too, instead of opening the database of a half-built folder.
    ASSERT_NO_FATAL_FAILURE(open_with_own_folder("Gedeeld"));
    db_.emplace(test::open_local_state(setup_.database()));
  }
  // The tests switch to debug to capture the lines. Setting the level back here also covers a test
  // that an ASSERT ends early.
  void TearDown() override { client::log::set_level(client::log::Level::info); }

  sqlite::Connection& db() { return *db_; }

  // Each op gets a random node of its own, so that the ops of one test do not meet on the same
  // node.
  std::int64_t add(OpState state, OpKind kind = OpKind::CreateFile) {
    return add_op(db(), OpSpec{.unit = unit_, .node = random_id(), .kind = kind, .state = state});
  }
  OpState state_of(std::int64_t op_id) { return test::op_row(db(), op_id).state; }
  // An empty list means that the unit has no lease at all, whether it was given back or never
  // taken.
  std::vector<std::string> lease_holders() {
    return db().query_all<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {unit_}).value();
  }
  // Reduces the results to op id and outcome in the order of the report, so that ElementsAre
  // checks the order as well.
  std::vector<std::pair<std::int64_t, OpOutcome>> outcomes(const PushReport& report) {
    std::vector<std::pair<std::int64_t, OpOutcome>> out;
    for (const auto& result : report.outcomes) out.emplace_back(result.key.op_id, result.outcome);
    return out;
  }

  tl::expected<PushReport, SyncError> push(ScriptedBatch& batch, bool immediate = false) {
    return run_task(runtime_, push_unit_rounds(engine_, unit_, immediate, batch.step()));
  }

  std::optional<sqlite::Connection> db_;
};

// Without open work the push answers before its first round: no batch call, no lease and no log
// line. The answered status is what read_unit_status gives, so a push and a plain read of the unit
// agree.
TEST_F(PushUnitTest, UnitWithoutOpenWorkAnswersItsStoredStatusAndTakesNoLease) {
  struct Case {
    const char* name;
    bool tamper;
  };
  for (const Case c : {Case{"stored status", false}, Case{"tamper report wins", true}}) {
    SCOPED_TRACE(c.name);
    // Status 3 is quota_full, as the expectation for the case without a tamper report shows.
    ASSERT_TRUE(db().execute("UPDATE folders SET status = 3, status_detail = NULL WHERE folder_id = ?1", {unit_}));
    if (c.tamper) {
      // The folders row keeps status 3; the report alone turns the answer into Blocked.
      ASSERT_TRUE(log_tamper(db(), unit_, BlockKind{BlockKind::Other{"namaak"}}, 5));
    }
    // A done op is in the outbox on purpose: rows that are finished must not count as open work.
    add_op(db(), OpSpec{.unit = unit_, .node = random_id(), .state = OpState::done});  // finished work
    client::log::set_level(client::log::Level::debug);
    client::log::Capture capture;
    ScriptedBatch batch{{done()}};
    auto report = push(batch);
    ASSERT_TRUE(report) << sync_error_text(report.error());
    EXPECT_EQ(report->status, read_unit_status(*engine_->store, unit_).value());
    if (c.tamper) {
      EXPECT_TRUE(std::holds_alternative<FolderStatus::Blocked>(report->status.value));
    } else {
      EXPECT_EQ(report->status, waiting(WaitKind::quota_full));
    }
    EXPECT_THAT(report->outcomes, IsEmpty());
    EXPECT_EQ(batch.calls, 0u);
    EXPECT_THAT(capture.texts(kPush), IsEmpty());
    EXPECT_THAT(lease_holders(), IsEmpty());
  }
}

// The closing pull starts from the batch's view, set back to the stored
// head, instead of restoring every node from the rows; a view whose state
// the batch changed otherwise, or that was discarded meanwhile, is not kept.
TEST_F(PushUnitTest, TheBatchsViewIsKeptAtTheStoredHeadUnlessItsStateChangedOrItWasDiscarded) {
  struct Case {
    const char* name;
    bool other_change;
    bool discard;
  };
  for (const Case c : {Case{"only the head moved", false, false}, Case{"the writers changed", true, false},
                       Case{"discarded while the batch ran", false, true}}) {
    SCOPED_TRACE(c.name);
    add(OpState::queued);
    const Uuid marker = random_id();
    ScriptedBatch batch{{done()}};
    // The marker in removed_at tells the two ways apart afterwards: a kept view still has it,
    // while a view restored from the rows cannot, because it was never stored.
    batch.change_view = [&](tree::UnitView& view) {
      view.state.anchor_seq += 3;  // as committed links move it
      // Flipping all bits of one byte guarantees a hash other than the stored one, so the check
      // below fails if the head is not set back.
      view.state.anchor_hash[0] ^= 0xff;
      view.removed_at[marker] = 1;  // only a kept view carries it
      // A change in the state beyond the head. Setting the head back would not undo it, so the
      // whole view has to go.
      if (c.other_change) view.state.revoked_writers.insert(core::WriterKey{random_id(), random_id()});
      // Discards while the push is still working with the view; the push must not bring that view
      // back when it ends.
      if (c.discard) discard_unit_view(*engine_, unit_);
    };
    auto report = push(batch);
    ASSERT_TRUE(report) << sync_error_text(report.error());
    EXPECT_EQ(batch.calls, 1u);
    // Read after the push, because the closing pull may have moved the stored head.
    const auto row = read_unit_row(*engine_->store, unit_).value();
    ASSERT_TRUE(row);
    auto kept = take_unit_view(*engine_, unit_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->state.anchor_seq, row->known_seq);
    EXPECT_EQ(kept->state.anchor_hash, row->known_hash);
    // The marker survives in the first case alone; in the other two the view was built anew from
    // the rows.
    EXPECT_EQ(kept->removed_at.contains(marker), !c.other_change && !c.discard);
    // Holds for the changed view as well: the writer added by the batch was never stored and must
    // not leak into later work.
    EXPECT_TRUE(kept->state.revoked_writers.empty());
    // The view was taken out to look at it; it goes back so that the next case finds the unit's
    // view in its place.
    put_unit_view(*engine_, unit_, std::move(*kept));
  }
}

// An id without a folders row is an error, not an empty report with an ok status.
TEST_F(PushUnitTest, UnknownUnitIsNotFound) {
  ScriptedBatch batch{{done()}};
  auto report = run_task(runtime_, push_unit_rounds(engine_, random_id(), false, batch.step()));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), SyncError(SyncError::NotFound{}));
}

// A batch that asks for another round without end is stopped by the push: after 5 counted rounds
// or after 64 free ones. The ops are then deferred as busy and stay in the queue for a later push.
TEST_F(PushUnitTest, PastTheRoundLimitsEveryOpWaitsBusy) {
  struct Case {
    bool counted;
    std::size_t rounds;
    const char* warning;
  };
  // The numbers in the warning show the separate counts: the counted case ends with attempt=5 and
  // free_rounds=0, the other with attempt=0 and free_rounds=64.
  const Case cases[] = {
      {true, 5, "push: te druk; alles blijft in de wachtrij attempt=5 free_rounds=0"},
      {false, 64, "push: te druk; alles blijft in de wachtrij attempt=0 free_rounds=64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rounds);
    // The ops of the previous case are still queued and would otherwise appear among the outcomes,
    // which must be exactly two.
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    const auto queued = add(OpState::queued);
    const auto uploading = add(OpState::uploading);
    const auto stored_before = read_unit_status(*engine_->store, unit_).value();
    client::log::set_level(client::log::Level::debug);
    client::log::Capture capture;
    ScriptedBatch batch{{again(c.counted)}};
    auto report = push(batch);
    ASSERT_TRUE(report) << sync_error_text(report.error());
    EXPECT_EQ(batch.calls, c.rounds);
    EXPECT_EQ(report->status, waiting(WaitKind::busy));
    EXPECT_THAT(outcomes(*report), ElementsAre(std::pair{queued, deferred(WaitKind::busy)},
                                               std::pair{uploading, deferred(WaitKind::busy)}));
    // This push holds the lease, so it may put the interrupted upload back to queued. Without the
    // lease the row has to stay, as LeaseOfAnotherProcessChangesNoRow checks.
    EXPECT_EQ(state_of(uploading), OpState::queued);
    EXPECT_EQ(state_of(queued), OpState::queued);
    // Busy is reported to the caller but not stored; the unit keeps the status it had before the
    // push.
    EXPECT_EQ(read_unit_status(*engine_->store, unit_).value(), stored_before);
    EXPECT_THAT(lease_holders(), IsEmpty());
    const auto texts = capture.texts(kPush);
    // The last round logs its line as well before the limit is noticed, so the count equals the
    // number of batch calls and not one less.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("push: nieuwe ronde"); }),
              static_cast<std::ptrdiff_t>(c.rounds));
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.warning), texts.end());
    EXPECT_EQ(texts.back(), "push afgerond status=busy outcomes=2 rekeyed=0 move_notices=0");
  }
}

// With the lease in other hands the ops are still reported as deferred, but no row is written: the
// holder may be working on the uploading op at this moment.
TEST_F(PushUnitTest, LeaseOfAnotherProcessChangesNoRow) {
  // The largest expiry keeps the lease alive whatever the engine's clock says; an expired one
  // might be taken over.
  test::lease_unit(db(), unit_, "ander-proces", std::numeric_limits<std::int64_t>::max());
  const auto queued = add(OpState::queued);
  const auto uploading = add(OpState::uploading);
  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  ScriptedBatch batch{{done()}};
  auto report = push(batch);
  ASSERT_TRUE(report) << sync_error_text(report.error());
  EXPECT_EQ(batch.calls, 0u);
  EXPECT_EQ(report->status, waiting(WaitKind::busy));
  EXPECT_THAT(outcomes(*report),
              ElementsAre(std::pair{queued, deferred(WaitKind::busy)}, std::pair{uploading, deferred(WaitKind::busy)}));
  EXPECT_EQ(state_of(uploading), OpState::uploading);
  EXPECT_THAT(lease_holders(), ElementsAre("ander-proces"));
  EXPECT_THAT(capture.texts(kPush), ::testing::Contains("push: niets gedaan status=busy"));
  EXPECT_THAT(capture.texts(kPush), ::testing::Contains("uitgesteld zonder lease; de rijen blijven zoals ze zijn"));
}

// The stored retry time holds back an ordinary push, while an immediate one ignores it. Both start
// from the same row: offline, with the next try 600'000 ms, or ten minutes, ahead.
TEST_F(PushUnitTest, UnitWaitingOfflineIsTakenUpOnlyWhenImmediate) {
  struct Case {
    bool immediate;
    std::size_t calls;
    FolderStatus status;
  };
  for (const auto& c : {Case{false, 0, waiting(WaitKind::offline)}, Case{true, 1, kOk}}) {
    SCOPED_TRACE(c.immediate);
    // Taken from the engine's own clock, so that the time lies ahead for the push as well.
    const std::int64_t ahead = engine_->clock->now_ms() + 600'000;
    ASSERT_TRUE(db().execute(
        "UPDATE folders SET status = 1, status_detail = '{\"wait_ms\":2000}', next_retry_ms = ?2 WHERE folder_id = ?1",
        {unit_, ahead}));
    // The first case leaves its op queued; without this the second case would start with two ops.
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    const auto op = add(OpState::queued);
    client::log::set_level(client::log::Level::debug);
    client::log::Capture capture;
    ScriptedBatch batch{{done()}};
    auto report = push(batch, c.immediate);
    ASSERT_TRUE(report) << sync_error_text(report.error());
    EXPECT_EQ(batch.calls, c.calls);
    EXPECT_EQ(report->status, c.status);
    if (!c.immediate) {
      EXPECT_THAT(outcomes(*report), ElementsAre(std::pair{op, deferred(WaitKind::offline)}));
      EXPECT_THAT(capture.texts(kPush), ::testing::Contains("push: niets gedaan status=offline"));
      // Skipped, not stored again: the retry time stays where it was.
      EXPECT_EQ(db().query_one<std::int64_t>("SELECT next_retry_ms FROM folders WHERE folder_id = ?1", {unit_}).value(),
                ahead);
    }
    EXPECT_THAT(lease_holders(), IsEmpty());
  }
}

// Runs one table over the ways a batch can end. Whatever the ending, the lease is given back and
// the temporary spool file is gone; what differs is which ops get an outcome. Busy defers the ops
// not yet settled, while another status leaves them out of the report.
TEST_F(PushUnitTest, BatchEndings) {
  struct Case {
    const char* name;
    std::vector<tl::expected<BatchResult, SyncError>> script;
    // Two ops are queued in each case. With the first settled, busy reports 2 outcomes, the
    // settled one and a deferral, and quota_full reports 1.
    bool settle_first;  // the batch settles the first op before it answers
    std::size_t calls;
    std::optional<FolderStatus> status;  // none: the push fails
    // Compared as a whole list, so an extra line fails too. The failing batch expects none, not
    // even the closing line.
    std::vector<std::string> logged;     // in order, after the pulls
  };
  const Case cases[] = {
      {"done ends with the closing pull",
       {done()},
       false,
       1,
       kOk,
       {"push afgerond status=ok outcomes=0 rekeyed=0 move_notices=0"}},
      {"again, then done",
       {again(true), done()},
       false,
       2,
       kOk,
       {"push: nieuwe ronde attempt=1 free_rounds=0", "push afgerond status=ok outcomes=0 rekeyed=0 move_notices=0"}},
      {"busy keeps what was settled",
       {status(waiting(WaitKind::busy))},
       true,
       1,
       waiting(WaitKind::busy),
       {"push afgerond status=busy outcomes=2 rekeyed=0 move_notices=0"}},
      {"another status leaves the rest alone",
       {status(waiting(WaitKind::quota_full))},
       true,
       1,
       waiting(WaitKind::quota_full),
       {"push afgerond status=quota_full outcomes=1 rekeyed=0 move_notices=0"}},
      {"an error of the batch", {tl::unexpected(storage_error("kapot"))}, false, 1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    const auto first = add(OpState::queued);
    const auto second = add(OpState::queued);
    // Built once with a random id and compared later, so the report must carry this very outcome
    // and not merely one of the same kind.
    const OpOutcome settled{OpOutcome::Done{unit_, random_id(), 3}};
    // A temporary spool file the batch fetched for this round only.
    const std::string temporary = "prep-00000000000000ab";
    // The spool directory need not exist yet, and opening a file in a missing directory would
    // silently write nothing.
    std::filesystem::create_directories(engine_->store->spool_dir());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the push starts.
    std::ofstream(engine_->store->spool_dir() / temporary) << "inhoud";
    ScriptedBatch batch{c.script};
    // Runs once per round: in the case with again and then done the same file name is listed
    // twice, and the clean-up has to cope with a file that is already gone.
    batch.touch = [&](RoundReport& report) {
      report.temporary_spool_files.push_back(temporary);
      if (c.settle_first) record_op_result(report, OpKey{first, OpKind::CreateFile, std::nullopt}, settled);
    };
    client::log::set_level(client::log::Level::debug);
    client::log::Capture capture;
    auto report = push(batch);
    // These checks come before the split on success, so they also hold for the push that fails.
    EXPECT_EQ(batch.calls, c.calls);
    EXPECT_FALSE(std::filesystem::exists(engine_->store->spool_dir() / temporary));
    EXPECT_THAT(lease_holders(), IsEmpty());
    std::vector<std::string> logged = capture.texts(kPush);
    EXPECT_EQ(logged, c.logged);
    if (!c.status) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error(), storage_error("kapot"));
      // A failed push has no report, so the checks below cannot run for this case.
      continue;
    }
    ASSERT_TRUE(report) << sync_error_text(report.error());
    EXPECT_EQ(report->status, *c.status);
    if (c.settle_first && *c.status == waiting(WaitKind::busy)) {
      EXPECT_THAT(outcomes(*report),
                  ElementsAre(std::pair{first, settled}, std::pair{second, deferred(WaitKind::busy)}));
    } else if (c.settle_first) {
      EXPECT_THAT(outcomes(*report), ElementsAre(std::pair{first, settled}));
    } else {
      EXPECT_THAT(report->outcomes, IsEmpty());
    }
  }
}

// An event's pull that comes while a push runs waits for the push's round:
// it never takes the same-holder lease over and drops it under the batch.
TEST_F(PushUnitTest, PullDuringPushWaitsForTheRound) {
  // One open op is needed, as a unit without work would never reach the batch.
  add(OpState::queued);
  std::promise<bool> event_pull;
  auto pulled = event_pull.get_future();
  std::vector<std::string> holders_in_batch;
  // Two rounds: the first starts the pull, the second looks at what it has done meanwhile. The
  // first is uncounted, so it costs no attempt.
  ScriptedBatch batch{{again(false), done()}};
  batch.touch = [&](RoundReport&) {
    if (batch.calls == 1) {
      // The lambda captures nothing and takes its values as parameters, which live in the
      // coroutine's frame; captures would die with the lambda object while the detached coroutine
      // still runs. The promise is passed by reference and belongs to the test, which waits for it
      // below.
      auto pull = [](std::shared_ptr<Engine> e, Uuid u, std::promise<bool>& out) -> boost::asio::awaitable<void> {
        const PullOptions options{};
        auto report = co_await pull_unit(std::move(e), u, options);
        out.set_value(report.has_value());
      };
      boost::asio::co_spawn(runtime_.io_context(), pull(engine_, unit_, event_pull), boost::asio::detached);
    } else {
      // The spawned pull had a whole round to run by now; it still waits.
      holders_in_batch = lease_holders();
      // A wait of zero seconds only looks: timeout means that the pull has not answered yet.
      EXPECT_EQ(pulled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
  };
  auto report = push(batch);
  ASSERT_TRUE(report) << sync_error_text(report.error());
  EXPECT_THAT(holders_in_batch, ElementsAre(engine_->config.holder));
  // Once the push has ended the pull gets its turn. The limit of 30 seconds turns a pull that
  // never wakes into a failure instead of a hang.
  ASSERT_EQ(pulled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(pulled.get());
}

// The walk over every unit, with a push that records the units it is given
// and may stand in for what a unit's push changes in the store.
class PushAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine gets a store and nothing of a server, since the pushes are played by the test and
    // the walk itself reads the database.
    engine_ = std::make_shared<Engine>(runtime_);
    engine_->store = test::open_test_store(dir_.path() / "toestand.sqlite", std::make_shared<test::ManualClock>(1000));
    db_.emplace(test::open_local_state(dir_.path() / "toestand.sqlite"));
  }
  sqlite::Connection& db() { return *db_; }

  // The tests create their units with rising fill bytes, so order of creation and order of id
  // agree in the expected lists.
  Uuid unit(std::uint8_t fill) {
    const Uuid id = test::id_of(fill);
    test::insert_folder(db(), id);
    return id;
  }
  std::int64_t op(const Uuid& u, OpKind kind = OpKind::CreateFile, OpState state = OpState::queued) {
    return add_op(db(), OpSpec{.unit = u, .node = random_id(), .kind = kind, .state = state});
  }
  // A move from source into target: its create in target, its delete in source.
  std::pair<std::int64_t, std::int64_t> move(const Uuid& source, const Uuid& target) {
    // The move row is what ties the two ops together: each is linked to it under its role, and
    // through these links the walk knows that source is a source and whether the create has
    // landed.
    const auto move_id = insert_move(db(), source, random_id(), target, 500).value();
    const auto create = op(target);
    const auto deletion = op(source, OpKind::Delete);
    EXPECT_TRUE(insert_op_dep(db(), move_id, create, kCreateRole));
    EXPECT_TRUE(insert_op_dep(db(), move_id, deletion, kDeleteRole));
    return {create, deletion};
  }
  // State 4 is done. The outcome is written with it, as a create that landed has both.
  void finish(std::int64_t op_id) {
    ASSERT_TRUE(db().execute("UPDATE outbox SET state = 4, outcome_json = ?2 WHERE op_id = ?1",
                             {op_id, std::string(R"({"kind":"done"})")}));
  }

  // Runs the walk; each push answers a report for its unit after `effect`.
  std::vector<tl::expected<PushReport, SyncError>> walk(std::function<void(const Uuid&)> effect = {}) {
    // Takes effect by copy, so the step does not depend on the argument of walk().
    UnitPushStep step = [this, effect](std::shared_ptr<Engine>, Uuid u,
                                       bool immediate) -> boost::asio::awaitable<tl::expected<PushReport, SyncError>> {
      // The walk pushes as a background round does: retry times are respected, so immediate must
      // be false.
      EXPECT_FALSE(immediate);
      pushed_.push_back(u);
      if (effect) effect(u);
      PushReport report;
      report.unit_id = u;
      report.status = FolderStatus{FolderStatus::Ok{}};
      co_return report;
    };
    return run_task(runtime_, push_units_in_order(engine_, step));
  }
  static std::vector<Uuid> units_of(const std::vector<tl::expected<PushReport, SyncError>>& results) {
    std::vector<Uuid> out;
    // A failed push keeps its place in the list under a default id, so the positions of the others
    // do not shift.
    for (const auto& r : results) out.push_back(r ? r->unit_id : Uuid{});
    return out;
  }

  // Declared first and so destroyed last: the connection and the engine's store are closed before
  // the directory goes. The runtime likewise outlives the engine that was built on it.
  test::TempDir dir_;
  client::Runtime runtime_;
  std::shared_ptr<Engine> engine_;
  std::optional<sqlite::Connection> db_;
  std::vector<Uuid> pushed_;
};

TEST_F(PushAllTest, UnitsWithWorkArePushedInListOrderSourcesLast) {
  EXPECT_THAT(walk(), IsEmpty());  // no folders row at all

  const Uuid a = unit(0x01), b = unit(0x02), idle = unit(0x03), c = unit(0x04), target = unit(0x05);
  // Finished work only, so this unit must be missing from the results.
  op(idle, OpKind::CreateFile, OpState::done);
  op(b);
  op(c, OpKind::CreateFile, OpState::uploading);
  // The target holds the open create and is thus pushed as a unit with work; pushing it before a
  // gives the create a chance to land first.
  move(a, target);  // a is a source although it is listed first; target has the create
  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  const auto results = walk();
  // This fixture has no TearDown that resets the level, so the test does it right after the walk.
  client::log::set_level(client::log::Level::info);
  EXPECT_THAT(units_of(results), ElementsAre(b, c, target, a));
  EXPECT_THAT(pushed_, ElementsAre(b, c, target, a));
  // The create was not settled by these pushes: no second pass.
  EXPECT_THAT(capture.texts(kPush), IsEmpty());
}

TEST_F(PushAllTest, CrossingMovesPushTheirSourcesAgainWhileTheirCreatesLanded) {
  const Uuid a = unit(0x01), b = unit(0x02);
  const auto [create_in_b, delete_in_a] = move(a, b);
  const auto [create_in_a, delete_in_b] = move(b, a);
  // A unit's push sends its creates, but its move deletions wait for the
  // creates in the other unit; these go out in a later push.
  std::map<Uuid, int> pushes;
  // Plays one push of u: the first push lands the create in u, and any push sends u's deletion
  // once the create in the other unit is done.
  auto effect = [&](const Uuid& u) {
    const int n = ++pushes[u];
    const auto create = u == a ? create_in_a : create_in_b;
    const auto deletion = u == a ? delete_in_a : delete_in_b;
    const auto other_create = u == a ? create_in_b : create_in_a;
    if (n == 1) finish(create);
    // Read from the database at the time of the push. In the first push of a the create in b is
    // still queued; when b is pushed the one in a is done already, so b needs no second push.
    if (test::op_row(db(), other_create).state == OpState::done) finish(deletion);
  };
  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  const auto results = walk(effect);
  client::log::set_level(client::log::Level::info);
  // First pushes a (its delete waits for b's create), then b (sends both);
  // the pass pushes a again for its delete; then nothing is left.
  EXPECT_THAT(units_of(results), ElementsAre(a, b, a));
  // One pass with one unit: b's deletion has gone, so b no longer counts as a source to push
  // again.
  EXPECT_THAT(capture.texts(kPush), ElementsAre("M16: bronnen van kruisende verplaatsingen nog een keer units=1"));
  EXPECT_EQ(test::op_row(db(), delete_in_a).state, OpState::done);
}

TEST_F(PushAllTest, PassesStopAtTheNumberOfSources) {
  const Uuid a = unit(0x01), b = unit(0x02);
  const auto [create_in_b, delete_in_a] = move(a, b);
  const auto [create_in_a, delete_in_b] = move(b, a);
  // Makes b's deletion ready from the start; a's becomes ready when the effect lands the create in
  // b.
  finish(create_in_a);
  // Every create lands, but the deletions never go: each pass pushes the
  // ready sources again, and two sources allow at most two passes.
  auto effect = [&](const Uuid& u) {
    if (u == b) finish(create_in_b);
  };
  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  const auto results = walk(effect);
  client::log::set_level(client::log::Level::info);
  // Six pushes: the first walk over a and b, then two passes of two units each. Without the limit
  // this would go on forever, as both sources stay ready.
  EXPECT_THAT(units_of(results), ElementsAre(a, b, a, b, a, b));
  EXPECT_THAT(capture.texts(kPush), ElementsAre("M16: bronnen van kruisende verplaatsingen nog een keer units=2",
                                                "M16: bronnen van kruisende verplaatsingen nog een keer units=2"));
  EXPECT_EQ(test::op_row(db(), delete_in_a).state, OpState::queued);
  EXPECT_EQ(test::op_row(db(), delete_in_b).state, OpState::queued);
}

// One unit's failure becomes its own entry and does not stop the walk; the next unit is still
// pushed.
TEST_F(PushAllTest, FailedChecksAndPushesBecomeEntries) {
  const Uuid a = unit(0x01), b = unit(0x02);
  op(a);
  op(b);
  // A step of its own, because the one in walk() cannot answer an error.
  UnitPushStep step = [&](std::shared_ptr<Engine>, Uuid u,
                          bool) -> boost::asio::awaitable<tl::expected<PushReport, SyncError>> {
    pushed_.push_back(u);
    if (u == a) co_return tl::unexpected(storage_error("kapot"));
    PushReport report;
    report.unit_id = u;
    co_return report;
  };
  const auto results = run_task(runtime_, push_units_in_order(engine_, step));
  // Fatal on purpose: the lines below index into the results.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error(), storage_error("kapot"));
  EXPECT_EQ(results[1]->unit_id, b);

  // A listing that fails is the one entry; nothing is pushed.
  pushed_.clear();
  // Renaming the table makes the query for the units fail without touching the rest of the
  // database.
  ASSERT_TRUE(db().execute("ALTER TABLE folders RENAME TO folders_weg"));
  const auto failed = run_task(runtime_, push_units_in_order(engine_, step));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0]);
  EXPECT_THAT(pushed_, IsEmpty());
}

}  // namespace
}  // namespace lockwren::sync::push_unit_test
