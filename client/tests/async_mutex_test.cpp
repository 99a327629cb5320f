#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/async_mutex.hpp>
#include <lockwren/client/runtime.hpp>

namespace lockwren::client::async_mutex_test {
namespace {

namespace asio = boost::asio;

// One worker, so the order in which tasks go on is the order of its queue.
TEST(AsyncMutex, AFreeMutexIsTakenAtOnceAndWaitersGetItInTheOrderTheyAsked) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto taker = [&](std::string name) -> asio::awaitable<void> {
    co_await mutex.lock();
    auto guard = mutex.adopt();
    order.push_back(name + " holds");
  };
  auto bystander = [&]() -> asio::awaitable<void> {
    order.push_back("bystander");
    co_return;
  };
  // The free mutex does not send its taker to the back of the queue.
  asio::co_spawn(rt.io_context(), taker("first"), asio::detached);
  asio::co_spawn(rt.io_context(), bystander(), asio::use_future).get();

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(rt.io_context(), taker(name), asio::detached);
  asio::co_spawn(rt.io_context(), bystander(), asio::use_future).get();
  held.release();
  asio::co_spawn(rt.io_context(), taker("d"), asio::use_future).get();
  EXPECT_EQ(order, (std::vector<std::string>{"first holds", "bystander", "bystander", "a holds", "b holds", "c holds",
                                             "d holds"}));
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace lockwren::client::async_mutex_test
