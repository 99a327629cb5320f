#include <lockwren/sync/base/cancel_token.hpp>

#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lockwren::sync {

namespace asio = boost::asio;

namespace {

struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
};

// Completes a waiter on its own executor, never inside the caller's frame.
void wake(Waiter waiter) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
}

}  // namespace

struct CancelToken::Waiters {
  std::mutex mutex;
  std::list<Waiter> list;
};

CancelToken::CancelToken() : waiters_(std::make_unique<Waiters>()) {}
CancelToken::~CancelToken() = default;

void CancelToken::cancel() noexcept {
  flag_.exchange(true);
  std::list<Waiter> woken;
  {
    std::lock_guard lock(waiters_->mutex);
    woken.swap(waiters_->list);
  }
  for (Waiter& waiter : woken) wake(std::move(waiter));
}

tl::expected<void, SyncError> CancelToken::check_cancelled() const {
  if (is_cancelled()) return tl::unexpected(SyncError(SyncError::Cancelled{}));
  return {};
}

asio::awaitable<void> CancelToken::cancelled() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (!is_cancelled()) {
    // Registered before the flag is looked at again, under the same mutex
    // cancel() empties the list with, so no wake-up is lost.
    auto initiate = [this, &executor](asio::any_completion_handler<void()> handler) {
      Waiter waiter{executor, std::move(handler)};
      std::unique_lock lock(waiters_->mutex);
      if (is_cancelled()) {
        lock.unlock();
        wake(std::move(waiter));
        return;
      }
      waiters_->list.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  }
}

}  // namespace lockwren::sync
