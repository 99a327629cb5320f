#pragma once
// The opening of the server's event stream: GET /api/v1/events with the
// client's current token and "accept: text/event-stream", on an HTTP client
// of its own for every opening (connect within 30 s, the reply head within
// 90 s of the start, then each piece of the body within 90 s of the one
// before; no limit on the whole, redirects not followed). The body is handed
// over unread; parsing events is the reader's work.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/api_error.hpp>

namespace lockwren::client::api {

class ApiClient;
class EventStream;
namespace detail {
class EventBody;
// open_event_stream with other limits, for tests of the limits.
boost::asio::awaitable<ApiResult<EventStream>> open_event_stream_with(const ApiClient& client,
                                                                      std::chrono::milliseconds connect,
                                                                      std::chrono::milliseconds read_idle);
}  // namespace detail

class EventStream {
 public:
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  std::uint16_t status() const { return status_; }
  // The next piece of the body as it arrives; none when the body ended. A gap
  // of more than 90 s is "de server antwoordde niet op tijd", a broken
  // connection "het verzoek mislukte".
  boost::asio::awaitable<ApiResult<std::optional<std::string>>> read_some();
  // Ends a read under way (and every later one) at once with "het verzoek
  // mislukte", from any thread; the connection is closed.
  void interrupt();

 private:
  friend boost::asio::awaitable<ApiResult<EventStream>> detail::open_event_stream_with(const ApiClient&,
                                                                                       std::chrono::milliseconds,
                                                                                       std::chrono::milliseconds);
  EventStream(std::uint16_t status, std::unique_ptr<detail::EventBody> body);
  std::uint16_t status_ = 0;
  std::unique_ptr<detail::EventBody> body_;
};

// A 2xx reply is the open stream; any other reply the ApiError of check_reply.
boost::asio::awaitable<ApiResult<EventStream>> open_event_stream(const ApiClient& client);

}  // namespace lockwren::client::api
