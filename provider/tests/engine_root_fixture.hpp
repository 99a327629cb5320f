#pragma once
// A sync root over the model and SimShell (ProviderFixture) beside a real
// engine signed in on the loopback server, with one folder of its own, and
// a provider state over both. Files are made on the server through the
// engine (queued, pushed, pulled) and placed as placeholders by hand.
//
// StateBridge is the Reconciliation the Windows layer calls in these tests:
// it hands fetches, deletions, renames and completions to the provider's
// functions over the state and records the rest.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/folder_handler.hpp>
#include <lockwren/provider/hydration.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include "engine_device.hpp"
#include "fake_loop_clock.hpp"
#include "provider_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {

// Forwards to the real sink and counts the pieces written; a whole-file
// hand-over is passed on only when asked for (else the pieces are sent).
class CountingSink final : public HydrationSink {
 public:
  CountingSink(HydrationSink& inner, bool pass_hand_over) : inner_(inner), pass_hand_over_(pass_hand_over) {}
  tl::expected<void, ProviderError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    ++pieces;
    return inner_.write(offset, data);
  }
  tl::expected<void, ProviderError> finish() override { return inner_.finish(); }
  void fail(std::uint8_t kind) override { inner_.fail(kind); }
  void progress(std::uint64_t total) override { inner_.progress(total); }
  bool is_cancelled() const override { return inner_.is_cancelled(); }
  std::pair<std::uint64_t, std::uint64_t> wanted() const override { return inner_.wanted(); }
  bool hand_over(const std::filesystem::path& path, std::uint64_t size) override {
    if (!pass_hand_over_ || !inner_.hand_over(path, size)) return false;
    ++hand_overs;
    return true;
  }
  int pieces = 0;
  int hand_overs = 0;

 private:
  HydrationSink& inner_;
  bool pass_hand_over_ = false;
};

class StateBridge final : public RecordingReconciliation {
 public:
  explicit StateBridge(std::shared_ptr<ProviderState> state) : state_(std::move(state)) {}

  void fetch_file(std::span<const std::uint8_t> identity, const std::string& relative_path,
                  HydrationSink& sink) override {
    CountingSink counting(sink, pass_hand_over.load());
    const auto outcome = provider::fetch_file(*state_, identity, counting);
    pieces.fetch_add(counting.pieces);
    hand_overs.fetch_add(counting.hand_overs);
    {
      std::lock_guard lock(mu);
      fetched.push_back({std::string(identity.begin(), identity.end()), relative_path});
      outcomes.push_back(outcome ? std::nullopt : std::optional(outcome.error()));
    }
    notify();
  }
  win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) override {
    return provider::notify_delete(*state_, notice);
  }
  void notify_delete_completion(const win::DeleteCompletion& notice) override {
    provider::notify_delete_completion(*state_, notice);
    RecordingReconciliation::notify_delete_completion(notice);
  }
  win::CallbackVerdict notify_rename(const win::RenameNotice& notice) override {
    return provider::notify_rename(*state_, notice);
  }

  std::atomic<int> pieces{0};
  std::atomic<int> hand_overs{0};
  std::atomic<bool> pass_hand_over{false};
  std::vector<std::optional<FetchFailure>> outcomes;  // under mu

 private:
  std::shared_ptr<ProviderState> state_;
};

