// A folder of 1,000 files split off while the device's process is killed
// with SIGKILL in each of the split's states, then started again over the
// same directory and database: the split goes on from its stored state and
// ends in the same tree (one mount op, every child moved once with its
// history, the source removed, the other device seeing the same), and the
// restarted process sends no second genesis for the new unit. The killed
// process is this test program started again for one case; its server
// calls go through a backend that kills it at the case's point. Each state
// is a suite of its own, so the cases run side by side.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/moves/shared_mounts.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>

#include "moves/split_steps.hpp"

#include "child_process.hpp"
#include "engine_device.hpp"
#include "engine_setup.hpp"
#include "forwarding_backend.hpp"
#include "other_device.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::split_crash_test {
namespace {

using test::Device;
using test::run_task;

enum class CrashPoint : int {
  creating,   // the server took the new unit's genesis; its reply never reached the store
  copying,    // a batch of moves is written, the next batch's contents are being fetched
  moving,     // the children's moves are queued, the first link into the new unit goes out
  finishing,  // the source's deletion goes out
};

struct Row {
  CrashPoint point;
  const char* name;
  std::int64_t moves_at_kill;  // moves the killed process had written
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr const char* kChildVariable = "LOCKWREN_SPLIT_CRASH_CHILD";
constexpr std::uint32_t kBlock = 1000;
constexpr int kFiles = 1000;
// Contents fetched for the split before the copying case's kill: past the
// first batch of moves, inside the second.
constexpr int kFetchesBeforeKill = 300;

std::string file_name(int i) { return "foto-" + std::to_string(1000 + i) + ".jpg"; }
std::string file_content(int i) { return test::sample_text(30 + i % 17, static_cast<char>('a' + i % 20)); }

std::string split_state(Store& store) {
  auto state = std::async(std::launch::async, [&store] {
                 return with_read_tx(store, [](Transaction& tx) {
                   return tx.db().query_one<std::string>("SELECT state FROM splits ORDER BY id LIMIT 1");
                 });
               }).get();
  if (!state) throw std::runtime_error(sync_error_text(state.error()));
  return *state;
}

// Kills the process at its point; counts the geneses it hands on.
class SplitBackend final : public test::ForwardingBackend {
 public:
  SplitBackend(std::shared_ptr<SessionBackend> inner, std::optional<CrashPoint> point, std::shared_ptr<Store> store,
               Uuid unit, Uuid source_unit)
      : ForwardingBackend(std::move(inner)),
        point_(point),
        store_(std::move(store)),
        unit_(unit),
        source_unit_(source_unit) {}

  boost::asio::awaitable<api::ApiResult<api::CreatedFolder>> create_folder(api::NewFolderRequest request) override {
    ++geneses;
    auto created = co_await inner_->create_folder(std::move(request));
    if (point_ == CrashPoint::creating && created) test::die();
    co_return created;
  }
  boost::asio::awaitable<api::ApiResult<core::Bytes>> get_block(api::Uuid folder, api::BlockHash hash,
                                                                std::uint64_t max_size) override {
    if (point_ == CrashPoint::copying && folder == source_unit_ && split_state(*store_) == "moving" &&
        ++fetches_ == kFetchesBeforeKill) {
      test::die();
    }
    co_return co_await inner_->get_block(folder, hash, max_size);
  }
  boost::asio::awaitable<api::ApiResult<api::FolderHead>> append_change(api::Uuid folder, core::Bytes signed_change,
                                                                        std::optional<core::Bytes> payload,
                                                                        std::optional<core::Bytes> ring_blob) override {
    if (point_ == CrashPoint::moving && folder == unit_ && split_state(*store_) == "moving") test::die();
    if (point_ == CrashPoint::finishing && folder == source_unit_ && split_state(*store_) == "finishing") test::die();
    co_return co_await inner_->append_change(folder, std::move(signed_change), std::move(payload),
                                             std::move(ring_blob));
  }

  std::atomic<int> geneses{0};

