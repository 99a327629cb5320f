// The first pull of a unit against the loopback server (in this process):
// another device of the account commits range(0) files, range(1) per link,
// then a fresh engine lists the folders and pulls the unit from its genesis
// (wall time, links and files per second, the process's peak memory).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/sync/pull.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "../sync/tests/other_device.hpp"
#include "bench_support.hpp"

namespace {

namespace sync = lockwren::sync;
namespace core = lockwren::core;
using lockwren::bench::peak_mib;
using lockwren::bench::reset_peak;
using sync::test::run_task;

// The blocks sent many at once, without asking first whether the server
// holds them: every block here is new.
void put_blocks(lockwren::client::Runtime& runtime, lockwren::client::api::ServerApi& api, const sync::Uuid& unit,
                const std::vector<core::SealedChunk>& blocks) {
  constexpr std::size_t kAtOnce = 16;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = next++; i < blocks.size() && !failed; i = next++) {
      if (!co_await api.put_block(unit, blocks[i].id, blocks[i].bytes)) failed = true;
    }
  };
  std::vector<std::future<void>> workers;
  for (std::size_t k = 0; k < kAtOnce; ++k) {
    workers.push_back(boost::asio::co_spawn(runtime.io_context(), worker(), boost::asio::use_future));
  }
  for (auto& w : workers) w.get();
  if (failed) throw std::runtime_error("block");
}

// The unit's chain: files small files, per_link in each link. The device's
// view is kept at the head by an anchored load after each commit (one short
// page), so every link is offered once; on a stale view each commit would
// conflict and load the whole chain again.
void build_chain(lockwren::client::Runtime& runtime, sync::test::OtherDevice& other, const sync::Uuid& unit,
                 std::size_t files, std::size_t per_link) {
  namespace tree = lockwren::client::tree;
  auto load = [&](std::optional<tree::ChainAnchor> anchor) {
    auto loaded = run_task(runtime, tree::load_chain(std::move(anchor), tree::AskUser{}, *other.api, other.account,
                                                     other.sink, unit));
    if (!loaded) throw std::runtime_error(lockwren::client::client_error_text(loaded.error()));
    return std::move(*loaded);
  };
  tree::UnitView view;
  std::map<std::uint64_t, tree::LinkHash> hashes;
  auto advance = [&](tree::LoadedChain loaded) {
    view = std::move(loaded.view);
    for (const tree::VerifiedLink& link : loaded.new_links) hashes[link.seq] = link.hash;
  };
  advance(load(std::nullopt));
  constexpr std::size_t kFilesPerWave = 1'000;
  for (std::size_t wave = 0; wave < files; wave += kFilesPerWave) {
    const std::size_t end = std::min(files, wave + kFilesPerWave);
    std::vector<tree::NodeChange> changes;
    std::vector<core::SealedChunk> blocks;
    for (std::size_t i = wave; i < end; ++i) {
      const std::string text = "bestand " + std::to_string(i);
      changes.push_back(sync::test::seal_file(other, "f" + std::to_string(i) + ".txt",
                                              core::Bytes(text.begin(), text.end()), std::nullopt, 64 * 1024,
                                              [&](core::SealedChunk block) { blocks.push_back(std::move(block)); }));
    }
    put_blocks(runtime, *other.api, unit, blocks);
    for (std::size_t at = 0; at < changes.size(); at += per_link) {
      std::vector<tree::NodeChange> link(changes.begin() + static_cast<std::ptrdiff_t>(at),
                                         changes.begin() + static_cast<std::ptrdiff_t>(std::min(changes.size(), at + per_link)));
      auto head = run_task(runtime, tree::commit_change(std::move(link), {}, *other.api, view, other.account,
                                                        other.sink));
      if (!head) throw std::runtime_error(lockwren::client::client_error_text(head.error()));
      advance(load(tree::ChainAnchor{std::move(view), hashes}));
    }
  }
  other.view = std::move(view);
}

void BM_FirstPull(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto per_link = static_cast<std::size_t>(state.range(1));
  lockwren::client::Runtime runtime;
  sync::test::EngineSetup setup("bench@voorbeeld.nl");
  setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
  sync::test::OtherDevice other = sync::test::other_device(setup);
  const sync::Uuid unit = sync::test::make_unit(runtime, other, "Archief");
  const auto setup_start = std::chrono::steady_clock::now();
  build_chain(runtime, other, unit, files, per_link);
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
    reset_peak();
    state.ResumeTiming();
    auto listed = run_task(runtime, sync::refresh_folder_list(*engine));
    auto report = run_task(runtime, sync::pull_unit(*engine, unit, sync::PullOptions{true, false, false}));
    state.PauseTiming();
    if (!listed || !report || report->status != sync::FolderStatus{}) {
      state.SkipWithError("pull failed");
      break;
    }
    links = report->new_links;
    peak = std::max(peak, peak_mib());
    state.ResumeTiming();
  }
  state.counters["links"] = static_cast<double>(links);
  state.counters["links_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * links), benchmark::Counter::kIsRate);
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak;
  state.counters["setup_s"] = setup_s;
}
BENCHMARK(BM_FirstPull)
    ->Args({1'000, 5})
    ->Args({10'000, 5})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
