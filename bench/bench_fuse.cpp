// The mounted face over an echo provider: listing a 10,000-entry folder
// (first listing after the mount, and the one right after it), reading a
// 1 GiB placeholder whose content is not on disk, and creating 10,000 files
// of 4 KiB. The file system work runs in a helper process (this program
// again, "--helper ..."), since the mount refuses requests from the process
// that serves it; the helper reports its own time, which is what is timed.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cf/fuse_echo_provider.hpp"

// One binary plays two roles that main picks from its arguments: started plainly it runs the
// benchmarks, started with --helper it does a single list, read or create job and prints numbers
// on stdout. The benchmarks share one mounted Fixture, start the helper through run_helper, check
// how many numbers came back and hand one of them to the library as the manual iteration time.
// Starting the process and draining the pipe therefore stay out of the reported times. An empty
// result stands for a helper that failed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using lockwren::platform::cf::test::FuseEchoProvider;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- helper side: plain POSIX calls, results on stdout as seconds

// opendir/readdir and fstatat of every entry, `passes` times; prints each pass.
int helper_list(const char* dir, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass opens the folder anew, so its time covers opendir, the stat calls and closedir.
    const auto start = Clock::now();
    DIR* d = ::opendir(dir);
    if (d == nullptr) return 1;
    int seen = 0;
    // readdir returns null at the end and on an error alike, so the printed count is what shows a
    // listing to be complete.
    while (const dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 2;
      ++seen;
    }
    ::closedir(d);
    std::printf("%.9f %d\n", seconds_since(start), seen);
  }
  return 0;
}

// open + read to EOF in 1 MiB reads; prints the total and the first byte's time.
int helper_read(const char* path) {
  // Started before open, so both printed times include the cost of opening.
  const auto start = Clock::now();
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  std::vector<char> buffer(1 << 20);
  double first = -1;
  std::int64_t total = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) return 2;
    if (got == 0) break;
    // Only the first successful read sets this; -1 marks that nothing has arrived yet.
    if (first < 0) first = seconds_since(start);
    total += got;
  }
  ::close(fd);
  // The order matters: the caller takes index 0 as total seconds, 1 as first byte and 2 as the
  // byte count.
  std::printf("%.9f %.9f %lld\n", seconds_since(start), first, static_cast<long long>(total));
  return 0;
}

// mkdir, then create + write 4 KiB + close per file.
int helper_create(const char* dir, int count) {
  const auto start = Clock::now();
  // An existing folder is a failure here, so the caller has to pass a new name each time.
  if (::mkdir(dir, 0755) != 0) return 1;
  const std::string block(4096, 'n');
  for (int i = 0; i < count; ++i) {
    const std::string path = std::string(dir) + "/bestand-" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return 2;
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 3;
    // close is checked because a file system may report a failed write-out only at that point.
    if (::close(fd) != 0) return 4;
  }
  std::printf("%.9f\n", seconds_since(start));
  return 0;
}

// ---- benchmark side

std::vector<double> run_helper(std::vector<std::string> args) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // {"list", dir, "2"} becomes self --helper list dir 2, which gives the argc of 5 that main tests
  // for.
  args.insert(args.begin(), {self, "--helper"});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now; while it stayed open, the read loop would never see
  // end of file.
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (spawned == 0 && (got = ::read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so a helper with much output can't block on a full
  // pipe while the parent waits for it.
  if (spawned == 0) ::waitpid(pid, &status, 0);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::vector<double> numbers;
  std::size_t at = 0;
  while (at < text.size()) {
    char* end = nullptr;
    // strtod skips spaces and newlines, so two lines "0.5 10000" and "0.2 10000" become the flat
    // list 0.5, 10000, 0.2, 10000. At the trailing newline nothing converts and the loop ends.
    const double value = std::strtod(text.c_str() + at, &end);
    if (end == text.c_str() + at) break;
    numbers.push_back(value);
    at = static_cast<std::size_t>(end - text.c_str());
  }
  return numbers;
}

// A mounted echo root under TMPDIR, kept for the whole run.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("lockwren-bench-fuse-" + std::to_string(::getpid()));
  std::unique_ptr<FuseEchoProvider> provider;
  bool ok = false;

  Fixture() {
    fs::remove_all(dir);
    // fill needs the connected provider and writes into bron without creating it, so it runs only
    // after a successful mount.
    ok = mount() && fill();
  }
  ~Fixture() {
    // The provider goes first, so that remove_all doesn't walk through a live mount.
    provider.reset();
    fs::remove_all(dir);
  }
  bool mount() {
    provider = std::make_unique<FuseEchoProvider>(dir / "data", dir / "Lockwren", dir / "bron");
    return static_cast<bool>(provider->connect());
  }
  // Disconnect and connect again: the kernel forgets every entry.
  bool remount() {
    // Without this reset the new provider would be built on the same folders before the assignment
    // destroyed the old one.
    provider.reset();
    return mount();
  }
  bool fill() {
    using namespace lockwren::platform::cf;
    if (!provider->model()
             .create(kRootItem, "veel", CreateRequest{.is_dir = true}, Opener{})
             .and_then([&](auto made) -> CfResult<void> {
               provider->model().close(made.second);
               return {};
             })) {
      return false;
    }
    { std::ofstream(dir / "bron" / "klein") << std::string(1024, 'k'); }
    std::vector<PlaceholderCreateInfo> infos(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      auto& info = infos[i];
      info.relative_file_name = "bestand-" + std::to_string(i) + ".txt";
      info.fs_metadata.file_size = 1024;
      info.fs_metadata.basic_info.file_attributes = kFileAttributeNormal;
      info.fs_metadata.basic_info.last_write_time = 133000000000000000;
      // The identity spells klein, the source file written above; its 1024 bytes match the
      // file_size given to every entry.
      info.file_identity = {'k', 'l', 'e', 'i', 'n'};
      info.flags = kCfPlaceholderCreateFlagMarkInSync | kCfPlaceholderCreateFlagDisableOnDemandPopulation;
    }
    std::uint32_t processed = 0;
    if (!provider->files().create_placeholders((dir / "Lockwren" / "veel").string(), infos, 0, &processed))
      return false;
    // The 1 GiB source is sparse: the timing is the model's, not the source disk's.
    { std::ofstream(dir / "bron" / "groot"); }
    fs::resize_file(dir / "bron" / "groot", kGiB);
    return static_cast<bool>(provider->place_existing("groot.bin", "groot", kGiB));
  }
};

