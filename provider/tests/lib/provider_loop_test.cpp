// The provider loop over a fake clock: when rounds start, how wake-ups fold,
// and how the loop ends.
#include <lockwren/provider/provider_loop.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/provider/holds.hpp>
#include "lib/run_on_runtime.hpp"
#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using std::chrono::seconds;

// Counts rounds; a round can be held until the test lets it go.
class RoundGate {
 public:
  RoundBody body() {
    return [this](ProviderState&) -> tl::expected<void, ProviderError> {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      return {};
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool held_ = false;
};

class ProviderLoopTest : public StateFixture {
 protected:
  // Lets the alarm the loop asked for last run out, and waits for the round
  // and the loop's next alarm.
  void run_timer_round() {
    const auto asked = clock_->requested();
    ASSERT_FALSE(asked.empty());
    const int rounds = gate_.started();
    clock_->advance(asked.back());
    ASSERT_TRUE(gate_.wait_started(rounds + 1));
    ASSERT_TRUE(clock_->wait_for_alarms(asked.size() + 1));
  }

  RoundGate gate_;
};

TEST_F(ProviderLoopTest, WithNothingToRetryARoundFollowsEverySixtySeconds) {
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  EXPECT_EQ(gate_.started(), 0);
  run_timer_round();
  run_timer_round();
  EXPECT_EQ(gate_.started(), 2);
  EXPECT_EQ(clock_->requested(), (std::vector<seconds>{seconds(60), seconds(60), seconds(60)}));
  EXPECT_TRUE(stop_provider_loop(loop, std::chrono::seconds(5)));
}

TEST_F(ProviderLoopTest, ARetryKeyBacksOffAndAnEmptiedSetStartsAgainAtFive) {
  state_->add_retry_key("u/n");
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  for (int i = 0; i < 6; ++i) run_timer_round();
  state_->with_inner([](ProviderInner& inner) { inner.retry_keys.clear(); });
  run_timer_round();
  state_->add_retry_key("u/n");
  run_timer_round();
  run_timer_round();
  const std::vector<seconds> expected{seconds(5),  seconds(10), seconds(20), seconds(40), seconds(60),
                                      seconds(60), seconds(60), seconds(60), seconds(5),  seconds(10)};
  EXPECT_EQ(clock_->requested(), expected);
  EXPECT_TRUE(stop_provider_loop(loop, std::chrono::seconds(5)));
}

// A push that failed leaves its unit to send: the rounds back off from 5 s
// until it is sent, then every 60 s again.
TEST_F(ProviderLoopTest, AUnitLeftToSendBacksOffLikeARetryKey) {
  state_->with_inner([](ProviderInner& inner) { inner.units_to_send.insert("unit"); });
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  run_timer_round();
  run_timer_round();
  state_->with_inner([](ProviderInner& inner) { inner.units_to_send.clear(); });
  run_timer_round();
  EXPECT_EQ(clock_->requested(), (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(60)}));
  EXPECT_TRUE(stop_provider_loop(loop, std::chrono::seconds(5)));
}

TEST_F(ProviderLoopTest, TenWakeUpsDuringARoundCauseExactlyOneMore) {
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  gate_.hold();
  state_->wake.notify();
  ASSERT_TRUE(gate_.wait_started(1));
  for (int i = 0; i < 10; ++i) state_->add_unit_to_send("unit");
  gate_.release();
  ASSERT_TRUE(gate_.wait_started(2));
  ASSERT_TRUE(clock_->wait_for_alarms(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate_.started(), 2);
  EXPECT_TRUE(stop_provider_loop(loop, std::chrono::seconds(5)));
}

TEST_F(ProviderLoopTest, AStopDuringARoundWaitsForItAndAnIdleStopIsQuick) {
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  gate_.hold();
  state_->wake.notify();
  ASSERT_TRUE(gate_.wait_started(1));
  EXPECT_FALSE(stop_provider_loop(loop, std::chrono::milliseconds(100)));
  EXPECT_TRUE(stop_provider_loop(loop, std::chrono::milliseconds(100)));  // no join handle left
  gate_.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gate_.started(), 1);

  RoundGate idle;
  auto second = spawn_provider_loop(state_, idle.body());
  ASSERT_TRUE(clock_->wait_for_alarms(3));
  EXPECT_TRUE(stop_provider_loop(second, std::chrono::seconds(5)));
  EXPECT_EQ(idle.started(), 0);
}

TEST_F(ProviderLoopTest, OnceStoppingIsSetNoFurtherRoundStarts) {
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  state_->stopping = true;
  state_->wake.notify();
  ASSERT_TRUE(loop.join->wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  EXPECT_EQ(gate_.started(), 0);
}

TEST_F(ProviderLoopTest, AStopFromARuntimeTaskDoesNotWaitAndTheLoopEndsAfterItsRound) {
  auto loop = spawn_provider_loop(state_, gate_.body());
  ASSERT_TRUE(clock_->wait_for_alarms(1));
  gate_.hold();
  state_->wake.notify();
  ASSERT_TRUE(gate_.wait_started(1));
  auto join = std::move(*loop.join);
  loop.join = std::async(std::launch::deferred, [] {});  // the handle the task takes out
  auto from_task = [&]() -> boost::asio::awaitable<bool> {
    co_return stop_provider_loop(loop, std::chrono::seconds(5));
  };
  auto answer = boost::asio::co_spawn(runtime_.io_context(), from_task(), boost::asio::use_future);
  EXPECT_FALSE(answer.get());
  gate_.release();
  EXPECT_EQ(join.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(gate_.started(), 1);
}

TEST_F(ProviderLoopTest, AWaitingFirstSyncSkipsTheMountPassWhileAUnitIsHeld) {
  state_->with_inner([&](ProviderInner& inner) {
    inner.first_sync_waiting = true;
    inner.holds["unit"] = clock_->now() + std::chrono::hours(1);
  });
  // The state has no engine: a mount pass here would not come back.
  background_round(state_, true, gate_.body());
  EXPECT_EQ(gate_.started(), 1);
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.first_sync_waiting; }));
}

TEST_F(ProviderLoopTest, AHoldEndsAtItsDeadline) {
  state_->with_inner([&](ProviderInner& inner) {
    inner.holds["nu"] = clock_->now();
    inner.holds["straks"] = clock_->now() + seconds(1);
  });
  EXPECT_EQ(current_holds(*state_), (std::set<std::string>{"straks"}));
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.holds.size(); }), 1U);
}

TEST_F(ProviderLoopTest, RunOnRuntimeFromARuntimeTaskLeavesTheWorkerFree) {
  client::Runtime one(client::Runtime::Options{1, 1});
  auto timer_op = []() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 7;
  };
  auto task = [&]() -> boost::asio::awaitable<int> { co_return run_on_runtime(one, timer_op()); };
  auto answer = boost::asio::co_spawn(one.io_context(), task(), boost::asio::use_future);
  ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 7);
  EXPECT_EQ(run_on_runtime(one, timer_op()), 7);  // and from a plain thread
}

}  // namespace
}  // namespace lockwren::provider::test
