// A device's process killed with SIGKILL at each step of a push, then
// started again over the same directory and database: the push that follows
// brings every change to the server exactly once, byte for byte, and leaves
// the outbox settled and the spool empty. The killed process is this test
// program started again for one case, with the crash point in its
// environment; its server calls go through a backend that kills it at that
// point.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/engine/session_api.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>

#include "child_process.hpp"
#include "engine_device.hpp"
#include "engine_setup.hpp"
#include "forwarding_backend.hpp"
#include "forwarding_fs.hpp"
#include "local_state.hpp"
#include "other_device.hpp"

namespace lockwren::sync::push_crash_test {
namespace {

namespace api = client::api;
namespace fs = std::filesystem;
using test::Device;
using test::run_task;

enum class CrashPoint : int {
  none,                    // the push runs to its end
  after_queueing,          // the changes are queued, no push has started
  block_put_unconfirmed,   // the server took the first block, the process never heard
  block_put_before_rows,   // a block went up while its op's rows were still being sealed
  block_confirmed,         // a block is put and confirmed, another is next
  offer_lost,              // the link goes out but the process dies before the server has it
  offer_before_reply,      // the server accepted the link, its reply is never read
  accepted_before_record,  // the reply was read, the store has not recorded the link
};

struct Row {
  CrashPoint point;
  const char* name;
  // The state every queued op was left in (1 queued, 2 uploading,
  // 3 committing, 4 done) and the range of blocks confirmed in the store
  // (several ops upload at once, so a kill mid-upload leaves one or more).
  std::int64_t left_state;
  std::int64_t confirmed_min;
  std::int64_t confirmed_max;
  // Links the restarted process records: none when the killed one's link
  // had landed (or nothing was left to push).
  std::size_t new_links;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr const char* kChildVariable = "LOCKWREN_PUSH_CRASH_CHILD";
constexpr std::uint32_t kBlock = 1000;
// The changes the killed process queues go into one link.
constexpr std::uint64_t kLinks = 1;

const std::string kNewContent = test::sample_text(2500, 'v');       // three blocks
const std::string kModifiedContent = test::sample_text(1800, 'w');  // two blocks
const std::string kOldContent = test::sample_text(1500, 'o');
const std::string kNamedContent = test::sample_text(600, 'n');

// The engine's backend with a crash point: every call goes to the real one,
// and at the point the process kills itself.
class CrashingBackend final : public test::ForwardingBackend {
 public:
  CrashingBackend(std::shared_ptr<SessionBackend> inner, CrashPoint point, std::shared_ptr<Store> store)
      : ForwardingBackend(std::move(inner)), point_(point), store_(std::move(store)) {}

  boost::asio::awaitable<api::ApiResult<api::FolderHead>> append_change(api::Uuid folder, core::Bytes signed_change,
                                                                        std::optional<core::Bytes> payload,
                                                                        std::optional<core::Bytes> ring_blob) override {
    if (point_ == CrashPoint::offer_lost) test::die();
    auto head = co_await inner_->append_change(folder, std::move(signed_change), std::move(payload),
                                               std::move(ring_blob));
    if (point_ == CrashPoint::offer_before_reply) test::die();
    if (head) accepted_ = true;
    co_return head;
  }
  boost::asio::awaitable<api::ApiResult<void>> put_head(api::Uuid folder, core::Bytes signed_head) override {
    // The head of an accepted link is published before the link is recorded.
    if (point_ == CrashPoint::accepted_before_record && accepted_) test::die();
    co_return co_await inner_->put_head(folder, std::move(signed_head));
  }
  boost::asio::awaitable<api::ApiResult<void>> put_block(api::Uuid folder, api::BlockHash hash,
                                                         core::ByteView content) override {
    // Only full blocks of file content count, not the empty block of a folder.
    const bool content_block = content.size() >= kBlock;
    if (point_ == CrashPoint::block_confirmed && content_block && confirmed_in_store() > 0) test::die();
    const int entered = content_block ? entered_puts_++ : 0;
    auto put = co_await inner_->put_block(folder, hash, std::move(content));
    // An op's puts go up side by side and may all come back before the first
    // block is confirmed. So their answers are handed on one at a time, in
    // the order the puts started (an op's blocks start in order, so the first
    // handed on can be confirmed without another), and every answer after the
    // first waits a while for a confirmation first.
    if (point_ == CrashPoint::block_confirmed && content_block) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (released_puts_ < entered) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      for (int waited = 0; entered > 0 && waited < 250; ++waited) {
        if (confirmed_in_store() > 0) test::die();
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      ++released_puts_;
    }
    // The first put to come back: no other block can have been confirmed yet.
    const bool first = content_block && content_puts_++ == 0;
    if (point_ == CrashPoint::block_put_unconfirmed && first && put) test::die();
    if (point_ == CrashPoint::block_put_before_rows && content_block && put && rows_in_store() == 0) test::die();
    co_return put;
  }

