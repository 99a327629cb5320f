// One push round's batch against the loopback server with a real engine:
// a queued file lands as one link and settles; a lapsed lease or a stopped
// unit claims nothing; an op left committing is settled from the chain when
// its link landed and offered again when it did not; two changes of one node
// go into two links; a full quota still lets deletions through; many small
// files go up together, each block put once, and a vanished copy fails its
// op alone.
#include "push/apply_batch.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/intake/outbox_edits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_op.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>
#include "push/writer_standing.hpp"

#include "engine_setup.hpp"
#include "forwarding_fs.hpp"
#include "other_device.hpp"
#include "own_folder.hpp"

namespace lockwren::sync::apply_batch_test {
namespace {

namespace tree = client::tree;
namespace ts = test::ts;
using test::run_task;

// Truncating means a second write to the same name replaces the content, and the stream closes on
// return, so the bytes are written before the caller queues the path.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A path that cannot be opened reads as an empty string, so a comparison with real content fails
// there instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// These three build whole expected results, so a test compares kind and detail in one equality
// check, for instance waiting(WaitKind::offline) against what the batch returned.
BatchResult done() { return BatchResult{BatchResult::Done{}}; }
BatchResult status(FolderStatus s) { return BatchResult{BatchResult::Status{std::move(s)}}; }
BatchResult waiting(WaitKind kind) { return status(FolderStatus{FolderStatus::Waiting{kind}}); }

class ApplyBatchTest : public test::LoadedFolderTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. The wrapper makes SetUp stop as
    // well, so nothing below works on a half-opened engine.
    ASSERT_NO_FATAL_FAILURE(open_with_own_folder("Eigen"));
    // write_file creates no directories, so the root has to exist before the first file is queued.
    std::filesystem::create_directories(setup_.folder_root());
  }