class EngineRootFixture : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (HasFatalFailure()) return;
    setup_.emplace();
    auto opened = setup_->open(runtime_);
    ASSERT_TRUE(opened);
    device_.emplace(runtime_, *opened, setup_->folder_root());
    sync::test::RefusingSink refusing;
    auto created = sync::test::run_task(
        runtime_, client::tree::create_new_folder(*engine().api, engine().trust.value.account, refusing, "Map", false));
    ASSERT_TRUE(created);
    unit_ = created->folder_id;
    ASSERT_TRUE(sync::test::run_task(runtime_, sync::refresh_folder_list(device_->engine_ptr())));
    device_->pull(unit_);
    facade_ = std::make_shared<ffi::EngineFacade>(runtime_, device_->engine_ptr());
    fs_ = std::make_shared<win::WinFs>(*files_, root_, std::make_shared<win::SuppressionSet>());
    std::filesystem::create_directories(temp_dir());
    ProviderOptions options;
    options.runtime = &runtime_;
    options.root_path = root_;
    options.temp_dir = temp_dir();
    options.clock = clock_;
    options.fetch_time_limit = fetch_time_limit_;
    state_ = new_provider_state(facade_, fs_, options);
    bridge_ = std::make_shared<StateBridge>(state_);
  }

  void TearDown() override {
    (void)win::disconnect_sync_root(connection_);
    win::signal_pool_stop(*pool_);
    (void)win::join_idle_workers(*pool_, std::chrono::seconds(30));
    handler_.reset();
    bridge_.reset();
    state_.reset();
    facade_.reset();
    device_.reset();
    runtime_.stop();
    setup_.reset();
    ProviderFixture::TearDown();
  }

  sync::Engine& engine() { return device_->engine(); }
  // Under the data directory: the engine writes only below its own roots.
  std::filesystem::path temp_dir() const { return setup_->profile_dir() / "tijdelijk"; }
  std::string unit_key() const { return ffi::format_unit_key(unit_); }
  std::string root_key() { return ffi::format_item_key(unit_, device_->root_node(unit_)); }

  // A file of this content in the folder on the server, its blocks at most
  // `block` bytes: its item key and version.
  std::pair<std::string, std::uint64_t> server_file(const std::string& name, const std::string& content,
                                                    std::uint32_t block = 1u << 20) {
    device_->engine_ptr()->size_limit = block;
    const auto source = device_->root() / ("bron-" + name);
    client::testing::write_file(source, content);
    auto queued = facade_->queue_new_file(root_key(), name, source.string(), false);
    if (!queued) {
      throw std::runtime_error(
          "queue_new_file: " + std::string(client::account::ffi_error_kind_name(queued.error().kind)) + " " +
          queued.error().text);
    }
    auto pushed = push_unit(*state_, unit_key());
    if (!pushed) throw std::runtime_error("push_unit");
    device_->pull(unit_);
    auto item = facade_->item_view(queued->item.key);
    if (!item || !*item) throw std::runtime_error("item_view");
    return {queued->item.key, (*item)->version};
  }

  // Workers, the handler over the bridge and the connection of the root.
  void connect(bool report_progress = true) {
    ASSERT_TRUE(win::start_fetch_workers(pool_, 6));
    handler_ = std::make_shared<FolderHandler>(*files_, root_, bridge_, pool_, counters_, report_progress);
    auto connected = win::connect_sync_root(*files_, root_, handler_);
    ASSERT_TRUE(connected);
    connection_ = std::move(*connected);
  }

  // Delays every block download by `ms` until cleared.
  void delay_blocks(std::int64_t ms) {
    setup_->server().driver().control(
        "/_test/faults",
        {{"method", "GET"}, {"path", "/api/v1/folders/*/blocks/*"}, {"action", "delay_ms"}, {"delay_ms", ms}});
  }

  bool temp_dir_empty() const { return std::filesystem::is_empty(temp_dir()); }

  std::chrono::milliseconds fetch_time_limit_{600'000};
  client::Runtime runtime_;
  std::optional<sync::test::EngineSetup> setup_;
  std::optional<sync::test::Device> device_;
  sync::Uuid unit_{};
  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::shared_ptr<ffi::EngineFacade> facade_;
  std::shared_ptr<win::WinFs> fs_;
  std::shared_ptr<ProviderState> state_;
  std::shared_ptr<StateBridge> bridge_;
  std::shared_ptr<win::FetchPool> pool_ = std::make_shared<win::FetchPool>();
  std::shared_ptr<FetchCounters> counters_ = std::make_shared<FetchCounters>();
  std::shared_ptr<FolderHandler> handler_;
  win::SyncRootConnection connection_;
};

}  // namespace lockwren::provider::test
