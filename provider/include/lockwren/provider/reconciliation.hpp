#pragma once
// The reconciliation as the Windows layer and the folder connection see it:
// the operations of the provider's state that they call. The reconciliation
// itself implements it; until then tests put a recording stand-in behind it.
//
// Threads: every operation may be called from any provider thread at once
// (watcher worker, fetch workers, callback threads, the local-fetch thread);
// the implementation takes its own locks. Callers hold no lock of theirs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/provider/provider_error.hpp>
#include <lockwren/provider/win/connection.hpp>

namespace lockwren::provider {

namespace win {
class WinFs;
}

// One local change the watcher worker hands over.
struct LocalChange {
  enum class Tag : std::uint8_t { new_file = 0, new_folder = 1, changed = 2, pin_changed = 3 };
  Tag tag = Tag::changed;
  std::string path;  // relative to the root, '/'-separated, long names
  friend bool operator==(const LocalChange&, const LocalChange&) = default;
};

// How fetch_file answers one hydration request.
class HydrationSink {
 public:
  virtual ~HydrationSink() = default;
  virtual tl::expected<void, ProviderError> write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual tl::expected<void, ProviderError> finish() = 0;
  // kind 2: the network is unavailable.
  virtual void fail(std::uint8_t kind) = 0;
  virtual void progress(std::uint64_t total) = 0;
  virtual bool is_cancelled() const = 0;
  // The whole content at once from the fetched file at `path`, which is
  // moved away when this answers true; false: send it in pieces.
  virtual bool hand_over(const std::filesystem::path& /*path*/, std::uint64_t /*size*/) { return false; }
  // The bytes the reader who asked waits for (offset, length), served
  // first where the content allows; a length of 0: none.
  virtual std::pair<std::uint64_t, std::uint64_t> wanted() const { return {0, 0}; }
};

// The status for the status screen.
struct ProviderStatus {
  enum class Kind : std::uint8_t { ok, busy, offline, attention, signed_out };
  Kind kind = Kind::ok;
  std::uint64_t count = 0;  // busy: changes being sent
  std::string text;         // attention: a Dutch text; signed_out: the reason
};

struct SharedFolderQuestion {
  std::string folder_id;
  std::string folder_name;
  bool owned_by_me = false;
};

// What the folder connection hands to a new provider state.
struct ProviderConfig {
  std::filesystem::path root;
  std::filesystem::path temp_dir;
  std::chrono::seconds callback_time_limit{20};
  std::chrono::seconds fetch_time_limit{600};
  std::chrono::seconds deletion_delay{5};
};

class Reconciliation {
 public:
  virtual ~Reconciliation() = default;

  virtual tl::expected<void, ProviderError> first_sync() = 0;
  virtual void handle_local_changes(const LocalChange& change) = 0;
  // The watcher's changes of one burst, in order; by default one by one.
  virtual void handle_local_change_burst(const std::vector<LocalChange>& changes) {
    for (const auto& change : changes) handle_local_changes(change);
  }
  virtual tl::expected<void, ProviderError> reconcile_locked() = 0;
  // One hydration request: the item's identity and its relative path.
  virtual void fetch_file(std::span<const std::uint8_t> identity, const std::string& relative_path,
                          HydrationSink& sink) = 0;
  virtual win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) = 0;
  // Completions other than "allowed, reported done, still there".
  virtual void notify_delete_completion(const win::DeleteCompletion& notice) = 0;
  virtual win::CallbackVerdict notify_rename(const win::RenameNotice& notice) = 0;
  // A recorded deletion that did not happen on disk; path as the callback gave it.
  virtual void revoke_deletion(std::span<const std::uint8_t> identity, const std::string& path) = 0;

  virtual void set_shared_folder_icon(std::optional<std::filesystem::path> icon) = 0;
  virtual void set_path_callback(std::function<void(const std::vector<std::string>&)> callback) = 0;
  // spawn_provider_loop / wait_provider_loop: true when the loop ended in time.
  virtual void start_loop() = 0;
  virtual bool wait_loop(std::chrono::milliseconds limit) = 0;
  // The stop hook: sets the stop flag and wakes every waiter of the loop.
  virtual void request_stop() = 0;
  // The loop's one-permit wake-up (once per engine event).
  virtual void wake() = 0;

  virtual ProviderStatus status() = 0;
  virtual std::vector<std::uint8_t> take_notice_codes() = 0;
  virtual std::vector<SharedFolderQuestion> take_shared_folder_questions() = 0;
  // A refusal code, or nothing.
  virtual std::optional<std::string> discard_shared_folder(const std::string& folder_id, bool confirmed) = 0;
};

// new_provider_state: builds the reconciliation over the folder's WinFs.
using ReconciliationFactory =
    std::function<std::shared_ptr<Reconciliation>(std::shared_ptr<win::WinFs> fs, const ProviderConfig& config)>;

}  // namespace lockwren::provider
