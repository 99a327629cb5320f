#include <lockwren/client/blocking.hpp>

#include <array>
#include <atomic>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime_context.hpp"

namespace lockwren::client::detail {

namespace {

namespace asio = boost::asio;

// The contexts of running runtimes (see runtime_context.hpp), looked up
// without a lock on every resumption. A runtime beyond these few resumes its
// tasks through their executor.
constexpr std::size_t kPoolResumingContexts = 32;
std::array<std::atomic<const void*>, kPoolResumingContexts> pool_resuming_contexts{};

using Outcome = std::optional<TaskAborted>;

// Whether a task of this executor may go on on the pool thread that ran its
// work: a plain executor of the running runtime's context, whose tasks resume
// on any of its workers anyway. Anything else (a strand, a context of one
// thread) is resumed through its executor.
template <class Executor>
bool resumes_on_pool(const Executor& executor) noexcept {
  const asio::io_context::executor_type* plain = nullptr;
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    plain = executor.template target<asio::io_context::executor_type>();
  } else if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
    plain = &executor;
  }
  return plain != nullptr && pool_resumption_allowed(plain->context());
}

// Runs the job; a throw becomes the aborted outcome its task sees.
Outcome run_job_caught(BlockingJob& job) {
  try {
    job.run();
  } catch (...) {
    return TaskAborted{std::current_exception()};
  }
  return std::nullopt;
}

// The pool's unit of work. It completes its handler exactly once: after the
// job ran (or threw), or, when the pool drops it unrun, from its destructor.
template <class Handler>
class PoolTask {
 public:
  PoolTask(std::unique_ptr<BlockingJob> job, Handler handler)
      : job_(std::move(job)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  PoolTask(PoolTask&& other) noexcept
      : job_(std::move(other.job_)), work_(std::move(other.work_)), handler_(std::move(other.handler_)) {
    other.handler_.reset();
  }
  PoolTask& operator=(PoolTask&&) = delete;

  ~PoolTask() {
    if (handler_) complete(TaskAborted{});
  }

  void operator()() {
    Outcome outcome = run_job_caught(*job_);
    job_.reset();
    if (resumes_on_pool(asio::get_associated_executor(*handler_))) {
      // Resumed here: a wake-up of a worker fewer, and a next blocking call
      // of the task stays on this thread (see run_job).
      Handler handler = std::move(*handler_);
      handler_.reset();
      std::move(handler)(std::move(outcome));
      work_.reset();
      return;
    }
    complete(std::move(outcome));
  }

 private:
  void complete(Outcome outcome) noexcept {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto executor = asio::get_associated_executor(handler);
    try {
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    } catch (...) {
      // Posting only fails when memory runs out; the awaiting task is then
      // destroyed with its context instead of resumed.
    }
    work_.reset();
  }

  std::unique_ptr<BlockingJob> job_;
  std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> work_;
  std::optional<Handler> handler_;
};

// Jobs run in place (see run_job) nest: each resumes its task inside the call
// that started it. A few deep at most, then the job goes through the queue
// and the stack unwinds.
constexpr int kJobsInPlaceDeep = 4;
thread_local int jobs_in_place_depth = 0;

// Runs the job on this pool thread and resumes its task here at once.
template <class Handler>
void run_in_place(Handler handler, std::unique_ptr<BlockingJob> job) {
  Outcome outcome = run_job_caught(*job);
  job.reset();
  struct Nested {
    Nested() noexcept { ++jobs_in_place_depth; }
    ~Nested() { --jobs_in_place_depth; }
  } nested;
  std::move(handler)(std::move(outcome));
}

}  // namespace

void allow_pool_resumption(const boost::asio::io_context& context) noexcept {
  for (auto& slot : pool_resuming_contexts) {
    const void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, &context, std::memory_order_acq_rel)) return;
  }
}

void end_pool_resumption(const boost::asio::io_context& context) noexcept {
  for (auto& slot : pool_resuming_contexts) {
    const void* mine = &context;
    if (slot.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel)) return;
  }
}

bool pool_resumption_allowed(const boost::asio::io_context& context) noexcept {
  for (const auto& slot : pool_resuming_contexts) {
    if (slot.load(std::memory_order_acquire) == &context) return true;
  }
  return false;
}

boost::asio::awaitable<std::optional<TaskAborted>> run_job(boost::asio::thread_pool& pool,
                                                           std::unique_ptr<BlockingJob> job) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&pool](auto handler, std::unique_ptr<BlockingJob> job) {
        if (pool.get_executor().running_in_this_thread()) {
          // A task on a pool thread that may go on there runs its job right
          // here: no trip through the pool's queue, where it would wait behind
          // other work while this thread took that and woke another for it.
          if (jobs_in_place_depth < kJobsInPlaceDeep && resumes_on_pool(asio::get_associated_executor(handler))) {
            run_in_place(std::move(handler), std::move(job));
            return;
          }
          // Else queued on this thread, to run once the task has suspended.
          asio::defer(pool, PoolTask<decltype(handler)>(std::move(job), std::move(handler)));
        } else {
          asio::post(pool, PoolTask<decltype(handler)>(std::move(job), std::move(handler)));
        }
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace lockwren::client::detail
