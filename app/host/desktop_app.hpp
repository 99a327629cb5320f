#pragma once
// The running program: the application state of the page commands, the
// runtime, the window and the tray, and what the commands ask of the host.
// Lives in run_app's frame from start-up until the main loop has ended.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/engine_host.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/platform/desktop_shell.hpp>
#include <lockwren/platform/instance.hpp>

namespace lockwren::app {

class DesktopApp final : public Host {
 public:
  DesktopApp(AppPaths paths, FlowState flow, std::shared_ptr<platform::DataProtection> protection,
             std::filesystem::path instance_dir, platform::InstanceLock lock);
  ~DesktopApp() override;

  // Commands' host.
  boost::asio::awaitable<void> stop_engine() override;
  void schedule_engine_start() override;
  boost::asio::awaitable<void> quit_app() override;
  bool open_sync_folder(const std::filesystem::path& folder) override;
  const LocalFiles& local_files() const override { return files_; }
  platform::DataProtection& data_protection() override { return *protection_; }
  client::Runtime& runtime() override { return runtime_; }
  bool copy_recovery_code(core::SecretString code) override;
  void clear_copied_code() override;
  bool engine_start_running() const override { return engine_ && engine_->start_running(); }
  std::shared_ptr<ffi::EngineFacade> engine_handle() override;

  // Takes the shell; from here on the window exists.
  void attach_shell(std::unique_ptr<platform::DesktopShell> shell);
  platform::DesktopShell& shell() { return *shell_; }
  // The shell's invoke handler: the command dispatcher.
  bool invoke(std::string name, core::SecretString args_json, platform::ReplyToken reply);

  // The set-up hook; false when the start-up must be abandoned.
  bool setup(bool start_hidden);
  // Shows the window; main thread.
  void show_main_window();
  // Sets the tray's picture and tooltip for kind; from any thread.
  void update_tray(StatusKind kind, std::string tooltip);
  // A quit without the warning: the command-line stop and SIGINT/SIGTERM.
  void stop_request_quit();
  // After the main loop: clears a copied code, lets a start under way end,
  // stops the host, then ends the runtime. False when the start or the stop
  // did not end within the exit's 10 s: the runtime is left running then,
  // as its stop would wait for them.
  bool on_run_event();

 private:
  void single_instance_guard();
  bool build_tray();
  void on_menu_event(const std::string& id);

  AppPaths paths_;
  client::Runtime runtime_;
  AppState state_;
  NetworkNotifier network_notifier_;
  std::optional<EngineControl> engine_;  // made with the shell
  std::mutex last_tray_mutex_;
  std::optional<std::pair<StatusKind, std::string>> last_tray_status_;
  std::mutex copied_code_mutex_;
  std::optional<std::uint64_t> copied_code_guard_;

  std::shared_ptr<platform::DataProtection> protection_;
  DataDirFiles files_;
  std::filesystem::path instance_dir_;
  platform::InstanceLock lock_;
  std::unique_ptr<platform::ControlChannel> channel_;
  std::unique_ptr<platform::DesktopShell> shell_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::Tray> tray_;  // main thread only
};

}  // namespace lockwren::app
