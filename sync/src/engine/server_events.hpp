#pragma once
// The engine's end of the server event stream. The stream task of the client
// layer reads the stream and hands every parsed event over a bounded channel
// (room for 64) to the engine's event pump; when the channel is full the task
// waits before it reads on. The task opens the stream and refreshes the
// session through an event source whose two operations take one lock, so it
// never opens and refreshes at the same time.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/event_source.hpp>
#include <lockwren/client/async_mutex.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/engine/session_api.hpp>

namespace boost::asio {
class io_context;
}

namespace lockwren::sync {

inline constexpr std::size_t kServerEventRoom = 64;
inline constexpr std::string_view kEventsStoppedText = "De seintjes van de server zijn gestopt.";

// A folder's chain moved on at the server; passed on unchanged.
struct ServerEvent {
  Uuid folder_id{};
  std::uint64_t seq = 0;
  core::ByteArray<32> hash{};
  bool operator==(const ServerEvent&) const = default;
};

namespace detail {
struct EventChannel;
}

// The only sending end; dropping it ends the stream for the receiver once the
// events already sent are taken.
class ServerEventSender {
 public:
  explicit ServerEventSender(std::shared_ptr<detail::EventChannel> channel);
  ServerEventSender(ServerEventSender&&) noexcept = default;
  ServerEventSender& operator=(ServerEventSender&&) noexcept;
  ServerEventSender(const ServerEventSender&) = delete;
  ServerEventSender& operator=(const ServerEventSender&) = delete;
  ~ServerEventSender();
  // Waits while the channel is full; false when the receiving end is gone.
  boost::asio::awaitable<bool> send(ServerEvent event);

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
  friend boost::asio::awaitable<tl::expected<ServerEvent, SyncError>> next_server_event(ServerEventReceiver&);
  std::shared_ptr<detail::EventChannel> channel_;
};

// A channel with room for `room` events (kServerEventRoom for a subscription).
std::pair<ServerEventSender, ServerEventReceiver> make_server_event_channel(std::size_t room);

// The next event in the order sent; after the sender is gone and the channel
// is empty, SyncError server "events" "De seintjes van de server zijn
// gestopt.". One receiver waits at a time.
boost::asio::awaitable<tl::expected<ServerEvent, SyncError>> next_server_event(ServerEventReceiver& receiver);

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

// The client layer's stream task: reads the stream through the source and
// sends what it parses; it drops the sender when it ends.
using EventStreamTask =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<client::api::EventSource>, ServerEventSender)>;

struct ServerEventSubscription {
  ServerEventReceiver events;
  std::shared_ptr<client::AsyncMutex> source_lock;
};

// Makes the channel and the serialised source over the session, and spawns
// the stream task on the io_context.
ServerEventSubscription subscribe_server_events(boost::asio::io_context& io,
                                                std::shared_ptr<client::api::EventSource> session,
                                                const EventStreamTask& stream_task);

}  // namespace lockwren::sync
