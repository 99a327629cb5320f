// The upload side of a push against the loopback server with a real engine:
// one large queued file prepared and uploaded by push_op (MB/s, with the
// process's peak memory), seal_chunk alone over the same bytes in the same
// run, queueing many small files (files per second), and whole pushes of a
// few small files in a small and in a large unit.
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/push/push_op.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "bench_support.hpp"
#include "engine_data.hpp"

namespace {

namespace sync = lockwren::sync;
namespace tree = lockwren::client::tree;
namespace core = lockwren::core;
using sync::test::run_task;

// Held in 64 bits, so file sizes and offsets computed from it cannot wrap at 4 GiB.
constexpr std::uint64_t kMiB = 1u << 20;

// Takes the user's place while World creates its folder: a question comes back at once as a
// Refused error, so an unattended run cannot block on input, and notices are dropped.
class Quiet final : public tree::NoticeSink {
 public:
  lockwren::client::ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(lockwren::client::ClientError(lockwren::client::ClientError::Refused{"nee"}));
  }
  void notice(const std::string&) override {}
};

using lockwren::bench::peak_mib;
using lockwren::bench::reset_peak;

// Refills one 1 MiB buffer per pass and cuts the last write to what is left: a size of 1.5 MiB
// takes two passes, the second writing 524,288 bytes. Each 8-byte word is salt plus offset times
// an odd constant, so words do not repeat within a file and the same salt gives the same bytes.
void write_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t salt) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> piece(kMiB);
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t v = (salt + at + i) * 0x9e3779b97f4a7c15ULL;
      // Shifting puts the low byte first whatever the host's byte order. The buffer length is a
      // multiple of 8, which keeps i + k inside it.
      for (int k = 0; k < 8; ++k) piece[i + k] = static_cast<char>(v >> (8 * k));
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - at)));
  }
}

// An engine signed in to its own loopback server, with one loaded unit.
struct World {
  // Members are destroyed in reverse order, so the view and this reference to the engine go before
  // the setup and the runtime the engine was opened with. Keep runtime first.
  lockwren::client::Runtime runtime;
  sync::test::EngineSetup setup{"bench@voorbeeld.nl"};
  std::shared_ptr<sync::Engine> engine;
  sync::Uuid unit{};
  tree::UnitView view;

  World() {
    // Done before the engine opens: rate limits would show up in the timings, and a quota of 2^50
    // bytes (1 PiB) leaves room for the uploads that pile up on this one account.
    setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
    setup.server().driver().control("/_test/accounts/" + sync::test::ts::uuid(setup.device().user.id()),
                                    {{"quota_bytes", 1LL << 50}});
    engine = setup.open(runtime).value();
    Quiet sink;
    auto created = run_task(runtime,
                            tree::create_new_folder(*engine->api, engine->trust.value.account, sink, "Bank", false));
    if (!created) throw std::runtime_error("folder");
    unit = created->folder_id;
    // The folder was created through the API object alone, so the order matters: refresh the
    // engine's folder list, pull the new unit, and then take its view.
    if (!run_task(runtime, sync::refresh_folder_list(engine))) throw std::runtime_error("list");
    if (!run_task(runtime, sync::pull_unit(engine, unit, sync::PullOptions{true, false, false}))) {
      throw std::runtime_error("pull");
    }
    // Kept for the life of the process and not reloaded after later pushes; queueing reads
    // root_node and key_ring from it.
    view = std::move(*sync::take_unit_view(*engine, unit));
    std::filesystem::create_directories(setup.folder_root());
  }

