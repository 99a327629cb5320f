// Preparing an operation's content against the loopback server with a real
// engine: a queued file's blocks reach the server, an interrupted upload
// resumes without sending confirmed blocks again, purged blocks are sealed
// anew at most three times, a copy that vanished or changed fails its op
// alone, and the renewal of an op's blocks from its spool copy.
#include <lockwren/sync/push/push_op.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/push/upload_ops.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "push/content_chunks.hpp"
#include "push/op_blocks.hpp"
#include "push/reencrypt.hpp"

#include <algorithm>
#include <fstream>

#include "engine_setup.hpp"
#include "other_device.hpp"
#include "own_folder.hpp"

namespace lockwren::sync::push_op_test {
namespace {

namespace tree = client::tree;
using test::run_task;
namespace ts = test::ts;

// Block size in bytes for these tests: 2500 bytes of content make blocks of 1000, 1000 and 500.
constexpr std::uint32_t kBlock = 1000;

using Quiet = test::RefusingSink;

// The pattern repeats after 26 bytes, which does not divide 1000, so neighbouring full blocks
// differ: with salt 'a' the first starts at 'a' and the second at 'g'. Two salts give contents of
// equal size that differ.
std::string content_of(std::size_t size, char salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(salt + (i * 7) % 26);
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using Request = std::pair<std::string, int>;  // method, block index

// Tests call queue_file to get an op, prepared to turn it into push input, and push to run it.
// They share view_, taken once in SetUp, whose key ring serves both queueing and opening op keys.
class PushOpTest : public test::LoadedFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    // The limit is set before anything is queued or pushed, so contents split at kBlock.
    engine_->size_limit = kBlock;
    ASSERT_NO_FATAL_FAILURE(keep_folder(test::own_loaded_folder(runtime_, engine_, "Gedeeld")));
    auto view = take_unit_view(*engine_, unit_);
    ASSERT_TRUE(view);
    view_ = std::move(*view);
    // queue_file writes its source files here, so the directory has to exist first.
    std::filesystem::create_directories(setup_.folder_root());
  }

  // A new file queued and taken into a round (state uploading).
  std::int64_t queue_file(const std::string& name, const std::string& content) {
    write_file(setup_.folder_root() / name, content);
    QueueSite site{*engine_->store, *engine_->fs,
                   [this](const FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, SyncError> {
                     return view_.key_ring;
                   }};
    const core::Bytes name_bytes(name.begin(), name.end());
    auto op_id = enqueue_new_file(site, {unit_, *view_.root_node}, name_bytes, setup_.folder_root() / name);
    EXPECT_TRUE(op_id) << sync_error_text(op_id.error());
    // No planner runs in these tests, so the op is moved into the uploading state by hand.
    auto taken = with_write_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().execute("UPDATE outbox SET state = 2 WHERE op_id = ?1", {*op_id});
    });
    EXPECT_TRUE(taken);
    return *op_id;
  }

  // Reads the row from the database at each call, so a comparison with an op in memory shows
  // whether a change was stored.
  OutboxOp op_row(std::int64_t op_id) {
    auto op = read_op(*engine_->store, op_id);
    EXPECT_TRUE(op && *op);
    return **op;
  }

  // The op as the planner hands it over: one entry carrying its copy.
  PreparedOp prepared(std::int64_t op_id) {
    // rows_node stays empty here. A test that pushes an op again has to carry it over from the
    // earlier PreparedOp, or the push does not know which node the stored rows belong to.
    PreparedOp p;
    p.op = op_row(op_id);
    p.effective_node = p.op.node_id;
    NodeEntry entry;
    entry.node_id = p.op.node_id;
    entry.meta.kind = core::NodeKind::File;
    auto key = open_op_key(p.op, view_.key_ring);
    EXPECT_TRUE(key);
    entry.node_key = std::make_shared<const core::Key32>(std::move(key->node_key));
    entry.source = EntrySource::spool_content;
    p.entries.push_back(std::move(entry));
    return p;
  }

  // p is changed in place: afterwards it holds the block ids, the chunk metadata, rows_node and
  // any renewed key, which the tests read back.
  tl::expected<UploadOutcome, SyncError> push(PreparedOp& p, RoundReport& report) {
    return run_task(runtime_, push_op(engine_, view_, p, report));
  }

  std::vector<UploadChunk> rows(std::int64_t op_id) { return read_upload_chunks(*engine_->store, op_id).value(); }

  // A request that fails counts as not held, so this is fit for expecting presence and not for
  // proving absence.
  bool on_server(const core::ByteArray<32>& block) {
    auto held = run_task(runtime_, engine_->api->has_block(unit_, block));
    return held && *held;
  }

