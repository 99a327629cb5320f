// An account action and a round of the same engine share the unit's lease
// row: whichever of them ends first leaves the row to the other, and the
// last to end gives it back.
#include <lockwren/sync/moves/lease_holds.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/sync/moves/with_unlocked.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>

#include "outbox_fixture.hpp"
#include "own_folder.hpp"
#include "push/push_rounds.hpp"

namespace lockwren::sync::lease_holds_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_task;

// Bounds each polling loop in these tests, so a flag that is never set ends in a failed check and
// not in an endless loop.
constexpr auto kPatience = 10s;

// Waits on the engine's runtime until flag is set or the patience runs out.
asio::awaitable<bool> until(const std::atomic<bool>& flag) {
  // The timer runs on the coroutine's own executor, so waiting suspends this coroutine and leaves
  // the thread free for the round or action it waits for.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!flag.load() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The loop also ends when time runs out, so the flag is read once more to tell the caller which
  // of the two happened.
  co_return flag.load();
}

// The same poll for the test's own thread. It blocks that thread, so coroutines use until instead,
// and it reports nothing: the caller has to look at the flag afterwards.
void wait_for(const std::atomic<bool>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!flag.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
}

// Runs rounds and actions as coroutines on the runtime while the test's thread sets their order
// through atomic flags and waits on their futures.
class LeaseHoldsTest : public test::LoadedFolderTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_with_own_folder("Gedeeld")); }

  // The holder of the unit's live lease, if any.
  static tl::expected<std::optional<std::string>, SyncError> read_lease_holder(Store& store, const Uuid& unit) {
    // A row whose until_ms has passed counts as no holder, so an empty result means the lease is
    // either gone or expired. The function is static and takes the store, so the action can run it
    // through run_on_store as well.
    return with_read_tx(store, [&](Transaction& tx) {
      return tx.db().query_optional<std::string>("SELECT holder FROM leases WHERE folder_id = ?1 AND until_ms > ?2",
                                                 {unit, tx.now_ms()});
    });
  }
  std::optional<std::string> lease_holder() { return read_lease_holder(*engine_->store, unit_).value(); }

  // An action that sets started, waits for go on, and then notes the lease.
  UnlockedAction noting_action(std::atomic<bool>& started, const std::atomic<bool>& go,
                               std::optional<std::string>& seen) {
    // Captured by reference, because the flags and the result are shared with the test's thread. A
    // failed read leaves seen empty, and the later comparison with the holder then fails.
    return [this, &started, &go, &seen](UnlockedContext&, Uuid) -> asio::awaitable<client::ClientResult<void>> {
      started = true;
      const bool went = co_await until(go);
      EXPECT_TRUE(went);
      auto read = [unit = unit_](Store& store) { return read_lease_holder(store, unit); };
      auto holder = co_await run_on_store(engine_->runtime, engine_->store, read);
      if (holder) seen = *holder;
      co_return client::ClientResult<void>{};
    };
  }

  // The action starts without further calls; get() on the future waits for all of with_unlocked,
  // including what it does after the action itself returns.
  std::future<tl::expected<void, SyncError>> spawn_action(UnlockedAction action) {
    return asio::co_spawn(runtime_.io_context(), with_unlocked(engine_, unit_, std::move(action)), asio::use_future);
  }
};

