#pragma once
// The clock of the provider's loop: what "now" is and a one-shot call at a
// deadline. The default runs on the runtime's steady timers; tests put a
// clock they advance by hand behind it, so the loop's 5-60 s back-off can be
// checked without waiting.
//
// Threads: both operations may be called from any thread. The callback runs
// on a thread of the clock's choosing (the runtime's, or the one advancing a
// test clock) and must not block. Dropping the returned Alarm cancels a call
// that has not run yet.
#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace lockwren::provider {

class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using Alarm = std::shared_ptr<void>;

  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual Alarm call_at(time_point deadline, std::function<void()> fire) = 0;
};

// The steady clock with timers on the given context (which must outlive it).
std::shared_ptr<LoopClock> steady_loop_clock(boost::asio::io_context& context);

}  // namespace lockwren::provider