Fixture& fixture() {
  // Built on first use by a benchmark. The helper role returns from main before that, so it never
  // mounts anything itself.
  static Fixture f;
  return f;
}

void list_folder(benchmark::State& state, int passes) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("geen koppeling");
  for (auto _ : state) {
    if (!f.remount()) return state.SkipWithError("opnieuw koppelen mislukt");
    const auto times = run_helper({"list", (f.dir / "Lockwren" / "veel").string(), std::to_string(passes)});
    // Each pass yields two numbers, seconds and count, so the last number is the count of the last
    // pass.
    if (times.size() != static_cast<std::size_t>(2 * passes) || times.back() != kEntries) {
      return state.SkipWithError("lijst mislukt");
    }
    // Only the last pass is reported: with 2 passes there are 4 numbers and index 2 holds the
    // second listing's seconds; with 1 pass it is index 0.
    state.SetIterationTime(times[2 * passes - 2]);
  }
  state.counters["entries"] = kEntries;
}

void BM_ListFolderCold(benchmark::State& state) { list_folder(state, 1); }
void BM_ListFolderWarm(benchmark::State& state) { list_folder(state, 2); }

void BM_ReadDehydrated1GiB(benchmark::State& state) {
  using namespace lockwren::platform::cf;
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("geen koppeling");
  const std::string path = (f.dir / "Lockwren" / "groot.bin").string();
  double first_byte = 0;
  for (auto _ : state) {
    const auto times = run_helper({"read", path});
    // 2^30 is exact in a double, so comparing for equality is sound.
    if (times.size() != 3 || times[2] != static_cast<double>(kGiB)) return state.SkipWithError("lezen mislukt");
    state.SetIterationTime(times[0]);
    first_byte += times[1];
    // Not on disk again for the next round. The helper's RELEASE arrives
    // after it exits, so the file may still count as in use for a moment.
    bool dehydrated = false;
    // At most 500 tries with 10 ms between them, so about five seconds before giving up.
    for (int attempt = 0; attempt < 500 && !dehydrated; ++attempt) {
      auto handle = f.provider->files().create_file(path, kFileReadAttributes, kFileShareAll, kOpenExisting, 0);
      dehydrated = handle && f.provider->files().dehydrate_placeholder(*handle, 0, -1, 0).has_value();
      if (!dehydrated) ::usleep(10000);
    }
    // Going on with the content still on disk would make the next round time a local read.
    if (!dehydrated) return state.SkipWithError("ontdoen mislukt");
  }
  state.counters["first_byte_ms"] = benchmark::Counter(first_byte * 1000, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_Create10000Files(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("geen koppeling");
  // Numbers the target folder, since helper_create fails on one that exists; the folders stay
  // until the fixture is destroyed.
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    const auto times = run_helper(
        {"create", (f.dir / "Lockwren" / ("nieuw-" + std::to_string(round++))).string(), std::to_string(kEntries)});
    if (times.size() != 1) return state.SkipWithError("aanmaken mislukt");
    state.SetIterationTime(times[0]);
    total += times[0];
  }
  // A mean round of 2 s over 10,000 files shows as 200 us per file; kAvgIterations does the
  // division by rounds.
  state.counters["us_per_file"] = benchmark::Counter(total * 1e6 / kEntries, benchmark::Counter::kAvgIterations);
}

// UseManualTime makes the library report the values given to SetIterationTime instead of its own
// clock.
BENCHMARK(BM_ListFolderCold)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolderWarm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDehydrated1GiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create10000Files)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Tested before benchmark::Initialize, so the library never parses the helper's arguments.
  if (argc >= 3 && std::strcmp(argv[1], "--helper") == 0) {
    const std::string what = argv[2];
    if (what == "list" && argc == 5) return helper_list(argv[3], std::atoi(argv[4]));
    if (what == "read" && argc == 4) return helper_read(argv[3]);
    if (what == "create" && argc == 5) return helper_create(argv[3], std::atoi(argv[4]));
    // An unknown job or a wrong argument count; run_helper treats it like any other nonzero exit.
    return 64;
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    // Goes to stderr to keep it apart from the benchmark report on stdout.
    std::fprintf(stderr, "loadavg at start: %s\n", line.c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::fprintf(stderr, "loadavg at end: %s\n", line.c_str());
  return 0;
}
