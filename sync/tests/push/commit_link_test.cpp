// Committing prepared ops against the loopback server with a real engine:
// a create lands as one link and settles at the head before it, a chain
// conflict sends the batch round again, a lost reply leaves the ops
// committing and the unit waiting offline, and a refused group fails only
// its own ops.
#include "push/commit_link.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/writer_cert.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include "push/reencrypt.hpp"

#include "engine_setup.hpp"
#include "forwarding_fs.hpp"
#include "other_device.hpp"
#include "own_folder.hpp"

namespace lockwren::sync::commit_link_test {
namespace {

namespace tree = client::tree;
namespace ts = test::ts;
using test::run_task;

using Quiet = test::RefusingSink;

// Every file entry below records this as its chunk size. The 3000 bytes of test content stay well
// under 65536, so one sealed chunk covers a whole file and each entry lists a single block id.
constexpr std::uint32_t kChunk = 64 * 1024;

// The remaps and the round report live in the fixture and are not reset between commits, so two
// commits in one test add to the same report and are told apart by op id. The view is different:
// commit() replaces it on each call.
class CommitLinkTest : public test::LoadedFolderTest {
 protected:
  // A fatal assertion in a helper ends just that helper, so the calls that may fail are wrapped to
  // stop SetUp as well. The account must be complete before the folder is made, because the folder
  // is created in its name.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    const test::SignedInDevice& device = setup_.device();
    account_.user_id = device.user.keys.user;
    account_.writer_id = device.user.device.writer;
    account_.account_secret = device.account_secret;
    account_.writer_signing_key = device.writer_seed;
    auto cert = core::decode_writer_cert(device.writer_cert);
    ASSERT_TRUE(cert);
    account_.writer_cert = *cert;
    auto api = client::api::new_api_client(setup_.server().address(), device.user.access);
    ASSERT_TRUE(api);
    api_ = *api;
    ASSERT_NO_FATAL_FAILURE(
        keep_folder(test::create_loaded_folder(runtime_, engine_, *api_, account_, sink_, "Eigen")));
  }

