#pragma once
// CancelToken: a flag that is set once and never cleared, with a wake-up for
// tasks that wait for it. Shared by reference counting between the code that
// may stop a piece of work and the work itself. Work in steps polls it
// between steps (check_cancelled); work that waits for something else can
// also wait for the token (cancelled), so that the wait ends as soon as it is
// set. Every operation may be called from any thread.
#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>

namespace lockwren::sync {

class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the flag, then wakes every task waiting in cancelled().
  void cancel() noexcept;
  bool is_cancelled() const noexcept { return flag_.load(); }
  // SyncError cancelled once the flag is set.
  tl::expected<void, SyncError> check_cancelled() const;
  // Completes when the flag is set; at once when it already is. A wake-up
  // alone never ends the wait: only the flag does, or Asio's per-operation
  // cancellation of the wait (operation_aborted), so that it can race another
  // wait: co_await (token.cancelled() || timer.async_wait(use_awaitable)).
  boost::asio::awaitable<void> cancelled();

 private:
  struct Waiters;
  std::shared_ptr<Waiters> waiters_;  // shared with the cancellation handlers of waits
  std::atomic<bool> flag_{false};
};

}  // namespace lockwren::sync