 private:
  CrashPoint point_;
  std::int64_t confirmed_in_store() { return count_rows("SELECT COUNT(*) FROM upload_chunks WHERE confirmed = 1"); }
  std::int64_t rows_in_store() { return count_rows("SELECT COUNT(*) FROM upload_chunks"); }
  // Read on a thread of its own: this backend runs on an async worker, which
  // never enters the store.
  std::int64_t count_rows(std::string_view sql) {
    auto count = std::async(std::launch::async, [this, sql] {
                   return with_read_tx(*store_, [&](Transaction& tx) { return tx.db().query_one<std::int64_t>(sql); });
                 }).get();
    if (!count) throw std::runtime_error(sync_error_text(count.error()));
    return *count;
  }

  std::shared_ptr<Store> store_;
  std::atomic<int> content_puts_{0};
  std::atomic<int> entered_puts_{0};
  std::atomic<int> released_puts_{0};
  std::atomic<bool> accepted_{false};
};

// A spool copy's reader that takes its time past the copy's first block.
class SlowReader final : public FsReader {
 public:
  explicit SlowReader(std::unique_ptr<FsReader> inner) : inner_(std::move(inner)) {}
  FsResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (at_ >= kBlock) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto n = inner_->read(out);
    if (n) at_ += *n;
    return n;
  }

 private:
  std::unique_ptr<FsReader> inner_;
  std::size_t at_ = 0;
};

// The engine's file system with slow reads of spool copies: an op's rows,
// sealed from its whole copy, come long after its first block could be put.
class SlowSpoolReads final : public test::ForwardingFs {
 public:
  SlowSpoolReads(std::shared_ptr<SyncFs> inner, Path spool)
      : ForwardingFs(std::move(inner)), spool_(std::move(spool)) {}
  FsResult<std::unique_ptr<FsReader>> open_read(const Path& p) override {
    auto reader = ForwardingFs::open_read(p);
    if (!reader || p.parent_path() != spool_) return reader;
    return std::unique_ptr<FsReader>(std::make_unique<SlowReader>(std::move(*reader)));
  }

 private:
  Path spool_;
};

// The engine's server session, rebuilt around a backend with the crash point.
void install_crash_point(Engine& engine, CrashPoint point) {
  test::install_backend(engine, [&](std::shared_ptr<SessionBackend> real) {
    return std::make_shared<CrashingBackend>(std::move(real), point, engine.store);
  });
  if (point == CrashPoint::block_put_before_rows) {
    engine.fs = std::make_shared<SlowSpoolReads>(engine.fs, engine.store->spool_dir());
  }
}

std::map<std::string, Uuid> by_name(const std::vector<std::pair<std::string, Uuid>>& nodes) {
  return {nodes.begin(), nodes.end()};
}

// What the killed process does: a new folder, a new file of three blocks, a
// modify of two blocks, a rename and a deletion, then the push.
void queue_changes(Device& device, const Uuid& unit) {
  const Uuid root = device.root_node(unit);
  const auto files = by_name(device.live_files(unit));
  device.create_folder(unit, root, "map");
  device.create_file(unit, root, "verslag.txt", kNewContent);
  device.modify(unit, files.at("oud.txt"), "oud.txt", kModifiedContent);
  device.rename(unit, files.at("naam.txt"), root, "nieuwe naam.txt");
  device.remove(unit, files.at("weg.txt"));
}

// The killed process: started by the test below with its case in the
// environment ("point|profile|database|folder root|key|unit").
TEST(PushCrashChild, QueuesAndPushesUntilItIsKilled) {
  const char* spec = std::getenv(kChildVariable);
  if (spec == nullptr) GTEST_SKIP() << "runs as the killed process only";
  const std::vector<std::string> parts = test::split_fields(spec, '|');
  ASSERT_EQ(parts.size(), 6u);
  const auto point = static_cast<CrashPoint>(std::stoi(parts[0]));
  EngineOptions options;
  options.profile_dir = parts[1];
  options.database_path = parts[2];
  options.folder_root = parts[3];
  options.holder_base = "gedood";
  core::Bytes kek;
  ASSERT_TRUE(core::from_hex(parts[4], kek));
  const Uuid unit = test::uuid_of(parts[5]);

  // With slowed reads, room on the pool for the upload's reads beside the sealing's.
  const std::size_t blocking = point == CrashPoint::block_put_before_rows ? 8 : 2;
  client::Runtime runtime{client::Runtime::Options{2, blocking}};
  auto opened = run_task(runtime, open_engine(runtime, options, core::SecretBytes(core::ByteView(kek))));
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
  (*opened)->size_limit = kBlock;
  install_crash_point(**opened, point);
  Device device(runtime, *opened, options.folder_root);
  queue_changes(device, unit);
  if (point == CrashPoint::after_queueing) test::die();
  const PushReport report = device.push(unit);
  EXPECT_EQ(point, CrashPoint::none) << "the push ended without reaching its crash point";
  EXPECT_EQ(report.status, FolderStatus{FolderStatus::Ok{}});
}

// The store's clock as the restarted process reads it: the killed process's
// lease has run out by then.
class LaterClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return system_clock()->now_ms() + kUnitLeaseMs + 1000; }
  std::int32_t utc_offset_minutes() const override { return system_clock()->utc_offset_minutes(); }
};

