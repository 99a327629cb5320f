#pragma once
// Runs a task on the runtime's io_context and waits for its result, for
// tests that call the engine's asynchronous steps.
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <lockwren/client/runtime.hpp>

namespace lockwren::sync::test {

template <class T>
T run(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  auto body = [](std::promise<T>& out, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out.set_value();
    } else {
      out.set_value(co_await std::move(t));
    }
  };
  boost::asio::co_spawn(runtime.io_context(), body(done, std::move(task)), boost::asio::detached);
  return future.get();
}

}  // namespace lockwren::sync::test
