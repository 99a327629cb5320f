#include <lockwren/client/blocking.hpp>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lockwren::client::detail {

namespace {

namespace asio = boost::asio;

using Outcome = std::optional<TaskAborted>;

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
    Outcome outcome;
    try {
      job_->run();
    } catch (...) {
      outcome = TaskAborted{std::current_exception()};
    }
    job_.reset();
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

}  // namespace

boost::asio::awaitable<std::optional<TaskAborted>> run_job(boost::asio::thread_pool& pool,
                                                           std::unique_ptr<BlockingJob> job) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&pool](auto handler, std::unique_ptr<BlockingJob> job) {
        asio::post(pool, PoolTask<decltype(handler)>(std::move(job), std::move(handler)));
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace lockwren::client::detail
