/*
 * Checks the Runtime and run_blocking: a coroutine on the io_context hands a closure to the
 * blocking pool, is suspended, and goes on with the closure's result or its failure. The tests
 * look at which thread each side runs on, how results and exceptions travel back, and what happens
 * when the pool drops a closure or the runtime stops. Most of them start a task with co_spawn and
 * block the test thread on its future, while the runtime's own threads do the work. The number of
 * workers matters, because it decides where a task resumes.
 */
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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

TEST(Runtime, StartingMarksTheProcessNotDumpable) {
  // The dumpable flag belongs to the whole process and PR_GET_DUMPABLE returns it, so constructing
  // a Runtime is enough to see it at 0.
  Runtime rt;
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "a crash must leave no core file with secrets";
}

// Blocks the calling thread until the task is done, and get() rethrows what escaped from it. Call
// it from the test thread only: on the sole worker it would wait for a task that can no longer
// run.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.io_context(), std::move(task), asio::use_future).get();
}

TEST(Runtime, BlockingClosureRunsOnThePoolAndTheTaskResumesUnderItsOwnExecutor) {
  // Where the awaiting task goes on: on the pool thread that ran the closure
  // when its executor is the runtime's own (several workers run its tasks
  // anyway), on its strand or on the only worker otherwise.
  enum class Resumed { OnClosureThread, OnStrand, OnWorker };
  struct Case {
    std::size_t workers;
    bool strand;
    Resumed expected;
  };
  for (const Case c : {Case{2, false, Resumed::OnClosureThread}, Case{2, true, Resumed::OnStrand},
                       Case{1, false, Resumed::OnWorker}}) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << " strand " << c.strand);
    Runtime rt({.workers = c.workers, .blocking_threads = 2});
    auto strand = asio::make_strand(rt.io_context());
    // The coroutine reaches its captures through this lambda object, so the object has to live
    // until the task ends. Waiting on the future below, inside the same scope, sees to that.
    auto task = [&]() -> asio::awaitable<std::optional<Resumed>> {
      const auto before = co_await asio::this_coro::executor;
      const auto awaiting_thread = std::this_thread::get_id();
      auto which_thread = [] { return std::this_thread::get_id(); };
      auto r = co_await run_blocking(rt, which_thread);
      const auto after = co_await asio::this_coro::executor;
      // An empty optional equals none of the expected values, so a failed call, a closure run on
      // the awaiting thread or a changed executor all fail the comparison below.
      if (!r || *r == awaiting_thread || after != before) co_return std::nullopt;
      // The strand case asks only whether the strand is held, not on which thread, because a
      // strand promises order and no fixed thread.
      if (c.strand) {
        if (strand.running_in_this_thread()) co_return Resumed::OnStrand;
      } else if (std::this_thread::get_id() == *r) {
        co_return Resumed::OnClosureThread;
      } else if (rt.io_context().get_executor().running_in_this_thread()) {
        co_return Resumed::OnWorker;
      }
      co_return std::nullopt;
    };
    const auto resumed = c.strand ? asio::co_spawn(strand, task(), asio::use_future).get() : run_on(rt, task());
    EXPECT_EQ(resumed, c.expected);
  }
}

TEST(Runtime, TasksHoppingToThePoolAndBackAllFinish) {
  // Many tasks at once, and one long run of blocking calls: those run in
  // place on a pool thread must not pile up on its stack.
  struct Case {
    int tasks;
    int hops;
  };
  // The first case makes 8 * 200 = 1600 hops spread over competing tasks, the second 20,000 hops
  // in one unbroken run, where nested calls would use up the stack.
  for (const Case c : {Case{8, 200}, Case{1, 20'000}}) {
    SCOPED_TRACE(::testing::Message() << c.tasks << " tasks of " << c.hops << " hops");
    Runtime rt({.workers = 2, .blocking_threads = 2});
    // Atomic, because closures of different tasks can run on both pool threads at once.
    std::atomic<int> hops{0};
    auto task = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < c.hops; ++i) {
        auto count = [&] { ++hops; };
        auto r = co_await run_blocking(rt, count);
        if (!r) co_return;
      }
    };
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < c.tasks; ++i) tasks.push_back(asio::co_spawn(rt.io_context(), task(), asio::use_future));
    // The time limit turns a task that never resumes into a failed check here instead of an
    // endless wait on its future.
    for (auto& t : tasks) EXPECT_EQ(t.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(hops, c.tasks * c.hops);
  }
}

