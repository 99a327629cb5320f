#pragma once
// A mutex for coroutines: one holder at a time, and a task that waits for it
// is suspended instead of blocking its thread, so the holder may keep it
// across waits for the server. Waiters get it in the order they asked.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace lockwren::client {

class AsyncMutex {
  struct State;

 public:
  // Releases the mutex when dropped.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void release() noexcept;
    // Whether this guard holds the mutex.
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  // Waits until this task holds the mutex; the caller then takes the guard
  // with adopt(). (A guard returned from the coroutine would be destroyed
  // twice by GCC 12.)
  //
  //   co_await mutex.lock();
  //   auto guard = mutex.adopt();
  boost::asio::awaitable<void> lock();
  Guard adopt() { return Guard(state_); }
  // The guard when the mutex is free now, else an empty guard.
  Guard try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lockwren::client
