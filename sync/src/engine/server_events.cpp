#include "engine/server_events.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lockwren::sync {

namespace asio = boost::asio;

namespace detail {

// One wake-up slot per side: one task sends, one task receives.
struct EventChannel {
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };

  std::mutex mutex;
  std::deque<ServerEvent> queue;
  std::size_t room = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<Waiter> waiting_sender;
  std::optional<Waiter> waiting_receiver;

  static void wake(std::optional<Waiter>& slot) {
    if (!slot) return;
    Waiter waiter = std::move(*slot);
    slot.reset();
    asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  }

  // Parks the caller in slot unless ready() already holds (checked under the
  // mutex, so no wake-up falls between the check and the parking).
  template <class Ready>
  asio::awaitable<void> park(std::optional<Waiter> EventChannel::*slot, Ready ready) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto initiate = [this, slot, &ready, &executor](asio::any_completion_handler<void()> handler) {
      std::optional<Waiter> now;
      {
        std::lock_guard lock(mutex);
        if (!ready()) {
          this->*slot = Waiter{executor, std::move(handler)};
          return;
        }
        now = Waiter{executor, std::move(handler)};
      }
      wake(now);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  }
};

}  // namespace detail

using detail::EventChannel;

ServerEventSender::ServerEventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

ServerEventSender& ServerEventSender::operator=(ServerEventSender&& other) noexcept {
  if (this != &other) {
    ServerEventSender old(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ServerEventSender::~ServerEventSender() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->sender_gone = true;
  EventChannel::wake(channel_->waiting_receiver);
}

asio::awaitable<bool> ServerEventSender::send(ServerEvent event) {
  EventChannel& c = *channel_;
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (c.receiver_gone) co_return false;
      if (c.queue.size() < c.room) {
        c.queue.push_back(std::move(event));
        EventChannel::wake(c.waiting_receiver);
        co_return true;
      }
    }
    co_await c.park(&EventChannel::waiting_sender, [&c] { return c.receiver_gone || c.queue.size() < c.room; });
  }
}

ServerEventReceiver::ServerEventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

ServerEventReceiver& ServerEventReceiver::operator=(ServerEventReceiver&& other) noexcept {
  if (this != &other) {
    ServerEventReceiver old(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ServerEventReceiver::~ServerEventReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->queue.clear();
  EventChannel::wake(channel_->waiting_sender);
}

std::pair<ServerEventSender, ServerEventReceiver> make_server_event_channel(std::size_t room) {
  auto channel = std::make_shared<EventChannel>();
  channel->room = room;
  return {ServerEventSender(channel), ServerEventReceiver(channel)};
}

asio::awaitable<tl::expected<ServerEvent, SyncError>> next_server_event(ServerEventReceiver& receiver) {
  EventChannel& c = *receiver.channel_;
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (!c.queue.empty()) {
        ServerEvent event = std::move(c.queue.front());
        c.queue.pop_front();
        EventChannel::wake(c.waiting_sender);
        co_return event;
      }
      if (c.sender_gone)
        co_return tl::unexpected(SyncError(SyncError::Server{"events", std::string(kEventsStoppedText)}));
    }
    co_await c.park(&EventChannel::waiting_receiver, [&c] { return !c.queue.empty() || c.sender_gone; });
  }
}

SerialisedEventSource::SerialisedEventSource(std::shared_ptr<client::api::EventSource> session,
                                             std::shared_ptr<client::AsyncMutex> lock)
    : session_(std::move(session)), lock_(std::move(lock)) {}

asio::awaitable<client::api::ApiResult<client::api::EventStream>> SerialisedEventSource::open_event_stream() {
  co_await lock_->lock();
  auto guard = lock_->adopt();
  co_return co_await session_->open_event_stream();
}

asio::awaitable<client::ClientResult<void>> SerialisedEventSource::restore_session() {
  co_await lock_->lock();
  auto guard = lock_->adopt();
  co_return co_await session_->restore_session();
}

ServerEventSubscription subscribe_server_events(asio::io_context& io, std::shared_ptr<client::api::EventSource> session,
                                                const EventStreamTask& stream_task) {
  auto lock = std::make_shared<client::AsyncMutex>();
  auto [sender, receiver] = make_server_event_channel(kServerEventRoom);
  auto source = std::make_shared<SerialisedEventSource>(std::move(session), lock);
  asio::co_spawn(io, stream_task(std::move(source), std::move(sender)), asio::detached);
  return ServerEventSubscription{std::move(receiver), std::move(lock)};
}

}  // namespace lockwren::sync
