// A folder split against the loopback server, beside moving the same kind of
// files one by one with move_across_units. Split: a folder of the root unit
// with `children` small files, all pushed, becomes a unit of its own through
// the engine's passes until the split is done (the moves, the mount point and
// every push of the new unit and of the source). One by one: the files of a
// second folder are each moved into a separate unit with move_across_units
// (queueing only), then both units are pushed. Reported per child: wall time
// and the store transactions (BEGIN of the engine's database, reads and
// writes) and SQLite steps on it. The engine and the server live in this one
// process, under LOCKWREN_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/moves/move_across.hpp>
#include <lockwren/sync/moves/shared_mounts.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/transaction.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "bench_support.hpp"
#include "engine_data.hpp"

// Every SQLite step of the process passes here on its way to the library;
// those on the engine's database are counted, and its BEGINs apart.
namespace {
std::atomic<std::uint64_t> g_begins{0};
std::atomic<std::uint64_t> g_steps{0};

bool on_engine_db(sqlite3_stmt* stmt) {
  const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
  if (file == nullptr) return false;
  const std::size_t n = std::strlen(file);
  constexpr std::string_view kName = "toestand.sqlite";
  return n >= kName.size() && std::string_view(file + n - kName.size()) == kName;
}
}  // namespace

extern "C" int sqlite3_step(sqlite3_stmt* stmt) {
  using Fn = int (*)(sqlite3_stmt*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "sqlite3_step"));
  if (stmt != nullptr && on_engine_db(stmt)) {
    g_steps.fetch_add(1, std::memory_order_relaxed);
    const char* sql = sqlite3_sql(stmt);
    if (sql != nullptr && std::strncmp(sql, "BEGIN", 5) == 0) g_begins.fetch_add(1, std::memory_order_relaxed);
  }
  return real(stmt);
}

namespace {

namespace sync = lockwren::sync;
namespace tree = lockwren::client::tree;
namespace core = lockwren::core;
namespace client = lockwren::client;
using lockwren::bench::must;
using lockwren::bench::Quiet;
using sync::test::run_task;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Counts {
  std::uint64_t begins = g_begins.load();
  std::uint64_t steps = g_steps.load();
};

// One engine signed in to its own loopback server, with its root unit.
struct World {
  client::Runtime runtime;
  sync::test::EngineSetup setup{"bench@voorbeeld.nl"};
  std::shared_ptr<sync::Engine> engine;
  sync::Uuid root_unit{};
  sync::Uuid root_node{};
  int folders = 0;

  World() {
    setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
    setup.server().driver().control("/_test/accounts/" + sync::test::ts::uuid(setup.device().user.id()),
                                    {{"quota_bytes", 1LL << 50}});
    engine = setup.open(runtime).value();
    std::filesystem::create_directories(setup.folder_root());
    const tree::UnitView root = new_unit("Lockwren", true);
    root_unit = root.folder_id;
    root_node = *root.root_node;
  }

  tree::UnitView new_unit(std::string name, bool root) {
    Quiet sink;
    auto made = run_task(runtime, tree::create_new_folder(*engine->api, engine->trust.value.account, sink,
                                                          std::move(name), root));
    if (!made) throw std::runtime_error("folder not created");
    pass();
    return std::move(*made);
  }

  void pass() { must(run_task(runtime, sync::mount_shared_folders(engine)), "pass"); }

  sync::QueueSite site() {
    auto account = std::make_shared<tree::AccountContext>(engine->trust.value.account);
    return sync::QueueSite{*engine->store, *engine->fs, sync::stored_ring_loader(account)};
  }

  // Pushes the unit until nothing of it is open, at most `rounds` times.
  void push_all(const sync::Uuid& unit, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const sync::PushReport report = must(run_task(runtime, sync::push_unit(engine, unit, true)), "push");
      if (report.outcomes.empty()) return;
    }
  }

  // A new folder of the root unit with `files` small files, all pushed: the
  // folder's node and its children's.
  std::pair<sync::Uuid, std::vector<sync::Uuid>> make_folder(std::size_t files) {
    const std::string name = "map-" + std::to_string(folders++);
    const sync::QueueSite queue = site();
    const std::int64_t op = must(
        sync::enqueue_new_folder(queue, {root_unit, root_node}, core::Bytes(name.begin(), name.end())), "folder");
    const sync::Uuid folder = must(sync::read_op(*engine->store, op), "read op")->node_id;
    const auto dir = setup.folder_root() / name;
    std::filesystem::create_directories(dir);
    std::vector<sync::NewFile> batch;
    for (std::size_t i = 0; i < files; ++i) {
      const std::string file = "foto-" + std::to_string(100000 + i) + ".jpg";
      lockwren::bench::write_data(dir / file, 256 + i % 1024, i);
      batch.push_back(sync::NewFile{{root_unit, folder}, core::Bytes(file.begin(), file.end()), dir / file});
    }
    std::vector<sync::Uuid> children;
    for (auto& queued : sync::enqueue_new_files(queue, batch)) {
      children.push_back(must(sync::read_op(*engine->store, must(std::move(queued), "file")), "read op")->node_id);
    }
    std::filesystem::remove_all(dir);
    push_all(root_unit, 64);
    return {folder, children};
  }