  // Helpers that return a value cannot use the fatal ASSERT macros, which need a void function, so
  // they throw to end the test. A caller that ignores the report still learns of a failed pull
  // this way.
  PullReport pull() {
    auto report = run_task(runtime_, pull_unit(engine_, unit_, PullOptions{true, false, false}));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  std::string spool_path(const std::string& name) { return (engine_->store->spool_dir() / name).string(); }

  // An uploading create of a file whose block is on the server (unless
  // upload is off), with its spool copy.
  PreparedOp prepared_file(const std::string& name, std::uint8_t salt, bool upload = true,
                           std::optional<std::uint64_t> op_size = std::nullopt) {
    core::Bytes content(3000);
    // The salt sets the files apart: byte i is i * 7 + salt, cut to eight bits. With salt 1 the
    // content starts 1, 8, 15, and byte 37 wraps from 260 to 4.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + salt);
    NodeEntry entry;
    entry.node_id = core::system_random().array<16>();
    entry.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
    entry.meta.kind = core::NodeKind::File;
    entry.meta.name = name;
    entry.meta.parent = root_;
    entry.meta.size = content.size();
    entry.meta.chunk_size = kChunk;
    entry.meta.content_hash = core::primitives::blake3(content);
    // The chunk is sealed with the entry's own key and node id, so both must be set before this
    // step and must not change after it.
    auto sealed = core::seal_chunk(*entry.node_key, entry.node_id, content);
    if (!sealed) throw std::runtime_error("seal");
    // With upload off the entry still names the sealed block, but nothing here puts it on the
    // server. That suits a caller that replaces the entries before committing.
    if (upload && !run_task(runtime_, tree::ensure_block(*api_, *sealed, unit_))) throw std::runtime_error("block");
    // The block id goes into two lists that must agree: the metadata pairs it with the plain
    // length, 3000, and chunk_ids holds the bare id.
    entry.meta.chunks.push_back({sealed->id, static_cast<std::uint32_t>(content.size())});
    entry.chunk_ids.push_back(sealed->id);

    // The name is taken from the first eight bytes of the random node id, sixteen hex digits, so
    // the copies of several ops in one test do not collide.
    const std::string spool = "tmp-" + core::to_hex(core::ByteView(entry.node_id).first(8));
    // The copy holds five bytes of its own and not the content sealed above. The tests look at
    // whether it exists, not at what it says.
    test::write_file(spool_path(spool), "kopie");
    OutboxOp op = new_outbox_op(unit_, entry.node_id, OpKind::CreateFile, 1);
    // The op skips the queue and starts as uploading, the state from which a commit claims it. A
    // test that wants another state changes the stored row afterwards.
    op.state = OpState::uploading;
    op.spool_name = spool;
    op.size = op_size;
    op.parent_id = root_;
    op.name = core::Bytes(name.begin(), name.end());
    auto id = with_write_tx(*engine_->store, [&](Transaction& tx) { return insert_op(tx.db(), op); });
    if (!id) throw std::runtime_error(sync_error_text(id.error()));
    // The id exists only once the row is inserted. It must be copied back into the op, since the
    // commit, the row reads and the report all find the op by it.
    op.op_id = *id;

    PreparedOp prepared;
    prepared.op = op;
    // The node id is read here because the next line moves the entry away.
    prepared.effective_node = entry.node_id;
    prepared.entries.push_back(std::move(entry));
    return prepared;
  }

  // The highest op id is taken from the last element, so callers must pass the ops in the order
  // they were inserted. An empty batch gives 0. The view is taken anew for each commit, so a pull
  // made between two commits counts for the second.
  tl::expected<BatchResult, SyncError> commit(std::vector<PreparedOp> ops) {
    auto view = take_unit_view(*engine_, unit_);
    if (!view) throw std::runtime_error("no view");
    // The view is kept in the fixture so that a test can read its anchor after the commit and see
    // whether a link was added.
    view_ = std::move(*view);
    const std::int64_t highest = ops.empty() ? 0 : ops.back().op.op_id;
    return run_task(runtime_, commit_link(*engine_, std::move(ops), view_, remaps_, report_, unit_, highest, false));
  }

  // This reads the stored row, not the copy inside the PreparedOp, which keeps the state it had
  // when it was prepared. A read that fails and an op that is not there both end the test.
  OutboxOp row(std::int64_t op_id) {
    auto op = with_read_tx(*engine_->store, [&](Transaction& tx) { return get_op(tx.db(), op_id); });
    if (!op || !*op) throw std::runtime_error("no row");
    return **op;
  }
  FolderRow unit_row() {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) { return required_folder(tx.db(), unit_); });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return *read;
  }
  // The fault matches one POST to this unit's changes and is then used up. A second link in the
  // same commit, or a later commit, therefore meets the server's normal answer.
  void fault(const std::string& action, nlohmann::json extra = nlohmann::json::object()) {
    extra["method"] = "POST";
    extra["path"] = ts::ServerDriver::folder_path(unit_) + "/changes";
    extra["action"] = action;
    extra["times"] = 1;
    setup_.server().driver().control("/_test/faults", extra);
  }

  tree::AccountContext account_;
  std::shared_ptr<client::api::ApiClient> api_;
  Quiet sink_;
  tree::UnitView view_;
  RemapMap remaps_;
  RoundReport report_;
};

// If the unit knows head 5, the link becomes 6: the view's anchor moves to 6 at once, the reported
// outcome names 6, but the settled mark stays at 5. The unit's own known_seq reaches 6 with the
// pull, which counts the link as new.
TEST_F(CommitLinkTest, APreparedCreateLandsAsOneLinkAndSettlesAtTheHeadBeforeIt) {
  PreparedOp file = prepared_file("een.txt", 1);
  // The op is moved into the batch below, so everything the checks need is copied out first.
  const std::int64_t op_id = file.op.op_id;
  const Uuid node = file.effective_node;
  const std::string spool = *file.op.spool_name;
  const std::uint64_t before = unit_row().known_seq;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(file));

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, BatchResult{BatchResult::Done{}});
  const std::uint64_t seq = before + 1;
  EXPECT_EQ(view_.state.anchor_seq, seq);

  const OutboxOp done = row(op_id);
  EXPECT_EQ(done.state, OpState::done);
  EXPECT_EQ(done.spool_name, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(spool_path(spool)));
  EXPECT_EQ(outcome_settled_mark(*done.outcome_json)->first, seq - 1) << "settled at the head before the link";
  EXPECT_EQ(report_.outcomes.at(op_id).outcome, (OpOutcome{OpOutcome::Done{unit_, node, seq}}));

  // The closing pull brings the unit to the link: the outcome settles.
  const PullReport pulled = pull();
  EXPECT_EQ(pulled.new_links, 1u);
  const FolderRow caught_up = unit_row();
  EXPECT_EQ(caught_up.known_seq, seq);
  // The row is read again here, but the answer also depends on the unit's counters, which the pull
  // has just moved. Both come from the same unit row read after it.
  EXPECT_TRUE(outcome_is_settled(row(op_id), caught_up.known_seq, caught_up.pull_count));
}

