#pragma once
// SharedUnitFixture (a loop clock the test moves, a second unit shown as a
// mount point) with the deletion callbacks of the connected root answered
// by the provider's callback answers over the rules the test installs, and
// more units shown where a test wants them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "fake_loop_clock.hpp"
#include "shared_unit_fixture.hpp"

namespace lockwren::provider::test {

// Deletions and completions go to the provider; renames are allowed.
struct DeletionHandler final : win::CloudFilesHandler {
  explicit DeletionHandler(std::shared_ptr<ProviderState> s) : state(std::move(s)) {}
  void fetch_data(win::FetchInfo, win::FetchRequest request) override {
    (void)win::fail_fetch(std::move(request), win::FetchFailure::failed);
  }
  win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) override {
    return provider::notify_delete(*state, notice);
  }
  void notify_delete_completion(const win::DeleteCompletion& notice) override {
    provider::notify_delete_completion(*state, notice);
  }
  win::CallbackVerdict notify_rename(const win::RenameNotice&) override { return win::CallbackVerdict::allow; }
  void cancel_fetch_data(const win::CancelFetch&) override {}
  std::shared_ptr<ProviderState> state;
};

class DeletionFixture : public SharedUnitFixture {
 protected:
  void SetUp() override {
    SharedUnitFixture::SetUp();
    if (HasFatalFailure()) return;
    auto index = state_->with_inner([](ProviderInner& inner) { return inner.index; });
    ProviderOptions options = state_->options();
    options.send_wait_limit = send_wait_limit_;
    state_ = new_provider_state(facade_, fs_, options);
    state_->local_hooks = hooks_;
    state_->with_inner([&](ProviderInner& inner) {
      inner.index = std::move(index);
      inner.callback_rules = rules_;
    });
  }

  void connect_deletions() {
    auto connected = win::connect_sync_root(*files_, root_, std::make_shared<DeletionHandler>(state_));
    ASSERT_TRUE(connected);
    connection_.emplace(std::move(*connected));
  }

  struct Mounted {
    ffi::ItemRecord point;  // the mount point in the first unit
    sync::Uuid unit{};
    std::string unit_key;
    std::string root_key;  // the second unit's root item
  };
  // A second unit of this account, shown as the folder `name` under
  // `parent_key` in the first.
  Mounted mounted_unit(const std::string& name, std::optional<std::string> parent_key = std::nullopt) {
    Mounted out;
    out.unit = new_unit(name);
    out.point = mount_point(parent_key.value_or(root_key_), name, out.unit);
    out.unit_key = ffi::format_unit_key(out.unit);
    out.root_key = ffi::format_item_key(out.unit, device_->root_node(out.unit));
    return out;
  }

  // A file committed in another unit.
  ffi::ItemRecord file_in(const Mounted& mounted, const std::string& name) {
    const auto source = setup_.folder_root() / ("bron-" + name);
    client::testing::write_file(source, name);
    auto queued = facade_->queue_new_file(mounted.root_key, name, source.string(), false);
    EXPECT_TRUE(queued);
    if (!queued) return {};
    device_->push(mounted.unit);
    device_->pull(mounted.unit);
    return facade_->item_view(queued->item.key).value().value();
  }

  // The queued deletions of the outbox, by item key.
  std::vector<std::string> queued_deletions() {
    std::vector<std::string> out;
    for (const auto& work : open_work()) {
      if (static_cast<sync::OpKind>(work.kind) == sync::OpKind::Delete) out.push_back(work.item_key);
    }
    return out;
  }

  ProviderInner inner() {
    return state_->with_inner([](ProviderInner& inner) { return inner; });
  }

  std::chrono::milliseconds send_wait_limit_{20'000};
  std::shared_ptr<CallbackRules> rules_ = std::make_shared<CallbackRules>();
};

}  // namespace lockwren::provider::test
