#pragma once
// The reconciliation the Windows layer and the folder connection call,
// over one ProviderState. Building it installs the state's hooks once (the
// local steps the remote side calls, the local side's hooks and the
// callback rules) with the provider's own functions; the loop it starts
// runs the provider round.
//
// Threads: every operation may be called from any thread (see
// reconciliation.hpp); the loop handle has a lock of its own.
#include <chrono>
#include <memory>
#include <mutex>

#include <lockwren/provider/loop_clock.hpp>
#include <lockwren/provider/provider_loop.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/reconciliation.hpp>

namespace lockwren::client {
class Runtime;
}
namespace lockwren::ffi {
class EngineFacade;
class EngineListener;
}  // namespace lockwren::ffi

namespace lockwren::provider {

// Sets local_steps, local_hooks and callback_rules to the provider's
// functions. Before any round, watcher change or callback runs.
void install_provider_hooks(ProviderState& state);

class ProviderBinding final : public Reconciliation {
 public:
  // Installs the hooks on the state.
  explicit ProviderBinding(std::shared_ptr<ProviderState> state);
  // Lets the loop end by itself.
  ~ProviderBinding() override;

  ProviderState& state() const { return *state_; }
  const std::shared_ptr<ProviderState>& shared_state() const { return state_; }
  // What the host registers with the engine so that its events wake the loop.
  std::shared_ptr<ffi::EngineListener> listener() const;

  tl::expected<void, ProviderError> first_sync() override;
  void handle_local_changes(const LocalChange& change) override;
  void handle_local_change_burst(const std::vector<LocalChange>& changes) override;
  tl::expected<void, ProviderError> reconcile_locked() override;
  void fetch_file(std::span<const std::uint8_t> identity, const std::string& relative_path,
                  HydrationSink& sink) override;
  win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) override;
  void notify_delete_completion(const win::DeleteCompletion& notice) override;
  win::CallbackVerdict notify_rename(const win::RenameNotice& notice) override;
  void revoke_deletion(std::span<const std::uint8_t> identity, const std::string& path) override;

  void set_shared_folder_icon(std::optional<std::filesystem::path> icon) override;
  void set_path_callback(std::function<void(const std::vector<std::string>&)> callback) override;
  // A second start while the loop runs does nothing.
  void start_loop() override;
  bool wait_loop(std::chrono::milliseconds limit) override;
  void request_stop() override;
  void wake() override;

  ProviderStatus status() override;
  std::vector<std::uint8_t> take_notice_codes() override;
  std::vector<SharedFolderQuestion> take_shared_folder_questions() override;
  std::optional<std::string> discard_shared_folder(const std::string& folder_id, bool confirmed) override;

 private:
  std::shared_ptr<ProviderState> state_;
  std::mutex loop_lock_;
  LoopHandle loop_;
  bool loop_started_ = false;
};

// The factory connect_sync_folder takes: each call builds a provider state
// over the engine and the runtime for the folder's WinFs and configuration,
// and its binding. `clock`: none for the steady clock (tests pass their own).
ReconciliationFactory provider_binding_factory(std::shared_ptr<ffi::EngineFacade> engine, client::Runtime& runtime,
                                               std::shared_ptr<LoopClock> clock = nullptr);

}  // namespace lockwren::provider