  // The pull a push round starts with; keep_lease as the round asks it.
  PullReport pull(bool keep_lease = true) {
    // The default asks to keep the lease because the batch that follows can claim only while the
    // lease holds. Tests pass false for the pull that closes a round.
    auto report = run_task(runtime_, pull_unit(engine_, unit_, PullOptions{true, false, keep_lease}));
    // ASSERT macros need a void function, so the helpers that return a value throw instead; gtest
    // reports the exception as a failure of the test.
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  // One round's batch over the view the round's pull left in the engine.
  tl::expected<BatchResult, SyncError> batch() {
    // The view is taken out of the engine and not put back after the batch. A test that wants
    // with_view or another batch afterwards has to pull first.
    auto view = take_unit_view(*engine_, unit_);
    // An absent view is a mistake in the test's order of calls. It is thrown, so it cannot be
    // taken for a SyncError that the batch itself returned.
    if (!view) throw std::runtime_error("no view");
    return run_task(runtime_, apply_outbox_batch(*view, *engine_, report_, unit_));
  }
  // Pull, then the batch.
  tl::expected<BatchResult, SyncError> round() {
    pull();
    return batch();
  }

  // The engine's view of the unit, looked at and put back.
  template <class T>
  T with_view(const std::function<T(const tree::UnitView&)>& look) {
    // Between the take and the put the engine has no view, so look must not call with_view or
    // batch() itself. T has to be a value: the view is moved back before the caller sees the
    // result, and a reference into it would not hold.
    auto view = take_unit_view(*engine_, unit_);
    if (!view) throw std::runtime_error("no view");
    T seen = look(*view);
    put_unit_view(*engine_, unit_, std::move(*view));
    return seen;
  }

  // The key callback ignores the row it is given and hands out the ring from this unit's view,
  // which is enough because the tests queue for unit_ only. It captures this and goes through
  // with_view, so when it is called the engine must hold a view.
  QueueSite site() {
    return QueueSite{*engine_->store, *engine_->fs,
                     [this](const FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, SyncError> {
                       return with_view<std::optional<core::FolderKeyRing>>(
                           [](const tree::UnitView& v) { return std::optional<core::FolderKeyRing>(v.key_ring); });
                     }};
  }

  // Writes the source file into the folder and queues it as a new file under root_. The returned
  // op id is the key the tests use for the outbox row and for report_.outcomes.
  std::int64_t queue_file(const std::string& name, const std::string& content) {
    write_file(setup_.folder_root() / name, content);
    auto op = enqueue_new_file(site(), {unit_, root_}, core::Bytes(name.begin(), name.end()),
                               setup_.folder_root() / name);
    if (!op) throw std::runtime_error(sync_error_text(op.error()));
    return *op;
  }

  // Edits are queued against this version. at() throws for a node the last pull did not show, so a
  // test cannot go on with a made-up base.
  std::uint64_t version_of(const Uuid& node) {
    return with_view<std::uint64_t>([&](const tree::UnitView& v) { return v.nodes.at(node).version; });
  }

  // A file queued and pushed in a round of its own, then pulled: its node.
  Uuid pushed_file(const std::string& name, const std::string& content) {
    // The file gets a round to itself so that its node exists on the server before the test queues
    // edits of it. The second pull takes in the new link and leaves a view for version_of. The
    // report is then emptied, so later checks see only the outcomes of the round under test. The
    // node id can still be read from the op's row, which stays after the op is done.
    const std::int64_t op_id = queue_file(name, content);
    auto result = round();
    if (!result || *result != done()) throw std::runtime_error("the file was not pushed");
    pull();
    report_ = RoundReport{};
    return row(op_id).node_id;
  }

  // Reads the store afresh on each call, so a row fetched before a round does not change with it.
  // An absent row throws; a test that expects the row to be gone calls read_op directly.
  OutboxOp row(std::int64_t op_id) {
    auto op = read_op(*engine_->store, op_id);
    if (!op || !*op) throw std::runtime_error("no op row");
    return **op;
  }
  FolderRow unit_row() {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) { return required_folder(tx.db(), unit_); });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return *read;
  }
  // Runs the body in one write transaction. An error from the body becomes the transaction's own
  // result and is thrown here, so a failed arrangement ends the test before its expectations run.
  void write(const std::function<sqlite::Result<void>(sqlite::Connection&)>& body) {
    auto written = with_write_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      auto done = body(tx.db());
      if (!done) return tl::unexpected(done.error());
      return {};
    });
    if (!written) throw std::runtime_error(sync_error_text(written.error()));
  }

  // Counts over the whole request log, which these tests do not clear. The number means something
  // only against a count taken earlier in the same test. The path is matched by substring, so
  // "/blocks/" finds a put of whichever block.
  std::size_t requests(const std::string& method, const std::string& path_part) {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) {
      n += entry["method"] == method && entry["path"].get<std::string>().find(path_part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Compares the whole path and the method, so reading changes or a longer path below it is not
  // counted. It counts offers that reached the server, not links that were accepted.
  std::size_t link_offers() {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) {
      const std::string path = entry["path"].get<std::string>();
      n += entry["method"] == "POST" && path == ts::ServerDriver::folder_path(unit_) + "/changes" ? 1 : 0;
    }
    return n;
  }
  // The rule is limited to one use, so that it hits the round being tested and leaves the next
  // round an ordinary server. The path is relative to this unit's folder.
  void fault(const std::string& method, const std::string& path, const std::string& action) {
    nlohmann::json rule = nlohmann::json::object();
    rule["method"] = method;
    rule["path"] = ts::ServerDriver::folder_path(unit_) + path;
    rule["action"] = action;
    rule["times"] = 1;
    setup_.server().driver().control("/_test/faults", rule);
  }

  // Reads the content back through fetch_content and not from the source file the test wrote. Each
  // call uses the same target name, so the bytes are read before returning and a later call may
  // replace them.
  std::string fetched(const Uuid& node) {
    CancelToken cancel;
    const auto to = setup_.folder_root() / "opgehaald.bin";
    auto got = run_task(runtime_, fetch_content(engine_, unit_, node, std::nullopt, to, cancel));
    if (!got) throw std::runtime_error(sync_error_text(got.error()));
    return read_file(to);
  }

  // Shared by the batch() calls of one test, which add their outcomes under the op id. Tests
  // replace it with an empty one between rounds when an old outcome could pass for a new one.
  RoundReport report_;
};