template <class T>
T read_store(Engine& engine, std::string_view sql, const Uuid& unit) {
  auto read = with_read_tx(*engine.store, [&](Transaction& tx) { return tx.db().query_one<T>(sql, {unit}); });
  if (!read) throw std::runtime_error(sync_error_text(read.error()));
  return *read;
}

class PushCrashTest : public ::testing::TestWithParam<Row> {
 protected:
  // Device A holds a unit with three files, pushed and settled; its engine
  // is closed again before the process that is killed opens its own.
  void SetUp() override {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    (*opened)->size_limit = kBlock;
    Device a(runtime_, *opened, setup_.folder_root());
    test::RefusingSink sink;
    auto created = run_task(runtime_, client::tree::create_new_folder(*a.engine().api, a.engine().trust.value.account,
                                                                      sink, "Gedeeld", false));
    ASSERT_TRUE(created) << created.error();
    unit_ = created->folder_id;
    ASSERT_TRUE(run_task(runtime_, refresh_folder_list(a.engine_ptr())));
    a.pull(unit_);
    const Uuid root = a.root_node(unit_);
    a.create_file(unit_, root, "oud.txt", kOldContent);
    a.create_file(unit_, root, "naam.txt", kNamedContent);
    a.create_file(unit_, root, "weg.txt", test::sample_text(300, 'x'));
    ASSERT_EQ(a.push(unit_).status, FolderStatus{FolderStatus::Ok{}});
    a.expect_outbox_settled(unit_);
    seq_before_ = read_store<std::int64_t>(a.engine(), "SELECT known_seq FROM folders WHERE folder_id = ?1", unit_);
    last_op_ = read_store<std::int64_t>(a.engine(), "SELECT MAX(op_id) FROM outbox WHERE folder_id = ?1", unit_);
  }

  // Runs the process that queues and pushes, and waits for its end.
  void run_killed_process(CrashPoint point) {
    const std::string spec = std::to_string(static_cast<int>(point)) + "|" + setup_.profile_dir().string() + "|" +
                             setup_.database().string() + "|" + setup_.folder_root().string() + "|" +
                             core::to_hex(setup_.kek().view()) + "|" + test::hex_of(unit_);
    const pid_t child = test::start_test_child("PushCrashChild.*", {{kChildVariable, spec}});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (point == CrashPoint::none) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the push without a crash failed";
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the process was not killed at its point";
    }
  }

  client::Runtime runtime_;
  test::EngineSetup setup_;
  test::TempDir b_dir_;
  Uuid unit_{};
  std::int64_t seq_before_ = 0;
  std::int64_t last_op_ = 0;  // the last op of the setup
};