TEST(Runtime, ANextBlockingCallOfATaskOnAPoolThreadRunsOnThatThread) {
  // Its result, or what escaped from it, comes back as from any other.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "throws " << throws);
    // With two workers and no strand the task goes on where its first closure ran. The second call
    // therefore starts on a pool thread already and can run in place, which is why the two thread
    // ids must match.
    Runtime rt({.workers = 2, .blocking_threads = 2});
    auto task = [&]() -> asio::awaitable<std::string> {
      auto which_thread = [] { return std::this_thread::get_id(); };
      auto first = co_await run_blocking(rt, which_thread);
      auto second_job = [throws] {
        if (throws) throw std::runtime_error("stuk");
        return std::this_thread::get_id();
      };
      auto second = co_await run_blocking(rt, second_job);
      if (!first) co_return "first failed";
      if (!second) {
        // The exception is carried in the result as an exception_ptr, so it has to be rethrown to
        // reach its type and text.
        try {
          std::rethrow_exception(second.error().exception);
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
      }
      co_return *second == *first ? "same thread" : "other thread";
    };
    EXPECT_EQ(run_on(rt, task()), throws ? "stuk" : "same thread");
  }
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
    // A full pass gives 41 from the box plus 1 from the flag, so 42. If either call fails its part
    // counts as 0, and the sum shows which one: 1 without the box, 41 without the void call.
    co_return (boxed ? **boxed : 0) + (nothing ? ran_void : 0);
  };
  EXPECT_EQ(run_on(rt, task()), 42);
}

TEST(Runtime, AnExceptionFromTheClosureReachesTheAwaitingTaskAsTaskAborted) {
  // One worker and two workers resume the task in different places, and the failure has to come
  // through on both.
  for (const std::size_t workers : {1, 2}) {
    Runtime rt({.workers = workers, .blocking_threads = 1});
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
    EXPECT_EQ(run_on(rt, task()), "stuk") << workers << " workers";
  }
}

TEST(Runtime, AClosureDroppedByThePoolResumesItsTaskWithoutAnException) {
  bool ran = false;
  // Filled only once the task has resumed. That separates a task left hanging from one that
  // resumed with an error.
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
  // A null exception tells a dropped closure from one that threw, so callers must test it before
  // they rethrow.
  EXPECT_EQ(seen->error().exception, nullptr);
  EXPECT_FALSE(ran);
}

TEST(Runtime, StopWaitsForRunningBlockingWorkAndDropsTheTasksAwaitingIt) {
  for (const std::size_t workers : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    std::atomic<bool> finished{false};
    std::atomic<bool> resumed{false};
    Runtime rt({.workers = workers, .blocking_threads = 1});
    // Without this latch stop() could come before the closure had started, and the test would no
    // longer be about running work.
    std::latch started(1);
    asio::co_spawn(
        rt.io_context(),
        [&]() -> asio::awaitable<void> {
          auto slow = [&] {
            started.count_down();
            std::this_thread::sleep_for(100ms);
            finished = true;
          };
          // The closure outlasts the call to stop(), so finished is true afterwards only if stop()
          // waited for it. The line after this one must not run, since the task is dropped and not
          // resumed.
          co_await run_blocking(rt, slow);
          resumed = true;
        },
        asio::detached);
    started.wait();
    rt.stop();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumed);
    // A second stop has to be harmless, here on a runtime whose work is already gone.
    rt.stop();
  }
}

}  // namespace
}  // namespace lockwren::client::runtime_test
