#pragma once
// Handing a closure to the blocking pool and awaiting its result:
//
//   auto work = [owned = x] { return compute(owned); };
//   auto r = co_await run_blocking(runtime, work);
//   if (!r) { /* r.error().exception: what escaped, or null when the task was dropped */ }
//
// The closure is taken as a named object and copied. GCC 12 destroys an
// aggregate temporary made inside a co_await expression twice (a lambda with
// captures is one), so a closure written in place would be freed twice; the
// lvalue parameter turns that mistake into a compile error. The same holds
// for any aggregate argument in a co_await expression: name it first.
// The closure runs on a thread of the blocking pool. The awaiting coroutine
// goes on under its own executor: on a strand or a context of one thread
// through that executor; on the runtime's context, which several workers run
// without a strand, right on the pool thread that ran the closure (a worker
// fewer to wake), and a next blocking call of it then runs on that thread at once.
// So the code between two waits may run on a pool thread: it must not block
// there any more than on a worker. The closure must own what it uses: it may still
// run after the awaiting coroutine was cancelled. The awaiting coroutine always
// resumes exactly once, also when the pool drops the closure without running it
// (shutdown), so a task never waits forever on work that will not come.
//
// The jobs: the engine's go through run_on_store and run_sync_job (see
// lockwren/sync/store/run_on_store.hpp); the account's key work (Argon2id,
// the unlocking of a profile with a password) runs here directly.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/runtime.hpp>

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

namespace detail {

template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking_owned(boost::asio::thread_pool& pool,
                                                                                    F f) {
  using R = std::invoke_result_t<F&>;
  typename ClosureJob<F, R>::Slot out;
  auto aborted = co_await run_job(pool, std::make_unique<ClosureJob<F, R>>(std::move(f), &out));
  if (aborted) co_return tl::unexpected(std::move(*aborted));
  if constexpr (std::is_void_v<R>) {
    co_return BlockingResult<void>{};
  } else {
    co_return std::move(*out);
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<std::remove_const_t<F>&>>> run_blocking(
    boost::asio::thread_pool& pool, F& work) {
  static_assert(std::is_copy_constructible_v<std::remove_const_t<F>>,
                "the blocking closure is copied; capture shared or copyable values");
  return detail::run_blocking_owned(pool, std::remove_const_t<F>(work));
}

template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<std::remove_const_t<F>&>>> run_blocking(Runtime& runtime,
                                                                                                   F& work) {
  return run_blocking(runtime.blocking_pool(), work);
}

}  // namespace lockwren::client
