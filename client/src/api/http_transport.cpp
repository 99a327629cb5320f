#include "http_transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

namespace lockwren::client::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for every connection of a burst of requests (an upload keeps dozens
// in flight): a connection dropped for want of room is a new connection, with
// its handshake and sockets on both ends, for the next request of the burst.
constexpr std::size_t kMaxIdle = 64;
// Beast reads at most the buffer's free room at a time; an empty buffer
// would take a 4 MiB block in thousands of small reads.
constexpr std::size_t kReadBuffer = 256 * 1024;
// Idle connections that keep their read buffer: the most recently used,
// which the next requests take first. The others let theirs go, so that a
// pool filled by a burst does not hold a buffer per connection.
constexpr std::size_t kBufferedIdle = 8;
// Success bodies nobody reads up to this size are drained to keep the
// connection; a block upload is otherwise a new connection each time.
constexpr std::size_t kDrainedBodyLimit = 4 * 1024;
// Far enough away to mean "no limit" without overflowing the timer.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);

// Header values live in wiping memory: the authorization header holds a copy
// of the bearer token until the request is destroyed.
using SecretFields = http::basic_fields<core::ZeroingAllocator<char>>;
using Request = http::request<http::span_body<const char>, SecretFields>;
// A reply's bytes pass through the read buffer (a head's read takes the start
// of its body too): its blocks are wiped when freed or grown.
using ReadBuffer = beast::basic_flat_buffer<core::ZeroingAllocator<char>>;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Target {
  bool tls = false;
  bool host_is_name = false;
  std::string host;  // without brackets, for the resolver and the certificate check
  std::string port;
  std::string host_header;  // as in the address, with a port when it has one
  std::string path;         // path and query
  std::string key;          // connections are reused only for the same key
};

tl::expected<Target, TransportFailure> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return tl::unexpected(TransportFailure{FailureKind::other, "ongeldige URL"});
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return tl::unexpected(TransportFailure{FailureKind::other, "onbekend schema"});
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return tl::unexpected(TransportFailure{FailureKind::other, "geen host"});
  }
  t.host = u.host_address();
  t.host_is_name = u.host_type() == boost::urls::host_type::name;
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.key = std::string(u.scheme()) + "://" + t.host_header + "|" + t.port;
  return t;
}

TransportFailure failure_of(const boost::system::error_code& ec, FailureKind otherwise) {
  if (ec == beast::error::timeout) return {FailureKind::timeout, ec.message()};
  return {otherwise, ec.message()};
}

struct Connection {
  std::string key;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  // Kept with the connection: a reply's read buffer is not allocated anew
  // for every request. Empty whenever the connection is idle.
  ReadBuffer buffer;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // An idle connection is worth reusing only while the peer has neither
  // closed it nor sent anything unasked.
  bool still_open() {
    char probe = 0;
    const auto fd = tcp().socket().native_handle();
    const auto n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Leaves nothing of a secret reply in the connection's read buffer.
void wipe_buffer(ReadBuffer& buffer) {
  if (buffer.size() != 0) {
    buffer.shrink_to_fit();  // the unread bytes move; the old block is wiped as it is freed
    return;
  }
  buffer.clear();
  auto room = buffer.prepare(buffer.capacity());
  core::secure_zero(room.data(), room.size());
}

Request make_request(const Target& t, const HttpExchange& x) {
  Request req;
  req.version(11);
  req.method_string(x.method);
  req.target(t.path);
  req.set(http::field::host, t.host_header);
  if (x.token != nullptr) {
    core::SecretString value;
    value.reserve(7 + x.token->size() + 16);  // on the heap, so it is wiped
    value.append("Bearer ").append(*x.token);
    req.set(http::field::authorization, std::string_view(value.data(), value.size()));
  }
  if (!x.accept.empty()) req.set(http::field::accept, x.accept);
  if (x.body) {
    req.set(http::field::content_type, x.content_type);
    req.body() = http::span_body<const char>::value_type(x.body->data(), x.body->size());
    req.content_length(x.body->size());
  }
  req.keep_alive(true);
  return req;
}

// Sends a request. On a plain connection (its socket non-blocking) the bytes
// go out at once where the socket takes them, as they nearly always do: an
// asynchronous write that completes at once is a handler handed to another
// worker, woken for it. Only what the socket does not take waits for it.
template <class Stream>
awaitable<boost::system::error_code> write_request(Stream& stream, Request& req) {
  http::request_serializer<http::span_body<const char>, SecretFields> serializer(req);
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::system::error_code ec;
    http::write(stream, serializer, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  auto [ec, written] = co_await http::async_write(stream, serializer, kTuple);
  (void)written;
  co_return ec;
}

// Reads into out what a plain connection's socket already holds, without
// waiting: true when that is all of it.
template <class Stream>
bool read_ready(Stream& stream, core::MutableByteView out, std::size_t& filled, boost::system::error_code& ec) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    while (filled < out.size()) {
      const std::size_t n = stream.socket().read_some(asio::buffer(out.data() + filled, out.size() - filled), ec);
      filled += n;
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        return false;
      }
    }
    return true;
  }
  return false;
}