 private:
  std::optional<CrashPoint> point_;
  std::atomic<int> fetches_{0};
  std::shared_ptr<Store> store_;
  Uuid unit_;
  Uuid source_unit_;
};

std::shared_ptr<SplitBackend> install(Engine& engine, std::optional<CrashPoint> point, Uuid unit, Uuid source_unit) {
  std::shared_ptr<SplitBackend> backend;
  test::install_backend(engine, [&](std::shared_ptr<SessionBackend> real) {
    backend = std::make_shared<SplitBackend>(std::move(real), point, engine.store, unit, source_unit);
    return backend;
  });
  return backend;
}

std::tuple<std::string, std::optional<std::string>> split_row(Engine& engine) {
  auto read = with_read_tx(*engine.store, [](Transaction& tx) {
    return tx.db().query_one<std::tuple<std::string, std::optional<std::string>>>(
        "SELECT state, error FROM splits ORDER BY id LIMIT 1");
  });
  if (!read) throw std::runtime_error(sync_error_text(read.error()));
  return *read;
}

constexpr int kPasses = 40;

// Passes of the whole sync, as the engine runs them, until the split ends.
void run_passes(client::Runtime& runtime, Engine& engine, const std::shared_ptr<Engine>& shared, int passes) {
  for (int i = 0; i < passes; ++i) {
    auto report = run_task(runtime, mount_shared_folders(shared));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    const std::string state = std::get<0>(split_row(engine));
    if (state == "done" || state == "failed") return;
  }
}

// The killed process: "point|profile|database|folder root|key|unit|source unit".
TEST(SplitCrashChild, RunsTheSplitUntilItIsKilled) {
  const char* spec = std::getenv(kChildVariable);
  if (spec == nullptr) GTEST_SKIP() << "runs as the killed process only";
  const std::vector<std::string> parts = test::split_fields(spec, '|');
  ASSERT_EQ(parts.size(), 7u);
  EngineOptions options;
  options.profile_dir = parts[1];
  options.database_path = parts[2];
  options.folder_root = parts[3];
  options.holder_base = "gedood";
  core::Bytes kek;
  ASSERT_TRUE(core::from_hex(parts[4], kek));

  client::Runtime runtime{client::Runtime::Options{2, 2}};
  auto opened = run_task(runtime, open_engine(runtime, options, core::SecretBytes(core::ByteView(kek))));
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
  (*opened)->size_limit = kBlock;
  install(**opened, static_cast<CrashPoint>(std::stoi(parts[0])), test::uuid_of(parts[5]), test::uuid_of(parts[6]));
  run_passes(runtime, **opened, *opened, kPasses);
  ADD_FAILURE() << "the split ended without reaching its crash point";
}

// The restarted process's clock: the killed one's leases have run out.
class LaterClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return system_clock()->now_ms() + kUnitLeaseMs + 1000; }
  std::int32_t utc_offset_minutes() const override { return system_clock()->utc_offset_minutes(); }
};

class SplitCrashTest : public ::testing::TestWithParam<Row> {
 protected:
  // The root unit with the folder "Fotos" of kFiles files, pushed, and the
  // split's row; the engine is closed before the killed process opens its own.
  void SetUp() override {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    (*opened)->size_limit = kBlock;
    Device a(runtime_, *opened, setup_.folder_root());
    test::RefusingSink sink;
    auto created = run_task(runtime_, client::tree::create_new_folder(*a.engine().api, a.engine().trust.value.account,
                                                                      sink, "Lockwren", true));
    ASSERT_TRUE(created) << created.error();
    root_unit_ = created->folder_id;
    root_node_ = *created->root_node;
    ASSERT_TRUE(run_task(runtime_, refresh_folder_list(a.engine_ptr())));
    a.pull(root_unit_);
    a.create_folder(root_unit_, root_node_, "Fotos");
    a.push(root_unit_);
    for (const auto& [name, node] : a.live_nodes(root_unit_, 2)) {
      if (name == "Fotos") source_ = node;
    }
    std::vector<NewFile> files;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = file_name(i);
      test::write_file(setup_.folder_root() / name, file_content(i));
      files.push_back(
          NewFile{{root_unit_, source_}, core::Bytes(name.begin(), name.end()), setup_.folder_root() / name});
    }
    for (auto& queued : enqueue_new_files(a.site(), files)) ASSERT_TRUE(queued) << sync_error_text(queued.error());
    push_all(a);
    // The first file gets a second version, its history to keep.
    const auto first = a.live_files(root_unit_).front();
    ASSERT_EQ(first.first, file_name(0));
    a.modify(root_unit_, first.second, file_name(0), edited_);
    push_all(a);
    unit_ = new_random_uuid();
    auto requested = with_write_tx(*a.engine().store, [&](Transaction& tx) {
      return tx.db().execute(
          "INSERT INTO splits (source_folder, source_node, unit, mount_node, original_name, state, rounds, error, "
          "created_ms) VALUES (?1, ?2, ?3, NULL, x'466f746f73', 'creating', 0, NULL, ?4)",
          {root_unit_, source_, unit_, a.engine().clock->now_ms()});
    });
    ASSERT_TRUE(requested) << sync_error_text(requested.error());
  }

  void push_all(Device& d) {
    for (int i = 0; i < kPasses; ++i) {
      const PushReport report = d.push(root_unit_);
      ASSERT_EQ(report.status, FolderStatus{FolderStatus::Ok{}});
      if (report.outcomes.empty()) return;
    }
    FAIL() << "the pushes did not end";
  }

  void run_killed_process(CrashPoint point) {
    const std::string spec = std::to_string(static_cast<int>(point)) + "|" + setup_.profile_dir().string() + "|" +
                             setup_.database().string() + "|" + setup_.folder_root().string() + "|" +
                             core::to_hex(setup_.kek().view()) + "|" + test::hex_of(unit_) + "|" +
                             test::hex_of(root_unit_);
    const pid_t child = test::start_test_child("SplitCrashChild.*", {{kChildVariable, spec}});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the process was not killed at its point";
  }

  std::int64_t moves_written(Device& d) {
    auto moves = with_read_tx(*d.engine().store, [&](Transaction& tx) {
      return tx.db().query_one<std::int64_t>("SELECT COUNT(*) FROM moves WHERE source_folder = ?1", {root_unit_});
    });
    if (!moves) throw std::runtime_error(sync_error_text(moves.error()));
    return *moves;
  }

  std::map<std::string, Uuid> children(Device& d, const Uuid& unit, const Uuid& parent) {
    auto read = with_read_tx(*d.engine().store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, Uuid>>(
          "SELECT name, node_id FROM nodes WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0", {unit, parent});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    std::map<std::string, Uuid> out;
    for (const auto& [name, node] : *read) out.emplace(std::string(name.begin(), name.end()), node);
    return out;
  }

  client::Runtime runtime_;
  test::EngineSetup setup_;
  test::TempDir b_dir_;
  Uuid root_unit_{};
  Uuid root_node_{};
  Uuid source_{};
  Uuid unit_{};
  const std::string edited_ = test::sample_text(1500, 'e');  // two blocks
};