// Unlinking a large copy waits on the disk for long: the commit ends once
// its name is gone, and the unlink comes after.
TEST_F(CommitLinkTest, ALargeCopyLeavesTheSpoolNameAtOnceAndIsUnlinkedWithoutTheCommitWaiting) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<bool> held_too_long{false};
  const auto spool_dir = engine_->store->spool_dir();
  // The hook holds back a removal in the spool directory until the test releases it. Were the
  // commit to wait for that removal, the release below would not be reached in time, and the five
  // second limit turns this deadlock into a failed check.
  engine_->fs = std::make_shared<test::RemovalHookFs>(engine_->fs, [&](const std::filesystem::path& path) {
    if (path.parent_path() != spool_dir) return;
    if (release.wait_for(std::chrono::seconds(5)) != std::future_status::ready) held_too_long = true;
  });
  // The size recorded on the op reaches the set-aside limit while the file on disk has five bytes,
  // so the test needs no large file.
  PreparedOp large = prepared_file("groot.bin", 7, true, kSpoolSetAsideBytes);
  const std::string spool = *large.op.spool_name;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(large));

  auto result = commit(std::move(ops));
  // The release comes after the commit has returned, which is the point of the test, and before
  // the first ASSERT, so that a failing check does not leave the removal blocked.
  released.set_value();
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, BatchResult{BatchResult::Done{}});
  EXPECT_FALSE(held_too_long) << "the commit waited for the unlink";
  EXPECT_FALSE(std::filesystem::exists(spool_path(spool)));
  auto spool_empty = [&] { return std::filesystem::is_empty(spool_dir); };
  // The removal goes on after the release in its own time, so the test looks up to 500 times with
  // 10 ms between, about five seconds, before it gives up.
  for (int i = 0; i < 500 && !spool_empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(spool_empty()) << "the copy set aside is unlinked afterwards";
}

// A conflict is not a verdict on the op. The row stays uploading and the report gets no outcome,
// so the next round can offer the same op on top of a newer head.
TEST_F(CommitLinkTest, AChainConflictSendsTheBatchRoundAgain) {
  PreparedOp file = prepared_file("twee.txt", 2);
  const std::int64_t op_id = file.op.op_id;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(file));
  fault("chain_conflict");

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, BatchResult{BatchResult::Again{true}});
  EXPECT_EQ(row(op_id).state, OpState::uploading);
  EXPECT_FALSE(report_.outcomes.contains(op_id));
}

TEST_F(CommitLinkTest, AnUnknownBlockSealsTheContentAgainFromTheSpoolAndRoundsAgain) {
  PreparedOp file = prepared_file("acht.txt", 9);
  const std::int64_t op_id = file.op.op_id;
  const Uuid node = file.effective_node;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(file));
  fault("unknown_block");

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, BatchResult{BatchResult::Again{true}});
  const OutboxOp back = row(op_id);
  // The op goes back to uploading with the same node but another key. The report remembers the
  // pair of unit and node, so the rest of the round can tell that the key prepared earlier no
  // longer holds.
  EXPECT_EQ(back.state, OpState::uploading);
  EXPECT_TRUE(back.wrapped_node_key) << "a fresh key, wrapped for the next round";
  EXPECT_EQ(back.effective_node_id, node);
  EXPECT_TRUE(report_.rekeyed.contains(rekeyed_node(unit_, node)));
}

