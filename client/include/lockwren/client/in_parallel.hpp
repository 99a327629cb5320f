#pragma once
// Fork and join for independent work (the loader's signature and envelope
// checks): work(i) for every i below count,
// spread over the machine's cores (at most max_threads) with the calling
// thread taking part, returning when every item is done. Items must
// not depend on each other; each writes only its own result slot. A few
// items run on the calling thread alone, where threads would cost more than
// they save.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

namespace lockwren::client {

namespace detail {

// The items of one call, shared with its helper threads. The call returns
// once every item is done, without waiting for a helper that never took
// one: on a busy machine a new thread may start long after the caller
// finished the work, and it then only finds nothing left.
struct ParallelItems {
  std::size_t count = 0;
  std::size_t grain = 1;
  void (*run)(void* work, std::size_t i) = nullptr;
  void* work = nullptr;  // read only while an item is taken, so while the call waits
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};  // items run or given up
  std::mutex failure_lock;
  std::exception_ptr failure;

  // Takes items until none is left.
  void drain() {
    for (;;) {
      const std::size_t start = next.fetch_add(grain, std::memory_order_relaxed);
      if (start >= count) return;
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
        const std::size_t untaken = next.exchange(count, std::memory_order_relaxed);
        if (untaken < count) finished += count - untaken;
      }
      if (done.fetch_add(finished, std::memory_order_acq_rel) + finished == count) done.notify_all();
    }
  }
};

}  // namespace detail

template <class Work>
void in_parallel(std::size_t count, std::size_t grain, Work&& work,
                 std::size_t max_threads = std::numeric_limits<std::size_t>::max()) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores, (count + grain - 1) / grain, max_threads});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto items = std::make_shared<detail::ParallelItems>();
  items->count = count;
  items->grain = grain;
  items->work = const_cast<void*>(static_cast<const void*>(std::addressof(work)));
  items->run = [](void* w, std::size_t i) { (*static_cast<std::remove_reference_t<Work>*>(w))(i); };
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      std::thread([items] { items->drain(); }).detach();
    } catch (const std::system_error&) {
      break;  // no thread to be had: the caller does the rest
    }
  }
  items->drain();
  for (std::size_t seen = items->done.load(std::memory_order_acquire); seen != count;
       seen = items->done.load(std::memory_order_acquire)) {
    items->done.wait(seen, std::memory_order_acquire);
  }
  if (items->failure) std::rethrow_exception(items->failure);
}

}  // namespace lockwren::client
