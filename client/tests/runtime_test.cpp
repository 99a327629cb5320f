#include <chrono>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/dropped_pool.hpp>

namespace lockwren::client::runtime_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.io_context(), std::move(task), asio::use_future).get();
}

TEST(Runtime, BlockingClosureRunsOnThePoolAndTheTaskResumesOnAWorker) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto awaiting_thread = std::this_thread::get_id();
    auto which_thread = [] { return std::this_thread::get_id(); };
    auto r = co_await run_blocking(rt, which_thread);
    const bool ran_elsewhere = r.has_value() && *r != awaiting_thread;
    // Resumed on the io_context: dispatching to it now runs inline.
    co_return std::pair{ran_elsewhere, rt.io_context().get_executor().running_in_this_thread()};
  };
  const auto [ran_elsewhere, resumed_on_worker] = run_on(rt, task());
  EXPECT_TRUE(ran_elsewhere);
  EXPECT_TRUE(resumed_on_worker);
}

TEST(Runtime, BlockingResultsAreMovedBackWholeIncludingMoveOnlyAndVoid) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  auto task = [&]() -> asio::awaitable<int> {
    // The closure is copied; its result only has to be movable.
    auto make_box = [text = std::string(40, 'x')] { return std::make_unique<int>(41); };
    auto boxed = co_await run_blocking(rt, make_box);
    int ran_void = 0;
    auto set_flag = [&] { ran_void = 1; };
    auto nothing = co_await run_blocking(rt, set_flag);
    co_return (boxed ? **boxed : 0) + (nothing ? ran_void : 0);
  };
  EXPECT_EQ(run_on(rt, task()), 42);
}

TEST(Runtime, AnExceptionFromTheClosureReachesTheAwaitingTaskAsTaskAborted) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  auto task = [&]() -> asio::awaitable<std::string> {
    auto throwing = []() -> int { throw std::runtime_error("stuk"); };
    auto r = co_await run_blocking(rt, throwing);
    if (r) co_return "no failure";
    try {
      std::rethrow_exception(r.error().exception);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(run_on(rt, task()), "stuk");
}

TEST(Runtime, AClosureDroppedByThePoolResumesItsTaskWithoutAnException) {
  bool ran = false;
  std::optional<BlockingResult<int>> seen;
  testing::run_against_dropping_pool([&](asio::thread_pool& pool) -> asio::awaitable<void> {
    auto work = [&] {
      ran = true;
      return 1;
    };
    seen = co_await run_blocking(pool, work);
  });

  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(seen->has_value());
  EXPECT_EQ(seen->error().exception, nullptr);
  EXPECT_FALSE(ran);
}

TEST(Runtime, StopWaitsForRunningBlockingWorkAndDropsTheTasksAwaitingIt) {
  std::atomic<bool> finished{false};
  std::atomic<bool> resumed{false};
  Runtime rt({.workers = 1, .blocking_threads = 1});
  std::latch started(1);
  asio::co_spawn(
      rt.io_context(),
      [&]() -> asio::awaitable<void> {
        auto slow = [&] {
          started.count_down();
          std::this_thread::sleep_for(100ms);
          finished = true;
        };
        co_await run_blocking(rt, slow);
        resumed = true;
      },
      asio::detached);
  started.wait();
  rt.stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);
  rt.stop();
}

}  // namespace
}  // namespace lockwren::client::runtime_test