// The server handles the request and then drops the connection, so the client cannot know whether
// the link landed. Putting the op back to uploading could offer the same change twice, so it stays
// committing. The pull at the end shows that the link was there: the head has moved by one.
TEST_F(CommitLinkTest, ALostReplyLeavesTheOpsCommittingAndTheUnitWaitingOffline) {
  PreparedOp first = prepared_file("drie.txt", 3);
  const std::int64_t op_id = first.op.op_id;
  const std::uint64_t before = unit_row().known_seq;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(first));
  fault("handle_then_drop");

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, (BatchResult{BatchResult::Status{FolderStatus{FolderStatus::Waiting{WaitKind::offline}}}}));
  EXPECT_EQ(row(op_id).state, OpState::committing);
  EXPECT_EQ(report_.outcomes.at(op_id).outcome, (OpOutcome{OpOutcome::Deferred{WaitKind::offline}}));
  EXPECT_EQ(unit_row().status, kStatusOffline);
  pull();
  EXPECT_EQ(unit_row().known_seq, before + 1) << "the link reached the chain";
}

TEST_F(CommitLinkTest, ARefusedGroupFailsOnlyItsOwnOps) {
  // A thousand folder entries fill the first link; the file goes into a second.
  PreparedOp many = prepared_file("veel.txt", 4, false);
  many.entries.clear();
  for (int i = 0; i < 1000; ++i) {
    NodeEntry entry;
    entry.node_id = core::system_random().array<16>();
    entry.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
    entry.kind = NodeEntryKind::folder;
    entry.meta.kind = core::NodeKind::Folder;
    entry.meta.name = "map-" + std::to_string(i);
    entry.meta.parent = root_;
    entry.chunk_ids.push_back(core::system_random().array<32>());
    many.entries.push_back(std::move(entry));
  }
  PreparedOp file = prepared_file("vier.txt", 5);
  const std::int64_t refused = many.op.op_id;
  const std::int64_t accepted = file.op.op_id;
  const std::string kept_copy = *many.op.spool_name;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(many));
  ops.push_back(std::move(file));
  // The refusal is used up by the first link, the one with the folders. The second link, with the
  // file, gets a normal answer, which shows that the commit goes on after a refused group.
  fault("reply", {{"status", 400}, {"json", {{"error", "invalid_request"}, {"message", "Deze schakel klopt niet."}}}});

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  // Done speaks for the batch, which needs no further round, and not for its ops. How each one
  // ended is in its row and in the report.
  EXPECT_EQ(*result, BatchResult{BatchResult::Done{}});
  const OutboxOp failed = row(refused);
  EXPECT_EQ(failed.state, OpState::failed);
  ASSERT_TRUE(failed.error);
  // The server's message is searched for within the stored text, so other words around it do not
  // break the test.
  EXPECT_NE(failed.error->find("Deze schakel klopt niet."), std::string::npos) << *failed.error;
  EXPECT_TRUE(std::filesystem::exists(spool_path(kept_copy))) << "a failed op keeps its copy";
  EXPECT_EQ(row(accepted).state, OpState::done);
  EXPECT_TRUE(std::holds_alternative<OpOutcome::Failed>(report_.outcomes.at(refused).outcome.value));
  EXPECT_TRUE(std::holds_alternative<OpOutcome::Done>(report_.outcomes.at(accepted).outcome.value));
}

TEST_F(CommitLinkTest, AGroupWhoseOpsWereCancelledIsDroppedWithoutALink) {
  PreparedOp file = prepared_file("vijf.txt", 6);
  const std::int64_t op_id = file.op.op_id;
  const std::string spool = *file.op.spool_name;
  const std::uint64_t before = unit_row().known_seq;
  // The cancel reaches the stored row while the prepared op still says uploading, as when a user
  // cancels between preparing and committing. The change applies only if the row is still
  // uploading.
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) {
    return set_op_state_if(tx.db(), op_id, OpState::uploading, OpState::cancelled);
  }));
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(file));

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, BatchResult{BatchResult::Done{}});
  EXPECT_EQ(view_.state.anchor_seq, before) << "nothing offered";
  EXPECT_EQ(row(op_id).state, OpState::cancelled);
  // A cancelled op gives up its copy, both the name in the row and the file on disk, whereas a
  // refused op keeps them. The caller gets a failure with a text, but the row stays cancelled.
  EXPECT_EQ(row(op_id).spool_name, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(spool_path(spool)));
  EXPECT_EQ(report_.outcomes.at(op_id).outcome, (OpOutcome{OpOutcome::Failed{"De opdracht is geannuleerd."}}));
}