  // The callback ignores which folder it is asked about, which fits because World has a single
  // unit. It captures this, so a site must not outlive its World.
  sync::QueueSite site() {
    return sync::QueueSite{
        *engine->store, *engine->fs,
        [this](const sync::FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, sync::SyncError> {
          return view.key_ring;
        }};
  }

  // The file must already exist under folder_root() with this name. Returns the op id, which
  // taken() needs; a failure throws, since a benchmark has no use for a partly filled queue.
  std::int64_t queue(const std::string& name) {
    const core::Bytes bytes(name.begin(), name.end());
    auto op = sync::enqueue_new_file(site(), {unit, *view.root_node}, bytes, setup.folder_root() / name);
    if (!op) throw std::runtime_error(sync::sync_error_text(op.error()));
    return *op;
  }

  // Builds by hand the PreparedOp that push_op expects, so that one op can be timed without a
  // whole push_unit. The id must come from queue(), because the row and its key are dereferenced
  // without a check.
  sync::PreparedOp taken(std::int64_t op_id) {
    auto up = sync::with_write_tx(*engine->store, [&](sync::Transaction& tx) {
      return tx.db().execute("UPDATE outbox SET state = 2 WHERE op_id = ?1", {op_id});
    });
    if (!up) throw std::runtime_error("state");
    sync::PreparedOp p;
    // Read after the update, so that the copy handed to push_op carries the new state.
    p.op = **sync::read_op(*engine->store, op_id);
    p.effective_node = p.op.node_id;
    sync::NodeEntry entry;
    entry.node_id = p.op.node_id;
    entry.meta.kind = core::NodeKind::File;
    entry.node_key = std::make_shared<const core::Key32>(sync::open_op_key(p.op, view.key_ring)->node_key);
    p.entries.push_back(std::move(entry));
    return p;
  }
};

// Built on the first call, so a run filtered down to BM_SealChunk starts no server. Later callers
// get the same World, with the files that earlier benchmarks left in its unit.
World& world() {
  static World w;
  return w;
}

// One queued file of range(0) MiB, its blocks sealed and put by push_op.
void BM_UploadFile(benchmark::State& state) {
  World& w = world();
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  double peak = 0;
  double cpu = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "groot-" + std::to_string(n++) + ".bin";
    // n has already been incremented, so groot-0.bin is written with salt 1, groot-1.bin with salt
    // 2, and no two rounds have the same content.
    write_file(w.setup.folder_root() / name, size, n);
    sync::PreparedOp prepared = w.taken(w.queue(name));
    // Queueing made a spool copy, so the source can go before the upload; a 1 GiB run then does
    // not hold the data twice.
    std::filesystem::remove(w.setup.folder_root() / name);
    // Reset after writing and queueing, so that the peak read below belongs to push_op and not to
    // the preparation.
    reset_peak();
    sync::RoundReport report;
    const double cpu_before = lockwren::bench::cpu_seconds();
    state.ResumeTiming();
    auto outcome = run_task(w.runtime, sync::push_op(w.engine, w.view, prepared, report));
    state.PauseTiming();
    cpu += lockwren::bench::cpu_seconds() - cpu_before;
    if (!outcome || !std::holds_alternative<sync::UploadOutcome::Uploaded>(outcome->value)) {
      state.SkipWithError("upload failed");
      // SkipWithError does not leave a range-based benchmark loop by itself.
      break;
    }
    peak = std::max(peak, peak_mib());
    // The spool copy is as large as the file and is deleted here, outside the timed part, so that
    // runs do not fill the disk.
    std::filesystem::remove(w.engine->store->spool_dir() / *prepared.op.spool_name);
    // The loop stops the timer itself when it ends and expects it to be running, so each pause
    // needs its resume.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_MiB"] = peak;
  state.counters["cpu_s"] = cpu;
}
// Rates are taken over wall time: the default, CPU time of the benchmark's own thread, would leave
// out the time it spends waiting for the push.
BENCHMARK(BM_UploadFile)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// seal_chunk alone over range(0) MiB in 4 MiB blocks: the bound of the upload.
void BM_SealChunk(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const core::Key32 key(core::system_random().array<32>());
  const sync::Uuid node = core::system_random().array<16>();
  core::Bytes block(sync::kEngineSizeLimit, 0x5a);
  // Into one buffer, as the upload does: the cost of sealing alone, without a
  // fresh allocation per block.
  core::Bytes sealed;
  for (auto _ : state) {
    // With 4 MiB blocks, 64 MiB makes 16 calls and 1024 MiB makes 256. The same block is sealed
    // each time, so no time goes into producing data.
    for (std::uint64_t at = 0; at < size; at += block.size()) {
      auto id = core::seal_chunk_into(key, node, block, sealed);
      if (!id) state.SkipWithError("seal_chunk_into failed");
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SealChunk)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// range(0) new files of 1 KiB queued (spool copy, hash, row): one by one
// when range(1) is 1, else in batches of range(1) files as a tree walk
// queues them.
void BM_QueueSmallFiles(benchmark::State& state) {
  World& w = world();
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> names;
    std::string content(1024, '\0');
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back("klein-" + std::to_string(round) + "-" + std::to_string(i) + ".txt");
      // The product is formed first and then shifted, so the byte kept is bits 8 to 15: for i = 0,
      // k = 2 it is 0x13c6e >> 8 = 0x13c, stored as 0x3c.
      for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((i * 131 + k) * 0x9e37u >> 8);
      std::ofstream(w.setup.folder_root() / names.back(), std::ios::binary) << content;
    }
    ++round;
    state.ResumeTiming();
    if (batch <= 1) {
      for (const auto& name : names) benchmark::DoNotOptimize(w.queue(name));
      continue;
    }
    for (std::size_t from = 0; from < count; from += batch) {
      std::vector<sync::NewFile> files;
      // The bound cuts the last batch short: 250 files in batches of 100 would give 100, 100 and
      // 50.
      for (std::size_t i = from; i < std::min(count, from + batch); ++i) {
        files.push_back(sync::NewFile{{w.unit, *w.view.root_node},
                                      core::Bytes(names[i].begin(), names[i].end()),
                                      w.setup.folder_root() / names[i]});
      }
      for (auto& queued : sync::enqueue_new_files(w.site(), files)) {
        if (!queued) throw std::runtime_error(sync::sync_error_text(queued.error()));
      }
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueSmallFiles)
    ->Args({10'000, 1})
    ->Args({10'000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// One push of range(1) new small files already queued, in a unit that holds
// at least range(0) files: the part of a push that does not grow with its
// batch (pulls, lease, link), and what grows with the unit instead.
void BM_PushSmallBatch(benchmark::State& state) {
  World& w = world();
  const auto unit_files = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  // Static, so the fill carries over between argument sets: the first run with 20,000 pushes ten
  // batches of 2,000 and the second finds them there. Files pushed by the timed loop are not
  // counted, hence "at least".
  static std::size_t held = 0;
  while (held < unit_files) {
    std::vector<sync::NewFile> files;
    for (std::size_t i = 0; i < 2'000 && held + i < unit_files; ++i) {
      const std::string name = "vul-" + std::to_string(held + i) + ".txt";
      std::ofstream(w.setup.folder_root() / name, std::ios::binary) << name;
      files.push_back(sync::NewFile{
          {w.unit, *w.view.root_node}, core::Bytes(name.begin(), name.end()), w.setup.folder_root() / name});
    }
    for (auto& queued : sync::enqueue_new_files(w.site(), files)) {
      if (!queued) throw std::runtime_error(sync::sync_error_text(queued.error()));
    }
    auto pushed = run_task(w.runtime, sync::push_unit(w.engine, w.unit, true));
    // held may grow only by files that really arrived, or later runs would measure a smaller unit
    // than their argument says.
    if (!pushed || lockwren::bench::done_ops(*pushed) != files.size()) throw std::runtime_error("fill");
    held += files.size();
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < count; ++i) {
      // Both arguments, the round and the index go into the name, so runs that share the unit
      // never queue the same name twice.
      const std::string name = "duw-" + std::to_string(unit_files) + "-" + std::to_string(count) + "-" +
                               std::to_string(round) + "-" + std::to_string(i) + ".txt";
      std::ofstream(w.setup.folder_root() / name, std::ios::binary) << name;
      w.queue(name);
    }
    ++round;
    state.ResumeTiming();
    auto pushed = run_task(w.runtime, sync::push_unit(w.engine, w.unit, true));
    if (!pushed || lockwren::bench::done_ops(*pushed) != count) {
      state.SkipWithError("push failed");
      break;
    }
  }
}
BENCHMARK(BM_PushSmallBatch)
    ->Args({0, 1})
    ->Args({0, 128})
    ->Args({20'000, 1})
    ->Args({20'000, 128})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

// Benchmarks run in one process in the order they were registered, which is what lets them share
// world() and held.
BENCHMARK_MAIN();
