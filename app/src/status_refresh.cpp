/*
 * Polls the running engine and carries its state into the app's flow and the tray. Blocking engine
 * calls go through run_blocking and fill one snapshot; the coroutine then applies that snapshot to
 * the flow. Slower follow-ups, such as fetching invitation details or stopping the engine, wait
 * until the flow lock is free again. The code here touches state.flow only with flow_lock held,
 * and takes the lock anew for each short step. Shared-folder questions leave this path: each gets
 * a detached thread, so an open dialog does not hold up the poll.
 */
#include <pthread.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>

#include <lockwren/app/code_check.hpp>
#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/engine_host.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/tray.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/provider/win/registration.hpp>
#include <lockwren/sync/pull/pull.hpp>

namespace lockwren::app {

namespace log = client::log;

// Runs inside the blocking work of refresh_status. The fields are read by separate host calls, so
// the status and the counts may come from slightly different moments.
StatusSnapshot status_task(const std::shared_ptr<EngineHost>& host,
                           const std::shared_ptr<platform::Questions>& questions) {
  for (auto& question : host->take_shared_folder_questions()) {
    // Without anyone to ask, a question is skipped with no dialog and no answer to the host.
    if (!questions) continue;
    try {
      // The constructor throws std::system_error when no thread can start; catching it per
      // question lets the others and the snapshot go on. The thread is detached, so it holds its
      // own shared references to the host and the dialogs.
      std::thread([question = std::move(question), host, questions] {
        ::pthread_setname_np(::pthread_self(), "lw-vraag");
        const bool confirmed = questions->ask_ok_cancel("Lockwren", shared_folder_question_text(question));
        // A refusal is passed on as well as a confirmation, so the host hears about both answers.
        host->discard_shared_folder_after_question(question.folder_id, confirmed);
      }).detach();
    } catch (const std::system_error&) {
      log::warn(kAppLogTarget, "geen draad voor de vraag bij een gedeelde map");
    }
  }
  StatusSnapshot snapshot;
  snapshot.status = host->provider_status();
  snapshot.notices = host->take_notices();
  snapshot.counts = host->activity_counts();
  snapshot.invitations = host->pending_invitations();
  snapshot.engine = host->engine();
  return snapshot;
}

// Nullopt means the list could not be fetched, and the caller then keeps the details it has; an
// empty vector is a successful answer without labels. The facade comes by value, so the coroutine
// frame keeps the engine alive while it is suspended.
boost::asio::awaitable<std::optional<std::vector<std::pair<std::string, InvitationDetails>>>> invitation_labels(
    std::shared_ptr<ffi::EngineFacade> facade) {
  auto listed = co_await sync::refresh_folder_list(facade->engine());
  if (!listed) {
    // Converted for its session check only; the engine logs its own failures.
    (void)ffi::ffi_error_from_engine(listed.error(), *facade);
    co_return std::nullopt;
  }
  std::vector<FolderRecord> records;
  records.reserve(listed->size());
  for (const auto& entry : *listed) {
    records.push_back(FolderRecord{ffi::format_unit_key(entry.folder_id),
                                   entry.name.empty() ? std::nullopt : std::optional<std::string>(entry.name),
                                   entry.owner_email});
  }
  auto labels = folder_labels(records);
  co_return std::vector<std::pair<std::string, InvitationDetails>>(labels.begin(), labels.end());
}

std::string login_server_host(const std::filesystem::path& data_dir, std::string_view fallback) {
  const auto server = DataDirFiles(data_dir, nullptr).read_profile_field("server");
  // The view points into the local optional, which therefore has to outlive this call; the
  // fallback serves when the profile has no server field.
  return server_host(server ? std::string_view(*server) : fallback);
}

boost::asio::awaitable<std::function<std::string()>> EngineControl::profile_host_reader() {
  AppState& state = *options_.state;
  co_await state.flow_lock.lock();
  auto guard = state.flow_lock.adopt();
  // Copies of both values leave with the closure, so the profile can be read from disk later, on a
  // blocking thread and without the flow lock.
  co_return [data_dir = state.flow.paths.data_dir, fallback = *state.flow.server_address] {
    return login_server_host(data_dir, fallback);
  };
}

boost::asio::awaitable<void> EngineControl::refresh_status() {
  AppState& state = *options_.state;
  std::optional<StatusSnapshot> snapshot;
  std::string profile_host;
  // With no host, or when the blocking work fails, the snapshot stays empty: the flow takes no
  // engine state, but the tray is still redrawn from it.
  if (auto running = host()) {
    auto read_host = co_await profile_host_reader();
    // profile_host is captured by reference: it lives in this coroutine's frame, and is read only
    // after the work has been awaited.
    auto work = [running, questions = options_.questions, read_host, &profile_host] {
      profile_host = read_host();
      return status_task(running, questions);
    };
    auto done = co_await client::run_blocking(*options_.runtime, work);
    if (done) snapshot = std::move(*done);
  }
  bool stop_needed = false;
  bool signed_out_elsewhere = false;
  Status tray;
  std::shared_ptr<ffi::EngineFacade> details_from;
  {
    co_await state.flow_lock.lock();
    auto guard = state.flow_lock.adopt();
    if (snapshot) {
      const auto* login = std::get_if<SyncSummary::Login>(&snapshot->status.value);
      // Kept as a bool because login points into the snapshot, which is gone by the time the
      // registration is removed.
      signed_out_elsewhere = login != nullptr && login->reason == LoginReason::device_removed;
      stop_needed = apply_engine_status(state.flow, snapshot->status, profile_host);
      add_notices(state.flow, snapshot->notices);
      set_offered_invites(state.flow, std::move(snapshot->invitations));
      const auto now = options_.timer->now();
      if (snapshot->engine && invite_details_due(state.flow, now)) {
        // Stamped before the fetch and under the lock, so a fetch that fails counts as a check
        // too.
        state.flow.invitations_checked_at = now;
        details_from = snapshot->engine;
      }
    }
    // Copied under the lock because the tray is updated at the very end, without it; labels merged
    // below do not show in this copy.
    tray = tray_status(state.flow);
  }
  if (details_from) {
    auto labels = co_await invitation_labels(details_from);
    // This is a second engine reference besides the snapshot's, so it too has to go before
    // stop_engine.
    details_from.reset();
    if (labels) {
      co_await state.flow_lock.lock();
      auto guard = state.flow_lock.adopt();
      merge_invitation_details(state.flow, *labels);
    }
  }
  // The engine reference goes before a stop waits for its last user.
  snapshot.reset();
  if (stop_needed) co_await stop_engine();
  // Signed out by another device: the folder's registration goes as at a
  // sign-out here, and the files on this device stay in the folder.
  if (stop_needed && signed_out_elsewhere) {
    auto unregister = [registry = options_.registry] {
      provider::win::remove_old_registrations(registry, std::nullopt);
    };
    (void)co_await client::run_blocking(*options_.runtime, unregister);
  }
  if (options_.update_tray) options_.update_tray(tray.kind, tray_tooltip(tray));
}

boost::asio::awaitable<void> EngineControl::status_loop() {
  // The period is a pause after a refresh, not a fixed beat, so two refreshes of this loop never
  // overlap: one that takes 2 seconds starts the next at 2 seconds plus the period.
  for (;;) {
    co_await refresh_status();
    co_await options_.timer->sleep(options_.status_period);
  }
}

}  // namespace lockwren::app
