// The stream task of a server event subscription: open, cut, read, pass on,
// and reconnect. See server_events.hpp for the rules it follows.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/wire/schema.hpp>
#include <lockwren/sync/engine/server_events.hpp>
#include <lockwren/sync/engine/sse_cutter.hpp>

namespace lockwren::client::wire {

template <>
struct WireRecord<sync::FolderData> {
  static const RecordSpec& spec() {
    static constexpr FieldSpec fields[] = {field<&sync::FolderData::folder_id>("folder_id"),
                                           field<&sync::FolderData::seq>("seq")};
    static constexpr RecordSpec spec{"FolderData", fields};
    return spec;
  }
};

template <>
struct WireRecord<sync::HelloData> {
  static const RecordSpec& spec() {
    static constexpr FieldSpec fields[] = {field<&sync::HelloData::folders>("folders", Presence::may_be_absent)};
    static constexpr RecordSpec spec{"HelloData", fields};
    return spec;
  }
};

}  // namespace lockwren::client::wire

namespace lockwren::sync {

namespace asio = boost::asio;
namespace api = client::api;
using client::ClientError;
using std::chrono::milliseconds;

client::wire::ReadResult<FolderData> read_folder_data(std::string_view data) {
  return client::wire::read_json<FolderData>(data, std::numeric_limits<std::size_t>::max());
}

client::wire::ReadResult<HelloData> read_hello_data(std::string_view data) {
  return client::wire::read_json<HelloData>(data, std::numeric_limits<std::size_t>::max());
}

SyncError stream_failure(const ClientError& error) {
  if (const auto* refused = error.get<ClientError::Refused>(); refused && refused->text == kStreamSessionGoneText) {
    return SyncError::Server{"unauthorized", refused->text};
  }
  // A restore the server refused: the session is gone, not the stream.
  if (const auto* server = error.get<ClientError::Api>(); server && server->kind == "unauthorized") {
    return SyncError::Server{"unauthorized", client::client_error_text(error)};
  }
  if (const auto* transport = error.get<ClientError::Transport>()) return SyncError::Offline{transport->text};
  return SyncError::Server{"events", client::client_error_text(error)};
}

namespace {

struct StreamState {
  StreamState(std::shared_ptr<api::EventSource> s, StreamTiming t)
      : source(std::move(s)), timing(t), delay(t.first_delay), expired_delay(t.first_delay) {}
  std::shared_ptr<api::EventSource> source;
  StreamTiming timing;
  std::optional<api::EventStream> response;
  SseBuffer buffer;
  milliseconds delay;
  bool refresh_tried = false;
  // Whether a folder or resync event came since the last open, and the wait
  // before restoring the session after an "expired" that came before one.
  bool passed_on_since_open = false;
  milliseconds expired_delay;
};

// What handling one event leaves the main loop to do.
enum class Next { read_on, reopen, end };

milliseconds doubled(milliseconds delay, milliseconds longest) { return std::min(delay * 2, longest); }

asio::awaitable<void> sleep_for(milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> event_backoff_sleep(StreamState& s) {
  co_await sleep_for(s.delay);
  s.delay = doubled(s.delay, s.timing.longest_delay);
}

asio::awaitable<void> reset_connection(StreamState& s) {
  s.response.reset();
  s.buffer.clear();
  co_await event_backoff_sleep(s);
}

// Nothing once the session is restored, else the reason to end.
asio::awaitable<std::optional<ClientError>> refresh_stream_session(StreamState& s) {
  for (;;) {
    auto restored = co_await s.source->restore_session();
    if (restored) co_return std::nullopt;
    if (!restored.error().get<ClientError::Transport>()) co_return std::move(restored.error());
    co_await event_backoff_sleep(s);
  }
}

// After a failed open: nothing when the stream is to be opened again, else
// the reason to end.
asio::awaitable<std::optional<ClientError>> after_failed_open(StreamState& s, api::ApiError error) {
  if (error.transport()) {
    co_await event_backoff_sleep(s);
    co_return std::nullopt;
  }
  const std::string_view kind = error.server_kind();
  if (kind == "unauthorized") {
    if (s.refresh_tried) co_return ClientError::Refused{std::string(kStreamSessionGoneText)};
    s.refresh_tried = true;
    co_return co_await refresh_stream_session(s);
  }
  if (kind == "too_many_attempts") {
    if (error.server()->message.find(kRequestRateText) == std::string::npos) {
      co_return ClientError::Refused{std::string(kTooManyStreamsText)};
    }
    co_await event_backoff_sleep(s);
    co_return std::nullopt;
  }
  if (kind == "unavailable" || kind == "internal") {
    co_await event_backoff_sleep(s);
    co_return std::nullopt;
  }
  co_return client::client_error_from_api(std::move(error));
}

// An event the pump takes, or none for one it does not (unknown, unreadable).
std::optional<ServerEvent> pump_event(const SseEvent& event) {
  if (event.name == "hello") {
    auto hello = read_hello_data(event.data);
    if (hello) return ServerEvent{ServerEvent::Hello{std::move(hello->folders)}};
  } else if (event.name == "folder") {
    auto folder = read_folder_data(event.data);
    if (folder) return ServerEvent{ServerEvent::Folder{folder->folder_id}};
  } else if (event.name == "resync") {
    return ServerEvent{ServerEvent::Resync{}};
  }
  return std::nullopt;
}

asio::awaitable<Next> handle_event(StreamState& s, const SseEvent& event, ServerEventSender& sender,
                                   std::optional<ClientError>& end) {
  if (event.name == "expired") {
    const bool at_once = !s.passed_on_since_open;
    s.response.reset();
    s.buffer.clear();
    if (at_once) {
      co_await sleep_for(s.expired_delay);
      s.expired_delay = doubled(s.expired_delay, s.timing.longest_delay);
    }
    end = co_await refresh_stream_session(s);
    co_return end ? Next::end : Next::reopen;
  }
  std::optional<ServerEvent> out = pump_event(event);
  if (!out) co_return Next::read_on;
  // Only a whole event the pump takes proves the stream works: a server that
  // answers 200 and then nothing usable keeps backing off.
  s.delay = s.timing.first_delay;
  if (!std::holds_alternative<ServerEvent::Hello>(out->value)) {
    s.passed_on_since_open = true;
    s.expired_delay = s.timing.first_delay;
  }
  // Built before the await: GCC 12 destroys a converted temporary of a
  // co_await expression twice.
  StreamItem item(std::move(*out));
  const bool sent = co_await sender.send(std::move(item));
  co_return sent ? Next::read_on : Next::end;
}

}  // namespace

asio::awaitable<void> event_stream_task(std::shared_ptr<api::EventSource> source, ServerEventSender sender,
                                        StreamTiming timing) {
  StreamState s(std::move(source), timing);
  std::optional<ClientError> end;
  for (;;) {
    if (sender.receiver_gone()) co_return;
    if (!s.response) {
      auto opened = co_await s.source->open_event_stream();
      if (!opened) {
        end = co_await after_failed_open(s, std::move(opened.error()));
        if (end) break;
        continue;
      }
      s.response.emplace(std::move(*opened));
      s.buffer.clear();
      s.refresh_tried = false;
      s.passed_on_since_open = false;
    }
    Next next = Next::read_on;
    while (next == Next::read_on) {
      std::optional<SseEvent> event = next_sse_event(s.buffer);
      if (!event) break;
      next = co_await handle_event(s, *event, sender, end);
    }
    if (next == Next::end) {
      if (!end) co_return;  // the receiver is gone
      break;
    }
    if (next == Next::reopen) continue;
    if (s.buffer.size() > kEventBlockLimit) {
      co_await reset_connection(s);
      continue;
    }
    sender.begin_read([response = &*s.response] { response->interrupt(); });
    auto piece = co_await s.response->read_some();
    sender.end_read();
    if (sender.receiver_gone()) co_return;  // stopped while reading
    if (!piece || !*piece) {
      co_await reset_connection(s);
      continue;
    }
    s.buffer.append(**piece);
  }
  StreamItem last = tl::unexpected(stream_failure(*end));
  co_await sender.send(std::move(last));
}

}  // namespace lockwren::sync