  // The block requests the server received, by index into `blocks`.
  std::vector<Request> block_requests(const std::vector<core::ByteArray<32>>& blocks) {
    // Repeated requests for one block give repeated entries, in log order, so comparing the whole
    // list also catches a block sent twice.
    std::vector<Request> out;
    for (const auto& entry : setup_.server().driver().request_log()) {
      const std::string target = entry["target"];
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (target == client::api::block_path(unit_, blocks[i])) out.emplace_back(entry["method"], static_cast<int>(i));
      }
    }
    return out;
  }
  // Counts block puts whatever their id, which the renewal test needs because a block sealed anew
  // gets another id.
  std::size_t block_puts() {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) {
      const std::string target = entry["target"];
      n += entry["method"] == "PUT" && target.find("/blocks/") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  void fault(ts::Json rule) { setup_.server().driver().control("/_test/faults", rule); }
  void clear_faults() { setup_.server().driver().http().request("DELETE", "/_test/faults"); }

  tree::UnitView view_;
};

const UploadOutcome kUploaded{UploadOutcome::Uploaded{}};

TEST_F(PushOpTest, AQueuedFileReachesTheServerWithItsBlocks) {
  const std::int64_t op = queue_file("brief.txt", content_of(2500, 'a'));
  PreparedOp p = prepared(op);
  RoundReport report;
  auto outcome = push(p, report);
  ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
  EXPECT_EQ(*outcome, kUploaded);

  const NodeEntry& entry = p.entries[0];
  ASSERT_EQ(entry.chunk_ids.size(), 3u);
  ASSERT_EQ(entry.meta.chunks.size(), 3u);
  EXPECT_EQ(entry.meta.chunks[2].length, 500u);
  EXPECT_EQ(entry.meta.chunk_size, kBlock);
  for (const auto& id : entry.chunk_ids) EXPECT_TRUE(on_server(id));
  for (const auto& row : rows(op)) EXPECT_TRUE(row.confirmed);
  // The second push below is handed this value.
  EXPECT_EQ(p.rows_node, std::optional<Uuid>(p.op.node_id));
  EXPECT_TRUE(report.uploaded_ops.contains(op));
  EXPECT_TRUE(report.rekeyed.empty()) << "a new file's own key is current";

  // Pushed again in the same round, its confirmations are trusted.
  setup_.server().driver().clear_request_log();
  PreparedOp again = prepared(op);
  again.rows_node = p.rows_node;
  auto second = push(again, report);
  ASSERT_TRUE(second) << sync_error_text(second.error());
  EXPECT_EQ(*second, kUploaded);
  // The report already lists the op as uploaded, so there are no puts and not even a question
  // about a block. In a later round, with a new report, confirmed blocks are asked about again.
  EXPECT_EQ(block_puts(), 0u);
  EXPECT_TRUE(block_requests(entry.chunk_ids).empty());
}

TEST_F(PushOpTest, AnInterruptedUploadResumesWithoutResendingConfirmedBlocks) {
  // 4500 bytes make five blocks, the last of 500 bytes. The fault lets two puts through and
  // refuses one.
  const std::int64_t op = queue_file("groot.bin", content_of(4500, 'k'));
  // The third put to arrive fails on the server's side: the unit waits.
  fault({{"method", "PUT"},
         {"path", "*/blocks/*"},
         {"skip", 2},
         {"times", 1},
         {"action", "reply"},
         {"status", 500},
         {"json", {{"error", "internal"}, {"message", "kapot"}}}});
  PreparedOp p = prepared(op);
  RoundReport report;
  auto first = push(p, report);
  ASSERT_TRUE(first) << sync_error_text(first.error());
  // A server-side failure is a wait and not a failed op, so the op stays out of uploaded_ops and
  // can be pushed again.
  EXPECT_EQ(*first, UploadOutcome{UploadOutcome::Wait{WaitKind::offline}});
  EXPECT_FALSE(report.uploaded_ops.contains(op));
  // Puts go up side by side, so which block failed depends on the order they
  // arrived in; the confirmed rows are a prefix that stops before it.
  const auto first_rows = rows(op);
  ASSERT_EQ(first_rows.size(), 5u);
  // Counts the confirmed rows from the start. The bound is tested before the index, so five
  // confirmed rows would end the loop without reading past the vector.
  int confirmed = 0;
  while (confirmed < 5 && first_rows[confirmed].confirmed) ++confirmed;
  EXPECT_LT(confirmed, 5);
  // Past the first unconfirmed row none may be confirmed, even if a later block did reach the
  // server.
  for (int i = confirmed; i < 5; ++i) EXPECT_FALSE(first_rows[i].confirmed) << i;

  clear_faults();
  setup_.server().driver().clear_request_log();
  PreparedOp next = prepared(op);
  next.rows_node = p.rows_node;  // the next round's claim knows the rows
  // A new report does not list the op as uploaded, which is why its confirmed blocks are asked
  // about this time.
  RoundReport next_round;
  auto second = push(next, next_round);
  ASSERT_TRUE(second) << sync_error_text(second.error());
  EXPECT_EQ(*second, kUploaded);
  ASSERT_EQ(next.entries[0].chunk_ids.size(), 5u);
  // The confirmed blocks are only asked about, the rest put once each.
  auto requests = block_requests(next.entries[0].chunk_ids);
  // Arrival order varies between runs, so both lists are sorted, by method and then by index.
  std::sort(requests.begin(), requests.end());
  std::vector<Request> expected;
  // With two confirmed rows this expects HEAD for blocks 0 and 1 and PUT for 2, 3 and 4.
  for (int i = 0; i < 5; ++i) expected.emplace_back(i < confirmed ? "HEAD" : "PUT", i);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requests, expected);
}

