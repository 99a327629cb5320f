#pragma once
// run_on_runtime: runs an asynchronous engine operation to completion from
// the provider's synchronous code, on any thread.
//
// Outside the runtime's workers the operation is spawned on the runtime and
// this thread waits for it. On a worker, waiting would stall the tasks that
// worker owes, so a short-lived thread runs the operation on a context of its
// own and this thread only joins it; the operation's own awaits resume there.
// A failure to start that thread is fatal (std::terminate), as blocking is.
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/async_worker.hpp>
#include <lockwren/client/runtime.hpp>

namespace lockwren::provider {

template <class T>
T run_on_runtime(client::Runtime& runtime, boost::asio::awaitable<T> operation) {
  if (!client::on_async_worker()) {
    return boost::asio::co_spawn(runtime.io_context(), std::move(operation), boost::asio::use_future).get();
  }
  std::optional<T> out;
  std::exception_ptr failure;
  std::thread scoped([&] {
    boost::asio::io_context own;
    auto done = boost::asio::co_spawn(own, std::move(operation), boost::asio::use_future);
    own.run();
    try {
      out.emplace(done.get());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  scoped.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace lockwren::provider