TEST_F(LeaseHoldsTest, APushRoundThatEndsWhileAnActionHoldsTheUnitLeavesTheLease) {
  // Puts an operation in the unit's outbox, so the round has something to push.
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    test::add_op(tx.db(), test::OpSpec{.unit = unit_, .node = core::system_random().array<16>()});
    return {};
  }));
  const std::string holder = engine_->config.holder;
  std::atomic<bool> in_batch{false};
  std::atomic<bool> action_started{false};
  std::atomic<bool> push_ended{false};
  std::optional<std::string> seen;

  // The round's batch waits until the action runs, then the unit waits offline.
  BatchStep batch = [&](client::tree::UnitView&, Engine&, RoundReport&,
                        Uuid) -> asio::awaitable<tl::expected<BatchResult, SyncError>> {
    // in_batch tells the test that the round is under way. The batch then stays open until the
    // action runs, which makes the two overlap.
    in_batch = true;
    const bool acting = co_await until(action_started);
    EXPECT_TRUE(acting);
    co_return BatchResult{BatchResult::Status{FolderStatus{FolderStatus::Waiting{WaitKind::offline}}}};
  };
  auto pushed =
      asio::co_spawn(runtime_.io_context(), push_unit_rounds(engine_, unit_, true, std::move(batch)), asio::use_future);
  // The action is spawned only once the batch runs, so the round is the first of the two to hold
  // the unit.
  wait_for(in_batch);
  ASSERT_TRUE(in_batch.load());

  auto acted = spawn_action(noting_action(action_started, push_ended, seen));
  // The round has fully ended when get() returns, while the action still waits for push_ended.
  // Setting that flag any earlier would let the action read the lease while the round might still
  // hold it, and the test would prove nothing.
  auto report = pushed.get();
  ASSERT_TRUE(report) << sync_error_text(report.error());
  EXPECT_EQ(report->status, (FolderStatus{FolderStatus::Waiting{WaitKind::offline}}));
  push_ended = true;
  auto done = acted.get();
  ASSERT_TRUE(done) << sync_error_text(done.error());
  // An empty seen also fails here, so a lease that was freed and a read that failed are both
  // caught.
  EXPECT_EQ(seen, holder) << "the round's end freed the lease the action still held";
  EXPECT_EQ(lease_holder(), std::nullopt) << "the last to end gives the lease back";
  EXPECT_EQ(unit_lease_holds(holder, unit_), 0u);
}

TEST_F(LeaseHoldsTest, AnActionThatEndsWhileAPullRoundHoldsTheUnitLeavesTheLease) {
  const std::string holder = engine_->config.holder;
  // Delays one GET on the unit's path by 3000 ms and must be in place before the pull starts. The
  // delay keeps the round running, and so holding the unit, while the action comes and goes.
  setup_.server().driver().control("/_test/faults", {{"method", "GET"},
                                                     {"path", test::ts::ServerDriver::folder_path(unit_) + "*"},
                                                     {"times", 1},
                                                     {"action", "delay_ms"},
                                                     {"delay_ms", 3000}});
  auto pulled = asio::co_spawn(runtime_.io_context(), pull_unit(engine_, unit_, PullOptions{true, false, false}),
                               asio::use_future);
  std::this_thread::sleep_for(500ms);  // the round's load now waits for the server
  ASSERT_EQ(pulled.wait_for(0s), std::future_status::timeout);

  std::atomic<bool> started{false};
  // Set from the start, so the action reads the lease at once and ends while the round is still
  // waiting.
  const std::atomic<bool> go{true};
  std::optional<std::string> seen;
  auto acted = spawn_action(noting_action(started, go, seen));
  // The action has ended and given its hold back; its own closing pull
  // waits for the unit's round.
  wait_for(started);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  // With the round and the action both holding, the count is above 1; once it drops to 1, only one
  // hold is left.
  while (unit_lease_holds(holder, unit_) > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // The row is looked at a little after the count drops, so a release of the row that follows the
  // drop would still show.
  std::this_thread::sleep_for(100ms);
  // The pull must still be running here, since its end gives the lease back too and would make the
  // check of the holder below meaningless. Of the 3000 ms, 500 and 100 go to the fixed sleeps.
  ASSERT_EQ(pulled.wait_for(0s), std::future_status::timeout) << "the delay was too short for this machine";
  EXPECT_EQ(seen, holder);
  EXPECT_EQ(lease_holder(), holder) << "the action's end freed the lease of the running round";

  auto report = pulled.get();
  ASSERT_TRUE(report) << sync_error_text(report.error());
  auto done = acted.get();
  ASSERT_TRUE(done) << sync_error_text(done.error());
  EXPECT_EQ(lease_holder(), std::nullopt);
  EXPECT_EQ(unit_lease_holds(holder, unit_), 0u);
}

}  // namespace
}  // namespace lockwren::sync::lease_holds_test