TEST_F(ApplyBatchTest, AQueuedFileLandsAsOneLinkAndSettles) {
  const std::int64_t op_id = queue_file("verslag.txt", "de inhoud van het verslag");
  // The head before the push is the base for the sequence checks: if it is 4, the op's outcome
  // must name link 5, and the closing pull must bring one new link and move known_seq to 5.
  const std::uint64_t before = unit_row().known_seq;
  const std::size_t offers = link_offers();

  auto result = round();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, done());
  EXPECT_EQ(link_offers(), offers + 1);

  const OutboxOp landed = row(op_id);
  EXPECT_EQ(landed.state, OpState::done);
  // The one claim is counted as an attempt, and settling the op also clears its spool name.
  EXPECT_EQ(landed.attempts, 1u);
  EXPECT_EQ(landed.spool_name, std::nullopt);
  EXPECT_EQ(report_.outcomes.at(op_id).outcome, (OpOutcome{OpOutcome::Done{unit_, landed.node_id, before + 1}}));

  // known_seq moves past the pushed link only with this pull. The row is therefore read again
  // after it, and the settled check uses the new head and pull count.
  const PullReport closing = pull(false);
  EXPECT_EQ(closing.new_links, 1u);
  const FolderRow after = unit_row();
  EXPECT_EQ(after.known_seq, before + 1);
  EXPECT_TRUE(outcome_is_settled(row(op_id), after.known_seq, after.pull_count));
  EXPECT_EQ(with_view<std::string>([&](const tree::UnitView& v) { return v.nodes.at(landed.node_id).meta.name; }),
            "verslag.txt");
  EXPECT_EQ(fetched(landed.node_id), "de inhoud van het verslag");
}

// With nothing queued the batch still ends as done, not as a wait or an error, and leaves no
// outcomes behind.
TEST_F(ApplyBatchTest, AnEmptyBatchIsDone) {
  auto result = round();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, done());
  EXPECT_TRUE(report_.outcomes.empty());
}

// The claim changes nothing when the round no longer holds the unit.
struct StopCase {
  std::string name;
  // Runs inside a write transaction after the round's pull and before its batch, so it changes
  // what the claim will find.
  std::function<void(sqlite::Connection&, const Uuid& unit, const std::string& holder)> stop;
  // Receives the folder row as read after the batch, for a status that is derived from what the
  // stop stored there.
  std::function<FolderStatus(const FolderRow&)> expected;
};

class StoppedBatchTest : public ApplyBatchTest, public ::testing::WithParamInterface<StopCase> {};

// The order matters: the pull comes first, then the stop, then batch() and not round(), because a
// further pull would come between the stop and the claim.
TEST_P(StoppedBatchTest, ClaimsNothing) {
  const std::int64_t op_id = queue_file("wacht.txt", "wacht");
  pull();
  write([&](sqlite::Connection& db) -> sqlite::Result<void> {
    GetParam().stop(db, unit_, engine_->config.holder);
    return {};
  });
  const std::size_t offers = link_offers();

  auto result = batch();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, status(GetParam().expected(unit_row())));
  // The op keeps its queued state and zero attempts, so a round that was stopped costs it nothing
  // and a later round can claim it.
  const OutboxOp kept = row(op_id);
  EXPECT_EQ(kept.state, OpState::queued);
  EXPECT_EQ(kept.attempts, 0u);
  EXPECT_EQ(link_offers(), offers);
  EXPECT_TRUE(report_.outcomes.empty());
}

