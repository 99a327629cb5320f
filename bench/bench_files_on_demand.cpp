// Files on demand through our FUSE mount beside rclone's, in one run:
// B1 listing a folder of many files with a stat of each entry (cold, the
// first listing after mounting, and warm, the second); B2 reading a large
// file that is not on disk (ours dehydrated, rclone's with an empty VFS
// cache), time to first byte too, and to the first byte of a read of its
// last MiB; B3 creating many 4 KiB files in a new
// folder, our time until the provider queued them all and until they are
// all on the server, beside the engine's own intake of as many files, and
// the resident memory our process keeps once they are pushed, once the
// folder stood idle a while and after the disconnect; B4 opening and
// reading a 1 KiB file that is not on disk.
//
// Ours: engine A pushes the data set to the test server, which runs as a
// process of its own as rclone's server does; engine B, a second device of
// the account, has the provider's folder connected and mounted. The peer: rclone serving a directory over loopback WebDAV, a crypt
// remote on top, mounted with --vfs-cache-mode full. Both are seeded outside
// the timing. A process never touches a mount it serves, so every measured
// file operation runs in a child: this program again with --probe.
//
// Each case runs 3 times and reports the median. Sizes are flags (taken out
// before Google Benchmark reads its own): --fod_list_files=10000,
// --fod_big_mib=1024, --fod_new_files=10000, --fod_queue_wait_s=600 (B3's
// bound on waiting for the queue), --fod_rclone_uploads=1 (0 leaves out
// B3's rclone part, its upload taking minutes). Files live under
// LOCKWREN_BENCH_DIR (default /var/tmp); the run needs about 3x the large
// file there. Needs rclone (scripts/install-deps.sh bench) and /dev/fuse;
// without either, every case is skipped with the reason.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/event_pump.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/provider_binding.hpp>
#include <lockwren/provider/win/placeholders.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "../sync/tests/engine_setup.hpp"
#include "bench_support.hpp"
#include "engine_data.hpp"
#include "rclone_peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = lockwren::sync;
namespace cf = lockwren::platform::cf;
namespace ffi = lockwren::ffi;
namespace provider = lockwren::provider;
namespace client = lockwren::client;
using namespace std::chrono_literals;
using lockwren::bench::kKiB;
using lockwren::bench::kMiB;
using lockwren::bench::must;
using sync::test::run_task;
using sync::test::TempDir;

constexpr int kRepetitions = 3;
constexpr std::size_t kReadPiece = kMiB;
constexpr const char* kListFolder = "lijst";
constexpr const char* kBigFile = "groot.bin";

struct Sizes {
  std::size_t list_files = 10'000;
  std::uint64_t big_mib = 1024;
  std::size_t new_files = 10'000;
  std::uint64_t queue_wait_s = 600;  // how long B3 waits for the provider to queue every file
  bool rclone_uploads = true;        // whether B3 runs rclone's part
};
Sizes g_sizes;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// ---- the probe: the measured file operations, in a child ---------------------

// "entries seconds": readdir of `dir` with an fstatat of every entry.
int probe_list(const char* dir) {
  const auto start = std::chrono::steady_clock::now();
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 2;
  std::size_t entries = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 3;
    ++entries;
  }
  ::closedir(d);
  std::printf("%zu %.6f\n", entries, seconds_since(start));
  return 0;
}

// "bytes first_byte_seconds seconds": open and read to the end in 1 MiB reads.
int probe_read(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 2;
  std::vector<char> buffer(kReadPiece);
  std::uint64_t total = 0;
  double first = -1;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) return 3;
    if (got == 0) break;
    if (first < 0) first = seconds_since(start);
    total += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  std::printf("%llu %.6f %.6f\n", static_cast<unsigned long long>(total), first, seconds_since(start));
  return 0;
}

// "first_byte_seconds": open, then one 1 MiB read at the file's last MiB;
// then, untimed, the whole file, so that the fetch the read started ends.
int probe_tail(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 2;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kReadPiece)) return 3;
  std::vector<char> buffer(kReadPiece);
  if (::pread(fd, buffer.data(), buffer.size(), st.st_size - static_cast<off_t>(kReadPiece)) <= 0) return 4;
  const double first = seconds_since(start);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) return 5;
    if (got == 0) break;
  }
  ::close(fd);
  std::printf("%.6f\n", first);
  return 0;
}

