// Sync of a data set from device A to device B through the loopback server,
// beside restic backing the same data up to a local repository and restoring
// it, and beside Syncthing carrying it between two instances on loopback.
// Data sets: 0 a tree of 10,000 files of 1-64 KiB in 100 folders, 1 one file
// of 1 GiB, 2 the first 1,000 files of set 0 (for quick runs). Both engines
// and the server live in this one process; peak memory is VmHWM per phase,
// reset between phases. Restic's peak is the largest child's maximum resident
// size. Each source stays until its copy has arrived and goes outside the
// timing: on a journal-less ext4 a create skips, one by one, the inodes freed
// in the last minutes, a cost a receiving device on its own disk never pays.
// For the same reason each data set is written after the disk's caches were
// dropped, so no tool pays for the one timed before it.
// A run needs about 4 GiB in the benchmark directory: LOCKWREN_BENCH_DIR, by
// default /var/tmp, which is on disk where /tmp may be tmpfs. Every file of
// every side (data, engine state, the server's data, the peers') lives there.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "bench_support.hpp"
#include "engine_data.hpp"
#include "syncthing_peer.hpp"

// Every draw of system random bytes in this process (engines and server),
// counted and timed here and passed on to libsodium: the executable's
// definition comes first in symbol lookup, so calls from the static libraries
// and from libsodium's own exported functions all come through it.
namespace {
std::atomic<std::uint64_t> g_random_calls{0};
std::atomic<std::uint64_t> g_random_ns{0};
}  // namespace

extern "C" void randombytes_buf(void* buf, std::size_t size) {
  using Fn = void (*)(void*, std::size_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "randombytes_buf"));
  const auto start = std::chrono::steady_clock::now();
  real(buf, size);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  g_random_calls.fetch_add(1, std::memory_order_relaxed);
  g_random_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
}

