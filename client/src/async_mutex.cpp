#include <lockwren/client/async_mutex.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lockwren::client {

struct AsyncMutex::State {
  std::mutex m;
  bool held = false;
  std::deque<std::function<void()>> waiters;

  void unlock() {
    std::unique_lock lock(m);
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();
    next();  // the mutex passes on to the waiter, still held
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

void AsyncMutex::Guard::release() noexcept {
  if (auto state = std::move(state_)) state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<void> AsyncMutex::lock() {
  // A free mutex is taken at once: no trip through the executor, which would
  // wake another worker to go on with this task.
  bool taken = false;
  {
    std::lock_guard lock(state_->m);
    taken = !state_->held;
    state_->held = true;
  }
  if (taken) co_return;
  // Named first: GCC 12 destroys a capturing lambda written inside a
  // co_await expression twice.
  auto initiation = [state = state_](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared, executor] { boost::asio::post(executor, std::move(*shared)); };
    std::unique_lock lock(state->m);
    if (!state->held) {
      state->held = true;
      lock.unlock();
      resume();
      return;
    }
    state->waiters.emplace_back(std::move(resume));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                      boost::asio::use_awaitable);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::unique_lock lock(state_->m);
  if (state_->held) return Guard();
  state_->held = true;
  return Guard(state_);
}

}  // namespace lockwren::client
