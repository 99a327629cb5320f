// The sync-root model's own costs, without a mount: listing a folder of
// 10,000 entries, hydrating a large placeholder from an echo provider, and
// creating 10,000 small files through SimShell. The through-the-mount
// figures live with the mounted face.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/sync_root_model.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/testing/sim_shell.hpp>

namespace {

using namespace lockwren::platform::cf;
using lockwren::platform::testing::SimShell;

// A temporary sync root with its own registry, data folder and shell. The constructor registers
// the root before opening CloudFiles on the same registry file, and the destructor takes it all
// down again.
struct Root {
  std::filesystem::path base;
  std::string root;
  std::unique_ptr<CloudFiles> files;
  std::unique_ptr<SimShell> shell;
  // Set only by the hydration benchmark, which connects a provider and disconnects it itself.
  ConnectionKey key = 0;

  explicit Root(const std::string& tag) {
    // Tag and process id keep roots of different benchmarks and of parallel runs apart; the
    // removal below clears what an earlier process with the same id may have left.
    base = std::filesystem::temp_directory_path() / ("lockwren-bench-cf-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    root = (base / "Lockwren").string();
    std::filesystem::create_directories(root);
    SyncRootRegistry registry(base / "syncroots.json");
    SyncRootRecord record;
    record.id = "bench!" + tag;
    record.path = root;
    (void)registry.register_root(record);
    CloudFilesOptions o;
    o.data_dir = base / "data";
    o.registry_file = base / "syncroots.json";
    files = std::move(*open_cloud_files(o));
    // The shell works on *files, so it is created after it.
    shell = std::make_unique<SimShell>(*files, root);
  }
  ~Root() {
    // Reset by hand and in this order: the shell goes before the CloudFiles it was built on, and
    // both before the directory is removed. Left to the members' own destructors, they would
    // outlive their files.
    shell.reset();
    files.reset();
    std::filesystem::remove_all(base);
  }
};

// The callback table holds plain function pointers, which cannot capture anything, so echo_fetch
// finds its root and bytes through these two. They point at locals of BM_HydratePlaceholder.
Root* g_echo_root = nullptr;
std::vector<std::uint8_t>* g_echo_content = nullptr;

// Serves the whole file in 1 MiB transfers.
void echo_fetch(const CallbackInfo& info, const CallbackParameters&) {
  const auto& all = *g_echo_content;
  constexpr std::size_t kChunk = 1 << 20;
  // The requested range is not consulted. A 256 MiB file goes out as 256 transfers, at offsets 0,
  // 1,048,576 and so on.
  for (std::size_t at = 0; at < all.size(); at += kChunk) {
    // The last transfer shrinks to what is left when the size is no multiple of the chunk.
    const std::size_t n = std::min(kChunk, all.size() - at);
    // The keys are copied from the callback's info, tying each transfer to the request being
    // answered.
    OperationInfo op{kCfOperationTypeTransferData, info.connection_key, info.transfer_key, info.request_key};
    OperationParameters p = TransferDataParameters{
        0, kStatusSuccess, std::span(all.data() + at, n), static_cast<std::int64_t>(at), static_cast<std::int64_t>(n),
        {}};
    (void)g_echo_root->files->execute(op, p);
  }
}

void BM_ListFolderOf10000(benchmark::State& state) {
  Root r("list");
  std::vector<PlaceholderCreateInfo> entries(10000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].relative_file_name = "bestand-" + std::to_string(i) + ".txt";
    entries[i].fs_metadata.file_size = 1024;
    // The cast keeps the low byte, so identities repeat every 256 entries; the names are what tell
    // entries apart.
    entries[i].file_identity.assign(64, static_cast<std::uint8_t>(i));
    entries[i].flags = kCfPlaceholderCreateFlagMarkInSync;
  }
  (void)r.files->create_placeholders(r.root, entries, 0, nullptr);
  for (auto _ : state) {
    auto listed = r.files->list_directory(r.root);
    benchmark::DoNotOptimize(listed->size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListFolderOf10000)->Unit(benchmark::kMillisecond);

void BM_HydratePlaceholder(benchmark::State& state) {
  // The argument is in MiB: 256 << 20 is 268,435,456 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  Root r("hydrate");
  std::vector<std::uint8_t> content(size, 0x5A);
  g_echo_root = &r;
  g_echo_content = &content;
  // The kCfCallbackTypeNone entry ends the table.
  static constexpr CallbackRegistration table[] = {{kCfCallbackTypeFetchData, &echo_fetch},
                                                   {kCfCallbackTypeNone, nullptr}};
  // Connected only after both globals are set, since a fetch may call echo_fetch from here on.
  r.key = *r.files->connect_sync_root(r.root, table, nullptr, 0);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PlaceholderCreateInfo info;
    // A new name each round, so every hydration starts from a fresh placeholder and not from a
    // file already filled.
    info.relative_file_name = "groot-" + std::to_string(n++);
    info.fs_metadata.file_size = static_cast<std::int64_t>(size);
    info.file_identity = {1};
    info.flags = kCfPlaceholderCreateFlagMarkInSync;
    (void)r.files->create_placeholders(r.root, std::span(&info, 1), 0, nullptr);
    state.ResumeTiming();
    // Opening the handle falls inside the timed part; creating the placeholder does not.
    auto h = r.files->create_file(r.root + "/" + info.relative_file_name, kFileReadAttributes, kFileShareAll,
                                  kOpenExisting, 0);
    if (!h || !r.files->hydrate_placeholder(*h, 0, -1, 0)) state.SkipWithError("hydration failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  (void)r.files->disconnect_sync_root(r.key);
}
BENCHMARK(BM_HydratePlaceholder)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Create10000SmallFiles(benchmark::State& state) {
  const std::vector<std::uint8_t> data(4096, 0x42);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the root can be torn down at a chosen moment, while the clock is
    // stopped. Each round gets its own tag and thus an empty folder.
    auto r = std::make_unique<Root>("create-" + std::to_string(round++));
    (void)r->shell->create_folder("nieuw");
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) {
      if (!r->shell->create_file("nieuw/f" + std::to_string(i), data)) state.SkipWithError("create failed");
    }
    state.PauseTiming();
    // Deletes the 10,000 files outside the timing. The clock is resumed afterwards because the
    // loop expects it running when the next round begins.
    r.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Create10000SmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
