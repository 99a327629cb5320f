#pragma once
// The server event stream as the engine's event pump sees it. A subscription
// spawns one stream task, which keeps GET /api/v1/events open through an
// event source (open, and restore the session), cuts the body into events,
// reads their payloads and hands hello, folder and resync over a bounded
// channel (room for 64) to the pump; when the channel is full the task waits
// before it reads on, so nothing is lost. The task writes no diagnostics:
// all the pump learns arrives as channel items, the last of them the
// stream's final failure.
//
// The task, in short: a failed open backs off (1 s doubling to 30 s, reset
// only by a complete hello, folder or resync event, not by an open) on
// transport failures, "unavailable", "internal" and a request-rate
// "too_many_attempts"; a first "unauthorized" restores the
// session and opens again at once, a second one ends the stream; every other
// kind ends it. A body that ends or fails, or 1,048,576 bytes without a
// complete block, back off and open again. "expired" drops the stream,
// restores the session and opens again at once, unless no folder or resync
// event came since the last open (every stream starts with hello): then it
// waits first, on a delay of its own (1 s doubling to 30 s) that only a
// folder or resync event resets, so a server that expires every stream at
// once is not asked for a new session again and again. A restore
// that fails on the transport backs off and tries again; any other failure
// ends the stream, the server's "unauthorized" as server "unauthorized".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/event_source.hpp>
#include <lockwren/client/async_mutex.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/wire/read_error.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace boost::asio {
class io_context;
}

namespace lockwren::sync {

inline constexpr std::size_t kServerEventRoom = 64;
// A connection that holds this many bytes without a complete block is reset.
inline constexpr std::size_t kEventBlockLimit = 1'048'576;
inline constexpr std::string_view kEventsStoppedText = "De seintjes van de server zijn gestopt.";
inline constexpr std::string_view kStreamSessionGoneText =
    "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `lockwren login`.";
inline constexpr std::string_view kTooManyStreamsText =
    "Er staan al te veel open verbindingen voor dit account; sluit een andere `lockwren watch` of app.";
// In a "too_many_attempts" message: a request-rate limit, worth waiting for.
inline constexpr std::string_view kRequestRateText = "Te veel verzoeken in korte tijd";

// A folder with its head's sequence number. JSON: {"folder_id", "seq"}, both
// required, other keys skipped, or the array [folder_id, seq].
struct FolderData {
  Uuid folder_id{};
  std::uint64_t seq = 0;
  bool operator==(const FolderData&) const = default;
};
// The payload of "hello". JSON: {"folders": [...]} (absent: empty), or the
// array [[...]] ([] is empty).
struct HelloData {
  std::vector<FolderData> folders;
  bool operator==(const HelloData&) const = default;
};
// One JSON value, then only white space.
client::wire::ReadResult<FolderData> read_folder_data(std::string_view data);
client::wire::ReadResult<HelloData> read_hello_data(std::string_view data);

struct ServerEvent {
  struct Hello {
    std::vector<FolderData> folders;
    bool operator==(const Hello&) const = default;
  };
  // The payload's seq must be valid, but only the folder is passed on.
  struct Folder {
    Uuid folder_id{};
    bool operator==(const Folder&) const = default;
  };
  struct Resync {
    bool operator==(const Resync&) const = default;
  };
  std::variant<Hello, Folder, Resync> value;
  bool operator==(const ServerEvent&) const = default;
};

// An event, or the stream's final failure: offline (transport text) or
// server (kind and message).
using StreamItem = tl::expected<ServerEvent, SyncError>;

// The failure that ends a stream task, as its last item: the refusal with
// kStreamSessionGoneText, and the server's "unauthorized" (a refused restore),
// are server "unauthorized"; transport is offline; anything else server
// "events" with the error's display text.
SyncError stream_failure(const client::ClientError& error);

namespace detail {
struct EventChannel;
}

// The only sending end; dropping it ends the stream for the receiver once the
// items already sent are taken.
class ServerEventSender {
 public:
  explicit ServerEventSender(std::shared_ptr<detail::EventChannel> channel);
  ServerEventSender(ServerEventSender&&) noexcept = default;
  ServerEventSender& operator=(ServerEventSender&&) noexcept;
  ServerEventSender(const ServerEventSender&) = delete;
  ServerEventSender& operator=(const ServerEventSender&) = delete;
  ~ServerEventSender();
  // Waits while the channel is full; false when the receiving end is gone.
  boost::asio::awaitable<bool> send(StreamItem item);
  // Whether the receiving end is gone (or the subscription was stopped).
  bool receiver_gone() const;
  // For the stream task, on its own strand: it enters a read of the body,
  // which a stop must not cancel but ends through `interrupt` (closing the
  // connection), and leaves it again.
  void begin_read(std::function<void()> interrupt);
  void end_read();