// Reads the rest of a reply body into out, whose size is the cap; filled
// tells how much came. With a Content-Length (checked before anything is
// read) the bytes the head's read took come first and the rest goes straight
// from the stream into place, not through the read buffer; without one the
// parser fills out and a byte past it means too_large.
template <class Stream>
awaitable<BodyFault> read_into(Stream& stream, ReadBuffer& buffer, http::response_parser<http::buffer_body>& parser,
                               core::MutableByteView out, std::size_t& filled, TransportFailure& failure) {
  filled = 0;
  if (parser.is_done()) co_return BodyFault::none;
  if (const auto length = parser.content_length()) {
    if (*length > out.size()) co_return BodyFault::too_large;
    const auto want = static_cast<std::size_t>(*length);
    filled = asio::buffer_copy(asio::buffer(out.data(), want), buffer.data());
    buffer.consume(filled);
    boost::system::error_code ready_ec;
    if (filled < want && !read_ready(stream, core::MutableByteView(out.data(), want), filled, ready_ec)) {
      if (ready_ec) {
        failure = failure_of(ready_ec, FailureKind::other);
        co_return BodyFault::incomplete;
      }
      // Not transfer_all: it caps every read at 64 KiB, a trip through the
      // scheduler each; a read takes whatever the socket holds.
      const std::size_t rest = want - filled;
      auto until_full = [rest](const boost::system::error_code& ec, std::size_t done) -> std::size_t {
        return ec ? 0 : rest - done;
      };
      auto [ec, n] = co_await asio::async_read(stream, asio::buffer(out.data() + filled, rest), until_full, kTuple);
      filled += n;
      if (ec) {
        failure = failure_of(ec, FailureKind::other);
        co_return BodyFault::incomplete;
      }
    }
    co_return BodyFault::none;
  }
  std::uint8_t past_cap = 0;
  while (!parser.is_done()) {
    const bool full = filled == out.size();
    parser.get().body().data = full ? &past_cap : out.data() + filled;
    parser.get().body().size = full ? 1 : out.size() - filled;
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    (void)n;
    if (full && parser.get().body().size == 0) co_return BodyFault::too_large;
    if (!full) filled = out.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failure = failure_of(ec, FailureKind::other);
      co_return BodyFault::incomplete;
    }
  }
  co_return BodyFault::none;
}

// Reads the rest of a reply body into out, within limit. A Content-Length
// above the limit is refused before anything is reserved; a body without one
// grows in steps and is refused as soon as it passes the limit.
template <class Stream, class Buffer>
awaitable<BodyFault> read_capped(Stream& stream, ReadBuffer& buffer, http::response_parser<http::buffer_body>& parser,
                                 std::size_t limit, Buffer& out, TransportFailure& failure) {
  const auto length = parser.content_length();
  if (length && *length > limit) co_return BodyFault::too_large;
  out.clear();
  if (length) {
    out.resize(static_cast<std::size_t>(*length));
    std::size_t filled = 0;
    const auto fault = co_await read_into(stream, buffer, parser, out, filled, failure);
    out.resize(filled);
    co_return fault;
  }
  std::size_t filled = 0;
  while (!parser.is_done()) {
    if (filled == out.size()) {
      if (out.size() > limit) co_return BodyFault::too_large;
      out.resize(std::min(limit + 1, std::max<std::size_t>(2 * out.size(), 64 * 1024)));
    }
    parser.get().body().data = out.data() + filled;
    parser.get().body().size = out.size() - filled;
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    (void)n;
    filled = out.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failure = failure_of(ec, FailureKind::other);
      co_return BodyFault::incomplete;
    }
  }
  if (filled > limit) co_return BodyFault::too_large;
  out.resize(filled);
  co_return BodyFault::none;
}

