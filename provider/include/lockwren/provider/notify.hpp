#pragma once
// Notify: a wake-up with one stored permit. notify() stores the permit (a
// second one before it is taken changes nothing) and calls the watcher, if
// one is set, after releasing the lock; take() consumes the permit.
// Any thread; the watcher must not block.
#include <functional>
#include <mutex>

namespace lockwren::provider {

class Notify {
 public:
  void notify() {
    std::function<void()> watcher;
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
      watcher = watcher_;
    }
    if (watcher) watcher();
  }
  bool take() {
    std::lock_guard lock(mutex_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }
  bool has_permit() const {
    std::lock_guard lock(mutex_);
    return permit_;
  }
  void set_watcher(std::function<void()> watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
  }

 private:
  mutable std::mutex mutex_;
  bool permit_ = false;
  std::function<void()> watcher_;
};

}  // namespace lockwren::provider
