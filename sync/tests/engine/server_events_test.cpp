// The engine's end of the server event stream: the bounded channel, its end,
// and the event source whose open and refresh never overlap.
#include "engine/server_events.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>

namespace lockwren::sync::server_events_test {
namespace {

namespace asio = boost::asio;
namespace api = client::api;

ServerEvent event(std::uint64_t seq) {
  ServerEvent e;
  e.folder_id.fill(0x40);
  e.seq = seq;
  e.hash.fill(static_cast<std::uint8_t>(seq));
  return e;
}

const SyncError kStopped = SyncError::Server{"events", "De seintjes van de server zijn gestopt."};

class ServerEventsTest : public ::testing::Test {
 protected:
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.io_context(), std::move(task), asio::use_future);
  }
  client::Runtime runtime_{client::Runtime::Options{2, 1}};
};

TEST_F(ServerEventsTest, TheSixtyFifthEventWaitsUntilThePumpTakesOne) {
  auto [sender, receiver] = make_server_event_channel(kServerEventRoom);
  std::atomic<int> sent{0};
  auto send_all = [&sent](ServerEventSender out) -> asio::awaitable<void> {
    for (std::uint64_t seq = 1; seq <= 65; ++seq) {
      if (!co_await out.send(event(seq))) co_return;
      ++sent;
    }
  };
  auto sending = spawn(send_all(std::move(sender)));
  while (sent.load() < 64) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent.load(), 64);
  auto first = spawn(next_server_event(receiver)).get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, event(1));
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(sent.load(), 65);
  for (std::uint64_t seq = 2; seq <= 65; ++seq) {
    auto next = spawn(next_server_event(receiver)).get();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, seq) << "in the order sent";
  }
  auto end = spawn(next_server_event(receiver)).get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kStopped);
}

TEST_F(ServerEventsTest, AStreamTaskThatEndsAfterThreeEventsDeliversThemThenTheEnd) {
  auto stream_task = [](std::shared_ptr<api::EventSource>, ServerEventSender out) -> asio::awaitable<void> {
    for (std::uint64_t seq = 1; seq <= 3; ++seq) co_await out.send(event(seq));
  };
  auto subscription = subscribe_server_events(runtime_.io_context(), nullptr, stream_task);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto next = spawn(next_server_event(subscription.events)).get();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, event(seq));
  }
  for (int again = 0; again < 2; ++again) {
    auto end = spawn(next_server_event(subscription.events)).get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), kStopped);
    EXPECT_EQ(sync_error_kind(end.error()), "server");
  }
}

TEST_F(ServerEventsTest, ASendAfterTheReceiverIsGoneFails) {
  auto channel = make_server_event_channel(2);
  ServerEventSender sender = std::move(channel.first);
  { ServerEventReceiver gone = std::move(channel.second); }
  EXPECT_FALSE(spawn(sender.send(event(1))).get());
}

// Opening takes a while; a refresh asked for meanwhile must wait for it.
class SlowSource final : public api::EventSource {
 public:
  asio::awaitable<api::ApiResult<api::EventStream>> open_event_stream() override {
    opening = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    if (refreshed) overlapped = true;
    opening = false;
    co_return tl::unexpected(api::ApiError(api::ApiError::Transport{"het verzoek mislukte"}));
  }
  asio::awaitable<client::ClientResult<void>> restore_session() override {
    if (opening) overlapped = true;
    refreshed = true;
    co_return client::ClientResult<void>{};
  }
  std::atomic<bool> opening{false}, refreshed{false}, overlapped{false};
};

TEST_F(ServerEventsTest, ARefreshWaitsUntilTheOpeningHasFinished) {
  auto slow = std::make_shared<SlowSource>();
  SerialisedEventSource source(slow, std::make_shared<client::AsyncMutex>());
  auto open = [&source]() -> asio::awaitable<bool> { co_return (co_await source.open_event_stream()).has_value(); };
  auto opening = spawn(open());
  while (!slow->opening.load()) std::this_thread::yield();
  auto refreshing = spawn(source.restore_session());
  EXPECT_FALSE(opening.get());
  EXPECT_TRUE(refreshing.get());
  EXPECT_TRUE(slow->refreshed.load());
  EXPECT_FALSE(slow->overlapped.load());
}

}  // namespace
}  // namespace lockwren::sync::server_events_test