// "start_ns seconds": makes `dir`, then creates, writes and closes `count`
// files of `size` bytes in it; start_ns is the steady clock at the first.
int probe_create(const char* dir, std::size_t count, std::size_t size) {
  if (::mkdir(dir, 0755) != 0) return 2;
  std::string content(size, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = std::string(dir) + "/nieuw-" + std::to_string(i) + ".dat";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return 3;
    content[0] = static_cast<char>('a' + i % 26);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 4;
    if (::close(fd) != 0) return 5;
  }
  std::printf("%lld %.6f\n", static_cast<long long>(start.time_since_epoch().count()), seconds_since(start));
  return 0;
}

int run_probe(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  if (what == "list" && argc == 4) return probe_list(argv[3]);
  if (what == "read" && argc == 4) return probe_read(argv[3]);
  if (what == "tail" && argc == 4) return probe_tail(argv[3]);
  if (what == "create" && argc == 6) {
    return probe_create(argv[3], std::stoul(argv[4]), std::stoul(argv[5]));
  }
  return 1;
}

// The probe's figures, or none when it failed.
std::optional<std::vector<double>> probe(const std::vector<std::string>& args) {
  std::vector<std::string> command{fs::read_symlink("/proc/self/exe").string(), "--probe"};
  command.insert(command.end(), args.begin(), args.end());
  const auto ran = cf::test::run_tool(command, {}, std::chrono::seconds(3600));
  if (ran.status != 0) return std::nullopt;
  std::istringstream in(ran.out);
  std::vector<double> figures;
  for (double v = 0; in >> v;) figures.push_back(v);
  return figures;
}

// ---- ours ----------------------------------------------------------------------

// Engine A and the server, with the data set pushed; engine B, whose folder
// is connected and mounted while `folder` is set.
struct Ours {
  client::Runtime runtime;
  sync::test::EngineSetup setup{"bench@voorbeeld.nl", LOCKWREN_TESTSERVER_PROGRAM};
  TempDir b_dir;
  std::shared_ptr<sync::Engine> a;
  std::shared_ptr<sync::Engine> b;
  sync::EngineOptions b_options;
  sync::Uuid unit{};
  std::shared_ptr<ffi::EngineFacade> facade;
  std::unique_ptr<cf::CloudFiles> files;
  std::shared_ptr<provider::ProviderBinding> binding;
  std::shared_ptr<ffi::EngineSubscription> subscription;
  std::unique_ptr<provider::FolderConnection> folder;
  double first_sync_s = 0;

  fs::path root() const { return b_options.folder_root; }

  // Pushes the data set under `source` from A into the account's root folder.
  void push_data_set(const fs::path& source, const std::vector<lockwren::bench::DataFile>& data) {
    setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
    setup.server().driver().control("/_test/accounts/" + sync::test::ts::uuid(setup.device().user.id()),
                                    {{"quota_bytes", 1LL << 50}});
    a = setup.open(runtime).value();
    lockwren::bench::Quiet sink;
    auto created = run_task(runtime,
                            client::tree::create_new_folder(*a->api, a->trust.value.account, sink, "Lockwren", true));
    if (!created) throw std::runtime_error("root folder not created");
    unit = created->folder_id;
    must(run_task(runtime, sync::refresh_folder_list(a)), "folder list A");
    must(run_task(runtime, sync::pull_unit(a, unit, sync::PullOptions{true, false, false})), "pull A");
    const client::tree::UnitView view = std::move(*sync::take_unit_view(*a, unit));
    const std::size_t queued = lockwren::bench::queue_data_set(*a, view, source, data);
    std::size_t done = 0;
    for (int pushes = 0; pushes < 8 && done < queued; ++pushes) {
      done += lockwren::bench::done_ops(must(run_task(runtime, sync::push_unit(a, unit, true)), "push A"));
    }
    if (done < queued) throw std::runtime_error("pushed " + std::to_string(done) + " of " + std::to_string(queued));
    b_options = setup.add_device(b_dir.path());
    b = setup.open(runtime, b_options).value();
    facade = std::make_shared<ffi::EngineFacade>(runtime, b);
  }