  std::string split_state(std::int64_t id) {
    return must(sync::with_read_tx(*engine->store,
                                   [&](sync::Transaction& tx) {
                                     return tx.db().query_one<std::string>("SELECT state FROM splits WHERE id = ?1",
                                                                           {id});
                                   }),
                "split state");
  }

  // The row a split request writes: the new unit's id chosen, state creating.
  std::int64_t request_split(const sync::Uuid& node) {
    const sync::Uuid unit = sync::new_random_uuid();
    return must(sync::with_write_tx(*engine->store,
                                    [&](sync::Transaction& tx) -> tl::expected<std::int64_t, sync::SyncError> {
                                      auto done = tx.db().execute(
                                          "INSERT INTO splits (source_folder, source_node, unit, mount_node, "
                                          "original_name, state, rounds, error, created_ms) VALUES (?1, ?2, ?3, "
                                          "NULL, x'466f746f73', 'creating', 0, NULL, ?4)",
                                          {root_unit, node, unit, tx.now_ms()});
                                      if (!done) return tl::unexpected(done.error());
                                      return tx.db().query_one<std::int64_t>("SELECT MAX(id) FROM splits", {});
                                    }),
                "split row");
  }
};

void per_child(benchmark::State& state, std::string_view prefix, double seconds, const Counts& from,
               std::size_t children) {
  const Counts now;
  const double n = static_cast<double>(children);
  state.counters[std::string(prefix) + "s"] = seconds;
  state.counters[std::string(prefix) + "ms_per_child"] = 1e3 * seconds / n;
  state.counters[std::string(prefix) + "tx_per_child"] = static_cast<double>(now.begins - from.begins) / n;
  state.counters[std::string(prefix) + "steps_per_child"] = static_cast<double>(now.steps - from.steps) / n;
}

// The whole split: passes until its row says done.
void BM_Split(benchmark::State& state) {
  const auto children = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    const auto [folder, nodes] = w.make_folder(children);
    const std::int64_t id = w.request_split(folder);
    state.ResumeTiming();
    const Counts from;
    const auto start = std::chrono::steady_clock::now();
    int passes = 0;
    std::string ended;
    for (; passes < 400; ++passes) {
      w.pass();
      ended = w.split_state(id);
      if (ended == "done" || ended == "failed") break;
    }
    const double seconds = seconds_since(start);
    state.PauseTiming();
    if (ended != "done") {
      state.SkipWithError(("split ended as '" + ended + "'").c_str());
      break;
    }
    per_child(state, "split_", seconds, from, children);
    state.counters["children"] = static_cast<double>(children);
    state.counters["passes"] = passes + 1;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Split)->ArgName("children")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same kind of files moved one by one into another unit, then pushed.
void BM_MoveAcrossOneByOne(benchmark::State& state) {
  const auto children = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    const auto [folder, nodes] = w.make_folder(children);
    const tree::UnitView target = w.new_unit("Doel", false);
    must(run_task(w.runtime, sync::pull_unit(w.engine, target.folder_id, sync::PullOptions{true, false, false})),
         "pull target");
    state.ResumeTiming();
    const Counts from;
    const auto start = std::chrono::steady_clock::now();
    for (const sync::Uuid& node : nodes) {
      sync::CancelToken cancel;
      sync::MoveAcrossRequest request{w.root_unit, node, target.folder_id, *target.root_node, std::nullopt};
      must(run_task(w.runtime, sync::move_across_units(w.engine, std::move(request), cancel)), "move");
    }
    const double queue_s = seconds_since(start);
    state.PauseTiming();
    per_child(state, "move_", queue_s, from, children);
    state.ResumeTiming();
    const Counts push_from;
    const auto push_start = std::chrono::steady_clock::now();
    w.push_all(target.folder_id, 400);
    w.push_all(w.root_unit, 400);
    const double push_s = seconds_since(push_start);
    state.PauseTiming();
    per_child(state, "push_", push_s, push_from, children);
    state.counters["children"] = static_cast<double>(children);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MoveAcrossOneByOne)
    ->ArgName("children")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  lockwren::bench::choose_bench_dir();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
