/*
 * Checks that in_parallel and in_parallel_on run every item exactly once, share the work between
 * the caller and a bounded set of threads, and return only when nothing of the call is still
 * running. The items count themselves in atomics or note their thread under a mutex, and the test
 * compares the totals after the call. Items that must be spread over threads spin for a while,
 * because one caller could finish short ones alone. Tests that need a second thread are skipped on
 * one core.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/in_parallel.hpp>

namespace lockwren::client::in_parallel_test {
namespace {

using namespace std::chrono_literals;

// Long enough that the helpers take a share of the items.
void busy_for(std::chrono::microseconds span) {
  // Spins instead of sleeping, so the item keeps its thread occupied, and uses the steady clock,
  // which a change of the system time does not move.
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(InParallel, EveryItemRunsOnceWhateverTheGrain) {
  struct Case {
    std::size_t count;
    std::size_t grain;
  };
  // The edges are no items at all, a count the grain does not divide (7 by 3), more than one item
  // per grain, and a grain of 0, which must still run all five items.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 3}, Case{1000, 1}, Case{1000, 64}, Case{5, 0}}) {
    std::vector<std::atomic<int>> runs(c.count);
    in_parallel(c.count, c.grain, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << c.count << ", grain " << c.grain;
    }
  }
}

TEST(InParallel, CallsShareOnePoolInsteadOfStartingThreads) {
  if (detail::affinity_cpu_count() < 2) GTEST_SKIP() << "one core: every call runs on its caller";
  std::mutex lock;
  // Collects over all 30 calls. If each call started threads of its own, new ids would keep coming
  // and the set would outgrow the number of cores.
  std::set<pid_t> threads;
  for (int call = 0; call < 30; ++call) {
    in_parallel(64, 1, [&](std::size_t) {
      busy_for(200us);
      std::lock_guard guard(lock);
      threads.insert(::gettid());
    });
  }
  EXPECT_GE(threads.size(), 2u) << "the helpers took part";
  EXPECT_LE(threads.size(), detail::affinity_cpu_count()) << "the caller and the pool's threads, no more";
}

TEST(InParallel, AFailedItemIsRethrownOnceTheTakenItemsEnded) {
  std::atomic<int> running = 0;
  EXPECT_THROW(in_parallel(200, 1,
                           [&](std::size_t i) {
                             running.fetch_add(1);
                             busy_for(50us);
                             if (i == 3) {
                               // Item 3 signs off before it throws, so running ends at 0 only if
                               // all other started items have finished too.
                               running.fetch_sub(1);
                               throw std::runtime_error("kapot");
                             }
                             running.fetch_sub(1);
                           }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0) << "nothing of the call runs once it has returned";
  // A second call shows that the failure left no state behind that stops or skips later items.
  std::vector<std::atomic<int>> runs(100);
  in_parallel(100, 1, [&](std::size_t i) { runs[i].fetch_add(1); });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << "the pool goes on after a failure";
}

TEST(InParallel, CallsFromManyThreadsAndWithinItemsAllEnd) {
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  std::atomic<std::size_t> total = 0;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int call = 0; call < 20; ++call) {
        in_parallel(16, 2, [&](std::size_t) {
          // A call within an item: its caller drains it if no helper is free.
          in_parallel(8, 1, [&](std::size_t) { total.fetch_add(1); });
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // 6 callers × 20 calls × 16 items × 8 inner items make 15,360. A lower total means lost items; a
  // deadlock between outer and inner calls would show as a test that never ends.
  EXPECT_EQ(total.load(), std::size_t{kCallers} * 20 * 16 * 8);
}

TEST(InParallel, AtMostMaxThreadsRunAnItemAtOnce) {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  in_parallel(
      64, 1,
      [&](std::size_t) {
        const int now = running.fetch_add(1) + 1;
        // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
        // loop ends when the write succeeds or another thread has stored an equal or higher value.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        busy_for(100us);
        running.fetch_sub(1);
      },
      2);
  // Only an upper bound: on one core the caller may run all the items itself, and most stays at 1.
  EXPECT_LE(most.load(), 2);
}

// With a pool, items run on the caller and the pool's threads, never on the
// process's helpers; without one, on the caller alone.
TEST(InParallel, OnAPoolItemsRunOnlyThereAndOnTheCaller) {
  if (detail::affinity_cpu_count() < 2) GTEST_SKIP() << "one core: every call runs on its caller";
  boost::asio::thread_pool pool(3);
  std::set<std::thread::id> pool_threads;
  {
    std::mutex lock;
    std::vector<std::future<void>> seen;
    // Each of the pool's threads names itself while the others wait.
    std::atomic<int> waiting = 3;
    for (int t = 0; t < 3; ++t) {
      seen.push_back(boost::asio::post(pool, boost::asio::use_future([&] {
                                         {
                                           std::lock_guard guard(lock);
                                           pool_threads.insert(std::this_thread::get_id());
                                         }
                                         waiting.fetch_sub(1);
                                         // Holds the thread until all three tasks have started.
                                         // Otherwise one quick thread could take two of them, and
                                         // the set would miss a thread of the pool.
                                         while (waiting.load() > 0) {
                                         }
                                       })));
    }
    // The tasks refer to lock and waiting, so they must have ended before this scope does.
    for (auto& f : seen) f.get();
  }
  ASSERT_EQ(pool_threads.size(), 3u);
  struct Case {
    boost::asio::thread_pool* helpers;
    std::size_t most_threads;
  };
  // Without a pool only the caller may run items; with it, the three pool threads and the caller
  // make four.
  for (const Case c : {Case{nullptr, 1}, Case{&pool, 4}}) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::atomic<int>> runs(64);
    in_parallel_on(c.helpers, runs.size(), 1, [&](std::size_t i) {
      busy_for(200us);
      runs[i].fetch_add(1);
      std::lock_guard guard(lock);
      threads.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(threads.size(), c.most_threads);
    for (const std::thread::id& id : threads) {
      EXPECT_TRUE(id == std::this_thread::get_id() || pool_threads.contains(id)) << "a thread of neither";
    }
    // The lower bound applies only with a pool: 64 items of 200 µs are some 13 ms of work for one
    // thread, time enough for a helper to join.
    if (c.helpers) {
      EXPECT_GE(threads.size(), 2u) << "the pool took part";
    }
  }
}

}  // namespace
}  // namespace lockwren::client::in_parallel_test