// The whole-exchange limits of a transport's exchanges, kept by one timer
// set to the earliest of them. A stream's own timer is armed and cancelled
// around every read and write, and every cancel is a handler to run (often a
// worker woken for it); this timer is set only when an earlier limit comes
// in, and let go when no exchange is left. An exchange past its limit has its
// socket shut down from the timer's handler: the kernel ends the operation
// under way (or the next one) at once, from whatever thread the exchange runs
// on, and the descriptor stays open until the exchange, which closes it, has
// removed its watch, so it cannot be another socket's by then.
class ExchangeDeadlines : public std::enable_shared_from_this<ExchangeDeadlines> {
 public:
  struct Watch {
    Clock::time_point deadline;
    int socket = -1;       // while the exchange runs; under the lock
    bool expired = false;  // under the lock
    std::multimap<Clock::time_point, std::shared_ptr<Watch>>::iterator at;
  };

  std::shared_ptr<Watch> add(Clock::time_point deadline, const asio::any_io_executor& executor,
                             beast::tcp_stream& tcp) {
    auto w = std::make_shared<Watch>();
    w->deadline = deadline;
    w->socket = tcp.socket().native_handle();
    std::lock_guard lock(mutex_);
    w->at = watches_.emplace(deadline, w);
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || deadline < armed_for_) arm(deadline);
    return w;
  }

  // When the exchange ends, before its socket may be closed: whether the
  // limit had passed by then.
  bool remove(const std::shared_ptr<Watch>& w) {
    std::optional<asio::steady_timer> idle;  // destroyed (its wait cancelled) once the lock is let go
    std::lock_guard lock(mutex_);
    w->socket = -1;
    watches_.erase(w->at);
    if (watches_.empty() && timer_) {
      idle.swap(timer_);
      armed_ = false;
    }
    return w->expired;
  }

  void stop() {
    std::optional<asio::steady_timer> idle;
    std::lock_guard lock(mutex_);
    idle.swap(timer_);
    armed_ = false;
  }

 private:
  // Under the lock.
  void arm(Clock::time_point when) {
    timer_->expires_at(when);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->expire_due();
    });
    armed_ = true;
    armed_for_ = when;
  }

  void expire_due() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    const auto now = Clock::now();
    for (auto it = watches_.begin(); it != watches_.end() && it->first <= now; ++it) {
      Watch& w = *it->second;
      if (w.socket < 0 || w.expired) continue;
      w.expired = true;
      ::shutdown(w.socket, SHUT_RDWR);
    }
    auto next = watches_.upper_bound(now);
    if (next != watches_.end() && timer_) arm(next->first);
  }

  std::mutex mutex_;
  std::multimap<Clock::time_point, std::shared_ptr<Watch>> watches_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_for_{};
};

// Takes an exchange's watch off when the exchange ends, however it ends:
// declared after the connection, it goes before the socket is closed.
class WatchScope {
 public:
  WatchScope(std::shared_ptr<ExchangeDeadlines> deadlines, std::shared_ptr<ExchangeDeadlines::Watch> watch)
      : deadlines_(std::move(deadlines)), watch_(std::move(watch)) {}
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  ~WatchScope() { (void)end(); }

  // Whether the limit had passed by now.
  bool end() {
    if (!watch_) return false;
    const bool expired = deadlines_->remove(watch_);
    watch_.reset();
    return expired;
  }

 private:
  std::shared_ptr<ExchangeDeadlines> deadlines_;
  std::shared_ptr<ExchangeDeadlines::Watch> watch_;
};