TEST_P(SplitCrashTest, TheRestartedProcessEndsTheSplitInTheSameTree) {
  run_killed_process(GetParam().point);
  if (HasFatalFailure()) return;

  EngineOptions options = setup_.options();
  options.clock = std::make_shared<LaterClock>();
  auto reopened = setup_.open(runtime_, options);
  ASSERT_TRUE(reopened);
  (*reopened)->size_limit = kBlock;
  const auto backend = install(**reopened, std::nullopt, unit_, root_unit_);
  Device a(runtime_, *reopened, setup_.folder_root());
  EXPECT_EQ(moves_written(a), GetParam().moves_at_kill);
  run_passes(runtime_, a.engine(), a.engine_ptr(), kPasses);

  EXPECT_EQ(split_row(a.engine()), (std::tuple<std::string, std::optional<std::string>>{"done", std::nullopt}));
  EXPECT_EQ(backend->geneses.load(), 0) << "a second genesis for the new unit";
  auto mounts = with_read_tx(*a.engine().store, [&](Transaction& tx) {
    return tx.db().query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND kind = 7",
                                           {root_unit_});
  });
  ASSERT_TRUE(mounts);
  EXPECT_EQ(*mounts, 1);
  // Every child moved once: a batch written before the kill is not moved again.
  EXPECT_EQ(moves_written(a), kFiles);
  a.expect_outbox_settled(root_unit_);
  a.expect_outbox_settled(unit_);

  // Another device of the account pulls the same tree.
  const EngineOptions b_options = setup_.add_device(b_dir_.path());
  auto opened_b = run_task(runtime_, open_engine(runtime_, b_options, setup_.unsealed_kek()));
  ASSERT_TRUE(opened_b);
  Device b(runtime_, *opened_b, b_options.folder_root);
  ASSERT_TRUE(run_task(runtime_, mount_shared_folders(b.engine_ptr())));
  for (Device* d : {&a, &b}) {
    SCOPED_TRACE(d == &a ? "restarted device" : "other device");
    const auto top = children(*d, root_unit_, root_node_);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top.begin()->first, "Fotos");
    EXPECT_NE(top.begin()->second, source_) << "the mount point took the folder's place";
    const auto moved = children(*d, unit_, d->root_node(unit_));
    ASSERT_EQ(moved.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(moved.begin()->first, file_name(0));
    EXPECT_EQ(moved.rbegin()->first, file_name(kFiles - 1));
    EXPECT_EQ(d->fetch(unit_, moved.at(file_name(0))), edited_);
    EXPECT_EQ(d->fetch(unit_, moved.at(file_name(kFiles / 2))), file_content(kFiles / 2));
    EXPECT_TRUE(d->live_files(root_unit_).empty());
  }

  // The edited file keeps its history: both versions from before the move.
  const Uuid edited = children(a, unit_, a.root_node(unit_)).at(file_name(0));
  auto history = run_task(runtime_, node_history(a.engine_ptr(), unit_, edited));
  ASSERT_TRUE(history) << sync_error_text(history.error());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(a.fetch((*history)[0].row.folder_id, (*history)[0].row.node_id, (*history)[0].row.seq), file_content(0));
  EXPECT_EQ(a.fetch((*history)[1].row.folder_id, (*history)[1].row.node_id, (*history)[1].row.seq), edited_);
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// A batch of moves is kept whole: the kill inside the second batch keeps the first.
INSTANTIATE_TEST_SUITE_P(Creating, SplitCrashTest,
                         ::testing::Values(Row{CrashPoint::creating, "AfterTheGenesisBeforeItsReply", 0}), row_name);
INSTANTIATE_TEST_SUITE_P(Copying, SplitCrashTest,
                         ::testing::Values(Row{CrashPoint::copying, "InsideTheSecondBatchOfMoves",
                                               static_cast<std::int64_t>(kSplitMoveBatch)}),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Moving, SplitCrashTest,
                         ::testing::Values(Row{CrashPoint::moving, "WhileTheMovedChildrenGoOut", kFiles}), row_name);
INSTANTIATE_TEST_SUITE_P(Finishing, SplitCrashTest,
                         ::testing::Values(Row{CrashPoint::finishing, "WhileTheSourceIsDeleted", kFiles}), row_name);

}  // namespace
}  // namespace lockwren::sync::split_crash_test
