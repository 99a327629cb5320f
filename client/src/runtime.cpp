#include <lockwren/client/runtime.hpp>

#include <lockwren/core/core_dumps.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/async_worker.hpp>
#include <lockwren/client/in_parallel.hpp>

#include "runtime_context.hpp"

namespace lockwren::client {

// A process confined to a few of the machine's cores gains nothing from
// threads for the others, and every extra thread on the shared queues is one
// more to wake and to contend for a lock.
std::size_t allowed_cpu_count() { return detail::affinity_cpu_count(); }

namespace detail {
namespace {
void help(boost::asio::thread_pool& pool, std::shared_ptr<ParallelItems> items) {
  boost::asio::post(pool, [&pool, items = std::move(items)]() mutable {
    if (items->take_one() && items->untaken()) help(pool, std::move(items));
  });
}
}  // namespace

void offer_to_pool(boost::asio::thread_pool& pool, const std::shared_ptr<ParallelItems>& items) {
  // Only as many as may find a grain beside the caller's.
  const std::size_t grains = (items->count + items->grain - 1) / items->grain;
  const std::size_t helpers = std::min(items->helpers, grains - 1);
  for (std::size_t i = 0; i < helpers; ++i) help(pool, items);
}
}  // namespace detail

namespace {
constexpr std::size_t kDefaultWorkers = 2;
thread_local bool async_worker = false;
}  // namespace

bool on_async_worker() noexcept { return async_worker; }

struct Runtime::Impl {
  // Declared before the pool so that it is destroyed after it: blocking work
  // that ends during shutdown still posts its completion into a live context.
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> workers;
  boost::asio::thread_pool pool;
  bool stopped = false;

  Impl(std::size_t worker_count, std::size_t blocking_count)
      : context(static_cast<int>(worker_count)),
        keep_running(boost::asio::make_work_guard(context)),
        pool(blocking_count) {
    // One worker runs its tasks one at a time, and they may count on that.
    if (worker_count > 1) detail::allow_pool_resumption(context);
    workers.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers.emplace_back([this] {
        async_worker = true;
        context.run();
      });
    }
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  // Before any secret is opened: a crash must not write the heap to a core file.
  core::keep_secrets_out_of_core_dumps();
  // Tasks go on on the pool thread that ran their blocking work, and an
  // exchange runs in its caller's task, so the workers mostly wait for sockets
  // and resume a task until its next blocking call: two (fewer would end the
  // resumption on the pool), whatever the machine, as every idle thread more
  // is one more to wake for a handler that a busy one would have taken.
  const std::size_t workers = options.workers != 0 ? options.workers : kDefaultWorkers;
  const std::size_t blocking = options.blocking_threads != 0 ? options.blocking_threads
                                                             : std::max<std::size_t>(4, allowed_cpu_count());
  impl_ = std::make_unique<Impl>(workers, blocking);
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::io_context() noexcept { return impl_->context; }

boost::asio::thread_pool& Runtime::blocking_pool() noexcept { return impl_->pool; }

void Runtime::stop() noexcept {
  if (impl_->stopped) return;
  impl_->stopped = true;
  detail::end_pool_resumption(impl_->context);
  impl_->keep_running.reset();
  impl_->context.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace lockwren::client
