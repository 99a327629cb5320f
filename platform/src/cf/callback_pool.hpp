#pragma once
// The seam's callback threads ("cf-oproep"): a FIFO queue served by a fixed
// number of threads, so callbacks never run on a caller's thread and a strict
// order is one thread away. Thread-safe.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lockwren::platform::cf {

class CallbackPool {
 public:
  explicit CallbackPool(unsigned threads);
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  void post(std::function<void()> job);
  // Returns when nothing is queued or running.
  void settle();
  // True on one of the pool's threads.
  static bool on_callback_thread();

 private:
  void serve();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  unsigned running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lockwren::platform::cf