 private:
  std::shared_ptr<detail::EventChannel> channel_;
};

// The receiving end; dropping it makes every later send fail.
class ServerEventReceiver {
 public:
  explicit ServerEventReceiver(std::shared_ptr<detail::EventChannel> channel);
  ServerEventReceiver(ServerEventReceiver&&) noexcept = default;
  ServerEventReceiver& operator=(ServerEventReceiver&&) noexcept;
  ServerEventReceiver(const ServerEventReceiver&) = delete;
  ServerEventReceiver& operator=(const ServerEventReceiver&) = delete;
  ~ServerEventReceiver();

 private:
  friend boost::asio::awaitable<StreamItem> next_stream_item(ServerEventReceiver&);
  friend class EventSubscription;
  std::shared_ptr<detail::EventChannel> channel_;
};

// A channel with room for `room` items (kServerEventRoom for a subscription).
std::pair<ServerEventSender, ServerEventReceiver> make_server_event_channel(std::size_t room);

// The next item in the order sent; after the sender is gone and the channel
// is empty, server "events" kEventsStoppedText, as often as asked. One
// receiver waits at a time. A wait dropped through per-operation
// cancellation takes no item.
boost::asio::awaitable<StreamItem> next_stream_item(ServerEventReceiver& receiver);

// The session as the stream task's event source, its two operations
// serialised by `lock`. An operation dropped while it waits never takes the
// lock; one dropped while it runs lets it go.
class SerialisedEventSource final : public client::api::EventSource {
 public:
  SerialisedEventSource(std::shared_ptr<client::api::EventSource> session, std::shared_ptr<client::AsyncMutex> lock);
  boost::asio::awaitable<client::api::ApiResult<client::api::EventStream>> open_event_stream() override;
  boost::asio::awaitable<client::ClientResult<void>> restore_session() override;

 private:
  std::shared_ptr<client::api::EventSource> session_;
  std::shared_ptr<client::AsyncMutex> lock_;
};

// The back-off of the stream task (tests shorten it).
struct StreamTiming {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds longest_delay{30000};
};

// The stream task itself (see the top of this file). It ends after sending
// its final failure, when a send finds the receiver gone, or when aborted;
// it drops the sender as it ends.
boost::asio::awaitable<void> event_stream_task(std::shared_ptr<client::api::EventSource> source,
                                               ServerEventSender sender, StreamTiming timing = {});

// What a subscription spawns; event_stream_task unless a test says otherwise.
using EventStreamTask =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<client::api::EventSource>, ServerEventSender)>;

namespace detail {
struct StreamTaskHandle;
}

// One subscription to the server's events, owned by one pump. Not safe for
// concurrent use; dropping it without stop() aborts the task without waiting.
class EventSubscription {
 public:
  EventSubscription(ServerEventReceiver events, std::shared_ptr<client::AsyncMutex> source_lock,
                    std::shared_ptr<detail::StreamTaskHandle> task);
  EventSubscription(EventSubscription&&) noexcept;
  EventSubscription& operator=(EventSubscription&&) noexcept;
  ~EventSubscription();

  // The next item (next_stream_item of the channel).
  boost::asio::awaitable<StreamItem> next();
  // Takes the source lock (so no open or restore is cut off), aborts the
  // task, lets the lock go and waits until the task has ended.
  boost::asio::awaitable<void> stop();

 private:
  void abort();
  ServerEventReceiver events_;
  std::shared_ptr<client::AsyncMutex> source_lock_;
  std::shared_ptr<detail::StreamTaskHandle> task_;
};

// Makes the channel and the serialised source over the session, spawns the
// stream task on the io_context and returns at once.
EventSubscription subscribe_server_events(boost::asio::io_context& io,
                                          std::shared_ptr<client::api::EventSource> session, StreamTiming timing = {});
EventSubscription subscribe_server_events(boost::asio::io_context& io,
                                          std::shared_ptr<client::api::EventSource> session,
                                          const EventStreamTask& stream_task);

}  // namespace lockwren::sync
