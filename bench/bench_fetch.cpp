// The content fetch against the loopback server (in this process): a file of
// range(0) MiB in 4 MiB chunks, committed by another device of the account,
// fetched to disk by a pulled engine (MB/s, with the process's peak memory),
// and open_chunk alone over as many bytes in the same run: the bound of the
// fetch. Also many small files fetched eight at once, as a provider does when
// many files are opened (files per second).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <lockwren/client/runtime.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "../sync/tests/other_device.hpp"
#include "bench_support.hpp"
#include "chain_setup.hpp"

namespace {

namespace sync = lockwren::sync;
namespace core = lockwren::core;
using lockwren::bench::peak_mib;
using lockwren::bench::perf_switch;
using lockwren::bench::reset_peak;
using lockwren::bench::rss_mib;
using sync::test::run_task;

constexpr std::uint64_t kMiB = 1u << 20;
// Used both to commit the large files and to size the block in BM_OpenChunk, so the two cases work
// on equal chunks.
constexpr std::uint32_t kChunk = sync::kEngineSizeLimit;

core::Bytes content_of(std::uint64_t size) {
  core::Bytes bytes(size);
  for (std::uint64_t i = 0; i < size; i += 8) {
    // Each 8-byte word is its offset times an odd constant, modulo 2^64, so no two full words of a
    // file are equal and its chunks differ, while the same size always gives the same bytes. The
    // inner loop cuts the last word short: for size 13 the word at offset 8 yields 5 bytes.
    const std::uint64_t v = i * 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return bytes;
}

// An engine beside another device of the account that owns a unit; the
// engine pulls the unit once the device has committed its files.
struct Pulled {
  lockwren::client::Runtime runtime;
  sync::test::EngineSetup setup{"bench@voorbeeld.nl"};
  sync::test::OtherDevice other;
  std::shared_ptr<sync::Engine> engine;
  sync::Uuid unit{};

  // Only the other device and its unit exist after this. A derived constructor commits its files
  // first and calls open_and_pull last, so that the one pull brings in all of them.
  explicit Pulled(const std::string& name) {
    setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
    other = sync::test::other_device(setup);
    unit = sync::test::make_unit(runtime, other, name);
  }

  void open_and_pull() {
    engine = setup.open(runtime).value();
    if (!run_task(runtime, sync::refresh_folder_list(engine))) throw std::runtime_error("list");
    auto pulled = run_task(runtime, sync::pull_unit(engine, unit, sync::PullOptions{true, false, false}));
    // A pull that returns normally can still report a folder status; anything but the default one
    // counts as a failure here, since the fetches need the unit complete.
    if (!pulled || pulled->status != sync::FolderStatus{}) throw std::runtime_error("pull");
    // The fetch targets of both cases lie under this directory.
    std::filesystem::create_directories(setup.folder_root());
  }
};

// One file per size.
struct World : Pulled {
  std::map<std::uint64_t, sync::Uuid> files;  // MiB -> node

  World() : Pulled("Groot") {
    // These sizes must cover the arguments registered for BM_FetchFile, which looks its file up
    // with at() and would throw on a size missing here.
    for (std::uint64_t mib : {64u, 1024u}) {
      files[mib] = sync::test::commit_file(runtime, other, "groot-" + std::to_string(mib) + ".bin",
                                           content_of(mib * kMiB), std::nullopt, kChunk);
    }
    open_and_pull();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_FetchFile(benchmark::State& state) {
  World& w = world();
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const auto to = w.setup.folder_root() / "opgehaald.bin";
  double peak = 0;
  double start = 0;
  double cpu = 0;
  double faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round writes a new file; removing one that doesn't exist yet is no error.
    std::filesystem::remove(to);
    // Building the world held up to 1 GiB of content in memory, so the peak is reset first;
    // otherwise it would show the seeding instead of the fetch.
    reset_peak();
    start = rss_mib();
    sync::CancelToken cancel;
    state.ResumeTiming();
    const double cpu_start = lockwren::bench::cpu_seconds();
    const double faults_start = lockwren::bench::minor_faults();
    perf_switch(true);
    auto fetched = run_task(w.runtime,
                            sync::fetch_content(w.engine, w.unit, w.files.at(mib), std::nullopt, to, cancel));
    perf_switch(false);
    cpu += lockwren::bench::cpu_seconds() - cpu_start;
    faults += lockwren::bench::minor_faults() - faults_start;
    state.PauseTiming();
    // Checked with the clock paused. A short result counts as a failure, or it would pass for a
    // fast fetch.
    if (!fetched || fetched->size != mib * kMiB) {
      state.SkipWithError("fetch failed");
      break;
    }
    peak = std::max(peak, peak_mib());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
  state.counters["peak_MiB"] = peak;
  state.counters["peak_over_start_MiB"] = peak - start;  // what the fetch added, server included
  // Average CPU time of a round, scaled from its size to 1 GiB: 0.1 s over 2 rounds of 64 MiB is
  // 0.05 * 1024 / 64 = 0.8.
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations()) * 1024.0 / static_cast<double>(mib);
  state.counters["faults_per_MiB"] = faults / static_cast<double>(state.iterations() * mib);
}
// Real time, because this thread only waits while the runtime does the fetch.
BENCHMARK(BM_FetchFile)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// open_chunk alone over range(0) MiB in 4 MiB blocks.
void BM_OpenChunk(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const core::Key32 key(core::system_random().array<32>());
  const sync::Uuid node = core::system_random().array<16>();
  const core::Bytes plain = content_of(kChunk);
  // One chunk is sealed before the clock starts and then opened again and again, so neither
  // sealing nor making content is timed.
  const core::SealedChunk sealed = core::seal_chunk(key, node, plain).value();
  const core::ChunkRef ref{sealed.id, kChunk};
  // Into one buffer, as the fetch does: the cost of opening alone, without a
  // fresh allocation per block.
  core::SecretBytes opened = core::SecretBytes::for_overwrite(kChunk);
  for (auto _ : state) {
    // Counts whole chunks: 64 MiB takes 16 opens of 4 MiB. The size should be a multiple of the
    // chunk, since 6 MiB would open 8 MiB yet be reported as 6.
    for (std::uint64_t at = 0; at < size; at += kChunk) {
      auto done = core::open_chunk_into(key, node, ref, sealed.bytes, opened.mutable_view());
      if (!done) state.SkipWithError("open_chunk_into failed");
      benchmark::DoNotOptimize(opened.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The same sizes and clock as BM_FetchFile, so that the two throughputs can be set side by side.
BENCHMARK(BM_OpenChunk)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// count files of 1-64 KiB, five in each link.
struct SmallWorld : Pulled {
  std::vector<sync::Uuid> files;

  explicit SmallWorld(std::size_t count) : Pulled("Klein") {
    // The sizes are spread by index, without randomness, so each run has the same files: the
    // remainder is at most 64,512, which gives 1,024 to 65,536 bytes. File 0 has 1,024 bytes, file
    // 1 has 8,943, and file 9 wraps around to 7,782.
    files = lockwren::bench::commit_many_files(
        runtime, other, count, 5, [](std::size_t i) { return content_of(1024 + (i * 7919) % (63 * 1024 + 1)); });
    open_and_pull();
  }
};

void BM_FetchSmallFiles(benchmark::State& state) {
  // One world per file count, built on first use before the timed loop and kept until the process
  // exits, as seeding means committing every file.
  static std::map<std::int64_t, std::unique_ptr<SmallWorld>> worlds;
  auto& slot = worlds[state.range(0)];
  if (!slot) slot = std::make_unique<SmallWorld>(static_cast<std::size_t>(state.range(0)));
  SmallWorld& w = *slot;
  constexpr std::size_t kFetchesAtOnce = 8;
  std::size_t round = 0;
  double cpu = 0;
  double switches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory for each round, so no fetch finds a target left by an earlier one.
    const auto target = w.setup.folder_root() / ("opgehaald-" + std::to_string(round++));
    std::filesystem::create_directories(target);
    state.ResumeTiming();
    const double cpu_start = lockwren::bench::cpu_seconds();
    const double switches_start = lockwren::bench::context_switches();
    // Shared by all workers: the atomic increment hands each index to exactly one of them, so a
    // worker that got small files simply takes more.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Captures by reference, and the running coroutines reach those captures through this lambda
    // object. Both it and the locals above must therefore stay alive until the workers have
    // finished.
    auto worker = [&]() -> boost::asio::awaitable<void> {
      sync::CancelToken cancel;
      // After a failure no worker starts another file, but fetches already under way run to their
      // end.
      for (std::size_t i = next++; i < w.files.size() && !failed; i = next++) {
        auto got = co_await sync::fetch_content(w.engine, w.unit, w.files[i], std::nullopt,
                                                target / ("f-" + std::to_string(i)), cancel);
        if (!got) failed = true;
      }
    };
    std::vector<std::future<void>> workers;
    perf_switch(true);
    for (std::size_t k = 0; k < kFetchesAtOnce; ++k) {
      workers.push_back(boost::asio::co_spawn(w.runtime.io_context(), worker(), boost::asio::use_future));
    }
    // Waits for the workers one after another and rethrows what a coroutine threw. The CPU and
    // switch counts are read only after this, so they cover all the fetches.
    for (auto& f : workers) f.get();
    perf_switch(false);
    cpu += lockwren::bench::cpu_seconds() - cpu_start;
    switches += lockwren::bench::context_switches() - switches_start;
    // Deleting thousands of files is kept out of the measured time.
    state.PauseTiming();
    std::filesystem::remove_all(target);
    if (failed) {
      state.SkipWithError("fetch failed");
      break;
    }
    state.ResumeTiming();
  }
  // kIsRate divides the count by the measured time, which is wall time here because of
  // UseRealTime.
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * w.files.size()),
                                                     benchmark::Counter::kIsRate);
  // Seconds to milliseconds, per file: 0.5 s for 1,000 files is 0.5 ms each.
  state.counters["cpu_ms_per_file"] = cpu * 1e3 / static_cast<double>(state.iterations() * w.files.size());
  state.counters["switches_per_file"] = switches / static_cast<double>(state.iterations() * w.files.size());
}
BENCHMARK(BM_FetchSmallFiles)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