  // Connects and mounts B's folder as the host does, and waits for its first
  // synchronisation; empty on success.
  std::string connect() {
    cf::install_mount_face(&cf::mount_fuse_face);
    cf::CloudFilesOptions options;
    options.data_dir = b_dir.path() / "cf";
    options.registry_file = b_dir.path() / "config" / "syncroots.json";
    options.mount = true;
    auto opened = cf::open_cloud_files(options);
    if (!opened) return "model not opened";
    files = std::move(*opened);
    provider::FolderOptions folder_options;
    folder_options.sync_root = root();
    folder_options.temp_dir = b_options.profile_dir / "tmp";
    folder_options.sync_root_id = "Lockwren!S-1-5-21-1-2-3-1000!bench";
    folder_options.registry = provider::win::RegistryPlace{options.registry_file};
    auto factory = provider::provider_binding_factory(facade, runtime);
    const auto start = std::chrono::steady_clock::now();
    auto made = provider::connect_sync_folder(
        *files,
        [&](std::shared_ptr<provider::win::WinFs> fs, const provider::ProviderConfig& config) {
          auto made_binding = factory(std::move(fs), config);
          binding = std::dynamic_pointer_cast<provider::ProviderBinding>(made_binding);
          return made_binding;
        },
        folder_options);
    if (!made) return "folder not connected: " + std::string(made.error().name());
    folder = std::move(*made);
    subscription = facade->subscribe(binding->listener());
    if (!folder->first_sync().wait_for(3600s)) return "first synchronisation did not end";
    first_sync_s = seconds_since(start);
    return {};
  }