TEST_F(PushOpTest, PurgedBlocksAreSealedAgainAtMostThreeTimes) {
  struct Case {
    const char* name;
    int purging_answers;
    UploadOutcome expected;
    std::size_t puts;
  };
  // Both cases end at four puts: three refused and one accepted, or four refused. The outcome is
  // what tells them apart.
  const Case cases[] = {
      {"three renewals, then the block goes up", 3, kUploaded, 3 + 1},
      {"a fourth purge fails the op", 4, UploadOutcome{UploadOutcome::Failed{std::string(kBlocksKeepPurgingText)}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One block: the puts of several blocks go up side by side, so each
    // would take a purge answer of its own in the same attempt.
    const std::int64_t op = queue_file(std::string("weg-") + c.name[0] + ".bin", content_of(500, 'p'));
    fault({{"method", "PUT"}, {"path", "*/blocks/*"}, {"times", c.purging_answers}, {"action", "block_purging"}});
    setup_.server().driver().clear_request_log();
    PreparedOp p = prepared(op);
    // Copied before the push, which replaces the key in p.op.
    const core::Bytes first_key = *p.op.wrapped_node_key;
    RoundReport report;
    auto outcome = push(p, report);
    clear_faults();
    ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
    EXPECT_EQ(*outcome, c.expected);
    EXPECT_EQ(block_puts(), c.puts);
    // Each renewal drew a new key, stored with the op.
    EXPECT_NE(*p.op.wrapped_node_key, first_key);
    // The key in memory and the stored one must agree, or a later round would open a key that does
    // not fit the blocks.
    EXPECT_EQ(op_row(op).wrapped_node_key, p.op.wrapped_node_key);
    EXPECT_TRUE(report.rekeyed.contains(rekeyed_node(unit_, p.op.node_id)));
    if (c.expected == kUploaded) {
      // After a renewal chunk_ids holds the ids of the latest sealing, and those are the ones the
      // server must have.
      for (const auto& id : p.entries[0].chunk_ids) EXPECT_TRUE(on_server(id));
    }
  }
}

TEST_F(PushOpTest, ACopyThatVanishedOrChangedFailsItsOpAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string text;
  };
  // The changed copy keeps its 1500 bytes, so a check on size alone would miss it; the content has
  // to be compared.
  const Case cases[] = {
      {"vanished", [](const std::filesystem::path& copy) { std::filesystem::remove(copy); },
       std::string(kSpoolCopyGoneText)},
      {"changed, same size", [](const std::filesystem::path& copy) { write_file(copy, content_of(1500, 'z')); },
       std::string(kSpoolCopyChangedText)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::int64_t spoiled = queue_file("kapot-" + std::to_string(n), content_of(1500, 'c'));
    // Queued before the other copy is spoiled and pushed with the same report, so a failure that
    // leaked beyond its own op would show here.
    const std::int64_t healthy = queue_file("heel-" + std::to_string(n), content_of(1500, 'h'));
    // This spoils the engine's own spool copy and leaves the source file in the folder root as it
    // was.
    c.spoil(engine_->store->spool_dir() / *op_row(spoiled).spool_name);
    setup_.server().driver().clear_request_log();
    RoundReport report;
    PreparedOp bad = prepared(spoiled);
    auto failed = push(bad, report);
    // A spoiled copy is a Failed outcome and not a SyncError. An error here would mean that
    // push_op itself broke off.
    ASSERT_TRUE(failed) << sync_error_text(failed.error());
    EXPECT_EQ(*failed, UploadOutcome{UploadOutcome::Failed{c.text}});
    EXPECT_EQ(block_puts(), 0u) << "no other bytes are sent";
    PreparedOp good = prepared(healthy);
    auto uploaded = push(good, report);
    ASSERT_TRUE(uploaded) << sync_error_text(uploaded.error());
    EXPECT_EQ(*uploaded, kUploaded);
  }
}

TEST_F(PushOpTest, RenewingFromTheSpoolReplacesKeyNodeAndRowsTogether) {
  const std::int64_t op = queue_file("sleutel.bin", content_of(2100, 'r'));
  OutboxOp row = op_row(op);
  // A node other than the op's own shows that the key is bound to, stored for and reported under
  // the effective node.
  const Uuid other_node = core::system_random().array<16>();
  const UploadSite site = upload_site(*engine_);
  const std::uint32_t generation = core::current_folder_key(view_.key_ring).generation;

  auto renewed = run_task(
      runtime_, reencrypt_from_spool(site, std::make_shared<const core::Key32>(core::system_random().array<32>()),
                                     other_node, row, view_.key_ring, kBlock));
  ASSERT_TRUE(renewed) << sync_error_text(renewed.error());
  EXPECT_EQ(*renewed, rekeyed_node(unit_, other_node)) << "the effective node is reported";
  const OutboxOp stored = op_row(op);
  EXPECT_EQ(stored.effective_node_id, std::optional<Uuid>(other_node));
  EXPECT_EQ(stored.wrap_generation, std::optional<std::uint32_t>(generation));
  // reencrypt_from_spool updates the op it is given as well as the table, so row already holds the
  // new key and must match what was stored.
  EXPECT_EQ(stored.wrapped_node_key, row.wrapped_node_key);
  EXPECT_EQ(stored.spool_name, row.spool_name);
  const auto first = rows(op);
  // 2100 bytes make blocks of 1000, 1000 and 100. The new rows begin unconfirmed, because none of
  // these blocks has been sent.
  ASSERT_EQ(first.size(), 3u);
  for (std::uint32_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].idx, i);
    EXPECT_FALSE(first[i].confirmed);
  }
  // The stored key must open with the same ring, now that the row names the other node.
  ASSERT_TRUE(open_op_key(stored, view_.key_ring));

  // A second renewal draws other block ids.
  auto again = run_task(
      runtime_, reencrypt_from_spool(site, std::make_shared<const core::Key32>(core::system_random().array<32>()),
                                     other_node, row, view_.key_ring, kBlock));
  ASSERT_TRUE(again);
  // Content and node are the same as before, so the different id comes from the new sealing.
  EXPECT_NE(rows(op)[0].chunk_id, first[0].chunk_id);

  // A copy that no longer holds the op's content, or is gone: nothing changes.
  const OutboxOp before = op_row(op);
  const auto before_rows = rows(op);
  const std::filesystem::path copy = engine_->store->spool_dir() / *row.spool_name;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    SyncError error;
  };
  // The two causes keep separate errors: changed content is a storage error, while a missing file
  // keeps its I/O kind. The changed copy again has the original size of 2100 bytes.
  const Case cases[] = {
      {"changed", [&] { write_file(copy, content_of(2100, 'x')); }, storage_error(kSpoolNotOpContentDetail)},
      {"gone", [&] { std::filesystem::remove(copy); }, io_error_from_kind(IoErrorKind::NotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    // A fresh copy per case, since a renewal writes into the op it is given.
    OutboxOp in_memory = before;
    auto refused = run_task(
        runtime_, reencrypt_from_spool(site, std::make_shared<const core::Key32>(core::system_random().array<32>()),
                                       other_node, in_memory, view_.key_ring, kBlock));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // A refusal must leave the op in memory, its row and its chunk rows alone. A new key beside
    // old rows, or the reverse, would leave blocks that the op's key cannot open.
    EXPECT_EQ(in_memory, before);
    EXPECT_EQ(op_row(op), before);
    EXPECT_EQ(rows(op), before_rows);
  }

  // An op without a copy gets one empty block.
  OutboxOp bare = before;
  // The file was removed by the last case, so this passes because no copy is named and none is
  // read.
  bare.spool_name.reset();
  bare.content_hash.reset();
  ASSERT_TRUE(run_task(
      runtime_, reencrypt_from_spool(site, std::make_shared<const core::Key32>(core::system_random().array<32>()),
                                     other_node, bare, view_.key_ring, kBlock)));
  const auto empty = rows(op);
  // The single row of length 0 replaces the three earlier ones, so no old rows are left behind.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].len, 0u);
}

}  // namespace
}  // namespace lockwren::sync::push_op_test
