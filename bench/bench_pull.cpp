// The first pull of a unit against the loopback server (in this process):
// another device of the account commits range(0) files, range(1) per link,
// then a fresh engine lists the folders and pulls the unit from its genesis
// (wall time, links and files per second, the process's peak memory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "../sync/tests/other_device.hpp"
#include "bench_support.hpp"
#include "chain_setup.hpp"

namespace {

namespace sync = lockwren::sync;
namespace core = lockwren::core;
using lockwren::bench::peak_mib;
using lockwren::bench::reset_peak;
using sync::test::run_task;

// Fills a unit from a second device, then times how an engine opened for the round catches up with
// it. The commits happen once, before the loop, and are reported apart as setup_s. Inside the loop
// the clock is paused while the engine opens and while the results are checked, so only the folder
// listing and the pull are timed.
void BM_FirstPull(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto per_link = static_cast<std::size_t>(state.range(1));
  lockwren::client::Runtime runtime;
  sync::test::EngineSetup setup("bench@voorbeeld.nl");
  setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
  sync::test::OtherDevice other = sync::test::other_device(setup);
  const sync::Uuid unit = sync::test::make_unit(runtime, other, "Archief");
  const auto setup_start = std::chrono::steady_clock::now();
  lockwren::bench::commit_many_files(runtime, other, files, per_link, [](std::size_t i) {
    const std::string text = "bestand " + std::to_string(i);
    return core::Bytes(text.begin(), text.end());
  });
  const double setup_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count();

  std::uint64_t links = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = setup.open(runtime);
    if (!engine) {
      state.SkipWithError("engine");
      break;
    }
    // Reset after the engine is open, so the peak belongs to the listing and the pull rather than
    // to the commits before them.
    reset_peak();
    state.ResumeTiming();
    lockwren::bench::perf_switch(true);
    auto listed = run_task(runtime, sync::refresh_folder_list(*engine));
    auto report = run_task(runtime, sync::pull_unit(*engine, unit, sync::PullOptions{true, false, false}));
    lockwren::bench::perf_switch(false);
    state.PauseTiming();
    // Both results are checked only after the clock stops; a pull that returns a report still
    // fails here unless its status equals the default one.
    if (!listed || !report || report->status != sync::FolderStatus{}) {
      state.SkipWithError("pull failed");
      break;
    }
    links = report->new_links;
    // Keeps the highest peak of all rounds, while links holds the last round's count.
    peak = std::max(peak, peak_mib());
    state.ResumeTiming();
  }
  state.counters["links"] = static_cast<double>(links);
  state.counters["links_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * links),
                                                     benchmark::Counter::kIsRate);
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * files),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak;
  state.counters["setup_s"] = setup_s;
}
// The last two cases pull the same 10,000 files, but in 2,000 links of 5 against 10 links of
// 1,000, which separates the cost per link from the cost per file.
BENCHMARK(BM_FirstPull)
    ->Args({1'000, 5})
    ->Args({10'000, 5})
    ->Args({10'000, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
