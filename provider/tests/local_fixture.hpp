#pragma once
// A provider state over a real sync root (the model, SimShell) and a real
// engine signed in on the loopback server. The folder's index starts with
// the root node of one unit of the account; the tests add records by hand
// where the engine's remote items are shown.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/temp_dir.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_request.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "engine_device.hpp"
#include "faulty_files.hpp"
#include "other_device.hpp"
#include "provider_fixture.hpp"

namespace lockwren::provider::test {

// The operation kinds as QueuedWork shows them.
inline constexpr std::uint8_t kCreateFileOp = static_cast<std::uint8_t>(sync::OpKind::CreateFile);
inline constexpr std::uint8_t kModifyOp = static_cast<std::uint8_t>(sync::OpKind::Modify);
inline constexpr std::uint8_t kDeleteOp = static_cast<std::uint8_t>(sync::OpKind::Delete);

// One outbox operation as the tests look at it.
struct QueuedWork {
  std::uint8_t kind = 0;  // sync::OpKind
  std::string item_key;
  friend bool operator==(const QueuedWork&, const QueuedWork&) = default;
  friend void PrintTo(const QueuedWork& work, std::ostream* out) { *out << int(work.kind) << " " << work.item_key; }
};

// The callbacks a test connects: renames go to on_rename (allowed without
// one), deletions are allowed, fetches fail.
struct TestHandler final : win::CloudFilesHandler {
  void fetch_data(win::FetchInfo, win::FetchRequest request) override {
    (void)win::fail_fetch(std::move(request), win::FetchFailure::failed);
  }
  win::CallbackVerdict notify_delete(const win::DeleteNotice&) override { return win::CallbackVerdict::allow; }
  void notify_delete_completion(const win::DeleteCompletion&) override {}
  win::CallbackVerdict notify_rename(const win::RenameNotice& notice) override {
    return on_rename ? on_rename(notice) : win::CallbackVerdict::allow;
  }
  void cancel_fetch_data(const win::CancelFetch&) override {}
  std::function<win::CallbackVerdict(const win::RenameNotice&)> on_rename;
};

class LocalFixture : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (HasFatalFailure()) return;
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    engine_ = *opened;
    device_.emplace(runtime_, engine_, setup_.folder_root());
    sync::test::RefusingSink sink;
    auto unit = sync::test::run_task(
        runtime_, client::tree::create_new_folder(*engine_->api, engine_->trust.value.account, sink, "Gedeeld", false));
    ASSERT_TRUE(unit);
    unit_ = unit->folder_id;
    ASSERT_TRUE(sync::test::run_task(runtime_, sync::refresh_folder_list(engine_)));
    device_->pull(unit_);
    root_key_ = ffi::format_item_key(unit_, device_->root_node(unit_));
    facade_ = std::make_shared<ffi::EngineFacade>(runtime_, engine_);
    faulty_ = std::make_unique<FaultyFiles>(*files_);
    fs_ = std::make_shared<win::WinFs>(*faulty_, root_, suppressed_);
    // The engine reads spool sources only below its own directories.
    temp_dir_ = setup_.profile_dir() / "provider-tmp";
    std::filesystem::create_directories(temp_dir_);
    std::filesystem::create_directories(setup_.folder_root());
    ProviderOptions options;
    options.runtime = &runtime_;
    options.root_path = root_;
    options.temp_dir = temp_dir_;
    options.clock = clock_;
    state_ = new_provider_state(facade_, fs_, options);
    hooks_ = std::make_shared<LocalHooks>();
    state_->local_hooks = hooks_;
    ItemIndex index;
    index.root_key = root_key_;
    ItemRecord root;
    root.key = root_key_;
    root.is_folder = true;
    index.items[root_key_] = root;
    state_->with_inner([&](ProviderInner& inner) { inner.index = std::move(index); });
  }

  void TearDown() override {
    connection_.reset();
    state_.reset();
    facade_.reset();
    fs_.reset();
    faulty_.reset();
    device_.reset();
    engine_.reset();
    ProviderFixture::TearDown();
  }

  // Connects the root; with_provider: renames are decided by handle_rename.
  void connect(bool with_provider) {
    auto handler = std::make_shared<TestHandler>();
    if (with_provider) {
      handler->on_rename = [this](const win::RenameNotice& notice) {
        const auto slash = notice.target_path.rfind('/');
        auto refusal = handle_rename(*state_, notice.identity, notice.target_path.substr(0, slash),
                                     notice.target_path.substr(slash + 1));
        renames_.push_back(refusal);
        if (!refusal) return win::CallbackVerdict::allow;
        return *refusal == Refusal::TryLater ? win::CallbackVerdict::busy : win::CallbackVerdict::refused;
      };
    }
    auto connected = win::connect_sync_root(*files_, root_, handler);
    ASSERT_TRUE(connected);
    connection_.emplace(std::move(*connected));
  }

  std::string unit_key() const { return ffi::format_unit_key(unit_); }

  // The outbox's operations that are neither done nor cancelled, in order.
  std::vector<QueuedWork> open_work() {
    auto rows = sync::with_read_tx(*engine_->store, [&](sync::Transaction& tx) {
      return tx.db().query_all<std::tuple<std::int64_t, sync::Uuid, sync::Uuid>>(
          "SELECT kind, folder_id, node_id FROM outbox WHERE state NOT IN (4, 7) ORDER BY op_id");
    });
    EXPECT_TRUE(rows);
    std::vector<QueuedWork> out;
    if (!rows) return out;
    for (const auto& [kind, folder, node] : *rows) {
      out.push_back(QueuedWork{static_cast<std::uint8_t>(kind), ffi::format_item_key(folder, node)});
    }
    return out;
  }

  // Marks the unit as one this account may only read, as the server's
  // answer to a push would.
  void make_read_only() {
    auto done = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) {
      return tx.db().execute("UPDATE folders SET read_only = 1 WHERE folder_id = ?1", {unit_});
    });
    ASSERT_TRUE(done);
  }

  // A file queued, pushed and pulled back: a remote item the engine knows
  // with a committed version.
  ffi::ItemRecord remote_file(const std::string& parent_key, const std::string& name, const std::string& content) {
    const auto source = setup_.folder_root() / ("bron-" + name);
    client::testing::write_file(source, content);
    auto queued = facade_->queue_new_file(parent_key, name, source.string(), false);
    EXPECT_TRUE(queued) << client::account::ffi_error_kind_name(queued.error().kind) << " " << queued.error().text;
    if (!queued) return {};
    push_and_pull();
    return facade_->item_view(queued->item.key).value().value();
  }
  ffi::ItemRecord remote_folder(const std::string& parent_key, const std::string& name) {
    auto queued = facade_->queue_new_folder(parent_key, name);
    EXPECT_TRUE(queued) << client::account::ffi_error_kind_name(queued.error().kind) << " " << queued.error().text;
    if (!queued) return {};
    push_and_pull();
    return facade_->item_view(queued->item.key).value().value();
  }
  void push_and_pull() {
    device_->push(unit_);
    device_->pull(unit_);
  }

  // Shows a remote item in the index and as an in-sync placeholder on disk.
  void show(const ffi::ItemRecord& item, const std::string& parent_path, const std::string& content = {}) {
    auto parent = state_->with_inner([&](ProviderInner& inner) { return inner.index->key_of_path(parent_path); });
    ASSERT_TRUE(parent);
    ASSERT_TRUE(insert_record(*state_, record_from_item(item, *parent, item.name)));
    const std::string path = join_path(parent_path, item.name);
    if (item.is_folder) {
      ASSERT_TRUE(shell_->create_folder(path));
    } else {
      ASSERT_TRUE(shell_->create_file(path, bytes_of(content)));
    }
    auto converted = fs_->convert_to_placeholder(path, identity_bytes(item.key, item.version), win::InSyncMode{});
    ASSERT_TRUE(converted && *converted);
  }

  std::optional<ItemIdentity> identity_at(const std::string& path) {
    auto view = shell_->state(path);
    if (!view || !view->placeholder) return std::nullopt;
    return parse_identity(view->identity);
  }
  bool indexed(const std::string& key) {
    return state_->with_inner([&](ProviderInner& inner) { return inner.index->items.count(key) != 0; });
  }
  std::set<std::string> retry_paths() {
    return state_->with_inner([](ProviderInner& inner) { return inner.retry_paths; });
  }
  std::vector<std::uint8_t> notices() {
    return state_->with_inner([](ProviderInner& inner) { return inner.notices; });
  }
  void change(LocalChange::Tag tag, const std::string& path) { handle_local_changes(*state_, LocalChange{tag, path}); }

  client::Runtime runtime_{client::Runtime::Options{2, 2}};
  sync::test::EngineSetup setup_;
  std::shared_ptr<sync::Engine> engine_;
  std::optional<sync::test::Device> device_;
  sync::Uuid unit_{};
  std::string root_key_;
  std::shared_ptr<ffi::EngineFacade> facade_;
  std::shared_ptr<win::SuppressionSet> suppressed_ = std::make_shared<win::SuppressionSet>();
  // The provider's calls of the model pass here; a test may disturb them.
  std::unique_ptr<FaultyFiles> faulty_;
  std::shared_ptr<win::WinFs> fs_;
  std::shared_ptr<ProviderState> state_;
  std::shared_ptr<LocalHooks> hooks_;
  std::filesystem::path temp_dir_;
  std::optional<win::SyncRootConnection> connection_;
  std::vector<std::optional<Refusal>> renames_;
  // Set before SetUp for a loop clock the test advances; none: the steady one.
  std::shared_ptr<LoopClock> clock_;
};

}  // namespace lockwren::provider::test