namespace {

namespace sync = lockwren::sync;
namespace tree = lockwren::client::tree;
namespace core = lockwren::core;
namespace client = lockwren::client;
using sync::test::run_task;
using sync::test::TempDir;

using lockwren::bench::DataFile;
using lockwren::bench::done_ops;
using lockwren::bench::kKiB;
using lockwren::bench::kMiB;
using lockwren::bench::must;
using lockwren::bench::queue_data_set;
using lockwren::bench::Quiet;
using lockwren::bench::write_data_set;
constexpr std::size_t kTreeFolders = 100;
constexpr std::size_t kTreeFilesPerFolder = 100;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using lockwren::bench::context_switches;
using lockwren::bench::cpu_seconds;
using lockwren::bench::peak_mib;
using lockwren::bench::reset_peak;

std::vector<DataFile> data_set(std::int64_t which) {
  std::vector<DataFile> files;
  if (which == 1) {
    files.push_back({"groot.bin", 1024 * kMiB});
    return files;
  }
  const std::size_t folders = which == 2 ? kTreeFolders / 10 : kTreeFolders;
  for (std::size_t d = 0; d < folders; ++d) {
    for (std::size_t f = 0; f < kTreeFilesPerFolder; ++f) {
      const std::size_t n = d * kTreeFilesPerFolder + f;
      files.push_back({std::filesystem::path("map-" + std::to_string(d)) / ("bestand-" + std::to_string(f) + ".dat"),
                       kKiB + (n * 7919) % (63 * kKiB + 1)});
    }
  }
  return files;
}

// ---- restic ----------------------------------------------------------------

struct Spawned {
  int error = 0;   // errno of the spawn, 0 when it ran
  int status = 0;  // wait status
  double peak_mib = 0;
};

// Runs argv without a shell, with the password in the child's environment only.
Spawned run_restic(std::vector<std::string> args, const core::SecretString& password_entry) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("RESTIC_")) continue;
    envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(password_entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  Spawned result;
  pid_t pid = 0;
  result.error = posix_spawnp(&pid, "restic", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result.error != 0) return result;
  rusage usage{};
  while (::wait4(pid, &result.status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

bool succeeded(const Spawned& s) { return s.error == 0 && WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0; }

// restic init, backup of the data set and restore of it into a fresh directory.
void BM_ResticBackupRestore(benchmark::State& state) {
  const std::vector<DataFile> files = data_set(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir temp;
    const auto data = temp.path() / "gegevens";
    const auto repo = temp.path() / "opslag";
    const auto cache = temp.path() / "cache";
    const auto target = temp.path() / "terug";
    const std::uint64_t bytes = write_data_set(data, files);
    const core::Key32 secret(core::system_random().array<32>());
    core::SecretString password_entry("RESTIC_PASSWORD=");
    for (std::size_t i = 0; i < secret.size(); ++i) {
      constexpr char kDigits[] = "0123456789abcdef";
      password_entry.push_back(kDigits[secret.data()[i] >> 4]);
      password_entry.push_back(kDigits[secret.data()[i] & 0xf]);
    }
    const std::vector<std::string> base{"restic", "--quiet", "--cache-dir", cache.string(), "-r", repo.string()};
    auto with = [&](std::initializer_list<std::string> more) {
      std::vector<std::string> args(base);
      args.insert(args.end(), more);
      return args;
    };
    const Spawned init = run_restic(with({"init"}), password_entry);
    if (init.error == ENOENT) {
      state.SkipWithError("restic is not installed");
      break;
    }
    if (!succeeded(init)) {
      state.SkipWithError("restic init failed");
      break;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const Spawned backup = run_restic(with({"backup", "--host", "bench", data.string()}), password_entry);
    const double backup_s = seconds_since(start);
    const auto restore_start = std::chrono::steady_clock::now();
    const Spawned restore = run_restic(with({"restore", "latest", "--target", target.string()}), password_entry);
    const double restore_s = seconds_since(restore_start);
    state.PauseTiming();
    if (!succeeded(backup) || !succeeded(restore)) {
      state.SkipWithError("restic backup or restore failed");
      break;
    }
    std::error_code ec;
    std::size_t restored = 0;
    for (const DataFile& file : files) {
      restored += std::filesystem::file_size(target / data.relative_path() / file.relative, ec) == file.size ? 1 : 0;
    }
    if (restored != files.size()) {
      state.SkipWithError("restic restored fewer files or other sizes");
      break;
    }
    state.counters["backup_s"] = backup_s;
    state.counters["restore_s"] = restore_s;
    state.counters["total_s"] = backup_s + restore_s;
    state.counters["backup_peak_MiB"] = backup.peak_mib;
    state.counters["restore_peak_MiB"] = restore.peak_mib;
    state.counters["files"] = static_cast<double>(files.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ResticBackupRestore)
    ->ArgName("set")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---- Syncthing -------------------------------------------------------------

// From A's scan to B holding every file: A's folder is unpaused with the data
// set in place, and B's folder status is read every 50 ms.
void BM_SyncthingAtoB(benchmark::State& state) {
  const std::vector<DataFile> files = data_set(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir temp;
    const auto a_data = temp.path() / "a-map";
    const auto b_data = temp.path() / "b-map";
    std::filesystem::create_directories(b_data);
    const std::uint64_t bytes = write_data_set(a_data, files);
    auto key = [] {
      const auto raw = core::system_random().array<16>();
      return core::to_hex(core::ByteView(raw.data(), raw.size()));
    };
    lockwren::bench::SyncthingInstance a(temp.path() / "a-home", key());
    lockwren::bench::SyncthingInstance b(temp.path() / "b-home", key());
    if (const int error = a.start(); error != 0) {
      state.SkipWithError(error == ENOENT ? "syncthing is not installed" : "syncthing did not start");
      break;
    }
    if (b.start() != 0) {
      state.SkipWithError("syncthing did not start");
      break;
    }
    a.introduce(b);
    b.introduce(a);
    a.add_folder("bank", a_data, b, true);
    b.add_folder("bank", b_data, a, false);
    bool connected = false;
    for (int i = 0; i < 600 && !(connected = a.connected_to(b)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!connected) {
      state.SkipWithError("the Syncthing instances did not connect");
      break;
    }
    const double cpu_start = lockwren::bench::process_cpu_seconds(a.pid()) +
                             lockwren::bench::process_cpu_seconds(b.pid());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    a.set_paused("bank", false);
    bool done = false;
    while (!done && seconds_since(start) < 3600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto status = b.folder_status("bank");
      // Byte totals count each folder too, so files are counted and their
      // sizes checked once it is done.
      done = status.at("localFiles").get<std::uint64_t>() == files.size() &&
             status.at("needTotalItems").get<std::uint64_t>() == 0 && status.at("state").get<std::string>() == "idle";
    }
    const double total_s = seconds_since(start);
    state.PauseTiming();
    const double cpu_s = lockwren::bench::process_cpu_seconds(a.pid()) + lockwren::bench::process_cpu_seconds(b.pid()) -
                         cpu_start;
    const double a_peak = lockwren::bench::process_peak_mib(a.pid());
    const double b_peak = lockwren::bench::process_peak_mib(b.pid());
    a.stop();
    b.stop();
    std::error_code ec;
    std::size_t arrived = 0;
    for (const DataFile& file : files) {
      arrived += std::filesystem::file_size(b_data / file.relative, ec) == file.size ? 1 : 0;
    }
    if (!done || arrived != files.size()) {
      state.SkipWithError(
          ("Syncthing delivered " + std::to_string(arrived) + " of " + std::to_string(files.size())).c_str());
      break;
    }
    state.counters["total_s"] = total_s;
    state.counters["cpu_s"] = cpu_s;
    state.counters["a_peak_MiB"] = a_peak;
    state.counters["b_peak_MiB"] = b_peak;
    state.counters["files"] = static_cast<double>(files.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SyncthingAtoB)
    ->ArgName("set")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---- our sync --------------------------------------------------------------

// Device A: an engine signed in to its own loopback server. Device B: a
// second device of the same account with a profile, database and folder of
// its own, opened as a second engine on the same server.
struct World {
  client::Runtime runtime;
  sync::test::EngineSetup setup{"bench@voorbeeld.nl"};
  TempDir b_dir;
  sync::EngineOptions b_options;
  std::shared_ptr<sync::Engine> a;
  std::shared_ptr<sync::Engine> b;

  World() {
    setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
    setup.server().driver().control("/_test/accounts/" + sync::test::ts::uuid(setup.device().user.id()),
                                    {{"quota_bytes", 1LL << 50}});
    a = setup.open(runtime).value();
    std::filesystem::create_directories(setup.folder_root());
    b = open_second_device();
  }

  std::shared_ptr<sync::Engine> open_second_device() {
    b_options = setup.add_device(b_dir.path());
    std::filesystem::create_directories(b_options.folder_root);
    return setup.open(runtime, b_options).value();
  }
};

World& world() {
  static World w;
  return w;
}

struct FetchTotals {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::string error;  // the first failure
};

// B fetches as a provider does when many files are opened: several at once,
// each worker taking the next file until none is left.
FetchTotals fetch_all(client::Runtime& runtime, const std::shared_ptr<sync::Engine>& engine, const sync::Uuid& unit,
                      const std::vector<sync::Uuid>& nodes, const std::filesystem::path& target) {
  constexpr std::size_t kFetchesAtOnce = 8;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  FetchTotals totals;
  auto worker = [&]() -> boost::asio::awaitable<void> {
    sync::CancelToken cancel;
    for (std::size_t i = next++; i < nodes.size(); i = next++) {
      auto got = co_await sync::fetch_content(engine, unit, nodes[i], std::nullopt, target / ("f-" + std::to_string(i)),
                                              cancel);
      std::lock_guard lock(mutex);
      if (!got) {
        if (totals.error.empty()) totals.error = sync::sync_error_text(got.error());
        next = nodes.size();
        co_return;
      }
      ++totals.files;
      totals.bytes += got->size;
    }
  };
  std::vector<std::future<void>> workers;
  for (std::size_t k = 0; k < kFetchesAtOnce; ++k) {
    workers.push_back(boost::asio::co_spawn(runtime.io_context(), worker(), boost::asio::use_future));
  }
  for (auto& w : workers) w.get();
  return totals;
}

// API requests the server logged since the last call, the log emptied.
double api_requests(World& w) {
  auto& driver = w.setup.server().driver();
  double n = 0;
  for (const auto& entry : driver.request_log()) n += entry["path"].get<std::string>().starts_with("/api/") ? 1 : 0;
  driver.clear_request_log();
  return n;
}

// Sync of the data set: A queues and pushes into a fresh folder, B pulls and
// fetches every file to its own disk.
void BM_SyncAtoB(benchmark::State& state) {
  World& w = world();
  const std::vector<DataFile> files = data_set(state.range(0));
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Quiet sink;
    auto created = run_task(w.runtime, tree::create_new_folder(*w.a->api, w.a->trust.value.account, sink,
                                                               "Bank-" + std::to_string(round++), false));
    if (!created) {
      state.SkipWithError("folder not created");
      break;
    }
    const sync::Uuid unit = created->folder_id;
    must(run_task(w.runtime, sync::refresh_folder_list(w.a)), "folder list A");
    must(run_task(w.runtime, sync::pull_unit(w.a, unit, sync::PullOptions{true, false, false})), "pull A");
    const tree::UnitView view = std::move(*sync::take_unit_view(*w.a, unit));
    const auto source = w.setup.folder_root() / ("bron-" + std::to_string(round));
    const std::uint64_t bytes = write_data_set(source, files);

    // A: queue and push.
    (void)api_requests(w);
    reset_peak();
    const std::uint64_t random_calls_start = g_random_calls.load();
    const std::uint64_t random_ns_start = g_random_ns.load();
    state.ResumeTiming();
    const auto a_start = std::chrono::steady_clock::now();
    double a_cpu = -cpu_seconds();
    double a_switches = -context_switches();
    const std::size_t queued = queue_data_set(*w.a, view, source, files);
    const double queue_s = seconds_since(a_start);
    const auto push_start = std::chrono::steady_clock::now();
    const double push_cpu_start = cpu_seconds();
    std::size_t done = 0;
    for (int pushes = 0; pushes < 8 && done < queued; ++pushes) {
      auto pushed = run_task(w.runtime, sync::push_unit(w.a, unit, true));
      if (!pushed) {
        state.SkipWithError(("push failed: " + sync::sync_error_text(pushed.error())).c_str());
        break;
      }
      done += done_ops(*pushed);
    }
    const double a_s = queue_s + seconds_since(push_start);
    const double push_cpu_s = cpu_seconds() - push_cpu_start;
    a_cpu += cpu_seconds();
    a_switches += context_switches();
    state.PauseTiming();
    const double a_peak = peak_mib();
    const double a_requests = api_requests(w);
    if (done < queued) {
      state.SkipWithError(("pushed " + std::to_string(done) + " of " + std::to_string(queued)).c_str());
      break;
    }

    // B: pull and fetch every file.
    reset_peak();
    const auto target = w.b_options.folder_root / ("Bank-" + std::to_string(round));
    std::filesystem::create_directories(target);
    state.ResumeTiming();
    const auto b_start = std::chrono::steady_clock::now();
    const double b_cpu_start = cpu_seconds();
    const double b_switches_start = context_switches();
    must(run_task(w.runtime, sync::refresh_folder_list(w.b)), "folder list B");
    must(run_task(w.runtime, sync::pull_unit(w.b, unit, sync::PullOptions{true, false, false})), "pull B");
    const double pull_s = seconds_since(b_start);
    const auto nodes = must(
        sync::with_read_tx(*w.b->store, [&](sync::Transaction& tx) { return sync::live_nodes(tx.db(), unit); }),
        "nodes B");
    std::vector<sync::Uuid> file_nodes;
    for (const sync::NodeRow& node : nodes) {
      if (node.kind == 1) file_nodes.push_back(node.node_id);
    }
    const FetchTotals got = fetch_all(w.runtime, w.b, unit, file_nodes, target);
    const std::size_t fetched = got.files;
    const std::uint64_t fetched_bytes = got.bytes;
    if (!got.error.empty()) state.SkipWithError(("fetch failed: " + got.error).c_str());
    const double b_s = seconds_since(b_start);
    const double b_cpu = cpu_seconds() - b_cpu_start;
    const double b_switches = context_switches() - b_switches_start;
    state.PauseTiming();
    const double b_peak = peak_mib();
    const double b_requests = api_requests(w);
    std::filesystem::remove_all(target);
    std::filesystem::remove_all(source);
    if (fetched != files.size() || fetched_bytes != bytes) {
      state.SkipWithError(("fetched " + std::to_string(fetched) + " of " + std::to_string(files.size())).c_str());
      break;
    }
    state.counters["a_queue_s"] = queue_s;
    state.counters["a_queue_push_s"] = a_s;
    state.counters["a_push_cpu_s"] = push_cpu_s;
    state.counters["b_pull_s"] = pull_s;
    state.counters["b_pull_fetch_s"] = b_s;
    state.counters["total_s"] = a_s + b_s;
    state.counters["a_cpu_s"] = a_cpu;
    state.counters["b_cpu_s"] = b_cpu;
    state.counters["a_switches"] = a_switches;
    state.counters["b_switches"] = b_switches;
    state.counters["a_peak_MiB"] = a_peak;
    state.counters["b_peak_MiB"] = b_peak;
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["a_requests_per_file"] = a_requests / static_cast<double>(files.size());
    state.counters["b_requests_per_file"] = b_requests / static_cast<double>(files.size());
    // System random bytes drawn during the timed sync (outside it only the
    // folder's creation draws), against its wall and CPU time.
    const auto random_calls = static_cast<double>(g_random_calls.load() - random_calls_start);
    const double random_s = static_cast<double>(g_random_ns.load() - random_ns_start) / 1e9;
    state.counters["random_calls_per_file"] = random_calls / static_cast<double>(files.size());
    state.counters["random_us_per_file"] = 1e6 * random_s / static_cast<double>(files.size());
    state.counters["random_pct_of_wall"] = 100.0 * random_s / (a_s + b_s);
    state.counters["random_pct_of_cpu"] = 100.0 * random_s / (a_cpu + b_cpu);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SyncAtoB)
    ->ArgName("set")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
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