TEST_P(PushCrashTest, TheRestartedPushLandsEveryChangeOnce) {
  const Row row = GetParam();
  run_killed_process(row.point);
  if (HasFailure()) return;
  {
    sqlite::Connection db = test::open_local_state(setup_.database());
    auto states = db.query_all<std::int64_t>(
        "SELECT state FROM outbox WHERE folder_id = ?1 AND op_id > ?2 ORDER BY op_id", {unit_, last_op_});
    ASSERT_TRUE(states);
    EXPECT_THAT(*states, ::testing::AllOf(::testing::SizeIs(5), ::testing::Each(row.left_state)));
    auto confirmed = db.query_one<std::int64_t>("SELECT COUNT(*) FROM upload_chunks WHERE confirmed = 1");
    ASSERT_TRUE(confirmed);
    EXPECT_GE(*confirmed, row.confirmed_min);
    EXPECT_LE(*confirmed, row.confirmed_max);
  }

  // The restart: the same directory and database, a new process's engine.
  EngineOptions options = setup_.options();
  options.clock = std::make_shared<LaterClock>();
  auto reopened = setup_.open(runtime_, options);
  ASSERT_TRUE(reopened);
  (*reopened)->size_limit = kBlock;
  Device a(runtime_, *reopened, setup_.folder_root());
  {
    client::log::Capture capture;
    EXPECT_EQ(a.push(unit_).status, FolderStatus{FolderStatus::Ok{}});
    const auto texts = capture.texts("lockwren_sync::push");
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("schakel vastgelegd"); }),
              static_cast<std::ptrdiff_t>(row.new_links));
  }

  a.expect_outbox_settled(unit_);
  const auto open_work = pending_work_read(*a.engine().store);
  ASSERT_TRUE(open_work);
  EXPECT_EQ(*open_work, 0u);
  EXPECT_EQ(
      read_store<std::int64_t>(a.engine(), "SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND state != 4", unit_),
      0);
  EXPECT_EQ(read_store<std::int64_t>(a.engine(),
                                     "SELECT COUNT(*) FROM upload_chunks WHERE op_id IN "
                                     "(SELECT op_id FROM outbox WHERE folder_id = ?1)",
                                     unit_),
            0);
  std::vector<std::string> spool;
  for (const auto& entry : fs::directory_iterator(a.engine().store->spool_dir())) {
    spool.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(spool, ::testing::IsEmpty());

  // The server's chain, as another device of the account pulls it.
  const EngineOptions b_options = setup_.add_device(b_dir_.path());
  auto opened_b = run_task(runtime_, open_engine(runtime_, b_options, setup_.unsealed_kek()));
  ASSERT_TRUE(opened_b);
  Device b(runtime_, *opened_b, b_options.folder_root);
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(b.engine_ptr())));
  b.pull(unit_);

  const auto b_seq = read_store<std::int64_t>(b.engine(), "SELECT known_seq FROM folders WHERE folder_id = ?1", unit_);
  EXPECT_EQ(b_seq - seq_before_, static_cast<std::int64_t>(kLinks)) << "links since the queued changes";
  EXPECT_EQ(read_store<std::int64_t>(a.engine(), "SELECT known_seq FROM folders WHERE folder_id = ?1", unit_), b_seq);

  const auto files = b.live_files(unit_);
  std::vector<std::string> names;
  for (const auto& [name, node] : files) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("nieuwe naam.txt", "oud.txt", "verslag.txt"));
  const auto folders = b.live_nodes(unit_, 2);
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(), [](const auto& f) { return f.first == "map"; }), 1);
  const auto named = by_name(files);
  if (named.contains("verslag.txt")) {
    EXPECT_EQ(b.fetch(unit_, named.at("verslag.txt")), kNewContent);
  }
  if (named.contains("oud.txt")) {
    EXPECT_EQ(b.fetch(unit_, named.at("oud.txt")), kModifiedContent);
  }
  if (named.contains("nieuwe naam.txt")) {
    EXPECT_EQ(b.fetch(unit_, named.at("nieuwe naam.txt")), kNamedContent);
  }

  // Each changed node has one version since the queued changes; the
  // deletion adds none, its node is gone from the live files above.
  auto versions = with_read_tx(*b.engine().store, [&](Transaction& tx) {
    return tx.db().query_all<std::tuple<Uuid, std::int64_t>>(
        "SELECT node_id, COUNT(*) FROM versions WHERE folder_id = ?1 AND seq > ?2 GROUP BY node_id",
        {unit_, seq_before_});
  });
  ASSERT_TRUE(versions) << sync_error_text(versions.error());
  EXPECT_EQ(versions->size(), 4u);
  for (const auto& [node, count] : *versions) EXPECT_EQ(count, 1) << test::hex_of(node);
}

const Row kRows[] = {
    {CrashPoint::none, "NoCrash", 4, 0, 0, 0},
    {CrashPoint::after_queueing, "AfterQueueing", 1, 0, 0, 1},
    {CrashPoint::block_put_unconfirmed, "AfterABlockPutBeforeItsConfirmation", 2, 0, 0, 1},
    {CrashPoint::block_put_before_rows, "AfterABlockPutBeforeTheRowsAreStored", 2, 0, 0, 1},
    {CrashPoint::block_confirmed, "DuringUploadAfterABlockIsConfirmed", 2, 1, 4, 1},
    {CrashPoint::offer_lost, "AsTheOfferGoesOut", 3, 5, 5, 1},
    {CrashPoint::offer_before_reply, "AfterTheOfferBeforeItsReply", 3, 5, 5, 0},
    {CrashPoint::accepted_before_record, "AfterTheAcceptBeforeTheStoreWrite", 3, 5, 5, 0},
};

INSTANTIATE_TEST_SUITE_P(CrashPoints, PushCrashTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lockwren::sync::push_crash_test
