/*
 * Runs posted jobs on a fixed set of worker threads: post appends under mu_ and wakes one worker,
 * serve takes jobs from the front and runs them unlocked, and settle sleeps until the queue is
 * empty and running_ is zero.
 */
#include "cf/callback_pool.hpp"

#include <pthread.h>

namespace lockwren::platform::cf {

namespace {
thread_local bool tl_on_callback_thread = false;
}

CallbackPool::CallbackPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "cf-oproep");
      tl_on_callback_thread = true;
      serve();
    });
  }
}

CallbackPool::~CallbackPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CallbackPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void CallbackPool::settle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool CallbackPool::on_callback_thread() { return tl_on_callback_thread; }

void CallbackPool::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping ends a worker only once the queue is empty, so jobs still queued at destruction are
    // run first.
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // The job's captures are destroyed before running_ drops, so settle waits for their
    // destructors too.
    job = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace lockwren::platform::cf
