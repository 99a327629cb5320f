// Ending a subscription while its event stream sits idle between the
// server's keep-alives: the pump stops and lets go of the facade at once.
#include <lockwren/ffi/event_pump.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/listeners.hpp>

#include "pull_fixture.hpp"

namespace lockwren::ffi::unsubscribe_test {
namespace {

using client::account::FfiError;
using namespace std::chrono_literals;

class Deaf final : public EngineListener {
 public:
  tl::expected<void, FfiError> event(std::string_view, const std::optional<std::string>&) override { return {}; }
  tl::expected<void, FfiError> status_changed() override { return {}; }
};

class UnsubscribeTest : public sync::test::PullFixture {};

TEST_F(UnsubscribeTest, DroppingASubscriptionOnAnIdleStreamLetsGoOfTheFacadePromptly) {
  auto facade = std::make_shared<EngineFacade>(runtime_, engine_);
  auto subscription = facade->subscribe(std::make_shared<Deaf>(), EventPumpTiming{});
  const auto opens = [&] {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) n += entry["path"] == "/api/v1/events" ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 300 && opens() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(opens(), 1u);
  std::this_thread::sleep_for(500ms);  // the hello is handled; the stream waits for its next piece

  std::weak_ptr<EngineFacade> gone = facade;
  const auto start = std::chrono::steady_clock::now();
  subscription.reset();
  facade.reset();
  while (!gone.expired() && std::chrono::steady_clock::now() - start < 30s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gone.expired());
  // The server's keep-alive comes every 25 s; the stop does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace lockwren::ffi::unsubscribe_test
