#pragma once
// SimShell: user actions in a sync root as the Windows shell makes them, in
// process and deterministic. Every action returns after the model applied
// it, queued its records and had its pre-operation callback answered.
// Paths are relative to the root ("a/b.txt"). Each action takes the acting
// process, {"shell", 1} by default. Threads: one test thread at a time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/platform/cf/sync_root_model.hpp>

namespace lockwren::platform::testing {

struct Process {
  std::string name = "shell";
  std::uint32_t pid = 1;
};

struct ItemView {
  bool placeholder = false;
  std::vector<std::uint8_t> identity;
  bool in_sync = false;
  std::uint32_t pin = cf::kCfPinStateUnspecified;
  bool hydrated = true;
  std::int64_t size = 0;
  std::uint32_t attributes = 0;
  bool is_dir = false;
};

enum class TreeOrder { children_first, folder_first };

template <class T>
using ShellResult = cf::CfResult<T>;

class SimShell {
 public:
  // root: the registered sync root's absolute path.
  SimShell(cf::CloudFiles& files, std::string root);

  ShellResult<void> create_file(std::string_view path, std::span<const std::uint8_t> bytes = {}, Process p = {});
  ShellResult<void> create_folder(std::string_view path, Process p = {});
  ShellResult<void> write(std::string_view path, std::int64_t offset, std::span<const std::uint8_t> bytes,
                          Process p = {});
  ShellResult<void> truncate(std::string_view path, std::int64_t size, Process p = {});
  ShellResult<void> set_times(std::string_view path, std::int64_t last_write, Process p = {});
  // Block for hydration.
  ShellResult<std::vector<std::uint8_t>> read(std::string_view path, Process p = {});
  ShellResult<std::vector<std::uint8_t>> read_range(std::string_view path, std::int64_t offset, std::int64_t length,
                                                    Process p = {});
  ShellResult<void> rename(std::string_view from, std::string_view to, bool replace = false, Process p = {});
  ShellResult<void> remove(std::string_view path, Process p = {});  // "delete"
  ShellResult<void> delete_tree(std::string_view path, TreeOrder order, Process p = {});
  // The item leaves the sync root: its content goes to outside_dir/<name>.
  ShellResult<void> move_out(std::string_view path, const std::filesystem::path& outside_dir, Process p = {});
  ShellResult<void> move_in(const std::filesystem::path& outside, std::string_view path, Process p = {});
  // A copy that keeps the identity.
  ShellResult<void> copy_placeholder(std::string_view from, std::string_view to, Process p = {});
  ShellResult<void> pin(std::string_view path, Process p = {});
  ShellResult<void> unpin(std::string_view path, Process p = {});
  ShellResult<void> clear_pin(std::string_view path, Process p = {});
  ShellResult<void> set_readonly(std::string_view path, bool readonly, Process p = {});

  // An open held until the returned value is dropped.
  class Hold {
   public:
    Hold() = default;
    Hold(cf::SyncRootModel* model, cf::OpenId open) : model_(model), open_(open) {}
    Hold(Hold&& other) noexcept : model_(other.model_), open_(other.open_) { other.model_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    cf::OpenId open() const { return open_; }

   private:
    cf::SyncRootModel* model_ = nullptr;
    cf::OpenId open_ = 0;
  };
  ShellResult<Hold> hold_open(std::string_view path, std::uint32_t access, std::uint32_t share, Process p = {});

  // Wakes every read of this shell waiting on the path (the reader gives up).
  void cancel_reads(std::string_view path);

  ShellResult<ItemView> state(std::string_view path);
  // Stored names, by fold key.
  ShellResult<std::vector<std::string>> list(std::string_view folder);
  // Returns when no callback is queued or running.
  void settle();
  std::size_t records_pending() { return model_->records_pending(); }
  // The next watcher read fails with `fault`, or with 0 reads 0 bytes.
  void inject_watch_fault(cf::HResult fault) { model_->inject_watch_fault(fault); }

  cf::SyncRootModel& model() { return *model_; }

 private:
  cf::Opener opener(const Process& p) const;
  ShellResult<cf::ItemId> resolve(std::string_view path);
  ShellResult<std::pair<cf::ItemId, std::string>> parent_and_name(std::string_view path);

  cf::CloudFiles& files_;
  std::string root_;
  cf::SyncRootModel* model_ = nullptr;
  std::mutex reads_mu_;
  std::multimap<std::string, cf::OpenId> reads_;  // reads in progress, by path
};

}  // namespace lockwren::platform::testing
