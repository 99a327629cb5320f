/*
 * Connects the window shell, the tray, the engine and the asio runtime of one running instance.
 * attach_shell has to come first, as it fills shell_ and engine_, which setup and the quits
 * dereference. Page calls enter through invoke and run as tasks on the runtime; tray updates go
 * back to the window's side through shell_->post. Quits from the tray, a signal or another process
 * reach quit_app, which ends the main loop, and on_run_event then stops what still runs. Tasks
 * share the flow in state_ under flow_lock.
 */
#include "desktop_app.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <lockwren/app/copied_code.hpp>
#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/tray.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/platform/file_io.hpp>
#include <lockwren/platform/network_watch.hpp>

namespace lockwren::app {

namespace log = client::log;
namespace fs = std::filesystem;

// files_ is built from the members paths_ and protection_, not from the parameters, which are
// moved from by then; this works because the class declares both before files_.
DesktopApp::DesktopApp(AppPaths paths, FlowState flow, std::shared_ptr<platform::DataProtection> protection,
                       std::filesystem::path instance_dir, platform::InstanceLock lock)
    : paths_(std::move(paths)),
      network_notifier_(runtime_.io_context(), 1),
      protection_(std::move(protection)),
      files_(paths_.data_dir, protection_),
      instance_dir_(std::move(instance_dir)),
      lock_(std::move(lock)) {
  state_.flow = std::move(flow);
}

DesktopApp::~DesktopApp() {
  // The listener's callback posts to the shell and spawns on the runtime, so it goes before either
  // of them does.
  channel_.reset();
  runtime_.stop();
}

// The engine can only be made here, because it takes the shell's questions. Its options point at
// members of this object and its tray callback holds this, so the object must stay where it is
// while the engine lives.
void DesktopApp::attach_shell(std::unique_ptr<platform::DesktopShell> shell) {
  shell_ = std::move(shell);
  clipboard_ = shell_->clipboard();
  EngineControl::Options options;
  options.runtime = &runtime_;
  options.state = &state_;
  options.protection = protection_.get();
  options.network = &network_notifier_;
  options.update_tray = [this](StatusKind kind, std::string tooltip) { update_tray(kind, std::move(tooltip)); };
  options.questions = shell_->questions();
  engine_.emplace(std::move(options));
}

bool DesktopApp::invoke(std::string name, core::SecretString args_json, platform::ReplyToken reply) {
  auto token = std::make_shared<platform::ReplyToken>(std::move(reply));
  return invoke_handler(CommandContext{runtime_.io_context(), state_, *this}, name, std::move(args_json),
                        Reply{[token](std::string json) { token->resolve(std::move(json)); },
                              [token](std::string text) { token->reject(std::move(text)); }});
}

boost::asio::awaitable<void> DesktopApp::stop_engine() { co_await engine_->stop_engine(); }

void DesktopApp::schedule_engine_start() { engine_->schedule_engine_start(); }

boost::asio::awaitable<void> DesktopApp::quit_app() {
  clear_copied_code();
  // The stop goes on by itself; the quit waits for it 10 s at most.
  auto stopped = std::make_shared<NetworkNotifier>(runtime_.io_context(), 1);
  // Both sides share the notifier: after a time-out this coroutine goes on and may end, while the
  // stop can still send on it later.
  boost::asio::co_spawn(
      runtime_.io_context(),
      [this, stopped]() -> boost::asio::awaitable<void> {
        co_await engine_->stop_engine();
        stopped->try_send(boost::system::error_code());
      },
      boost::asio::detached);
  if (!co_await steady_start_timer()->sleep_or_wake(std::chrono::seconds(10), *stopped)) {
    log::warn(kAppLogTarget, "de motor stopte niet op tijd; toch afgesloten");
  }
  shell_->quit(0);
}

bool DesktopApp::open_sync_folder(const fs::path& folder) { return platform::open_folder(folder); }

bool DesktopApp::copy_recovery_code(core::SecretString code) {
  if (!clipboard_) return false;
  return copy_code_for_a_while(runtime_.io_context(), *clipboard_, std::move(code), copied_code_mutex_,
                               copied_code_guard_);
}

// Null before attach_shell and while there is no host; otherwise the shared pointer keeps the
// engine alive for as long as the caller holds it.
std::shared_ptr<ffi::EngineFacade> DesktopApp::engine_handle() {
  if (!engine_) return nullptr;
  auto host = engine_->host();
  return host ? host->engine() : nullptr;
}

void DesktopApp::clear_copied_code() {
  std::optional<std::uint64_t> sequence;
  {
    std::lock_guard lock(copied_code_mutex_);
    // Taking the number out under the mutex lets at most one caller clear for a given copy; a
    // second finds nullopt. The clipboard is called after the mutex is free.
    sequence = std::exchange(copied_code_guard_, std::nullopt);
  }
  if (sequence && clipboard_) clipboard_->clear_if_unchanged(*sequence);
}

void DesktopApp::single_instance_guard() {
  // The callback does not touch the window itself, as showing it belongs to the main thread. A
  // message other than toon counts as a request to stop.
  auto channel = platform::ControlChannel::listen(instance_dir_, [this](platform::ControlMessage message) {
    if (message == platform::ControlMessage::toon) {
      shell_->post([this] { show_main_window(); });
      return;
    }
    log::info(kCoreHostLogTarget, "gevraagd om te stoppen (afmelden)");
    stop_request_quit();
  });
  if (!channel) {
    log::warn(kCoreHostLogTarget,
              channel.error().kind == platform::InstanceError::Kind::io ? "geen draad voor het stopverzoek"
                                                                        : "geen stopgebeurtenis",
              {{"reden", channel.error().reason}});
    return;
  }
  channel_ = std::move(*channel);
}

bool DesktopApp::build_tray() {
  // The pictures go where the tray host reads them by name.
  const fs::path dir = instance_dir_ / "tray";
  std::error_code error;
  fs::create_directories(dir, error);
  for (TrayPicture picture : kTrayPictures) {
    for (int size : kTraySizes) {
      // The cast goes by number, so TrayPicture and LogoBadge must give matching pictures the same
      // values.
      auto png = platform::draw_logo_png(size, static_cast<platform::LogoBadge>(static_cast<int>(picture)));
      if (!png) {
        log::error(kAppLogTarget, "systeemvakicoon niet te tekenen", {{"reden", png.error()}});
        return false;
      }
      const fs::path file = dir / (tray_icon_name(picture, size) + ".png");
      const fs::path temp = dir / (tray_icon_name(picture, size) + ".png.nieuw");
      if (!platform::write_file_atomically(temp, file, std::span<const std::uint8_t>(png->data(), png->size()))) {
        log::error(kAppLogTarget, "systeemvakicoon niet te schrijven");
        return false;
      }
    }
  }
  platform::TrayOptions options;
  options.id = std::string(kTrayId);
  options.icon_dir = dir;
  options.icon_name = tray_icon_name(TrayPicture::plain, tray_icon_size(shell_->scale_factor()));
  options.title = std::string(kTrayFirstTooltip);
  for (const TrayMenuEntry& entry : kTrayMenu)
    options.items.push_back({std::string(entry.id), std::string(entry.text)});
  options.secondary_activate_id = "status";
  options.on_menu = [this](const std::string& id) { on_menu_event(id); };
  auto tray = platform::Tray::create(std::move(options));
  if (!tray) {
    log::error(kAppLogTarget, "systeemvakicoon niet te maken", {{"reden", tray.error()}});
    return false;
  }
  tray_ = std::move(*tray);
  return true;
}

// The tasks below copy or claim what they need under flow_lock and release it before the slow
// part, so page commands are not held up by opening a folder or by a quit that can wait 10 s. An
// id that matches no branch does nothing.
void DesktopApp::on_menu_event(const std::string& id) {
  if (id == "status") {
    show_main_window();
  } else if (id == "map") {
    boost::asio::co_spawn(
        runtime_.io_context(),
        [this]() -> boost::asio::awaitable<void> {
          AppPaths paths;
          {
            co_await state_.flow_lock.lock();
            auto guard = state_.flow_lock.adopt();
            paths = state_.flow.paths;
          }
          if (!open_sync_folder(paths.sync_root)) shell_->post([this] { show_main_window(); });
        },
        boost::asio::detached);
  } else if (id == "stoppen") {
    // The warning of an unfinished enrolment or recovery is the page's; the
    // tray's quit goes the same road as its button.
    boost::asio::co_spawn(
        runtime_.io_context(),
        [this]() -> boost::asio::awaitable<void> {
          bool warn = false;
          {
            co_await state_.flow_lock.lock();
            auto guard = state_.flow_lock.adopt();
            warn = claim_quit_warning(state_.flow);
          }
          if (warn) {
            shell_->post([this] {
              show_main_window();
              shell_->run_script("document.dispatchEvent(new Event('visibilitychange'))");
            });
            co_return;
          }
          co_await quit_app();
        },
        boost::asio::detached);
  }
}

void DesktopApp::show_main_window() { shell_->show_window(); }

void DesktopApp::update_tray(StatusKind kind, std::string tooltip) {
  {
    std::lock_guard lock(last_tray_mutex_);
    // A status is skipped only when both kind and tooltip equal the last one. The pair is stored
    // before the post, so a second thread that brings the same status returns here.
    if (last_tray_status_ && last_tray_status_->first == kind && last_tray_status_->second == tooltip) return;
    last_tray_status_ = std::pair(kind, tooltip);
  }
  shell_->post([this, kind, tooltip = std::move(tooltip)] {
    if (!tray_) return;
    tray_->set_icon(tray_icon_name(tray_picture(kind), tray_icon_size(shell_->scale_factor())), tooltip);
    tray_->set_title(tooltip);
  });
}

bool DesktopApp::setup(bool start_hidden) {
  single_instance_guard();
  if (!build_tray()) return false;
  auto watched = platform::watch_network_changes([this] { network_notifier_.try_send(boost::system::error_code()); });
  if (!watched) log::info(kNetworkLogTarget, "netwerkwijzigingen niet te volgen", {{"reden", watched.error()}});
  if (!start_hidden) show_main_window();
  // This is not a coroutine, so it cannot await the lock; when a command holds it, the pending
  // flag stays set. The exchange reads and clears the flag in one step under the lock, so one
  // start comes of it.
  if (auto guard = state_.flow_lock.try_lock()) {
    const bool start = std::exchange(state_.flow.engine_start_pending, false);
    guard.release();
    if (start) schedule_engine_start();
  }
  boost::asio::co_spawn(runtime_.io_context(), engine_->status_loop(), boost::asio::detached);
  return true;
}

void DesktopApp::stop_request_quit() {
  boost::asio::co_spawn(runtime_.io_context(), quit_app(), boost::asio::detached);
}

bool DesktopApp::on_run_event() {
  clear_copied_code();
  // One limit for the start under way and the stop of the host it leaves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (engine_) {
    // A false result here or below skips the steps at the end: run_app then leaves through _Exit,
    // and the destructor does not get to stop the runtime.
    if (!engine_->close(deadline)) {
      log::warn(kAppLogTarget, "de motor stopte niet op tijd; toch afgesloten");
      return false;
    }
    if (auto host = engine_->take_host()) {
      // Example: if close took 4 s, the host gets the other 6000 ms. ceil turns a rest of 0.4 ms
      // into 1 ms instead of 0, and max turns a passed deadline into 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!stop_host_at_exit(std::move(host), std::max(left, std::chrono::milliseconds(0)))) return false;
    }
  }
  channel_.reset();
  runtime_.stop();
  return true;
}

}  // namespace lockwren::app
