#pragma once
// The engine host: starting the engine with its synchronised folder for the
// signed-in device, keeping it in one slot, refreshing the status from it,
// and stopping it again.
//
// EngineHost is one running engine with its folder; its operations may be
// called from any thread and see a stopped host once stop ran (offline
// status, nothing taken, no engine). stop blocks: the shut-down runs on the
// thread "lw-motorstop" and waits at most StopBounds::engine for the last
// other user of the engine.
//
// EngineControl owns the slot and the start task: schedule_engine_start
// runs one start task at a time and queues at most one more; a start that
// fails offline, unavailable, rate_limited or busy is tried again after
// 5 s doubling to 300 s (a rate limit waits its seconds, at least that, and
// no network change cuts it short), and a network change ends the wait no
// sooner than 3 s after the failed attempt began. refresh_status carries a
// snapshot of the running host into the flow and the tray; with no host the
// flow's status stays as it is. Every wait goes through StartTimer, so tests
// run the start on a virtual clock.
//
// close is the exit's: no attempt begins after it, and it waits for the one
// under way, whose host (if it got so far) is left in the slot for the exit
// to stop. The runtime may be stopped only after that: a start step still
// on the blocking pool would otherwise hold up the runtime's stop and then
// bring its engine and folder up against a stopped runtime.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <tl/expected.hpp>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/platform/data_protection.hpp>
#include <lockwren/platform/question.hpp>
#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/folder_link.hpp>

namespace lockwren::app {

// A wake-up signal with one stored permit: try_send fills it, a full channel
// drops the extra notification.
using NetworkNotifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ActivityCounts {
  std::uint8_t connection = 0;  // 1 while a folder is connected
  std::uint64_t pending_ops = 0;
  std::uint64_t transfers = 0;
  std::uint64_t transfers_state4 = 0;
  std::uint64_t transfers_state5 = 0;
};

struct StopBounds {
  std::chrono::milliseconds engine{5000};  // wait for the engine's other users
  std::chrono::milliseconds poll{100};
};

class EngineHost {
 public:
  EngineHost(std::shared_ptr<provider::FolderLink> folder, std::shared_ptr<ffi::EngineFacade> engine,
             std::shared_ptr<ffi::EngineSubscription> subscription, std::optional<std::string> notice,
             StopBounds bounds = {});
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  SyncSummary provider_status();
  // The host's own notices, then the texts of the folder's notice codes.
  std::vector<std::string> take_notices();
  // Idempotent; only the first call finds something to stop.
  void stop();
  ActivityCounts activity_counts();
  std::vector<PendingInvitation> pending_invitations();
  std::vector<provider::SharedFolderQuestion> take_shared_folder_questions();
  void discard_shared_folder_after_question(const std::string& folder_id, bool confirmed);
  std::shared_ptr<ffi::EngineFacade> engine();

 private:
  struct Hosted {
    std::shared_ptr<provider::FolderLink> folder;
    std::shared_ptr<ffi::EngineFacade> engine;
    std::shared_ptr<ffi::EngineSubscription> subscription;
  };
  static void shutdown_engine_and_folder(Hosted hosted, StopBounds bounds);

