/*
 * A cancellation flag that code can poll with check_cancelled or await with cancelled. cancel()
 * sets the flag before it empties the shared waiter list, and a waiter looks at the flag under the
 * list's mutex before it joins. A waiter leaves the list once, through cancel() or through its own
 * cancellation slot, and whoever took it out posts its completion.
 */
#include <lockwren/sync/base/cancel_token.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lockwren::sync {

namespace asio = boost::asio;

namespace {

struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
  // Lets the slot's handler find its own entry again, since that entry may already have left the
  // list.
  std::uint64_t ticket = 0;
};

// Completes a waiter on its own executor, never inside the caller's frame.
void wake(Waiter waiter) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable {
    // Drops the handler that cancelled() put in the slot, before the resumed coroutine can use the
    // same slot for its next wait.
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)();
  });
}

}  // namespace

struct CancelToken::Waiters {
  std::mutex mutex;
  std::list<Waiter> list;
  std::uint64_t tickets = 0;
};

CancelToken::CancelToken() : waiters_(std::make_shared<Waiters>()) {}
CancelToken::~CancelToken() = default;

void CancelToken::cancel() noexcept {
  flag_.exchange(true);
  std::list<Waiter> woken;
  {
    std::lock_guard lock(waiters_->mutex);
    woken.swap(waiters_->list);
  }
  // Woken after the lock is released, so nothing is posted while the mutex is held.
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
    // cancel() empties the list with, so no wake-up is lost. A cancellation
    // of the wait itself (the losing side of a race with another wait) takes
    // the waiter out and wakes it.
    auto initiate = [this, &executor](asio::any_completion_handler<void()> handler) {
      // Read before the handler is moved into the waiter.
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(waiters_->mutex);
      Waiter waiter{executor, std::move(handler), ++waiters_->tickets};
      if (is_cancelled()) {
        lock.unlock();
        wake(std::move(waiter));
        return;
      }
      if (slot.is_connected()) {
        // The lambda shares ownership of the list, so it does not need the token to be alive.
        slot.assign([waiters = waiters_, ticket = waiter.ticket](asio::cancellation_type) {
          std::unique_lock relock(waiters->mutex);
          auto found = std::find_if(waiters->list.begin(), waiters->list.end(),
                                    [ticket](const Waiter& w) { return w.ticket == ticket; });
          // cancel() took the waiter first and wakes it; a second completion here would be an
          // error.
          if (found == waiters->list.end()) return;
          Waiter taken = std::move(*found);
          waiters->list.erase(found);
          relock.unlock();
          wake(std::move(taken));
        });
      }
      waiters_->list.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
    // The handler carries no error code, so a cancelled wait is told from a set flag only by the
    // coroutine's own cancellation state.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace lockwren::sync
