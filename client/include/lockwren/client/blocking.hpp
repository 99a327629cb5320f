#pragma once
// Handing a closure to the blocking pool and awaiting its result:
//
//   auto r = co_await run_blocking(runtime, [owned = std::move(x)] { return work(owned); });
//   if (!r) { /* r.error().exception: what escaped, or null when the task was dropped */ }
//
// The closure runs on a thread of the blocking pool; the awaiting coroutine is
// resumed on its own executor. The closure must own what it uses: it may still
// run after the awaiting coroutine was cancelled. The awaiting coroutine always
// resumes exactly once, also when the pool drops the closure without running it
// (shutdown), so a task never waits forever on work that will not come.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "lockwren/client/runtime.hpp"

namespace lockwren::client {

// The blocking task did not hand back a result: an exception escaped from it
// (exception set) or it was dropped before it ran (exception null).
struct TaskAborted {
  std::exception_ptr exception;
};

template <class T>
using BlockingResult = tl::expected<T, TaskAborted>;

namespace detail {

class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

// Runs the job on the pool; an empty optional means it ran to the end.
boost::asio::awaitable<std::optional<TaskAborted>> run_job(boost::asio::thread_pool& pool,
                                                           std::unique_ptr<BlockingJob> job);

template <class F, class R>
class ClosureJob final : public BlockingJob {
 public:
  using Slot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  ClosureJob(F f, Slot* out) : f_(std::move(f)), out_(out) {}
  void run() override {
    if constexpr (std::is_void_v<R>) {
      f_();
      out_->emplace(true);
    } else {
      out_->emplace(f_());
    }
  }

 private:
  F f_;
  Slot* out_;  // lives in the awaiting coroutine's frame, which outlasts the job
};

}  // namespace detail

template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(
    boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  typename detail::ClosureJob<F, R>::Slot out;
  auto aborted = co_await detail::run_job(
      pool, std::make_unique<detail::ClosureJob<F, R>>(std::move(f), &out));
  if (aborted) co_return tl::unexpected(std::move(*aborted));
  if constexpr (std::is_void_v<R>) {
    co_return BlockingResult<void>{};
  } else {
    co_return std::move(*out);
  }
}

template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(Runtime& runtime,
                                                                              F f) {
  return run_blocking(runtime.blocking_pool(), std::move(f));
}

}  // namespace lockwren::client
