#pragma once
// Fork and join for independent work (the loader's signature and envelope
// checks): work(i) for every i below count,
// spread over the cores the process may run on (at most max_threads at a
// time) with the calling thread taking part, returning when every item is
// done. Items must not depend on each other; each writes only its own result
// slot. A few items run on the calling thread alone, where threads would
// cost more than they save.
//
// The helpers are one pool for the whole process, started at the first call
// that wants them: a call pays no thread start, and calls that run at the
// same time share the pool's threads by turns, a grain at a time.
// in_parallel_on takes its helpers from a caller's pool instead, or runs on
// the calling thread alone without one.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client {

namespace detail {

// The processors this process may run on (its CPU affinity), at least 1: a
// process confined to a few cores gains nothing from threads for the others.
inline std::size_t affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return static_cast<std::size_t>(allowed);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// The items of one call, shared with the pool. The call returns once every
// item is done, without waiting for a helper that never took one.
struct ParallelItems {
  std::size_t count = 0;
  std::size_t grain = 1;
  std::size_t helpers = 0;  // pool threads at most at a time
  void (*run)(void* work, std::size_t i) = nullptr;
  void* work = nullptr;  // read only while an item is taken, so while the call waits
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};  // items run or given up
  std::size_t helping = 0;           // pool threads on it now; under the pool's lock
  std::mutex failure_lock;
  std::exception_ptr failure;

  bool untaken() const { return next.load(std::memory_order_relaxed) < count; }

  // Runs one grain of items; false when none was left.
  bool take_one() {
    const std::size_t start = next.fetch_add(grain, std::memory_order_relaxed);
    if (start >= count) return false;
    const std::size_t end = std::min(count, start + grain);
    std::size_t finished = end - start;
    try {
      for (std::size_t i = start; i < end; ++i) run(work, i);
    } catch (...) {
      {
        std::lock_guard lock(failure_lock);
        if (!failure) failure = std::current_exception();
      }
      // The items nobody took yet are given up, and count as done.
      const std::size_t untaken_from = next.exchange(count, std::memory_order_relaxed);
      if (untaken_from < count) finished += count - untaken_from;
    }
    if (done.fetch_add(finished, std::memory_order_acq_rel) + finished == count) done.notify_all();
    return true;
  }

  void drain() {
    while (take_one()) {
    }
  }
};

// The process's helper threads. Each takes one grain of a call, then one of
// the next call with room, in turn, so that a long call does not hold the
// threads while a short one waits.
class ParallelPool {
 public:
  static ParallelPool& shared() {
    static ParallelPool pool(affinity_cpu_count() - 1);
    return pool;
  }

  explicit ParallelPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers: the callers do more themselves
      }
    }
  }
  ~ParallelPool() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;

  std::size_t threads() const { return threads_.size(); }

  void offer(const std::shared_ptr<ParallelItems>& items) {
    {
      std::lock_guard lock(lock_);
      calls_.push_back(items);
    }
    // Only as many as may find a grain beside the caller's.
    const std::size_t grains = (items->count + items->grain - 1) / items->grain;
    const std::size_t wanted = std::min(items->helpers, grains - 1);
    if (wanted >= threads_.size()) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < wanted; ++i) wake_.notify_one();
    }
  }

  // Once the caller found nothing left to take.
  void withdraw(const ParallelItems* items) {
    std::lock_guard lock(lock_);
    drop(items);
  }

 private:
  void drop(const ParallelItems* items) {
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.get() == items; });
    if (it != calls_.end()) calls_.erase(it);
  }

  // The next call, after the last one served, with items and room for a helper.
  std::shared_ptr<ParallelItems> pick() {
    for (std::size_t k = 0; k < calls_.size(); ++k) {
      const std::size_t at = (turn_ + k) % calls_.size();
      const std::shared_ptr<ParallelItems>& call = calls_[at];
      if (call->helping < call->helpers && call->untaken()) {
        turn_ = at + 1;
        ++call->helping;
        return call;
      }
    }
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(lock_);
    for (;;) {
      std::shared_ptr<ParallelItems> call;
      wake_.wait(lock, [&] { return stopping_ || (call = pick()) != nullptr; });
      if (stopping_) return;
      lock.unlock();
      const bool took = call->take_one();
      lock.lock();
      --call->helping;
      if (!took) drop(call.get());
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<ParallelItems>> calls_;  // with items left, in the order they came
  std::size_t turn_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Queues helpers on a caller's pool: each takes one grain of the call and
// queues itself again while items are left, so that the pool's other work
// waits for one grain at most.
void offer_to_pool(boost::asio::thread_pool& pool, const std::shared_ptr<ParallelItems>& items);

template <class Work>
std::shared_ptr<ParallelItems> items_of(std::size_t count, std::size_t grain, std::size_t helpers, Work& work) {
  auto items = std::make_shared<ParallelItems>();
  items->count = count;
  items->grain = grain;
  items->helpers = helpers;
  items->work = const_cast<void*>(static_cast<const void*>(std::addressof(work)));
  items->run = [](void* w, std::size_t i) { (*static_cast<std::remove_reference_t<Work>*>(w))(i); };
  return items;
}

// Once the caller found nothing left to take: the items helpers took end.
inline void wait_for_taken(ParallelItems& items) {
  for (std::size_t seen = items.done.load(std::memory_order_acquire); seen != items.count;
       seen = items.done.load(std::memory_order_acquire)) {
    items.done.wait(seen, std::memory_order_acquire);
  }
  if (items.failure) std::rethrow_exception(items.failure);
}

}  // namespace detail

template <class Work>
void in_parallel(std::size_t count, std::size_t grain, Work&& work,
                 std::size_t max_threads = std::numeric_limits<std::size_t>::max()) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t cores = detail::affinity_cpu_count();
  const std::size_t threads = std::min({cores, (count + grain - 1) / grain, max_threads});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  detail::ParallelPool& pool = detail::ParallelPool::shared();
  if (pool.threads() == 0) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto items = detail::items_of(count, grain, threads - 1, work);
  pool.offer(items);
  items->drain();
  pool.withdraw(items.get());
  detail::wait_for_taken(*items);
}

// As in_parallel, with helpers from the threads of `helpers`; without a
// pool every item runs on the calling thread. The caller may itself be one
// of the pool's threads.
template <class Work>
void in_parallel_on(boost::asio::thread_pool* helpers, std::size_t count, std::size_t grain, Work&& work) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t threads = std::min(detail::affinity_cpu_count(), (count + grain - 1) / grain);
  if (helpers == nullptr || threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto items = detail::items_of(count, grain, threads - 1, work);
  detail::offer_to_pool(*helpers, items);
  items->drain();
  detail::wait_for_taken(*items);
}

}  // namespace lockwren::client
