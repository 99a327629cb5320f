/*
 * Opens the server's event feed and hands its bytes on in pieces. Opening makes a separate
 * transport, sends one GET with the client's current token and checks the status; the connection
 * then lives on in the EventStream's body. After a move the source has no body, so neither
 * read_some nor interrupt may be called on it.
 */
#include <lockwren/client/api/event_stream.hpp>

#include <lockwren/client/api/api_client.hpp>

#include "check_reply.hpp"
#include "http_transport.hpp"

namespace lockwren::client::api {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// Runs anew for each read, but for the reply head it counts from the start of opening: after 20
// seconds of connecting, 70 remain.
constexpr auto kReadIdleLimit = std::chrono::seconds(90);

}  // namespace

EventStream::EventStream(std::uint16_t status, std::unique_ptr<detail::EventBody> body)
    : status_(status), body_(std::move(body)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

// An empty optional means the server ended the stream. A piece holds 1 to 16384 bytes and may
// break off in the middle of an event.
boost::asio::awaitable<ApiResult<std::optional<std::string>>> EventStream::read_some() {
  auto piece = co_await body_->read_some();
  if (!piece) co_return tl::unexpected(detail::transport_error(piece.error()));
  co_return std::move(*piece);
}

void EventStream::interrupt() { body_->interrupt(); }

boost::asio::awaitable<ApiResult<EventStream>> open_event_stream(const ApiClient& client) {
  return detail::open_event_stream_with(client, kConnectLimit, kReadIdleLimit);
}

boost::asio::awaitable<ApiResult<EventStream>> detail::open_event_stream_with(const ApiClient& client,
                                                                              std::chrono::milliseconds connect,
                                                                              std::chrono::milliseconds read_idle) {
  detail::HttpSettings settings;
  settings.connect = connect;
  settings.read_idle = read_idle;
  settings.whole = kRequestTimeLimit;  // bounds only an error reply's body
  // A client of its own per opening: it goes with the returned stream.
  auto http = detail::HttpTransport::make(settings);
  if (!http) co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kNoHttpClient)}));
  // Taken once: a token set later does not reach a stream that is already open.
  const std::optional<core::SecretString> token = client.current_access_token();
  const std::string url = client.base_address() + "/api/v1/events";
  detail::HttpExchange x;
  x.method = method_name(Method::get);
  x.url = url;
  x.token = token ? &*token : nullptr;
  x.accept = "text/event-stream";
  std::unique_ptr<detail::EventBody> body;
  auto reply = co_await (*http)->open_stream(x, body);
  if (!reply) co_return tl::unexpected(detail::transport_error(reply.error()));
  // The transport fills body for a 2xx status alone, so this check must come before the
  // EventStream is built.
  if (auto error = detail::check_reply(*reply)) co_return tl::unexpected(std::move(*error));
  co_return EventStream(reply->status, std::move(body));
}

}  // namespace lockwren::client::api
