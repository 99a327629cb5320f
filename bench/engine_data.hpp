#pragma once
// What the benchmarks that move a data set through engines share: the data
// set's deterministic bytes, queueing it on an engine as a tree walk does,
// counting pushed ops, and the benchmark directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::bench {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = kKiB * kKiB;

// Deterministic bytes: the same data set in every run and for both tools.
inline void write_data(const std::filesystem::path& path, std::uint64_t size, std::uint64_t salt) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> piece(std::min<std::uint64_t>(size, kMiB));
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t v = (salt * 0x100000001b3ULL + at + i) * 0x9e3779b97f4a7c15ULL;
      for (std::size_t k = 0; k < 8 && i + k < piece.size(); ++k) piece[i + k] = static_cast<char>(v >> (8 * k));
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - at)));
  }
  if (!out) throw std::runtime_error("write " + path.string());
}

struct DataFile {
  std::filesystem::path relative;  // under the data set's root
  std::uint64_t size = 0;
};

// On a journal-less ext4 a create skips, one by one, every inode freed in the
// last minutes whose inode-table block is still cached: a tool timed right
// after another tool's deletions pays for them. Writing the disk's caches out
// and dropping them starts every tool as a device that deleted nothing of
// late. Needs root; without it the runs keep that effect.
inline bool drop_disk_caches(const std::filesystem::path& on) {
  const int dir = ::open(on.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::syncfs(dir) == 0;
  ::close(dir);
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "1\n";
  drop.flush();
  return synced && static_cast<bool>(drop);
}

inline std::uint64_t write_data_set(const std::filesystem::path& root, const std::vector<DataFile>& files) {
  std::filesystem::create_directories(root);
  if (!drop_disk_caches(root)) {
    static const bool told = [] {
      std::fprintf(stderr, "disk caches not dropped (needs root): a run after another's deletions pays for them\n");
      return true;
    }();
    (void)told;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::filesystem::create_directories((root / files[i].relative).parent_path());
    write_data(root / files[i].relative, files[i].size, i);
    total += files[i].size;
  }
  // On disk before any clock starts: the write-back of the data set would
  // otherwise compete with whichever tool is timed next.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::syncfs(dir) != 0) throw std::runtime_error("syncfs " + root.string());
  ::close(dir);
  return total;
}

class Quiet final : public client::tree::NoticeSink {
 public:
  client::ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(client::ClientError(client::ClientError::Refused{"nee"}));
  }
  void notice(const std::string&) override {}
};

inline sync::QueueSite queue_site(sync::Engine& engine, const client::tree::UnitView& view) {
  return sync::QueueSite{
      *engine.store, *engine.fs,
      [&view](const sync::FolderRow&) -> tl::expected<std::optional<core::FolderKeyRing>, sync::SyncError> {
        return view.key_ring;
      }};
}

template <class T>
T must(tl::expected<T, sync::SyncError> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + sync::sync_error_text(result.error()));
  return std::move(*result);
}

// Queues every file of the data set under root as new items of the unit, as
// a tree walk does: each folder, then its files in one batch. The number of
// queued ops.
inline std::size_t queue_data_set(sync::Engine& engine, const client::tree::UnitView& view,
                                  const std::filesystem::path& root, const std::vector<DataFile>& files) {
  const sync::QueueSite site = queue_site(engine, view);
  std::map<std::filesystem::path, sync::Uuid> folders;
  std::map<std::filesystem::path, std::vector<sync::NewFile>> batches;
  std::size_t ops = 0;
  for (const DataFile& file : files) {
    sync::Uuid parent = *view.root_node;
    const std::filesystem::path dir = file.relative.parent_path();
    if (!dir.empty()) {
      auto found = folders.find(dir);
      if (found == folders.end()) {
        const std::string name = dir.filename().string();
        const std::int64_t op = must(
            sync::enqueue_new_folder(site, {view.folder_id, parent}, core::Bytes(name.begin(), name.end())),
            "queue folder");
        ++ops;
        const auto row = must(sync::read_op(*engine.store, op), "read op");
        if (!row) throw std::runtime_error("queued folder has no op");
        found = folders.emplace(dir, row->node_id).first;
      }
      parent = found->second;
    }
    const std::string name = file.relative.filename().string();
    batches[dir].push_back(
        sync::NewFile{{view.folder_id, parent}, core::Bytes(name.begin(), name.end()), root / file.relative});
  }
  for (const auto& [dir, batch] : batches) {
    for (auto& queued : sync::enqueue_new_files(site, batch)) {
      must(std::move(queued), "queue file");
      ++ops;
    }
  }
  return ops;
}

inline std::size_t done_ops(const sync::PushReport& report) {
  std::size_t n = 0;
  for (const auto& r : report.outcomes) n += std::holds_alternative<sync::OpOutcome::Done>(r.outcome.value) ? 1 : 0;
  return n;
}

// Points every temporary directory of the run at LOCKWREN_BENCH_DIR and
// names it, with its file system, in the report's context.
inline void choose_bench_dir() {
  const char* chosen = std::getenv("LOCKWREN_BENCH_DIR");
  const std::string dir = chosen != nullptr && *chosen != '\0' ? chosen : "/var/tmp";
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  struct statfs fs {};
  constexpr long kTmpfsMagic = 0x01021994;
  const bool tmpfs = ::statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
  benchmark::AddCustomContext("bench_dir", dir + (tmpfs ? " (tmpfs)" : " (disk)"));
}

}  // namespace lockwren::bench
