#pragma once
// The process's asynchronous runtime: one multi-threaded io_context on which
// every task runs as a C++20 coroutine (boost::asio::awaitable, co_spawn), and
// a separate blocking pool for work that may block (database transactions,
// file copies, key derivation). Tasks never block a worker of the io_context;
// they hand such work to the blocking pool and await it (see blocking.hpp).
//
// This header names the Asio types without including Asio; callers that spawn
// or await include the Asio headers they use.
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace lockwren::client {

// The processors this process may run on (its CPU affinity), at least 1.
std::size_t allowed_cpu_count();

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: two
    std::size_t blocking_threads = 0;  // 0: one per hardware thread, at least 4
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the workers and waits for the blocking pool (see stop()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() noexcept;
  boost::asio::thread_pool& blocking_pool() noexcept;

  // Shuts down, idempotent: the workers stop (suspended tasks are destroyed
  // with the io_context), blocking work that runs is waited for and blocking
  // work still queued is dropped. Neither accessor may be used afterwards.
  void stop() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lockwren::client