  std::mutex notices_mutex_;
  std::vector<std::string> notices_;
  std::mutex hosted_mutex_;
  std::optional<Hosted> hosted_;
  StopBounds bounds_;
};

// What one status refresh learns from the running host.
// The host of the server the login profile in data_dir names, which the
// "signed out elsewhere" status quotes; `fallback` when the profile names
// none. Blocking (reads the profile).
std::string login_server_host(const std::filesystem::path& data_dir, std::string_view fallback);

struct StatusSnapshot {
  std::vector<std::string> notices;
  std::vector<PendingInvitation> invitations;
  SyncSummary status;
  ActivityCounts counts;
  std::shared_ptr<ffi::EngineFacade> engine;
};
// Blocking: asks each pending shared-folder question on a thread "lw-vraag"
// of its own (not waited for; without questions none is asked), then
// gathers the snapshot.
StatusSnapshot status_task(const std::shared_ptr<EngineHost>& host,
                           const std::shared_ptr<platform::Questions>& questions);

// The exit's stop: the host stops on a thread "lw-stoppen" that this waits
// for at most `limit`; false (with a WARN) when it did not end in time. With
// no thread to be had it goes on at once.
bool stop_host_at_exit(std::shared_ptr<EngineHost> host, std::chrono::milliseconds limit);

// The text of a folder notice code 0-13; none for another code.
std::optional<std::string_view> notice_code_text(std::uint8_t code);
// The question asked before a shared folder is discarded.
std::string shared_folder_question_text(const provider::SharedFolderQuestion& question);
// The account part of the sync-root id: the trimmed, lower-cased address
// when 1-128 characters, none below U+0020 and none of "!/\"; else "account".
std::string sync_root_account(const std::optional<std::string>& email);
// The owner marker's account: the trimmed, lower-cased address or "account".
std::string folder_owner_account(const std::optional<std::string>& email);
// 5 s doubling per earlier failure, at most 300 s.
std::chrono::seconds backoff_delay(std::uint32_t failures);

// The waits of the engine start and the status loop.
class StartTimer {
 public:
  virtual ~StartTimer() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
  // Ends when the delay passes or the notifier fires; true when it fired.
  virtual boost::asio::awaitable<bool> sleep_or_wake(std::chrono::milliseconds delay, NetworkNotifier& wake) = 0;
};
std::shared_ptr<StartTimer> steady_start_timer();

// Connects the synchronised folder for a freshly opened engine; blocking.
using FolderConnector = std::function<tl::expected<std::shared_ptr<provider::FolderLink>, provider::FolderError>(
    std::shared_ptr<ffi::EngineFacade> engine, provider::FolderOptions options)>;

// The blocking folder start: a previous account's folder moved aside, then
// the connection; storage "verkenner" when the connection fails. The notice
// tells where a moved folder went.
struct ConnectedFolder {
  std::shared_ptr<provider::FolderLink> folder;
  std::optional<std::string> notice;
};
tl::expected<ConnectedFolder, client::account::FfiError> connect_folder_task(
    const std::filesystem::path& data_dir, const std::filesystem::path& root, const std::string& account,
    const std::string& sync_root_id, std::shared_ptr<ffi::EngineFacade> engine, provider::FolderOptions options,
    const FolderConnector& connect);

class EngineControl {
 public:
  struct Options {
    client::Runtime* runtime = nullptr;
    AppState* state = nullptr;
    platform::DataProtection* protection = nullptr;
    NetworkNotifier* network = nullptr;
    std::shared_ptr<StartTimer> timer;  // steady_start_timer() when empty
    FolderConnector connect;            // the mounted folder with the provider's reconciliation when empty
    provider::win::RegistryPlace registry;
    std::function<void(StatusKind, std::string)> update_tray;  // may be empty
    std::shared_ptr<platform::Questions> questions;            // none: no question is asked
    // One start attempt; the real one (engine, folder, subscription) when empty.
    std::function<boost::asio::awaitable<tl::expected<std::shared_ptr<EngineHost>, client::account::FfiError>>()>
        attempt;
    StopBounds stop_bounds;
    std::chrono::milliseconds status_period{2000};
  };
  explicit EngineControl(Options options);

  void schedule_engine_start();
  boost::asio::awaitable<void> stop_engine();
  boost::asio::awaitable<void> refresh_status();
  // Refreshes, waits the period, for ever.
  boost::asio::awaitable<void> status_loop();
  // Main thread, at exit; false when the attempt under way had not ended by
  // `deadline`.
  bool close(std::chrono::steady_clock::time_point deadline);
  // Takes the host out of the slot (the exit path stops it itself).
  std::shared_ptr<EngineHost> take_host();
  std::shared_ptr<EngineHost> host();

  bool start_running() const { return start_running_.load(); }
  bool start_queued() const { return start_queued_.load(); }

 private:
  boost::asio::awaitable<void> start_engine();
  boost::asio::awaitable<tl::expected<std::shared_ptr<EngineHost>, client::account::FfiError>> start_attempt();
  void ask_questions(const std::shared_ptr<EngineHost>& host);
  // Reads the flow's data directory and server under the flow lock; the
  // returned call reads the profile's server host (blocking file work).
  boost::asio::awaitable<std::function<std::string()>> profile_host_reader();

  Options options_;
  std::mutex slot_mutex_;
  std::shared_ptr<EngineHost> slot_;
  std::atomic<bool> start_running_{false};
  std::atomic<bool> start_queued_{false};
  // closing_ is set and an attempt begun under attempt_mutex_, so that
  // close sees every attempt that begins before it.
  std::mutex attempt_mutex_;
  std::condition_variable attempt_ended_;
  bool in_attempt_ = false;
  std::atomic<bool> closing_{false};
};

}  // namespace lockwren::app
