#pragma once
// Fork and join for independent work (the loader's signature and envelope
// checks, a queued batch's spool copies): work(i) for every i below count,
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
#include <mutex>
#include <thread>
#include <vector>

namespace lockwren::client {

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
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto drain = [&] {
    try {
      for (;;) {
        const std::size_t start = next.fetch_add(grain, std::memory_order_relaxed);
        if (start >= count) return;
        const std::size_t end = std::min(count, start + grain);
        for (std::size_t i = start; i < end; ++i) work(i);
      }
    } catch (...) {
      std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
      next.store(count, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
    drain();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lockwren::client