// The two files would share one link. With the second cancelled, the link must be built without
// its entry, so the anchor still moves by one and not by zero.
TEST_F(CommitLinkTest, AnOpCancelledBeforeTheClaimLeavesTheRestOfItsGroupToALinkWithoutIt) {
  PreparedOp kept = prepared_file("zes.txt", 7);
  PreparedOp cancelled = prepared_file("zeven.txt", 8);
  const Uuid kept_node = kept.effective_node;
  const Uuid cancelled_node = cancelled.effective_node;
  const std::int64_t cancelled_id = cancelled.op.op_id;
  const std::uint64_t before = unit_row().known_seq;
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) {
    return set_op_state_if(tx.db(), cancelled_id, OpState::uploading, OpState::cancelled);
  }));
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(kept));
  ops.push_back(std::move(cancelled));

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, BatchResult{BatchResult::Done{}});
  EXPECT_EQ(view_.state.anchor_seq, before + 1);
  EXPECT_EQ(row(cancelled_id).state, OpState::cancelled);

  EXPECT_EQ(pull().new_links, 1u);
  // The cancelled row alone would not prove that its node stayed out of the link. A view taken
  // after the pull shows what the chain really brought.
  auto loaded = take_unit_view(*engine_, unit_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->nodes.contains(kept_node));
  EXPECT_FALSE(loaded->versions.contains(cancelled_node)) << "the link carries only the op still uploading";
}

TEST_F(CommitLinkTest, AFullQuotaLetsTheDeletionsGoThroughApart) {
  // A file on the chain to delete.
  PreparedOp earlier = prepared_file("zes.txt", 7);
  const Uuid doomed = earlier.effective_node;
  std::vector<PreparedOp> first;
  first.push_back(std::move(earlier));
  ASSERT_EQ(*commit(std::move(first)), BatchResult{BatchResult::Done{}});
  // The pull brings the new file into the local state before the next commit takes its view, so
  // the deletion acts on a node the unit knows.
  pull();

  PreparedOp deletion;
  deletion.op = new_outbox_op(unit_, doomed, OpKind::Delete, 2);
  deletion.op.state = OpState::uploading;
  auto id = with_write_tx(*engine_->store, [&](Transaction& tx) { return insert_op(tx.db(), deletion.op); });
  ASSERT_TRUE(id);
  deletion.op.op_id = *id;
  deletion.effective_node = doomed;
  // A deletion carries no entries, only the node to remove. That is what lets it go through when
  // there is no room for new content.
  deletion.removed.push_back(doomed);
  PreparedOp file = prepared_file("zeven.txt", 8);
  const std::int64_t delete_id = deletion.op.op_id;
  const std::int64_t create_id = file.op.op_id;
  std::vector<PreparedOp> ops;
  ops.push_back(std::move(deletion));
  ops.push_back(std::move(file));
  // The refusal hits the first offer, which holds both ops. The deletion is then offered alone and
  // lands, while the create returns to the queue to wait for room, so one commit ends with one op
  // done and the unit waiting.
  fault("quota_exceeded");

  auto result = commit(std::move(ops));
  ASSERT_TRUE(result) << sync_error_text(result.error());
  EXPECT_EQ(*result, (BatchResult{BatchResult::Status{FolderStatus{FolderStatus::Waiting{WaitKind::quota_full}}}}));
  EXPECT_EQ(row(delete_id).state, OpState::done);
  EXPECT_EQ(row(create_id).state, OpState::queued);
  EXPECT_EQ(report_.outcomes.at(create_id).outcome, (OpOutcome{OpOutcome::Deferred{WaitKind::quota_full}}));
  EXPECT_TRUE(std::holds_alternative<OpOutcome::Done>(report_.outcomes.at(delete_id).outcome.value));
  EXPECT_EQ(pull().new_links, 1u) << "one link with the deletion alone";
}

}  // namespace
}  // namespace lockwren::sync::commit_link_test