  // Waits, outside any timing, until the engine has sent every queued
  // operation: a round still pushing must not run into the next case or
  // into the stop; false when that took longer than `limit`.
  bool wait_until_sent(std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      auto count = facade->pending_op_count();
      if (count && *count == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Seconds engine A takes to queue `count` new files of `size` bytes in a
  // new folder `name` of the root, as a tree walk does, and push them all.
  // The files are written, and A brought up to date, before the clock starts.
  double engine_intake(const std::string& name, std::size_t count, std::uint64_t size) {
    const fs::path source = setup.folder_root() / "bron-direct";
    std::vector<lockwren::bench::DataFile> data;
    for (std::size_t i = 0; i < count; ++i) {
      data.push_back({fs::path(name) / ("nieuw-" + std::to_string(i) + ".dat"), size});
    }
    lockwren::bench::write_data_set(source, data);
    must(run_task(runtime, sync::pull_unit(a, unit, sync::PullOptions{true, false, false})), "pull A");
    const client::tree::UnitView view = std::move(*sync::take_unit_view(*a, unit));
    const auto start = std::chrono::steady_clock::now();
    const std::size_t queued = lockwren::bench::queue_data_set(*a, view, source, data);
    std::size_t done = 0;
    for (int pushes = 0; pushes < 64 && done < queued; ++pushes) {
      done += lockwren::bench::done_ops(must(run_task(runtime, sync::push_unit(a, unit, true)), "push A"));
    }
    const double took = seconds_since(start);
    fs::remove_all(source);
    if (done < queued) throw std::runtime_error("pushed " + std::to_string(done) + " of " + std::to_string(queued));
    return took;
  }

  void disconnect() {
    subscription.reset();
    if (folder) (void)folder->stop();
    folder.reset();
    binding.reset();
    files.reset();
  }

  // The engine's item under `parent_key` with this name.
  std::optional<ffi::ItemRecord> child(const std::string& parent_key, const std::string& name) {
    auto children = facade->list_children(parent_key);
    if (!children) return std::nullopt;
    for (const auto& item : *children) {
      if (item.name == name && !item.trashed) return item;
    }
    return std::nullopt;
  }
  std::string root_key() {
    auto view = facade->root_item_view();
    return view && *view ? (**view).key : std::string();
  }
};

// ---- the world: both sides seeded once ---------------------------------------

struct World {
  std::string skip;  // why nothing can run, when set
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<lockwren::bench::RclonePeer> rclone;
  std::unique_ptr<Ours> ours;
  double ours_seed_s = 0;
  double rclone_seed_s = 0;

  World() {
    if (!cf::fuse_device_present()) {
      skip = "no /dev/fuse: the mounts cannot be made";
      return;
    }
    if (cf::test::run_tool({"rclone", "version"}).status != 0) {
      skip = "rclone is not installed (scripts/install-deps.sh bench installs it)";
      return;
    }
    dir = std::make_unique<TempDir>();
    ours = std::make_unique<Ours>();
    // The engine queues only files below its own folder.
    const fs::path source = ours->setup.folder_root() / "bron";
    std::vector<lockwren::bench::DataFile> data;
    for (std::size_t i = 0; i < g_sizes.list_files; ++i) {
      data.push_back({fs::path(kListFolder) / ("bestand-" + std::to_string(i) + ".dat"), kKiB});
    }
    data.push_back({kBigFile, g_sizes.big_mib * kMiB});
    lockwren::bench::write_data_set(source, data);

    rclone = std::make_unique<lockwren::bench::RclonePeer>(dir->path() / "rclone");
    if (skip = rclone->start(); !skip.empty()) return;
    auto start = std::chrono::steady_clock::now();
    if (skip = rclone->seed(source); !skip.empty()) return;
    rclone_seed_s = seconds_since(start);

    start = std::chrono::steady_clock::now();
    try {
      ours->push_data_set(source, data);
    } catch (const std::exception& e) {
      skip = std::string("our data set not pushed: ") + e.what();
      return;
    }
    ours_seed_s = seconds_since(start);
    fs::remove_all(source);
  }
};

World& world() {
  static World w;
  return w;
}

bool ready(benchmark::State& state) {
  World& w = world();
  if (!w.skip.empty()) {
    state.SkipWithError(("skipped: " + w.skip).c_str());
    return false;
  }
  return true;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ours,
            const std::vector<double>& theirs) {
  const double o = median(ours);
  const double t = median(theirs);
  state.counters["ours_" + name] = o;
  state.counters["rclone_" + name] = t;
  state.counters["ratio_" + name] = t > 0 ? o / t : 0;
}

// B1: readdir and fstatat of every entry, cold (first after mounting) and
// warm (second), each side remounted for every repetition.
void BM_B1_ListFolder(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  for (auto _ : state) {
    std::vector<double> ours_cold, ours_warm, theirs_cold, theirs_warm, first_sync;
    std::string failure;
    for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
      if (failure = w.ours->connect(); !failure.empty()) break;
      first_sync.push_back(w.ours->first_sync_s);
      const std::string ours_dir = (w.ours->root() / kListFolder).string();
      auto cold = probe({"list", ours_dir});
      auto warm = probe({"list", ours_dir});
      w.ours->disconnect();
      if (!cold || !warm || (*cold)[0] != static_cast<double>(g_sizes.list_files)) {
        failure = "our listing failed or missed entries";
        break;
      }
      ours_cold.push_back((*cold)[1]);
      ours_warm.push_back((*warm)[1]);

      if (failure = w.rclone->mount(false); !failure.empty()) break;
      const std::string their_dir = (w.rclone->mount_point() / kListFolder).string();
      cold = probe({"list", their_dir});
      warm = probe({"list", their_dir});
      w.rclone->unmount();
      if (!cold || !warm || (*cold)[0] != static_cast<double>(g_sizes.list_files)) {
        failure = "rclone's listing failed or missed entries";
        break;
      }
      theirs_cold.push_back((*cold)[1]);
      theirs_warm.push_back((*warm)[1]);
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    report(state, "cold_s", ours_cold, theirs_cold);
    report(state, "warm_s", ours_warm, theirs_warm);
    state.counters["ours_first_sync_s"] = median(first_sync);
    state.counters["ours_seed_s"] = w.ours_seed_s;
    state.counters["rclone_seed_s"] = w.rclone_seed_s;
    state.counters["files"] = static_cast<double>(g_sizes.list_files);
  }
}
BENCHMARK(BM_B1_ListFolder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// B2: open and read to the end a file not on disk; ours dehydrated before
// each repetition, rclone's cache emptied; then a read of its last MiB
// first (last_mib_first_byte_s). Phase figure: the engine's own
// fetch of the same content to a temporary file, outside the mount.
void BM_B2_ReadLargeFile(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  for (auto _ : state) {
    std::vector<double> ours_total, ours_first, theirs_total, theirs_first, engine_fetch, ours_tail, theirs_tail;
    std::string failure;
    const std::uint64_t size = g_sizes.big_mib * kMiB;
    if (failure = w.ours->connect(); failure.empty()) {
      const fs::path ours_file = w.ours->root() / kBigFile;
      // Dehydrated, then a pause: the kernel drops the pages the last read
      // left in the mount's cache in the background, which is no part of a
      // read of a file not on disk (rclone's mount is new each time).
      const auto dehydrate = [&] {
        if (!provider::win::cf_dehydrate(*w.ours->files, ours_file.string())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return true;
      };
      for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
        if (rep > 0 && !dehydrate()) {
          failure = "our file not dehydrated";
          break;
        }
        auto read = probe({"read", ours_file.string()});
        if (!read || (*read)[0] != static_cast<double>(size)) {
          failure = "our read failed or was short";
          break;
        }
        ours_first.push_back((*read)[1]);
        ours_total.push_back((*read)[2]);
      }
      // A read of the last MiB first, as a player looking for an index does.
      for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
        auto tail = dehydrate() ? probe({"tail", ours_file.string()}) : std::nullopt;
        if (!tail) {
          failure = "our read of the last MiB failed";
          break;
        }
        ours_tail.push_back((*tail)[0]);
      }
      // The fetch alone: download, check and decrypt into the temp folder.
      const auto item = w.ours->child(w.ours->root_key(), kBigFile);
      const auto ids = item ? ffi::parse_item_key(item->key) : std::nullopt;
      for (int rep = 0; rep < kRepetitions && failure.empty() && ids; ++rep) {
        const fs::path target = w.ours->b_options.profile_dir / "tmp" / "bench-fetch.bin";
        sync::CancelToken cancel;
        const auto start = std::chrono::steady_clock::now();
        auto got = run_task(w.ours->runtime,
                            sync::fetch_content(w.ours->b, ids->first, ids->second, std::nullopt, target, cancel));
        if (got) engine_fetch.push_back(seconds_since(start));
        fs::remove(target);
      }
      w.ours->disconnect();
    }
    for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
      if (failure = w.rclone->mount(true); !failure.empty()) break;
      auto read = probe({"read", (w.rclone->mount_point() / kBigFile).string()});
      w.rclone->unmount();
      if (!read || (*read)[0] != static_cast<double>(size)) {
        failure = "rclone's read failed or was short";
        break;
      }
      theirs_first.push_back((*read)[1]);
      theirs_total.push_back((*read)[2]);
    }
    for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
      if (failure = w.rclone->mount(true); !failure.empty()) break;
      auto tail = probe({"tail", (w.rclone->mount_point() / kBigFile).string()});
      w.rclone->unmount();
      if (!tail) {
        failure = "rclone's read of the last MiB failed";
        break;
      }
      theirs_tail.push_back((*tail)[0]);
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    report(state, "total_s", ours_total, theirs_total);
    report(state, "first_byte_s", ours_first, theirs_first);
    report(state, "last_mib_first_byte_s", ours_tail, theirs_tail);
    state.counters["ours_engine_fetch_s"] = median(engine_fetch);
    state.counters["MiB"] = static_cast<double>(g_sizes.big_mib);
  }
}
BENCHMARK(BM_B2_ReadLargeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// B4: open and read a 1 KiB file that is not on disk, from B1's folder, a
// file never read before each time: first one by its path (cold_total_s:
// rclone, in a fresh mount, has to look the folder up too), then, once the
// folder was listed outside the timing, another (total_s: only the content
// is fetched). rclone mounts with an empty cache each repetition; our folder
// stays connected, since its names are on disk already.
void BM_B4_ReadSmallFile(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  for (auto _ : state) {
    std::vector<double> ours_cold, ours_listed, theirs_cold, theirs_listed;
    std::string failure;
    // Two reads in one mount, of files no repetition read before.
    const auto read_two = [&](const fs::path& mount, int rep, std::vector<double>& cold, std::vector<double>& listed) {
      const auto file = [&](int n) {
        return (mount / kListFolder / ("bestand-" + std::to_string(n) + ".dat")).string();
      };
      auto first = probe({"read", file(100 + 2 * rep)});
      if (!first || (*first)[0] != static_cast<double>(kKiB) || !probe({"list", (mount / kListFolder).string()})) {
        return false;
      }
      auto second = probe({"read", file(101 + 2 * rep)});
      if (!second || (*second)[0] != static_cast<double>(kKiB)) return false;
      cold.push_back((*first)[2]);
      listed.push_back((*second)[2]);
      return true;
    };
    if (failure = w.ours->connect(); failure.empty()) {
      for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
        if (!read_two(w.ours->root(), rep, ours_cold, ours_listed)) failure = "our read failed or was short";
      }
      w.ours->disconnect();
    }
    for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
      if (failure = w.rclone->mount(true); !failure.empty()) break;
      if (!read_two(w.rclone->mount_point(), rep, theirs_cold, theirs_listed)) {
        failure = "rclone's read failed or was short";
      }
      w.rclone->unmount();
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    report(state, "total_s", ours_listed, theirs_listed);
    report(state, "cold_total_s", ours_cold, theirs_cold);
  }
}
BENCHMARK(BM_B4_ReadSmallFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The first create of a create probe's answer, on this process's steady clock.
std::chrono::steady_clock::time_point create_started(const std::vector<double>& made) {
  return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration(static_cast<std::int64_t>(made[0]))};
}

// Whether rclone's remote holds `count` files of `size` bytes in `folder`
// (its upload of them has ended), as rclone itself lists them.
bool rclone_holds(const lockwren::bench::RclonePeer& rclone, const std::string& folder, std::size_t count,
                  std::size_t size) {
  const auto sized = rclone.run({"rclone", "size", "--json", "enc:" + folder});
  const auto number = [&](const std::string& field) {
    const auto at = sized.out.find("\"" + field + "\":");
    return at == std::string::npos ? 0 : std::stoull(sized.out.substr(at + field.size() + 3));
  };
  return sized.status == 0 && number("count") == count && number("bytes") == count * size;
}

// B3: create, write and close many 4 KiB files in a new folder. Ours also:
// from the first create until the engine holds an item for every file (the
// provider queued them all), and until every file is on the server; beside
// that, the engine's own queue and push of as many files, without the mount,
// and rclone's time until its remote holds every file (its upload).
void BM_B3_CreateFiles(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  constexpr std::size_t kFileSize = 4 * kKiB;
  const std::string count = std::to_string(g_sizes.new_files);
  for (auto _ : state) {
    std::vector<double> ours_create, ours_queued, ours_listed, ours_on_server, theirs_create, theirs_on_server,
        full_scans, changes, rss_growth, idle_growth, server_growth, engine_intake;
    std::string failure;
    // Resident memory before the folder is connected; the growth is taken
    // once each round's files are on the server, and after the disconnect.
    // The server's own, apart, for the figure of both processes together.
    const int server_pid = *w.ours->setup.server().process_id();
    const double rss_before = lockwren::bench::rss_mib();
    const double server_before = lockwren::bench::rss_mib_of(server_pid);
    const double file_before = lockwren::bench::status_mib("RssFile:");
    double file_growth = 0;  // of it, pages of mapped files (the databases): the kernel's to drop
    const double heap_before = lockwren::bench::heap_in_use_mib();
    double heap_growth = 0;  // and the heap in use, the rest being freed memory the C library kept
    double idle_heap_growth = 0;
    if (failure = w.ours->connect(); failure.empty()) {
      const std::string root_key = w.ours->root_key();
      for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
        const std::string name = "nieuw-" + std::to_string(rep);
        const auto scans_before = w.ours->folder->stats().full_scans.load();
        const auto changes_before = w.ours->folder->stats().changes_handled.load();
        auto made = probe({"create", (w.ours->root() / name).string(), count, std::to_string(kFileSize)});
        if (!made) {
          failure = "our creation failed";
          break;
        }
        const auto start = create_started(*made);
        ours_create.push_back((*made)[1]);
        // Every file queued: the engine lists them all under the new folder.
        // The wait is bounded so that a slow queue still leaves the creation
        // figures; then the count queued by the limit is reported instead.
        // Each look lists the whole folder, so the pause after it grows with
        // its cost: the looking takes at most a fifth of the time.
        std::size_t listed = 0;
        while (listed < g_sizes.new_files && seconds_since(start) < static_cast<double>(g_sizes.queue_wait_s)) {
          const auto look = std::chrono::steady_clock::now();
          const auto folder = w.ours->child(root_key, name);
          if (folder) {
            if (auto children = w.ours->facade->list_children(folder->key)) listed = children->size();
          }
          const auto cost = std::chrono::steady_clock::now() - look;
          if (listed < g_sizes.new_files)
            std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(50ms, 4 * cost));
        }
        ours_listed.push_back(static_cast<double>(listed));
        ours_queued.push_back(seconds_since(start));
        // Phase figures: watcher overflows make full comparisons.
        full_scans.push_back(static_cast<double>(w.ours->folder->stats().full_scans.load() - scans_before));
        changes.push_back(static_cast<double>(w.ours->folder->stats().changes_handled.load() - changes_before));
        if (!w.ours->wait_until_sent(std::chrono::seconds(g_sizes.queue_wait_s))) {
          failure = "our queued files were not all sent";
          break;
        }
        // Every file queued and every op sent: all of them are on the server.
        if (listed == g_sizes.new_files) ours_on_server.push_back(seconds_since(start));
        // What the process keeps, not what the last push still had in
        // hand: the mount gives freed memory back every 5 s while connected.
        std::this_thread::sleep_for(6s);
        rss_growth.push_back(lockwren::bench::rss_mib() - rss_before);
        server_growth.push_back(lockwren::bench::rss_mib_of(server_pid) - server_before);
        file_growth = lockwren::bench::status_mib("RssFile:") - file_before;
        heap_growth = lockwren::bench::heap_in_use_mib() - heap_before;
        // And once the folder stood idle for two more gaps: what the engine
        // keeps only while it is used (a unit's view) is dropped by then.
        std::this_thread::sleep_for(6s);
        idle_growth.push_back(lockwren::bench::rss_mib() - rss_before);
        idle_heap_growth = lockwren::bench::heap_in_use_mib() - heap_before;
      }
      w.ours->disconnect();
    }
    const double rss_after_disconnect = lockwren::bench::rss_mib() - rss_before;
    const double server_after_disconnect = lockwren::bench::rss_mib_of(server_pid) - server_before;
    // Beside it, the engine's own intake of the same files: queued as a
    // tree walk does and pushed, with no mount. Run while our folder is
    // disconnected, so that its pulls do not share the machine with ours.
    for (int rep = 0; rep < kRepetitions && failure.empty(); ++rep) {
      try {
        engine_intake.push_back(w.ours->engine_intake("direct-" + std::to_string(rep), g_sizes.new_files, kFileSize));
      } catch (const std::exception& e) {
        failure = std::string("the engine's intake failed: ") + e.what();
      }
    }
    if (failure.empty() && g_sizes.rclone_uploads) failure = w.rclone->mount(true);
    for (int rep = 0; rep < kRepetitions && failure.empty() && g_sizes.rclone_uploads; ++rep) {
      const std::string name = "nieuw-" + std::to_string(rep);
      auto made = probe({"create", (w.rclone->mount_point() / name).string(), count, std::to_string(kFileSize)});
      if (!made) {
        failure = "rclone's creation failed";
        break;
      }
      theirs_create.push_back((*made)[1]);
      // Its uploads run after the writes (its write-back delay included).
      const auto start = create_started(*made);
      bool held = false;
      while (!held && seconds_since(start) < static_cast<double>(g_sizes.queue_wait_s)) {
        held = rclone_holds(*w.rclone, name, g_sizes.new_files, kFileSize);
        if (!held) std::this_thread::sleep_for(500ms);
      }
      if (held) theirs_on_server.push_back(seconds_since(start));
    }
    w.rclone->unmount();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    report(state, "create_s", ours_create, theirs_create);
    state.counters["ours_create_us_per_file"] = 1e6 * median(ours_create) / static_cast<double>(g_sizes.new_files);
    state.counters["rclone_create_us_per_file"] = 1e6 * median(theirs_create) / static_cast<double>(g_sizes.new_files);
    state.counters["ours_until_queued_s"] = median(ours_queued);
    state.counters["ours_queued_files"] = median(ours_listed);
    report(state, "until_on_server_s", ours_on_server, theirs_on_server);
    state.counters["engine_intake_s"] = median(engine_intake);
    state.counters["ratio_on_server_to_intake"] = median(engine_intake) > 0
                                                      ? median(ours_on_server) / median(engine_intake)
                                                      : 0;
    state.counters["ours_full_scans"] = median(full_scans);
    state.counters["ours_changes_handled"] = median(changes);
    // After the first round's files, after the last round's (flat when
    // nothing is kept per file), and once the folder is disconnected: of the
    // mount's process, and (with_server_) of it and the server together, as
    // one process held both before.
    const auto growth = [&](const std::string& name, const std::vector<double>& rounds, double disconnected) {
      state.counters[name + "_mib"] = rounds.empty() ? 0 : rounds.front();
      state.counters[name + "_last_mib"] = rounds.empty() ? 0 : rounds.back();
      state.counters[name + "_disconnected_mib"] = disconnected;
    };
    growth("ours_rss_growth", rss_growth, rss_after_disconnect);
    state.counters["ours_rss_file_growth_last_mib"] = file_growth;
    state.counters["ours_heap_growth_last_mib"] = heap_growth;
    state.counters["ours_rss_growth_idle_mib"] = idle_growth.empty() ? 0 : idle_growth.front();
    state.counters["ours_rss_growth_idle_last_mib"] = idle_growth.empty() ? 0 : idle_growth.back();
    state.counters["ours_heap_growth_idle_last_mib"] = idle_heap_growth;
    std::vector<double> both(rss_growth.size());
    for (std::size_t i = 0; i < both.size() && i < server_growth.size(); ++i)
      both[i] = rss_growth[i] + server_growth[i];
    growth("with_server_rss_growth", both, rss_after_disconnect + server_after_disconnect);
    state.counters["files"] = static_cast<double>(g_sizes.new_files);
  }
}
BENCHMARK(BM_B3_CreateFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Takes the size flags out of argv.
void take_size_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* flag) -> std::optional<std::uint64_t> {
      const std::string prefix = std::string(flag) + "=";
      if (arg.rfind(prefix, 0) != 0) return std::nullopt;
      return std::stoull(arg.substr(prefix.size()));
    };
    if (auto v = value("--fod_list_files")) {
      g_sizes.list_files = *v;
    } else if (auto v2 = value("--fod_big_mib")) {
      g_sizes.big_mib = *v2;
    } else if (auto v3 = value("--fod_new_files")) {
      g_sizes.new_files = *v3;
    } else if (auto v4 = value("--fod_queue_wait_s")) {
      g_sizes.queue_wait_s = *v4;
    } else if (auto v5 = value("--fod_rclone_uploads")) {
      g_sizes.rclone_uploads = *v5 != 0;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--probe") return run_probe(argc, argv);
  take_size_flags(argc, argv);
  lockwren::bench::choose_bench_dir();
  benchmark::AddCustomContext("loadavg_start", load_average());
  benchmark::AddCustomContext("sizes", std::to_string(g_sizes.list_files) + " files listed, " +
                                           std::to_string(g_sizes.big_mib) + " MiB read, " +
                                           std::to_string(g_sizes.new_files) + " files created");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::fprintf(stderr, "loadavg_end: %s\n", load_average().c_str());
  benchmark::Shutdown();
  return 0;
}