// A stream's timer and its operations must never run at once on two threads
// of the runtime (a time-out could then surface as a plain cancel), so what
// arms a stream's timer (connecting, the event stream) runs as a coroutine of
// its own on a fresh strand, and its connection keeps that strand for the
// rest of its life. An ordinary exchange arms none: it runs in its caller's
// coroutine, one step after the other, with no hop to another thread and back.
template <class T>
awaitable<T> on_strand(awaitable<T> work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

}  // namespace

ApiError transport_error(const TransportFailure& failure) {
  switch (failure.kind) {
    case FailureKind::timeout: return ApiError::Transport{std::string(kNoTimelyAnswer)};
    case FailureKind::connect: return ApiError::Transport{std::string(kNoConnection)};
    case FailureKind::other: break;
  }
  return ApiError::Transport{std::string(kRequestFailed)};
}

struct HttpTransport::Impl {
  HttpSettings settings;
  ssl::context tls{ssl::context::tls_client};
  std::mutex idle_mutex;
  std::vector<Connection> idle;

  std::shared_ptr<ExchangeDeadlines> deadlines = std::make_shared<ExchangeDeadlines>();

  explicit Impl(HttpSettings s) : settings(s) {}
  ~Impl() { deadlines->stop(); }

  std::optional<Connection> take_idle(const std::string& key) {
    while (true) {
      std::optional<Connection> c;
      {
        std::lock_guard lock(idle_mutex);
        // The most recently used first: the oldest are the ones let go when full.
        auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const Connection& held) { return held.key == key; });
        if (it == idle.rend()) return std::nullopt;
        c = std::move(*it);
        idle.erase(std::next(it).base());
      }
      // Probed (and a closed one dropped) outside the lock: the other
      // requests of a burst do not wait for these system calls.
      if (c->still_open()) return c;
    }
  }

  void give_back(Connection c) {
    std::optional<Connection> dropped;  // closed once the lock is let go
    ReadBuffer released;                // wiped and freed once the lock is let go
    std::lock_guard lock(idle_mutex);
    if (idle.size() >= kMaxIdle) {
      dropped = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
    if (idle.size() > kBufferedIdle) released = std::move(idle[idle.size() - 1 - kBufferedIdle].buffer);
  }

  awaitable<tl::expected<Connection, TransportFailure>> connect(const Target& t, Clock::time_point deadline) {
    // Runs on a strand of its own (see on_strand), which the stream keeps.
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return tl::unexpected(failure_of(rec, FailureKind::connect));
    Connection c;
    c.key = t.key;
    auto plain = std::make_unique<PlainStream>(ex);
    plain->expires_at(deadline);
    auto [cec, endpoint] = co_await plain->async_connect(endpoints, kTuple);
    (void)endpoint;
    if (cec) co_return tl::unexpected(failure_of(cec, FailureKind::connect));
    if (!t.tls) {
      // Its exchanges try each write and body read at once, and wait for the
      // socket only when it is not ready (see write_request).
      boost::system::error_code nbec;
      plain->socket().non_blocking(true, nbec);
      if (nbec) co_return tl::unexpected(failure_of(nbec, FailureKind::connect));
      c.plain = std::move(plain);
      co_return c;
    }
    c.tls = std::make_unique<TlsStream>(std::move(*plain), tls);
    if (t.host_is_name && !SSL_set_tlsext_host_name(c.tls->native_handle(), t.host.c_str())) {
      co_return tl::unexpected(TransportFailure{FailureKind::connect, "SNI"});
    }
    c.tls->set_verify_mode(ssl::verify_peer);
    c.tls->set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await c.tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return tl::unexpected(failure_of(hec, FailureKind::connect));
    co_return c;
  }

  // Connection from the pool or a new one, with the head deadline set.
  awaitable<tl::expected<Connection, TransportFailure>> acquire(const Target& t, Clock::time_point connect_deadline) {
    if (auto c = take_idle(t.key)) co_return std::move(*c);
    co_return co_await on_strand(connect(t, connect_deadline));
  }

  template <class Stream>
  awaitable<tl::expected<HttpReply, TransportFailure>> run(Stream& stream, Connection& c, const Target& t,
                                                           const HttpExchange& x, bool& reusable) {
    Request req = make_request(t, x);
    if (auto wec = co_await write_request(stream, req)) co_return tl::unexpected(failure_of(wec, FailureKind::other));

    ReadBuffer& buffer = c.buffer;
    buffer.clear();
    buffer.reserve(kReadBuffer);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the caps below are checked by read_capped
    if (x.method == "HEAD") parser.skip(true);
    auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)head_bytes;
    if (hec) co_return tl::unexpected(failure_of(hec, FailureKind::other));

    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(parser.get().result_int());
    if (is_success(reply.status) && !x.read_success_body) {
      // A short body (a server's "{}") is read and dropped, so the connection
      // serves the next request; a longer one is dropped unread.
      const auto length = parser.content_length();
      bool drained = parser.is_done();
      if (!drained && length && *length <= kDrainedBodyLimit) {
        core::Bytes ignored;
        TransportFailure unread;
        drained = co_await read_capped(stream, buffer, parser, kDrainedBodyLimit, ignored, unread) == BodyFault::none;
      }
      reusable = drained && parser.get().keep_alive() && buffer.size() == 0;
      co_return reply;
    }
    if (is_success(reply.status) && x.success_body_into) {
      reply.body_fault = co_await read_into(stream, buffer, parser, *x.success_body_into, reply.body_size,
                                            reply.body_failure);
    } else if (is_success(reply.status) && x.secret) {
      reply.body_fault = co_await read_capped(stream, buffer, parser, x.success_body_limit, reply.secret_body,
                                              reply.body_failure);
    } else {
      const std::size_t limit = is_success(reply.status) ? x.success_body_limit : kErrorBodyLimit;
      reply.body_fault = co_await read_capped(stream, buffer, parser, limit, reply.body, reply.body_failure);
    }
    if (x.secret) wipe_buffer(buffer);
    if (reply.body_fault == BodyFault::none) {
      reusable = parser.get().keep_alive() && buffer.size() == 0;
    } else {
      reply.body.clear();
      reply.secret_body.clear();
      reply.body_size = 0;
    }
    co_return reply;
  }
};

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpTransport::~HttpTransport() = default;

