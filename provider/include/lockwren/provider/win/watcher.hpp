#pragma once
// The directory watcher ("lockwren-bewaker") and its worker
// ("lockwren-bewaker-werk"), always a pair. The watcher keeps one blocking
// read_directory_changes outstanding on the root, turns each record into a
// WatchEvent and asks for a rescan whenever it may have missed something;
// it survives every failure by reopening the root. The worker runs the first
// synchronisation, then batches reported names; a thread of its own
// ("lockwren-bewaker-pas") handles each batch while the next one gathers, one
// batch at a time and in order: it drops ignored names, holds back paths the
// provider is changing itself, classifies each path and hands the batch's
// LocalChanges together to the reconciliation. Every call into the
// reconciliation is shielded: an exception is logged and the handling goes on.
//
// Stopping: the stop flag plus cancel_io on the open directory (the Windows
// stop event), so a pending read ends at once; the one-second wait after a
// failed open or read is a wait on the same flag.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/placeholders.hpp>

namespace lockwren::provider::win {

class WinFs;

enum class ChangeKind : std::uint8_t { appeared, gone, modified };
ChangeKind change_kind_of(std::uint32_t action);

struct WatchEvent {
  bool rescan = false;
  std::string path;  // as reported: relative, '\'-separated
  ChangeKind kind = ChangeKind::modified;
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// One entry per path key (letter case folded), in the order the keys were
// first seen, with the first path seen: gone wins, appeared stays,
// otherwise the latest kind. Rescan events are not changes and are skipped.
struct MergedChange {
  ChangeKind kind = ChangeKind::modified;
  std::string path;
  friend bool operator==(const MergedChange&, const MergedChange&) = default;
};
std::vector<MergedChange> merge_changes(std::vector<WatchEvent> batch);

// The watcher's read buffer for an asked size: at least 64 bytes, a whole
// number of 4-byte words (the records are aligned to them).
std::size_t watch_buffer_size(std::size_t asked);

// Parses FILE_NOTIFY_INFORMATION records; a record running past `length`
// ends the parsing.
std::vector<WatchEvent> parse_notify_records(std::span<const std::uint8_t> buffer, std::size_t length);

// Unbounded FIFO with one sender and one receiver; each side learns when
// the other is gone.
class WatchChannel {
 public:
  bool send(WatchEvent event);
  enum class Receive { event, timeout, disconnected };
  Receive receive(WatchEvent& out, std::chrono::milliseconds wait);
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<WatchEvent> events_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

struct WatchStats {
  std::atomic<std::uint64_t> full_scans{0};
  std::atomic<std::uint64_t> changes_handled{0};
  std::atomic<bool> watcher_down{false};
  // Reported names the worker has not yet handed to the reconciliation:
  // work the status counts before the reconciliation has queued it.
  std::atomic<std::uint64_t> unhandled{0};
};

struct SuppressionSet {
  std::mutex lock;
  std::unordered_set<std::string> keys;
  bool contains(const std::string& key) {
    std::lock_guard guard(lock);
    return keys.count(key) != 0;
  }
};

struct FirstSyncSignal {
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  void set() {
    {
      std::lock_guard guard(lock);
      done = true;
    }
    wake.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return wake.wait_for(guard, limit, [&] { return done; });
  }
};

struct WatchConfig {
  std::string root;
  std::chrono::milliseconds retry_delay{5000};
  std::shared_ptr<Reconciliation> provider;
  std::shared_ptr<WinFs> fs;
  std::shared_ptr<SuppressionSet> suppressed;
  std::shared_ptr<FirstSyncSignal> first_sync;
  std::shared_ptr<WatchStats> stats;
  std::size_t buffer_size = 65536;
};

// The stop flag and the directory open right now, so a stop can cancel it.
struct WatchControl {
  explicit WatchControl(platform::cf::CloudFiles& f) : files(f) {}
  platform::cf::CloudFiles& files;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable wake;
  platform::cf::FileHandle* open_dir = nullptr;

  void request_stop();
  // Waits `limit` or until the stop; true when stopped.
  bool wait_stopped(std::chrono::milliseconds limit);
};

class WatcherHandle {
 public:
  WatcherHandle() = default;
  WatcherHandle(std::shared_ptr<WatchControl> control, std::thread watcher, std::thread worker)
      : control_(std::move(control)), watcher_(std::move(watcher)), worker_(std::move(worker)) {}
  WatcherHandle(WatcherHandle&&) = default;
  WatcherHandle& operator=(WatcherHandle&& other) noexcept {
    if (this != &other) {
      stop();
      control_ = std::move(other.control_);
      watcher_ = std::move(other.watcher_);
      worker_ = std::move(other.worker_);
    }
    return *this;
  }
  ~WatcherHandle() { stop(); }
  // Sets the flag, cancels the pending read, joins the watcher, then the worker.
  void stop();
  bool running() const { return watcher_.joinable() || worker_.joinable(); }

 private:
  std::shared_ptr<WatchControl> control_;
  std::thread watcher_;
  std::thread worker_;
};

tl::expected<WatcherHandle, std::error_code> spawn_watcher_threads(platform::cf::CloudFiles& files, WatchConfig config);

// The worker's decision for one path.
struct Classified {
  std::vector<LocalChange> changes;
  std::optional<std::pair<bool, bool>> remember;  // absent: forget the key
};
Classified classify_change(const std::string& path, ChangeKind kind, const CfOutcome<PlaceholderInfo>& info,
                           std::optional<std::pair<bool, bool>> remembered);

}  // namespace lockwren::provider::win
