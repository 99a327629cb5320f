#pragma once
// Test support: a blocking pool that drops the work queued on it unrun, as a
// pool does when it is torn down with work still waiting.
#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lockwren::client::testing {

// Starts task(pool) on an io_context while the pool's one thread is held by a
// blocker, so what the task queues waits behind it; then stops the pool, lets
// the blocker go and destroys the pool, which drops the queued work, and runs
// the io_context until the task is done.
template <class MakeTask>
void run_against_dropping_pool(MakeTask make_task) {
  using namespace std::chrono_literals;
  boost::asio::io_context context;
  auto pool = std::make_unique<boost::asio::thread_pool>(1);
  std::latch blocker_started(1);
  std::promise<void> release;
  boost::asio::post(*pool, [&, done = release.get_future().share()] {
    blocker_started.count_down();
    done.wait();
  });
  blocker_started.wait();

  boost::asio::co_spawn(context, make_task(*pool), boost::asio::detached);
  context.run_for(50ms);  // the task's work is now queued behind the blocker
  pool->stop();
  release.set_value();
  pool->join();
  pool.reset();  // drops the queued work unrun
  context.restart();
  context.run();
}

}  // namespace lockwren::client::testing
