#pragma once
// The HTTP/1.1 client under the request core, over Boost.Beast on the caller's
// executor; Beast stays in http_transport.cpp. One HttpTransport per ApiClient
// keeps idle connections for reuse; the event stream makes its own per opening.
// TLS: certificates are checked against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR can point a test at its
// own CA) and the host name against the certificate. Plain http is only ever
// used where the base address says http; nothing falls back from https.
//
// Every reply body is read within a cap, checked against Content-Length
// before any allocation: a server cannot make the client reserve what it
// claims.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::api::detail {

// An error body is read up to this size; a longer one counts as unreadable.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

enum class FailureKind : std::uint8_t { timeout, connect, other };

struct TransportFailure {
  FailureKind kind = FailureKind::other;
  std::string detail;  // for tests and logs; never shown
};

// "de server antwoordde niet op tijd", "kon geen verbinding maken" or
// "het verzoek mislukte".
ApiError transport_error(const TransportFailure& failure);

struct HttpSettings {
  // Whole exchange, from the start of connecting to the end of the body; 0: none.
  std::chrono::milliseconds whole{0};
  // Event stream: connecting, and every wait for data (the head counted from
  // the start of the request); 0: none.
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds read_idle{0};
};

struct HttpExchange {
  std::string_view method;
  std::string_view url;                       // base address + path
  const core::SecretString* token = nullptr;  // the caller's copy, wiped by the caller
  std::optional<std::string_view> body;       // sent with content_type when set
  std::string_view content_type;
  std::string_view accept;  // the accept header when not empty
  bool read_success_body = false;
  std::size_t success_body_limit = 0;
  // When set, a 2xx body is read into this buffer (its size the cap) instead
  // of HttpReply::body, and its length lands in HttpReply::body_size.
  std::optional<core::MutableByteView> success_body_into;
  // The exchange carries a key or a token: a 2xx body is read into
  // HttpReply::secret_body, and the connection's read buffer is wiped after it.
  bool secret = false;
};

enum class BodyFault : std::uint8_t { none, incomplete, too_large };

struct HttpReply {
  std::uint16_t status = 0;
  // A 2xx body when asked for it; otherwise the error body (empty when it
  // could not be read within kErrorBodyLimit).
  core::Bytes body;
  core::WipedBytes secret_body;  // the 2xx body of a secret exchange
  std::size_t body_size = 0;     // of a body read into success_body_into
  BodyFault body_fault = BodyFault::none;
  TransportFailure body_failure;  // when body_fault is incomplete
};

class EventBody;

class HttpTransport {
 public:
  static tl::expected<std::shared_ptr<HttpTransport>, std::string> make(HttpSettings settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request once and reads the reply; a failure before a usable
  // reply head is a TransportFailure.
  boost::asio::awaitable<tl::expected<HttpReply, TransportFailure>> exchange(const HttpExchange& request);

  // The event stream's opening: a 2xx reply comes back with its body unread
  // in *body; any other reply with its error body read (within the whole
  // limit of an ordinary request, so an opening cannot be held forever).
  boost::asio::awaitable<tl::expected<HttpReply, TransportFailure>> open_stream(const HttpExchange& request,
                                                                                std::unique_ptr<EventBody>& body);

  struct Impl;

 private:
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  boost::asio::awaitable<tl::expected<HttpReply, TransportFailure>> open_stream_here(const HttpExchange& request,
                                                                                     std::unique_ptr<EventBody>& body);
  std::unique_ptr<Impl> impl_;
};

// The unread body of an open event stream, piece by piece.
class EventBody {
 public:
  virtual ~EventBody() = default;
  // The next piece; none at the end of the body. A gap longer than the read
  // idle limit, or a broken connection, is a TransportFailure.
  virtual boost::asio::awaitable<tl::expected<std::optional<std::string>, TransportFailure>> read_some() = 0;
  // Closes the connection on its own strand, from any thread: a read under
  // way, and every later one, ends at once as a failure. The connection
  // lives until that has run, even when the body is gone by then.
  virtual void interrupt() = 0;
};

}  // namespace lockwren::client::api::detail
