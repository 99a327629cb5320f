#include <lockwren/sync/engine/server_events.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lockwren::sync {

namespace asio = boost::asio;

namespace detail {

// One wake-up slot per side: one task sends, one task receives.
struct EventChannel : std::enable_shared_from_this<EventChannel> {
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
    std::uint64_t ticket = 0;
  };

  std::mutex mutex;
  std::deque<StreamItem> queue;
  std::size_t room = 0;
  std::uint64_t tickets = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  // The task is inside a read of the body. Set and read only on the task's
  // strand: an abort must not cancel that read, since Boost 1.81 forwards the
  // cancellation to the reader's own executor after the read may have ended
  // (a use after free). It closes the connection instead, so the read ends
  // at once rather than at the server's next keep-alive; the task looks at
  // receiver_gone after the read.
  bool reading = false;
  std::function<void()> interrupt_read;
  std::optional<Waiter> waiting_sender;
  std::optional<Waiter> waiting_receiver;
  // stop() waits here for the sender to end: a slot of its own, since a
  // next() may be parked in waiting_receiver at the same time.
  std::optional<Waiter> waiting_stopper;

  static void wake(std::optional<Waiter>& slot) {
    if (!slot) return;
    Waiter waiter = std::move(*slot);
    slot.reset();
    asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)();
    });
  }

  // Parks the caller in slot unless ready() already holds (checked under the
  // mutex, so no wake-up falls between the check and the parking). A
  // cancellation of the wait wakes it; the caller then sees the coroutine's
  // cancellation state.
  template <class Ready>
  asio::awaitable<void> park(std::optional<Waiter> EventChannel::*slot, Ready ready) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    auto initiate = [this, self, slot, &ready, &executor](asio::any_completion_handler<void()> handler) {
      std::optional<Waiter> now;
      {
        std::lock_guard lock(mutex);
        const std::uint64_t ticket = ++tickets;
        if (!ready()) {
          auto cancel = asio::get_associated_cancellation_slot(handler);
          if (cancel.is_connected()) {
            cancel.assign([self, slot, ticket](asio::cancellation_type) {
              std::lock_guard relock(self->mutex);
              std::optional<Waiter>& parked = (*self).*slot;
              if (parked && parked->ticket == ticket) wake(parked);
            });
          }
          this->*slot = Waiter{executor, std::move(handler), ticket};
          return;
        }
        now = Waiter{executor, std::move(handler), ticket};
      }
      wake(now);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
};

// The spawned stream task: its strand, the signal that aborts it, and
// whether it has ended (seen through the channel's sending end).
struct StreamTaskHandle {
  explicit StreamTaskHandle(asio::io_context& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;

  // The signal is touched only on the task's strand.
  static void abort(const std::shared_ptr<StreamTaskHandle>& task, const std::shared_ptr<EventChannel>& channel) {
    asio::post(task->strand, [task, channel] {
      if (!channel->reading) {
        task->signal.emit(asio::cancellation_type::terminal);
      } else if (channel->interrupt_read) {
        channel->interrupt_read();
      }
    });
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
  EventChannel::wake(channel_->waiting_stopper);
}

bool ServerEventSender::receiver_gone() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receiver_gone;
}

void ServerEventSender::begin_read(std::function<void()> interrupt) {
  channel_->reading = true;
  channel_->interrupt_read = std::move(interrupt);
}

void ServerEventSender::end_read() {
  channel_->reading = false;
  channel_->interrupt_read = nullptr;
}

asio::awaitable<bool> ServerEventSender::send(StreamItem item) {
  EventChannel& c = *channel_;
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (c.receiver_gone) co_return false;
      if (c.queue.size() < c.room) {
        c.queue.push_back(std::move(item));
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

asio::awaitable<StreamItem> next_stream_item(ServerEventReceiver& receiver) {
  // Held by the wait itself: its wake-up may run after both ends are gone.
  const std::shared_ptr<EventChannel> channel = receiver.channel_;
  EventChannel& c = *channel;
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      if (!c.queue.empty()) {
        StreamItem item = std::move(c.queue.front());
        c.queue.pop_front();
        EventChannel::wake(c.waiting_sender);
        co_return item;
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

EventSubscription::EventSubscription(ServerEventReceiver events, std::shared_ptr<client::AsyncMutex> source_lock,
                                     std::shared_ptr<detail::StreamTaskHandle> task)
    : events_(std::move(events)), source_lock_(std::move(source_lock)), task_(std::move(task)) {}
EventSubscription::EventSubscription(EventSubscription&&) noexcept = default;

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    EventSubscription old(std::move(*this));
    events_ = std::move(other.events_);
    source_lock_ = std::move(other.source_lock_);
    task_ = std::move(other.task_);
  }
  return *this;
}

EventSubscription::~EventSubscription() { abort(); }

// Closes the channel for the task (a parked send fails at once) and cancels
// whatever the task waits for; the task ends at its next step.
void EventSubscription::abort() {
  if (!task_) return;
  if (events_.channel_) {
    std::lock_guard lock(events_.channel_->mutex);
    events_.channel_->receiver_gone = true;
    events_.channel_->queue.clear();
    EventChannel::wake(events_.channel_->waiting_sender);
  }
  detail::StreamTaskHandle::abort(task_, events_.channel_);
}

asio::awaitable<StreamItem> EventSubscription::next() { co_return co_await next_stream_item(events_); }

asio::awaitable<void> EventSubscription::stop() {
  if (!task_) co_return;
  {
    co_await source_lock_->lock();
    auto guard = source_lock_->adopt();
    abort();
  }
  EventChannel& c = *events_.channel_;
  co_await c.park(&EventChannel::waiting_stopper, [&c] { return c.sender_gone; });
  task_.reset();
}

namespace {

EventSubscription spawn_subscription(asio::io_context& io, std::shared_ptr<client::api::EventSource> session,
                                     const EventStreamTask& stream_task) {
  auto lock = std::make_shared<client::AsyncMutex>();
  auto [sender, receiver] = make_server_event_channel(kServerEventRoom);
  auto source = std::make_shared<SerialisedEventSource>(std::move(session), lock);
  auto task = std::make_shared<detail::StreamTaskHandle>(io);
  // An abort surfaces as an exception of the task; it has nothing to report.
  // The handler keeps the signal alive for as long as the task may use it.
  asio::co_spawn(task->strand, stream_task(std::move(source), std::move(sender)),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](const std::exception_ptr&) {}));
  return EventSubscription(std::move(receiver), std::move(lock), std::move(task));
}

}  // namespace

EventSubscription subscribe_server_events(asio::io_context& io, std::shared_ptr<client::api::EventSource> session,
                                          StreamTiming timing) {
  auto task = [timing](std::shared_ptr<client::api::EventSource> source, ServerEventSender sender) {
    return event_stream_task(std::move(source), std::move(sender), timing);
  };
  return spawn_subscription(io, std::move(session), task);
}

EventSubscription subscribe_server_events(asio::io_context& io, std::shared_ptr<client::api::EventSource> session,
                                          const EventStreamTask& stream_task) {
  return spawn_subscription(io, std::move(session), stream_task);
}

}  // namespace lockwren::sync
