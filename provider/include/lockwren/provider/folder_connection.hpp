#pragma once
// The synchronised folder as a working sync root: connect_sync_folder makes
// the folders, removes the hydration files a killed run left in the
// temporary directory, registers the root, builds the reconciliation, starts
// six hydration workers, the local-fetch thread, the callbacks and the
// watcher pair, and spawns the provider's loop. stop_provider takes it all
// down in a fixed order with bounded waits (loop 5 s, local fetch 2 s,
// workers 2 s), disconnects, and closes the seam to whatever still runs: the
// seam may be destroyed once the stop has returned. Blocking; called from
// the host's blocking work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/fetch_sink.hpp>
#include <lockwren/provider/folder_link.hpp>
#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include <lockwren/provider/win/local_fetch.hpp>
#include <lockwren/provider/win/registration.hpp>
#include <lockwren/provider/win/seam_gate.hpp>
#include <lockwren/provider/win/watcher.hpp>
#include <lockwren/provider/win/win_fs.hpp>

namespace lockwren::provider {

struct FolderOptions {
  std::filesystem::path sync_root;
  std::filesystem::path temp_dir;
  std::string sync_root_id;
  std::string display_name = "Lockwren";
  std::string icon_resource;
  std::optional<std::filesystem::path> shared_folder_icon;
  std::chrono::seconds callback_time_limit{20};
  std::chrono::seconds fetch_time_limit{600};
  std::chrono::seconds deletion_delay{5};
  std::chrono::milliseconds watch_retry_delay{5000};
  std::size_t watch_buffer_size = 65536;
  bool report_progress = true;
  // The registry file; empty: the per-user one.
  win::RegistryPlace registry;
  unsigned fetch_workers = 6;
};

// What the stop takes down, in the order it does.
struct ProviderHost {
  std::shared_ptr<Reconciliation> provider;  // its loop and stop hook
  win::SyncRootConnection connection;
  win::WatcherHandle watcher;
  std::shared_ptr<win::FetchPool> pool;
  std::shared_ptr<win::LocalFetchQueue> local_fetch;
  std::function<void()> stop_hook;
  std::optional<std::thread> local_fetch_thread;
  // Closed last: nothing started here reaches the seam after the stop.
  std::shared_ptr<win::SeamGate> seam;
};

struct StopBounds {
  std::chrono::milliseconds loop{5000};
  std::chrono::milliseconds local_fetch{2000};
  std::chrono::milliseconds workers{2000};
};

// The only error is that of the disconnection ("verbreken").
tl::expected<void, FolderError> stop_provider(ProviderHost host, StopBounds bounds = {});

class FolderConnection final : public FolderLink {
 public:
  FolderConnection(ProviderHost host, std::string root, std::shared_ptr<Reconciliation> provider,
                   std::shared_ptr<win::FirstSyncSignal> first_sync, std::shared_ptr<win::WatchStats> stats,
                   std::shared_ptr<FetchCounters> counters, std::shared_ptr<win::LocalFetchQueue> local_fetch,
                   std::shared_ptr<win::WinFs> fs);
  ~FolderConnection() override;

  // The reconciliation's status, with the changes the watcher reported but
  // the reconciliation has not yet queued counted as being sent.
  ProviderStatus summary() override;
  std::vector<std::uint8_t> take_notice_codes() override { return provider_->take_notice_codes(); }
  std::vector<SharedFolderQuestion> take_shared_folder_questions() override {
    return provider_->take_shared_folder_questions();
  }
  std::optional<std::string> discard_shared_folder(const std::string& folder_id, bool confirmed) override {
    return provider_->discard_shared_folder(folder_id, confirmed);
  }
  void wake() override { provider_->wake(); }
  std::optional<FolderError> stop() override;

  const std::string& root() const { return root_; }
  win::FirstSyncSignal& first_sync() { return *first_sync_; }
  win::WatchStats& stats() { return *stats_; }
  FetchCounters& counters() { return *counters_; }
  win::LocalFetchQueue& local_fetch() { return *local_fetch_; }
  win::WinFs& fs() { return *fs_; }
  win::FetchPool& pool() { return *pool_; }

 private:
  std::optional<ProviderHost> host_;
  std::string root_;
  std::shared_ptr<Reconciliation> provider_;
  std::shared_ptr<win::FirstSyncSignal> first_sync_;
  std::shared_ptr<win::WatchStats> stats_;
  std::shared_ptr<FetchCounters> counters_;
  std::shared_ptr<win::LocalFetchQueue> local_fetch_;
  std::shared_ptr<win::WinFs> fs_;
  std::shared_ptr<win::FetchPool> pool_;
};

tl::expected<std::unique_ptr<FolderConnection>, FolderError> connect_sync_folder(platform::cf::CloudFiles& files,
                                                                                 const ReconciliationFactory& make,
                                                                                 FolderOptions options);

}  // namespace lockwren::provider
