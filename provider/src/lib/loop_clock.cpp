#include <lockwren/provider/loop_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lockwren::provider {
namespace {

class SteadyLoopClock final : public LoopClock {
 public:
  explicit SteadyLoopClock(boost::asio::io_context& context) : context_(context) {}

  time_point now() override { return std::chrono::steady_clock::now(); }

  Alarm call_at(time_point deadline, std::function<void()> fire) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(context_, deadline);
    // The wait owns no reference to the timer: dropping the alarm destroys
    // the timer, which completes the wait as aborted.
    timer->async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
    return timer;
  }

 private:
  boost::asio::io_context& context_;
};

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock(boost::asio::io_context& context) {
  return std::make_shared<SteadyLoopClock>(context);
}

}  // namespace lockwren::provider
