#pragma once
// LocalFixture with a second unit of the account shown as a shared folder:
// a folder of the first unit made into its mount point (the engine mounts
// only other accounts' units itself), and moves across units decided by the
// provider. The loop clock is one the test advances.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <lockwren/provider/unit_moves.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "fake_loop_clock.hpp"
#include "local_fixture.hpp"

namespace lockwren::provider::test {

class SharedUnitFixture : public LocalFixture {
 protected:
  void SetUp() override {
    clock_ = fake_clock_;
    LocalFixture::SetUp();
    if (HasFatalFailure()) return;
    hooks_->move_across_units = decide_unit_move;
    target_unit_ = new_unit("Doel");
    doel_ = mount_point(root_key_, "Doel", target_unit_);
    show(doel_, "");
  }

  // Moves still running hold the state; they end before it goes.
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!in_flight().empty() && postponed().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LocalFixture::TearDown();
  }

  // A unit of this account, loaded.
  sync::Uuid new_unit(const std::string& name) {
    sync::test::RefusingSink sink;
    auto made = sync::test::run_task(
        runtime_, client::tree::create_new_folder(*engine_->api, engine_->trust.value.account, sink, name, false));
    EXPECT_TRUE(made);
    if (!made) return {};
    EXPECT_TRUE(sync::test::run_task(runtime_, sync::refresh_folder_list(engine_)));
    device_->pull(made->folder_id);
    return made->folder_id;
  }
  // A folder of the first unit made into the mount point of `unit`.
  ffi::ItemRecord mount_point(const std::string& parent_key, const std::string& name, const sync::Uuid& unit) {
    const auto folder = remote_folder(parent_key, name);
    const auto node = ffi::parse_item_key(folder.key)->second;
    auto made = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) {
      return tx.db().execute("UPDATE nodes SET mount = ?1 WHERE folder_id = ?2 AND node_id = ?3", {unit, unit_, node});
    });
    EXPECT_TRUE(made);
    return facade_->item_view(folder.key).value().value();
  }

  std::set<std::string> in_flight() {
    return state_->with_inner([](ProviderInner& inner) { return inner.moves_in_flight; });
  }
  std::vector<UnitMoveJob> postponed() {
    return state_->with_inner([](ProviderInner& inner) { return inner.postponed_moves; });
  }
  bool move_failed() {
    return state_->with_inner([](ProviderInner& inner) { return inner.move_failed; });
  }
  // Waits for the item's move task to end: its key out of moves_in_flight,
  // or its job postponed.
  void settle(const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (in_flight().count(key) == 0 || !postponed().empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the move did not end";
  }

  std::shared_ptr<FakeLoopClock> fake_clock_ = std::make_shared<FakeLoopClock>();
  sync::Uuid target_unit_{};
  ffi::ItemRecord doel_;
};

}  // namespace lockwren::provider::test
