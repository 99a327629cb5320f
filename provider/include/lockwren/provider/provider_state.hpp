#pragma once
// ProviderState: the provider's one shared record for one connection of the
// synchronised folder. Built empty by the host (new_provider_state) and
// shared by reference counting with the loop, the callbacks, the fetch
// workers, the watcher's worker and the host; nothing of it is stored.
//
// Locks, always in this order: apply_lock (whoever applies local or remote
// changes to the folder), then replacement_lock, then the state lock
// (with_inner). The state lock is held only for in-memory reads and writes,
// never across an engine call, a Windows-layer call, a file operation or a
// wait; the accessors below take and release it themselves and wake the loop
// only after releasing it.
// path_callback's lock is held only to replace or copy the callback.
//
// Every member function may be called from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/loop_clock.hpp>
#include <lockwren/provider/notify.hpp>
#include <lockwren/provider/provider_error.hpp>
#include <lockwren/provider/unit_moves.hpp>
#include <lockwren/provider/win/win_fs.hpp>

namespace lockwren::client {
class Runtime;
}
namespace lockwren::ffi {
class EngineFacade;
class EngineListener;
}  // namespace lockwren::ffi

namespace lockwren::provider {

using client::account::FfiError;
struct CallbackRules;

struct ProviderOptions {
  client::Runtime* runtime = nullptr;
  std::filesystem::path root_path;
  std::filesystem::path temp_dir;
  std::chrono::milliseconds send_wait_limit{20'000};
  std::chrono::milliseconds fetch_time_limit{600'000};
  std::chrono::milliseconds move_retry_delay{5'000};
  // The loop's clock; none: the steady clock on the runtime.
  std::shared_ptr<LoopClock> clock;
};

// Why the provider refuses a deletion or a rename Windows announces.
enum class Refusal : std::uint8_t {
  ContainsOwnShare = 0,
  AskFirst = 1,
  ReadOnly = 2,
  MoveNotPossible = 3,
  InvalidName = 4,
  TryLater = 5,
  MovingInBackground = 6,
};
std::string_view refusal_name(Refusal refusal);

struct DiscardQuestion {
  std::string key;  // the mount point's item key
  std::string name;
  bool owned = false;
  friend bool operator==(const DiscardQuestion&, const DiscardQuestion&) = default;
};

// Local changes: an identity of a node created for an existing placeholder,
// kept until it is written onto the placeholder.
struct PendingNewIdentity {
  win::InSyncMode mode;
  std::string old_key;
  ffi::QueuedOp created;
};

// A deletion allowed on disk that waits for its unit's hold to end before
// it is queued.
struct DeferredDeletion {
  std::string key;
  std::string unit;                                  // the key's unit id
  std::optional<std::uint64_t> base = std::nullopt;  // none: the version the engine has then
  friend bool operator==(const DeferredDeletion&, const DeferredDeletion&) = default;
};

// What a burst of deletion requests remembers for a short while: a folder
// whose deletion was refused (deletions under it are refused too), or a
// shared unit dropped from this device (deletions in it need no server).
struct HoldEntry {
  enum class Kind : std::uint8_t { refused_folder, abandoned_unit };
  Kind kind = Kind::refused_folder;
  std::string key;  // refused_folder: the folder's item key; abandoned_unit: the unit id
  std::chrono::steady_clock::time_point deadline;
  friend bool operator==(const HoldEntry&, const HoldEntry&) = default;
};

// An identity to be written onto a placeholder.
struct QueuedIdentityWrite {
  std::string identity;
  win::FileStamp stamp;  // the file's when the write was decided
  std::string shown;     // the key its placeholder showed then
};

// Bookkeeping under the state lock. Collections start empty, options absent,
// flags false.
struct ProviderInner {
  using Deadline = std::chrono::steady_clock::time_point;

  std::vector<std::uint8_t> notices;
  std::vector<DiscardQuestion> discard_questions;
  std::map<std::string, bool> asked_questions;
  std::vector<HoldEntry> hold_entries;  // in insertion order
  // Moves across units waiting for their due time; the round starts them.
  std::vector<UnitMoveJob> postponed_moves;
  std::vector<DeferredDeletion> deferred_deletions;  // in insertion order
  // Files whose deletion was allowed a moment ago, by path_key of their path,
  // with the end of the time a new file there counts as their replacement.
  std::map<std::string, std::pair<ItemRecord, Deadline>> replaced_files;
  std::optional<ItemIndex> index;
  std::optional<std::string> changes_cursor;
  std::optional<std::filesystem::path> shared_icon;
  std::map<std::string, std::string> own_moves;  // item key -> target path
  std::set<std::string> own_deletions;
  std::map<std::string, std::pair<std::string, std::uint64_t>> parked_items;
  std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> unmatched_placeholders;
  // Items whose move across units is running or postponed.
  std::set<std::string> moves_in_flight;
  // Identities still to be written onto placeholders, by path, and their
  // item keys.
  std::map<std::string, QueuedIdentityWrite> queued_identity_writes;
  // Items renamed over a recorded file whose replacement had to wait, by
  // target path: a later rename there may have replaced them in turn.
  std::map<std::string, std::vector<ItemRecord>> waiting_replacements;
  // New items whose conversion to a placeholder is to be tried again, item
  // key by path_key of their path: no callback tells of their removal.
  std::map<std::string, std::string> unplaced_creations;
  std::set<std::string> queued_identity_keys;
  std::set<std::string> watcher_paths;
  std::map<std::string, Deadline> holds;  // unit id -> end of its hold
  std::set<std::string> retry_keys;
  std::set<std::string> retry_paths;
  std::set<std::string> units_to_send;
  // Units not sent until the hold of a burst that queued a new folder in
  // them has queued the children it met too.
  std::set<std::string> units_filling;
  std::set<std::string> refused_deletions;
  std::set<std::string> waiting_paths;
  std::set<std::string> refused_folders;
  std::set<std::string> icon_folders;
  std::set<std::string> mount_report_keys;
  bool move_failed = false;
  bool device_revoked = false;
  bool first_sync_waiting = false;

  // Local changes: the engine's children of one folder as a new item last
  // listed them (item key and folder flag by the name they are shown
  // under), with the changes feed's cursor and the time of the listing.
  struct ChildListing {
    // How long a listing may stand in for a new one while the changes feed
    // has not moved: the watcher's batches last about that long.
    static constexpr auto kReuse = std::chrono::seconds(1);
    std::string parent_key;
    std::string feed_cursor;
    std::chrono::steady_clock::time_point taken;
    std::multimap<std::string, std::pair<std::string, bool>> by_shown_name;
    bool stale(std::chrono::steady_clock::time_point now) const { return now - taken > kReuse; }
  };
  std::optional<ChildListing> child_listing;
  std::uint64_t child_listings_made = 0;      // diagnostic
  std::uint64_t new_file_batches_queued = 0;  // diagnostic: engine batch intakes of new files
  // Local changes: identities still to be given to placeholders, by path.
  // Read by the remote application, which leaves their keys alone.
  std::map<std::string, PendingNewIdentity> pending_new_identities;
  // Callback answers: the rules the deletion and rename callbacks decide by
  // (installed once), and the pending restores after refused deletions.
  std::shared_ptr<const CallbackRules> callback_rules;
  std::map<std::uint64_t, LoopClock::Alarm> restore_alarms;
  std::uint64_t restore_alarms_made = 0;
  // The timers that wake the loop when a unit's hold ends; each removes
  // itself when it fires.
  std::map<std::uint64_t, LoopClock::Alarm> hold_alarms;
  std::uint64_t hold_alarms_made = 0;
};

// A name an item has just left: the items beside it shown under a numbered
// form of that name are looked at again, so that one can take the name the
// other devices show it under.
void retry_numbered_children(ProviderInner& inner, const ItemRecord& left);

using PathCallback = std::function<void(const std::vector<std::string>&)>;

struct LocalHooks;
struct NewFileBatch;

// Reconciliation: the steps of the local side and of kept-local fetching
// that applying remote changes calls back into. Paths are relative to the
// root. Set once by whoever builds the state, before any round runs; a step
// left unset is skipped (apply_new_identity then counts as failed).
struct LocalSteps {
  // One item on disk through the local change handling (not from the watcher).
  std::function<void(const std::string& path)> handle_local_change;
  // A folder's local entries that the index does not know, recorded as new.
  std::function<void(const std::string& path)> handle_folder_children;
  // A pin state that contradicts the item's keep-local policy.
  std::function<void(const std::string& path, std::vector<std::string>& hydrate)> apply_pin_change;
  // Fetches the files of the list because they are kept local.
  std::function<void(std::vector<std::string> paths)> hydrate_kept_local;
  // Writes the new key's identity (version 0) on the placeholder at the path
  // and refiles its index entry under the new key with the op pending.
  std::function<bool(const std::string& path, const std::string& old_key, const std::string& new_key,
                     const std::string& op)>
      apply_new_identity;
};

class ProviderState : public std::enable_shared_from_this<ProviderState> {
 public:
  ProviderState(std::shared_ptr<ffi::EngineFacade> engine, std::shared_ptr<win::WinFs> win, ProviderOptions options);
  ProviderState(const ProviderState&) = delete;
  ProviderState& operator=(const ProviderState&) = delete;

  const ProviderOptions& options() const { return options_; }
  client::Runtime& runtime() const { return *options_.runtime; }
  LoopClock& clock() const { return *options_.clock; }
  ffi::EngineFacade& engine() const { return *engine_; }
  win::WinFs& win() const { return *win_; }

  // Runs f on the bookkeeping under the state lock; a holder that failed
  // midway does not poison it.
  template <class F>
  auto with_inner(F&& f) {
    std::lock_guard lock(state_);
    return f(inner_);
  }

  Notify wake;  // wakes the loop
  std::mutex apply_lock;
  // Held while a rename over a recorded file is settled, for a rename
  // callback's whole look-up and verdict, and while a callback tells which
  // item its placeholder stands for: the callbacks do not wait for
  // apply_lock, and must not act on a half-settled move. Nothing under it
  // waits for a callback.
  std::recursive_mutex replacement_lock;
  // The burst of local changes being handled; set only by its handler,
  // while it holds apply_lock.
  NewFileBatch* new_files = nullptr;
  // A burst is being handled (over several holds of apply_lock); a round
  // meanwhile only pushes, and asks for a whole round once the burst ends.
  std::atomic<bool> burst_running{false};
  std::atomic<bool> round_after_burst{false};
  std::atomic<bool> stopping{false};

  // "provider-<pid>-<n>.tmp" in the temporary directory, n counting up.
  std::filesystem::path next_temp_path();

  void set_path_callback(PathCallback callback);
  // A copy of the callback, taken under its lock; none when not installed.
  PathCallback path_callback();
  void set_shared_icon(std::optional<std::filesystem::path> icon);

  std::vector<DiscardQuestion> take_discard_questions();
  void ask_discard_question(const std::string& key, const std::string& name, bool owned);

  void add_notice(std::uint8_t code);
  void note_engine_error(const FfiError& error);
  void add_retry_key(const std::string& key);
  void add_unit_to_send(const std::string& unit);
  void add_waiting_path(const std::string& path);
  void add_retry_path(const std::string& path);
  void note_path_failure(const FfiError& error, const std::string& path);

  // Pushes running, by unit: a new file turned away while the push of its
  // folder's creation settles waits for that push to end.
  void push_started(const std::string& unit);
  void push_ended(const std::string& unit);
  // Returns once no push of the unit runs, or after `limit`.
  void wait_for_push_of(const std::string& unit, std::chrono::milliseconds limit);

  bool is_deletion_pending(const std::string& key);
  // With `over` given, a file only while it still carries that identity.
  win::ProviderResult<win::RemoveOutcome> delete_local(const std::string& key, const std::string& path,
                                                       std::span<const std::uint8_t> over = {});
  win::ProviderResult<void> move_local(const std::string& key, const std::string& from, const std::string& to);
  // Whether this account owns the unit, or TryLater when that cannot be told.
  tl::expected<bool, Refusal> unit_is_owned(const std::string& unit);

  // Local changes: the steps they hand over to other parts of the provider;
  // set before the watcher starts, absent hooks keep the path for later.
  std::shared_ptr<const LocalHooks> local_hooks;

 private:
  ProviderOptions options_;
  std::shared_ptr<ffi::EngineFacade> engine_;
  std::shared_ptr<win::WinFs> win_;
  std::mutex state_;
  ProviderInner inner_;
  // Each return of free memory drops a stale child listing (it may hold a
  // whole folder); declared after inner_, so that it ends first.
  std::shared_ptr<void> released_;
  void release_memory();
  std::atomic<std::uint64_t> temp_counter_{0};
  std::mutex path_callback_lock_;
  PathCallback path_callback_;
  std::mutex pushes_lock_;
  std::condition_variable push_ended_;
  std::map<std::string, int> pushes_running_;

 public:
  // Reconciliation: see LocalSteps.
  LocalSteps local_steps;
};

// Builds the state; a missing clock becomes the steady clock on the runtime.
std::shared_ptr<ProviderState> new_provider_state(std::shared_ptr<ffi::EngineFacade> engine,
                                                  std::shared_ptr<win::WinFs> win, ProviderOptions options);

// The listener the host registers with the engine: each event and each
// status change wakes the loop while the state lives.
std::shared_ptr<ffi::EngineListener> provider_listener(const std::shared_ptr<ProviderState>& state);

}  // namespace lockwren::provider
