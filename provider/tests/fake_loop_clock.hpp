#pragma once
// A loop clock that moves only when a test advances it. It records every
// alarm the loop asks for (as the distance from now), so a test can wait for
// the loop to settle on its next timer before moving the clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <lockwren/provider/loop_clock.hpp>

namespace lockwren::provider::test {

class FakeLoopClock final : public LoopClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  Alarm call_at(time_point deadline, std::function<void()> fire) override {
    auto entry = std::make_shared<std::function<void()>>(std::move(fire));
    {
      std::lock_guard lock(mutex_);
      alarms_.emplace(deadline, entry);
      requested_.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - now_));
    }
    changed_.notify_all();
    return entry;
  }

  // Moves the clock and runs every alarm that is due and still held.
  void advance(std::chrono::steady_clock::duration by) {
    std::vector<std::shared_ptr<std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      while (!alarms_.empty() && alarms_.begin()->first <= now_) {
        if (auto entry = alarms_.begin()->second.lock()) due.push_back(std::move(entry));
        alarms_.erase(alarms_.begin());
      }
    }
    for (auto& fire : due) (*fire)();
  }

  // Waits until the loop has asked for `count` alarms in all; false after 10 s.
  bool wait_for_alarms(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requested_.size() >= count; });
  }

  std::vector<std::chrono::seconds> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1)};
  std::multimap<time_point, std::weak_ptr<std::function<void()>>> alarms_;
  std::vector<std::chrono::seconds> requested_;
};

}  // namespace lockwren::provider::test
