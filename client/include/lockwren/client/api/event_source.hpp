#pragma once
// EventSource: how the server event stream is opened and, after the server
// reported the session expired, how the session is restored. The engine's
// session offers it with its token refresh.
#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/event_stream.hpp>
#include <lockwren/client/errors/client_error.hpp>

namespace lockwren::client::api {

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual boost::asio::awaitable<ApiResult<EventStream>> open_event_stream() = 0;
  virtual boost::asio::awaitable<ClientResult<void>> restore_session() = 0;
};

}  // namespace lockwren::client::api
