// Planning and writing a move of a folder subtree across units: the check
// (walk, per-item outbox tests, target) and the write (re-check, then about
// two outbox rows per item) for subtrees of 10,000 and 100,000 items, in a
// source unit whose outbox already holds 10,000 finished operations. The
// per-item outbox tests must stay index lookups, so the time per item should
// not grow with the subtree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <lockwren/sync/intake/move_plan.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "../sync/tests/move_tree.hpp"

namespace {

using namespace lockwren::sync;
namespace fs = std::filesystem;

constexpr std::uint64_t kFinishedOps = 10000;

struct Setup {
  fs::path dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<SyncFs> fs;
  test::MoveTree tree;
  ~Setup() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

std::unique_ptr<Setup> make_setup(std::uint64_t items) {
  auto setup = std::make_unique<Setup>();
  std::string pattern = (fs::temp_directory_path() / "lockwren-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  setup->dir = pattern;
  fs::create_directories(setup->dir / "spool");
  setup->store = open_store(setup->dir / "toestand.sqlite", system_clock()).value();
  setup->fs = new_sync_fs({setup->dir}).value();
  setup->tree = with_write_tx(*setup->store, [&](Transaction& tx) -> tl::expected<test::MoveTree, SyncError> {
                  return test::build_move_tree(tx.db(), items, kFinishedOps);
                }).value();
  return setup;
}

void BM_CheckAndWriteMovePlan(benchmark::State& state) {
  const auto items = static_cast<std::uint64_t>(state.range(0));
  auto setup = make_setup(items);
  const auto& tree = setup->tree;
  const MoveRequest request{tree.user, tree.source, tree.item, tree.target, tree.target_root, std::nullopt};
  for (auto _ : state) {
    auto plan = with_read_tx(*setup->store, [&](Transaction& tx) { return check_move_plan(tx.db(), request); });
    if (!plan) {
      state.SkipWithError(sync_error_text(plan.error()).c_str());
      break;
    }
    auto written = with_write_tx(*setup->store, [&](Transaction& tx) {
      return write_move_plan(tx.db(), *setup->fs, setup->dir / "spool", *plan, tree.source, tree.item, tree.target,
                             tree.target_root, 1000);
    });
    if (!written) {
      state.SkipWithError(sync_error_text(written.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(written->op_ids.size());
    state.PauseTiming();
    // Back to the same outbox for the next round.
    auto undone = with_write_tx(*setup->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      for (const char* sql : {"DELETE FROM op_deps", "DELETE FROM moves", "DELETE FROM moved"}) {
        if (auto ran = tx.db().execute(sql); !ran) return tl::unexpected(ran.error());
      }
      if (auto ran = tx.db().execute("DELETE FROM outbox WHERE op_id > ?1", {static_cast<std::int64_t>(kFinishedOps)});
          !ran) {
        return tl::unexpected(ran.error());
      }
      return {};
    });
    if (!undone) std::abort();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["us_per_item"] = benchmark::Counter(
      static_cast<double>(items) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CheckAndWriteMovePlan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
