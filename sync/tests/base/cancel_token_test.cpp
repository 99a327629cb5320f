// The cancellation token: set once, seen by pollers and by waiting tasks.
#include <lockwren/sync/base/cancel_token.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>

namespace lockwren::sync::cancel_token_test {
namespace {

namespace asio = boost::asio;

TEST(CancelToken, CheckSucceedsUntilCancelledThenFails) {
  CancelToken token;
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(token.check_cancelled());
  token.cancel();
  // The second call checks that cancelling again changes nothing.
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  auto refused = token.check_cancelled();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError(SyncError::Cancelled{}));
  EXPECT_EQ(sync_error_text(refused.error()), "De opdracht is geannuleerd.");
}

TEST(CancelToken, AWaitAfterCancelCompletesAtOnce) {
  client::Runtime runtime{client::Runtime::Options{1, 1}};
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  // A coroutine lambda's captures live in the lambda object, not in the coroutine, so wait must
  // outlive the task it starts.
  auto wait = [token]() -> asio::awaitable<void> { co_await token->cancelled(); };
  auto done = asio::co_spawn(runtime.io_context(), wait(), asio::use_future);
  // The limit turns a wait that never ends into a failed test instead of a hang.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(CancelToken, OneCancelWakesEveryWaitingTask) {
  client::Runtime runtime{client::Runtime::Options{4, 1}};
  auto token = std::make_shared<CancelToken>();
  std::atomic<int> started{0};
  auto wait = [token, &started]() -> asio::awaitable<void> {
    // Counted before the wait begins, so a count of 10 shows that the tasks have started, not that
    // they are already waiting.
    ++started;
    co_await token->cancelled();
  };
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(asio::co_spawn(runtime.io_context(), wait(), asio::use_future));
  while (started.load() < 10) std::this_thread::yield();
  // Gives the started tasks time to reach their wait, which the counter cannot show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A zero timeout only polls: none of the tasks may have finished before the cancel.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Cancelled from a thread that is none of the runtime's.
  std::thread([token] { token->cancel(); }).join();
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Nothing orders the task and the cancel, so the cancel may land before, during or after the start
// of the wait. The rounds are repeated to meet different orders, and the wait has to end in each
// of them.
TEST(CancelToken, ACancelRacingTheRegistrationIsNeverLost) {
  client::Runtime runtime{client::Runtime::Options{4, 1}};
  for (int round = 0; round < 200; ++round) {
    // A fresh token per round, because a cancelled one stays cancelled and would leave nothing to
    // race.
    auto token = std::make_shared<CancelToken>();
    auto wait = [token]() -> asio::awaitable<void> { co_await token->cancelled(); };
    auto done = asio::co_spawn(runtime.io_context(), wait(), asio::use_future);
    token->cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << round;
  }
}

TEST(CancelToken, AWaitThatLosesARaceToATimerEndsWithIt) {
  using namespace boost::asio::experimental::awaitable_operators;
  client::Runtime runtime{client::Runtime::Options{2, 1}};
  auto token = std::make_shared<CancelToken>();
  auto race = [token]() -> asio::awaitable<std::size_t> {
    // The timer runs on the coroutine's own executor, which is the strand given to co_spawn below.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The result is a variant whose index names the winner: 0 for the cancel, 1 for the timer. The
    // losing wait is cancelled and has ended before this line continues.
    auto won = co_await (token->cancelled() || timer.async_wait(asio::use_awaitable));
    co_return won.index();
  };
  // The strand keeps the handlers of the two competing waits from running at the same time.
  auto done = asio::co_spawn(asio::make_strand(runtime.io_context()), race(), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u) << "the timer";
  // Cancelling after the losing wait is gone must still work and set the token.
  token->cancel();
  EXPECT_TRUE(token->is_cancelled());
}

}  // namespace
}  // namespace lockwren::sync::cancel_token_test