tl::expected<std::shared_ptr<HttpTransport>, std::string> HttpTransport::make(HttpSettings settings) {
  try {
    auto impl = std::make_unique<Impl>(settings);
    impl->tls.set_default_verify_paths();
    impl->tls.set_verify_mode(ssl::verify_peer);
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

awaitable<tl::expected<HttpReply, TransportFailure>> HttpTransport::exchange(const HttpExchange& x) {
  auto target = parse_target(x.url);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  const auto start = Clock::now();
  const auto deadline = impl_->settings.whole.count() > 0 ? start + impl_->settings.whole : start + kNoDeadline;
  auto conn = co_await impl_->acquire(*target, deadline);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  Connection c = std::move(*conn);
  c.tcp().expires_never();
  std::optional<WatchScope> watch;
  if (impl_->settings.whole.count() > 0) {
    watch.emplace(impl_->deadlines, impl_->deadlines->add(deadline, co_await asio::this_coro::executor, c.tcp()));
  }
  bool reusable = false;
  tl::expected<HttpReply, TransportFailure> reply;
  if (c.tls) {
    reply = co_await impl_->run(*c.tls, c, *target, x, reusable);
  } else {
    reply = co_await impl_->run(*c.plain, c, *target, x, reusable);
  }
  if (watch) {
    if (watch->end()) {
      // Whatever failed after the limit shut the socket down failed for it.
      reusable = false;
      const TransportFailure timed_out = failure_of(beast::error::timeout, FailureKind::timeout);
      if (!reply) {
        reply = tl::unexpected(timed_out);
      } else if (reply->body_fault == BodyFault::incomplete) {
        reply->body_failure = timed_out;
      }
    }
  }
  if (reply && reusable) impl_->give_back(std::move(c));
  co_return reply;
}

namespace {

template <class Stream>
class StreamBody final : public EventBody {
 public:
  StreamBody(Connection c, Stream* stream, ReadBuffer buffer,
             std::unique_ptr<http::response_parser<http::buffer_body>> parser, std::chrono::milliseconds idle)
      : connection_(std::make_shared<Connection>(std::move(c))),
        stream_(stream),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        idle_(idle) {}

  awaitable<tl::expected<std::optional<std::string>, TransportFailure>> read_some() override {
    co_return co_await asio::co_spawn(connection_->tcp().get_executor(), read_here(), asio::use_awaitable);
  }

  void interrupt() override {
    asio::post(connection_->tcp().get_executor(), [connection = connection_] {
      beast::error_code ignored;
      connection->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      connection->tcp().close();
    });
  }

 private:
  awaitable<tl::expected<std::optional<std::string>, TransportFailure>> read_here() {
    std::string piece;
    while (piece.empty()) {
      if (parser_->is_done()) co_return std::optional<std::string>{};
      if (idle_.count() > 0) {
        connection_->tcp().expires_after(idle_);
      } else {
        connection_->tcp().expires_never();
      }
      piece.resize(16 * 1024);
      parser_->get().body().data = piece.data();
      parser_->get().body().size = piece.size();
      auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, *parser_, kTuple);
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return tl::unexpected(failure_of(ec, FailureKind::other));
      piece.resize(piece.size() - parser_->get().body().size);
    }
    co_return std::optional<std::string>(std::move(piece));
  }

  // Shared with a pending interrupt; stream_ points into it.
  std::shared_ptr<Connection> connection_;
  Stream* stream_;
  ReadBuffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::chrono::milliseconds idle_;
};

template <class Stream>
awaitable<tl::expected<HttpReply, TransportFailure>> open_on(Stream& stream, Connection& c, const Target& t,
                                                             const HttpExchange& x, Clock::time_point start,
                                                             const HttpSettings& settings,
                                                             std::unique_ptr<EventBody>& body) {
  const auto head_deadline = settings.read_idle.count() > 0 ? start + settings.read_idle : start + kNoDeadline;
  c.tcp().expires_at(head_deadline);
  Request req = make_request(t, x);
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  (void)written;
  if (wec) co_return tl::unexpected(failure_of(wec, FailureKind::other));
  ReadBuffer buffer;
  buffer.reserve(kReadBuffer);
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);
  auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
  (void)head_bytes;
  if (hec) co_return tl::unexpected(failure_of(hec, FailureKind::other));
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(parser->get().result_int());
  if (is_success(reply.status)) {
    body = std::make_unique<StreamBody<Stream>>(std::move(c), &stream, std::move(buffer), std::move(parser),
                                                settings.read_idle);
    co_return reply;
  }
  // The error body must be complete within an ordinary request's limit.
  c.tcp().expires_at(start + (settings.whole.count() > 0 ? settings.whole : std::chrono::milliseconds(120'000)));
  TransportFailure ignored;
  if (co_await read_capped(stream, buffer, *parser, kErrorBodyLimit, reply.body, ignored) != BodyFault::none) {
    reply.body.clear();  // unreadable: the status alone decides
  }
  co_return reply;
}

}  // namespace

awaitable<tl::expected<HttpReply, TransportFailure>> HttpTransport::open_stream(const HttpExchange& x,
                                                                                std::unique_ptr<EventBody>& body) {
  co_return co_await on_strand(open_stream_here(x, body));
}

awaitable<tl::expected<HttpReply, TransportFailure>> HttpTransport::open_stream_here(const HttpExchange& x,
                                                                                     std::unique_ptr<EventBody>& body) {
  auto target = parse_target(x.url);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  const auto start = Clock::now();
  const auto& s = impl_->settings;
  const auto connect_deadline = s.connect.count() > 0 ? start + s.connect : start + kNoDeadline;
  auto conn = co_await impl_->connect(*target, connect_deadline);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  Connection c = std::move(*conn);
  if (c.tls) {
    TlsStream& stream = *c.tls;
    co_return co_await open_on(stream, c, *target, x, start, s, body);
  }
  PlainStream& stream = *c.plain;
  co_return co_await open_on(stream, c, *target, x, start, s, body);
}

}  // namespace lockwren::client::api::detail