// The stop functions return void, so an SQL error has to leave them as an exception.
void check(const sqlite::Result<bool>& done) {
  if (!done) throw std::runtime_error(sync_error_text(done.error()));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedBatchTest,
    ::testing::Values(StopCase{"LeaseLapsed",
                               [](sqlite::Connection& db, const Uuid& unit, const std::string& holder) {
                                 // The lease row stays in place under the same holder and only its
                                 // end moves, to 1 ms. The claim must therefore look at the time
                                 // as well as at the name, and it answers busy.
                                 auto done = db.execute(
                                     "UPDATE leases SET until_ms = 1 WHERE folder_id = ?1 AND holder = ?2",
                                     {unit, holder});
                                 check(done.map([](auto n) { return n == 1; }));
                               },
                               [](const FolderRow&) { return FolderStatus{FolderStatus::Waiting{WaitKind::busy}}; }},
                      StopCase{"Blocked",
                               [](sqlite::Connection& db, const Uuid& unit, const std::string&) {
                                 // The unit's id merely fills both fields of the fork. The
                                 // expected status is computed from the stored row, so the case
                                 // follows whatever log_tamper recorded.
                                 auto done = log_tamper(db, unit, BlockKind{BlockKind::Fork{unit, unit}}, 5);
                                 check(done.map([] { return true; }));
                               },
                               [](const FolderRow& row) { return folder_row_status(row); }},
                      StopCase{"OwnKeyChanged",
                               [](sqlite::Connection& db, const Uuid& unit, const std::string&) {
                                 // The recorded status itself must come back from the batch, not a
                                 // general wait.
                                 check(record_folder_status(db, unit, FolderStatus{FolderStatus::OwnKeyChanged{}}, 5));
                               },
                               [](const FolderRow&) { return FolderStatus{FolderStatus::OwnKeyChanged{}}; }}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(ApplyBatchTest, AnOpLeftCommittingWhoseLinkLandedIsSettledWithoutANewLink) {
  const std::int64_t op_id = queue_file("verloren.txt", "antwoord kwijt");
  // The server handles the offer and then drops the connection: the link is in the chain, but the
  // client gets no reply.
  fault("POST", "/changes", "handle_then_drop");
  auto lost = round();
  ASSERT_TRUE(lost) << sync_error_text(lost.error());
  EXPECT_EQ(*lost, waiting(WaitKind::offline));
  // Without a reply the round cannot tell whether the link landed, so the op stays committing and
  // the batch waits offline. The count below is taken after this round and already includes the
  // offer that landed.
  EXPECT_EQ(row(op_id).state, OpState::committing);
  const std::size_t offers = link_offers();

  report_ = RoundReport{};
  auto settled = round();  // the pull brings in the link whose reply was lost
  ASSERT_TRUE(settled) << sync_error_text(settled.error());
  EXPECT_EQ(*settled, done());
  EXPECT_EQ(link_offers(), offers);
  const OutboxOp landed = row(op_id);
  EXPECT_EQ(landed.state, OpState::done);
  // There is no closing pull here. The round's own pull already took in the landed link, so the
  // outcome has to count as settled at the present head.
  const FolderRow now = unit_row();
  EXPECT_TRUE(outcome_is_settled(landed, now.known_seq, now.pull_count)) << "settled at the head before its link";
  EXPECT_TRUE(std::holds_alternative<OpOutcome::Done>(report_.outcomes.at(op_id).outcome.value));
}

TEST_F(ApplyBatchTest, AnOpLeftCommittingThatDidNotLandIsOfferedAgain) {
  const std::int64_t op_id = queue_file("twijfel.txt", "nooit aangekomen");
  write([&](sqlite::Connection& db) -> sqlite::Result<void> {
    // Stands for a round that ended after marking the op and before its offer arrived. The chain
    // holds no link for this op, so the pull finds nothing to settle it with and exactly one new
    // offer must follow.
    auto done = db.execute("UPDATE outbox SET state = 3 WHERE op_id = ?1", {op_id});
    if (!done) return tl::unexpected(done.error());
    return {};
  });
  const std::size_t offers = link_offers();

  auto result = round();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, done());
  EXPECT_EQ(link_offers(), offers + 1);
  EXPECT_EQ(row(op_id).state, OpState::done);
}

TEST_F(ApplyBatchTest, ARenameAndAModifyOfOneNodeGoIntoTwoLinks) {
  const Uuid node = pushed_file("plan.txt", "eerste versie");
  // Both edits are queued against this same version, although the rename will have moved the node
  // on by the time the modify is pushed.
  const std::uint64_t base = version_of(node);
  const std::string renamed = "plan-nieuw.txt";
  auto rename = enqueue_rename(site(), {unit_, node}, base, {unit_, root_},
                               core::Bytes(renamed.begin(), renamed.end()));
  ASSERT_TRUE(rename) << sync_error_text(rename.error());
  write_file(setup_.folder_root() / renamed, "tweede versie");
  auto modify = enqueue_modify(site(), {unit_, node}, base, setup_.folder_root() / renamed);
  ASSERT_TRUE(modify) << sync_error_text(modify.error());
  // The first round is expected to push the rename and hold back the modify, which relies on the
  // rename having the lower op id.
  ASSERT_LT(*rename, *modify);
  const std::size_t offers = link_offers();

  auto first = round();
  ASSERT_TRUE(first) << sync_error_text(first.error());
  // Again tells the caller that work is left for another batch. The held-back modify returns to
  // queued and has no entry in the report, since nothing has been decided about it.
  EXPECT_EQ(*first, (BatchResult{BatchResult::Again{false}}));
  EXPECT_EQ(link_offers(), offers + 1);
  EXPECT_EQ(row(*rename).state, OpState::done);
  EXPECT_EQ(row(*modify).state, OpState::queued) << "deferred to the next link";
  EXPECT_FALSE(report_.outcomes.contains(*modify));

  // This round pulls first, so the modify is built on the node as the rename left it.
  auto second = round();
  ASSERT_TRUE(second) << sync_error_text(second.error());
  EXPECT_EQ(*second, done());
  EXPECT_EQ(row(*modify).state, OpState::done);
  pull(false);
  // Checks name and content together: the modify must not bring back the old name through its
  // older base.
  EXPECT_EQ(with_view<std::string>([&](const tree::UnitView& v) { return v.nodes.at(node).meta.name; }), renamed);
  EXPECT_EQ(fetched(node), "tweede versie");
}

TEST_F(ApplyBatchTest, AFullQuotaPostponesContentButLetsDeletionsThrough) {
  // Pushed before the fault is set, because the fault would otherwise hit this file's own block.
  const Uuid old = pushed_file("oud.txt", "mag weg");
  const std::int64_t file = queue_file("nieuw.txt", "past niet meer");
  auto deletion = enqueue_delete(site(), {unit_, old}, version_of(old));
  ASSERT_TRUE(deletion) << sync_error_text(deletion.error());
  // Refuses one block put. The deletion has no content to put, so only the new file runs into it,
  // even though that file was queued first.
  fault("PUT", "/blocks/*", "quota_exceeded");

  auto result = round();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  // The batch reports the wait although one of its ops landed. The file goes back to queued with a
  // deferred outcome, so a later round can try it again.
  EXPECT_EQ(*result, waiting(WaitKind::quota_full));
  EXPECT_EQ(row(*deletion).state, OpState::done);
  EXPECT_EQ(row(file).state, OpState::queued);
  EXPECT_EQ(report_.outcomes.at(file).outcome, (OpOutcome{OpOutcome::Deferred{WaitKind::quota_full}}));
  pull(false);
  EXPECT_FALSE(with_view<bool>([&](const tree::UnitView& v) { return v.nodes.contains(old); }));
}

TEST_F(ApplyBatchTest, ARevokedWriterFailsEveryOpWithTheHintAndOffersNothing) {
  const std::int64_t first = queue_file("een.txt", "eerste");
  const std::int64_t second = queue_file("twee.txt", "tweede");
  pull();
  // The view is taken by hand and given straight to the batch. round() would pull and batch()
  // would take the engine's view, and neither would carry the revocation added below.
  auto view = take_unit_view(*engine_, unit_);
  ASSERT_TRUE(view);
  view->state.revoked_writers.insert(core::WriterKey{engine_->identity.user_id, engine_->identity.writer_id});
  const std::size_t offers = link_offers();

  auto result = run_task(runtime_, apply_outbox_batch(*view, *engine_, report_, unit_));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  // The result is done and not a wait: both ops end as failed, so nothing remains for a later
  // batch.
  EXPECT_EQ(*result, done());
  for (const std::int64_t op : {first, second}) {
    EXPECT_EQ(row(op).state, OpState::failed);
    EXPECT_EQ(report_.outcomes.at(op).outcome, (OpOutcome{OpOutcome::Failed{revoked_device_text()}}));
  }
  EXPECT_EQ(link_offers(), offers);
}

TEST_F(ApplyBatchTest, AnOpWhoseRowVanishedBeforeTheRereadLeavesTheBatchWithoutAnOutcome) {
  const Uuid node = pushed_file("gedeeld.txt", "eerste versie");
  write_file(setup_.folder_root() / "gedeeld.txt", "tweede versie");
  auto modify = enqueue_modify(site(), {unit_, node}, version_of(node), setup_.folder_root() / "gedeeld.txt");
  ASSERT_TRUE(modify) << sync_error_text(modify.error());
  // Leaves the modify landed but still committing, so the next batch has to settle it and, in
  // doing so, removes its spool copy. That removal is the moment the test uses.
  fault("POST", "/changes", "handle_then_drop");
  auto lost = round();
  ASSERT_TRUE(lost) << sync_error_text(lost.error());
  ASSERT_EQ(row(*modify).state, OpState::committing);

  // Another process removes a staying op's row while the landed modify is
  // settled (and its rebase written): here, when its spool copy goes.
  pull();
  const std::int64_t vanishing = queue_file("verdwijnt.txt", "weg");
  // Noted now because settling clears the name from the row.
  const std::string spool = *row(*modify).spool_name;
  // Wraps the engine's file system, which goes on doing the real work. The hook reacts only to the
  // modify's spool name, so the other row disappears in the middle of the batch, after settling
  // has begun. If the hook ran twice, the second DELETE would simply match no row.
  engine_->fs = std::make_shared<test::RemovalHookFs>(engine_->fs, [&](const std::filesystem::path& path) {
    if (path.filename() != spool) return;
    write([&](sqlite::Connection& db) -> sqlite::Result<void> {
      auto gone = db.execute("DELETE FROM outbox WHERE op_id = ?1", {vanishing});
      if (!gone) return tl::unexpected(gone.error());
      return {};
    });
  });
  report_ = RoundReport{};
  const std::size_t offers = link_offers();

  auto result = round();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  // A row that is gone is neither an error nor a failed op: the batch ends as done and the report
  // does not mention it.
  EXPECT_EQ(*result, done());
  EXPECT_EQ(row(*modify).state, OpState::done);
  EXPECT_FALSE(read_op(*engine_->store, vanishing).value().has_value());
  EXPECT_FALSE(report_.outcomes.contains(vanishing));
  EXPECT_EQ(link_offers(), offers) << "nothing was left to offer";
}

struct SmallFilesCase {
  const char* name;
  std::size_t files;
  // A zero-based index, which has to be below files.
  std::optional<std::size_t> vanished;  // the file whose spool copy is removed before the round
};

class SmallFilesBatchTest : public ApplyBatchTest, public ::testing::WithParamInterface<SmallFilesCase> {};

TEST_P(SmallFilesBatchTest, GoUpInOneLinkEachBlockPutOnce) {
  const SmallFilesCase& c = GetParam();
  std::vector<std::int64_t> ops;
  for (std::size_t i = 0; i < c.files; ++i) {
    // The number in the content makes each file different, so no two files share their bytes and a
    // mix-up between nodes shows when the content is fetched.
    ops.push_back(queue_file("klein-" + std::to_string(i) + ".txt", "inhoud " + std::to_string(i)));
  }
  // Removes the copy after queueing, so the op's row still names a file that no longer exists when
  // the round reads it.
  if (c.vanished) std::filesystem::remove(engine_->store->spool_dir() / *row(ops[*c.vanished]).spool_name);
  const std::size_t offers = link_offers();
  const std::size_t puts = requests("PUT", "/blocks/");

  auto result = round();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, done());
  EXPECT_EQ(link_offers(), offers + 1);
  // Each content fits in one block, so puts equal files that still have a copy: 40 for the first
  // case, 12 - 1 = 11 for the second. A block sent twice would raise the count.
  EXPECT_EQ(requests("PUT", "/blocks/"), puts + c.files - (c.vanished ? 1 : 0));
  pull(false);
  for (std::size_t i = 0; i < c.files; ++i) {
    const OutboxOp op = row(ops[i]);
    auto chunks = with_read_tx(*engine_->store, [&](Transaction& tx) { return load_upload_chunks(tx.db(), op.op_id); });
    ASSERT_TRUE(chunks);
    // An empty optional equals no index, so in the case without a vanished copy each file takes
    // the path below.
    if (c.vanished == i) {
      EXPECT_EQ(op.state, OpState::failed);
      EXPECT_EQ(report_.outcomes.at(op.op_id).outcome, (OpOutcome{OpOutcome::Failed{std::string(kSpoolCopyGoneText)}}));
      continue;
    }
    EXPECT_EQ(op.state, OpState::done) << i;
    // A landed op keeps no block rows; they serve only to resume an upload.
    EXPECT_TRUE(chunks->empty()) << i;
    // Fetching a sample keeps the test short: files 0, 16 and 32 of 40, and file 0 of 12.
    if (i % 16 == 0) {
      EXPECT_EQ(fetched(op.node_id), "inhoud " + std::to_string(i));
    }
  }
}

// In the second case index 5 is klein-5.txt, with files queued before and after it, so the failure
// has to leave both sides of the list untouched.
INSTANTIATE_TEST_SUITE_P(Cases, SmallFilesBatchTest,
                         ::testing::Values(SmallFilesCase{"MoreThanOneGroupOfUploads", 40, std::nullopt},
                                           SmallFilesCase{"OneCopyVanished", 12, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lockwren::sync::apply_batch_test
