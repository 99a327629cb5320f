// HTTP/1.1 over Asio with C++20 coroutines: one coroutine per connection,
// requests answered in order, event streams as chunked bodies. Each worker
// thread runs an io_context of its own and each connection lives on one of
// them, so the steps of a request never wake another thread. Handlers that
// write a large body run on the blocking pool, one trip per request, and
// block puts on a wider pool of their own; reads and other small writes are
// answered on the worker.
#include <lockwren/testserver/server.hpp>

#include "api.hpp"

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/platform/file_io.hpp>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace lockwren::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kBodyLimit = 16u << 20;
constexpr std::uint32_t kHeaderLimit = 16u << 10;
constexpr auto kIdleTimeout = std::chrono::minutes(5);

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The answer to a request that cannot be read, before the connection closes;
// nullopt when there is nobody to answer (closed, timed out) or nothing wrong.
std::optional<Reply> refusal_for(const beast::error_code& ec) {
  if (!ec) return std::nullopt;
  if (ec == http::error::body_limit) return error_reply(413, "invalid_request", "Het verzoek is te groot.");
  if (ec == http::error::header_limit)
    return error_reply(431, "invalid_request", "De kopregels van het verzoek zijn te groot.");
  if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return error_reply(400, "invalid_request", "Het verzoek is onleesbaar.");
  return std::nullopt;
}

// The body of a request whose header gave its length, read past the parser
// into body: first what the buffer already holds, then the rest from the
// socket in as few reads as it allows.
awaitable<beast::error_code> read_sized_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser, RequestBody& body) {
  const std::uint64_t length = *parser.content_length();
  if (length > kBodyLimit) co_return http::error::body_limit;
  body.resize_for_overwrite(static_cast<std::size_t>(length));
  const std::size_t have = std::min(body.size(), buffer.size());
  asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
  buffer.consume(have);
  // A put (a block's) is hashed as it comes in, while the peer is still
  // sending: the block's id check then costs no pass of its own after the
  // last byte. Whole runs of hash chunks at a time, which the wide hashing
  // code needs.
  constexpr std::size_t kHashRun = 16 * 1024;
  const bool hashing = parser.get().method() == http::verb::put;
  core::primitives::Blake3Hasher hasher;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t filled = have;
  std::size_t hashed = 0;
  // Not async_read with transfer_all: it caps every read at 64 KiB as well.
  while (filled < body.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + filled, body.size() - filled), kTuple);
    if (ec) co_return ec;
    filled += n;
    if (!hashing) continue;
    const std::size_t upto = filled < body.size() ? filled - filled % kHashRun : filled;
    hasher.update(core::ByteView(bytes + hashed, upto - hashed));
    hashed = upto;
  }
  if (!hashing) co_return beast::error_code{};
  hasher.update(core::ByteView(bytes + hashed, filled - hashed));
  body.set_hash(hasher.finalize());
  co_return beast::error_code{};
}

// Answers once and closes. What the client still sends is drained first, so
// the close does not reset the connection and lose the answer on its way.
awaitable<void> refuse(beast::tcp_stream& stream, const Reply& refusal) {
  http::response<http::string_body> res{static_cast<http::status>(refusal.status), 11};
  res.set(http::field::content_type, refusal.content_type);
  res.keep_alive(false);
  res.body() = refusal.body;
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
  (void)wn;
  if (wec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(1 << 16);
  for (std::size_t drained = 0; drained < kBodyLimit * 2;) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += rn;
  }
}

// A connection's deadline, kept by one timer of its own: a request moves the
// deadline, which costs nothing, where a timeout on every read and write armed
// and cancelled a timer each time, and each cancel was one more trip through
// the scheduler. The timer looks at the deadline at least once a slice (the
// shortest time a deadline is set for), so a deadline set earlier than the
// one it sleeps towards is still kept on time.
struct Watch {
  using Clock = std::chrono::steady_clock;
  explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
  void expires_after(Clock::duration d) { deadline = Clock::now() + d; }
  void expires_never() { deadline = Clock::time_point::max(); }

  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool done = false;  // the connection is gone: the socket must not be touched
};

// Closes the socket once its deadline has passed, as a timeout of the stream
// would: what waits on it ends with an error and the connection closes.
awaitable<void> keep_deadline(std::shared_ptr<Watch> watch, tcp::socket& socket, Watch::Clock::duration slice) {
  for (;;) {
    if (watch->done) co_return;
    const auto now = Watch::Clock::now();
    if (now >= watch->deadline) {
      beast::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    watch->timer.expires_at(std::min(watch->deadline, now + slice));
    auto [ec] = co_await watch->timer.async_wait(kTuple);
    (void)ec;
  }
}

// Ends the watch however the connection ends, before the socket goes.
struct WatchEnd {
  Watch& watch;
  ~WatchEnd() {
    watch.done = true;
    watch.timer.cancel();
  }
};

// The peer of a connection does not change: asked once, not per request.
std::string remote_address(const tcp::socket& socket) {
  beast::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  return peer_ec ? std::string() : peer.address().to_string();
}

// A kept-alive connection may wait idle for the next request; once its first
// byte is here, the whole request must follow within the request time.
awaitable<beast::error_code> wait_for_request(beast::tcp_stream& stream, Watch& watch, beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return beast::error_code{};
  watch.expires_after(kIdleTimeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
  if (ec) co_return ec;
  buffer.commit(n);
  co_return beast::error_code{};
}

// The head, then the body; sized_body holds a body read past the parser.
awaitable<beast::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          http::request_parser<http::string_body>& parser,
                                          std::optional<RequestBody>& sized_body) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)n;
  if (ec || parser.is_done()) co_return ec;
  if (parser.content_length() && !parser.chunked()) {
    // Beast reads a body 64 KiB at a time, a trip through the scheduler
    // each; a block of 4 MiB is read straight into place instead.
    sized_body.emplace();
    co_return co_await read_sized_body(stream, buffer, parser, *sized_body);
  }
  std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
  co_return ec;
}

void close_connection(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// A block up to this size is read whole and leaves with its head in one
// write: fewer calls than corking the socket around a sendfile.
constexpr std::uint64_t kWholeReadBytes = 256u << 10;

// A reply whose body is a file (a stored block): the head as for a body in
// memory, then the file straight from the page cache to the socket, with no
// copy through this process. Waits for room in the socket as a write would,
// within the same time.
awaitable<beast::error_code> send_file_reply(beast::tcp_stream& stream, Watch& watch, const Reply& reply,
                                             unsigned version, bool keep_alive) {
  if (reply.file->size <= kWholeReadBytes) {
    // Read into a buffer left as it is: pread fills every byte, so zeroing
    // it first is a second pass over the block.
    const auto size = static_cast<std::size_t>(reply.file->size);
    const auto bytes = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
    http::response<http::span_body<const char>> whole{static_cast<http::status>(reply.status), version};
    whole.keep_alive(keep_alive);
    if (!reply.content_type.empty()) whole.set(http::field::content_type, reply.content_type);
    whole.body() = beast::span<const char>(bytes.get(), size);
    const auto filled = platform::pread_full(reply.file->fd(),
                                             std::span(reinterpret_cast<std::uint8_t*>(bytes.get()), size),
                                             static_cast<off_t>(reply.file->offset));
    if (!filled) co_return beast::error_code(filled.error(), boost::system::system_category());
    if (*filled < size) co_return asio::error::eof;  // the pack ends before the block does
    whole.content_length(reply.file->size);
    watch.expires_after(kIdleTimeout);
    auto [wec, wn] = co_await http::async_write(stream, whole, kTuple);
    (void)wn;
    co_return wec;
  }
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  res.keep_alive(keep_alive);
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.content_length(reply.file->size);
  http::response_serializer<http::empty_body> sr{res};
  // Corked until the body is out: the head and a small body leave in one
  // segment instead of the body waiting on the peer's delayed ack.
  struct Cork {
    int fd;
    explicit Cork(int f) : fd(f) { set(1); }
    ~Cork() { set(0); }
    void set(int on) const { (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  } cork(stream.socket().native_handle());
  watch.expires_after(kIdleTimeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  (void)hn;
  if (hec) co_return hec;
  // The body's own timer below keeps the time from here.
  watch.expires_never();
  auto& socket = stream.socket();
  beast::error_code ec;
  // Set once per connection: the flag stays for its later replies.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(kIdleTimeout);
  off_t offset = static_cast<off_t>(reply.file->offset);
  const auto end = offset + static_cast<off_t>(reply.file->size);
  while (offset < end) {
    const auto sent = ::sendfile(socket.native_handle(), reply.file->fd(), &offset,
                                 static_cast<std::size_t>(end - offset));
    if (sent > 0 || (sent < 0 && errno == EINTR)) continue;
    if (sent == 0) co_return asio::error::eof;  // the pack ends before the block does
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return beast::error_code(errno, boost::system::system_category());
    using namespace asio::experimental::awaitable_operators;
    auto room = co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
    if (room.index() == 1) co_return beast::error::timeout;
    if (auto [wec] = std::get<0>(room); wec) co_return wec;
  }
  co_return beast::error_code{};
}

// A reply with its body in memory, or from its file; a HEAD gets the head
// alone.
awaitable<beast::error_code> write_reply(beast::tcp_stream& stream, Watch& watch,
                                         const http::request<http::string_body>& req, Reply& reply) {
  if (reply.file && req.method() == http::verb::get) {
    co_return co_await send_file_reply(stream, watch, reply, req.version(), req.keep_alive());
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.keep_alive(req.keep_alive());
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  if (req.method() == http::verb::head) {
    res.content_length(0);
  } else {
    res.body() = std::move(reply.body);
    res.prepare_payload();
  }
  watch.expires_after(kIdleTimeout);
  auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
  (void)wn;
  co_return wec;
}

// A write whose body is no larger is handled on the connection's own thread.
constexpr std::size_t kInlineWriteBytes = 256u << 10;

// What one trip to the blocking pool brings back: the plan, and the reply
// unless the plan asks to wait first.
struct Served {
  FaultPlan plan;
  std::optional<Reply> reply;
};

// sized_body: the body when it was read past the parser.
Request to_request(http::request<http::string_body>& req, std::optional<RequestBody>& sized_body) {
  Request r;
  r.method = std::string(req.method_string());
  std::string_view target = req.target();
  auto qmark = target.find('?');
  r.path = std::string(target.substr(0, qmark));
  r.target = std::string(target);
  if (auto it = req.find(http::field::content_type); it != req.end()) r.content_type = it->value();
  if (auto it = req.find(http::field::accept); it != req.end()) r.accept = it->value();
  if (qmark != std::string_view::npos) {
    auto query = target.substr(qmark + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto pair = query.substr(0, amp);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos) {
        r.query[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
      } else if (!pair.empty()) {
        r.query[percent_decode(pair)] = "";
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  auto auth = req.find(http::field::authorization);
  if (auth != req.end()) {
    std::string_view value = auth->value();
    if (value.size() > 7 && beast::iequals(value.substr(0, 7), "Bearer ")) {
      r.bearer = std::string(value.substr(7));
    }
  }
  if (sized_body) {
    r.body = std::move(*sized_body);
  } else if (!req.body().empty()) {
    r.body = RequestBody(req.body());
  }
  return r;
}

}  // namespace

struct Server::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Impl(const ServerOptions& o)
      : options(o),
        api(ApiConfig{o.data_dir, o.test_controls, o.request_log}),
        contexts(make_contexts(thread_count(o))),
        // One blocking thread per worker: writes take the database's one
        // writer in turn, and more threads only wait for it and for each
        // other's wake-ups.
        pool(thread_count(o)),
        block_pool(kBlockPutThreads),
        puts_wait_on_disk(!in_memory(o.data_dir)),
        acceptor(*contexts.front()) {
    for (auto& context : contexts) {
      guards.push_back(asio::make_work_guard(*context));
      workers.emplace_back([c = context.get()] { c->run(); });
    }
  }
  ~Impl() { shut_down(); }

  // The threads asked for, but no more than the processors this process may
  // run on: a thread more than those is one more to wake, never one more at
  // work.
  static unsigned thread_count(const ServerOptions& o) {
    return std::clamp(o.threads, 1u, static_cast<unsigned>(client::allowed_cpu_count()));
  }
  // Whether dir is on tmpfs, where a put never waits for a disk.
  static bool in_memory(const std::filesystem::path& dir) {
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
  }
  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  // The worker of the next connection, in turn.
  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }
  // Running work stops, the workers and the pool are joined; coroutines
  // still suspended are destroyed with their io_context.
  void shut_down() noexcept {
    if (down) return;
    down = true;
    guards.clear();
    for (auto& context : contexts) context->stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    pool.stop();
    pool.join();
    block_pool.stop();
    block_pool.join();
  }

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  std::shared_ptr<Watch> watch_connection(beast::tcp_stream& stream);
  awaitable<std::optional<Reply>> answer(http::verb method, std::shared_ptr<const Request> request);
  awaitable<void> stream_events(beast::tcp_stream& stream, std::shared_ptr<Subscriber> sub);
  awaitable<void> pump_events(beast::tcp_stream& stream, std::shared_ptr<Subscriber> sub);
  static awaitable<void> watch_peer(beast::tcp_stream& stream);

  ServerOptions options;
  Api api;  // outlives the io_contexts, whose coroutines refer to it
  // Declared before the pool so that they are destroyed after it: blocking
  // work that ends during shutdown still posts its completion into a live
  // io_context.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::thread_pool pool;
  // Block puts wait on the disk (their file's write, then the group commit
  // they join), not on a processor: many of them wait here at once, so that
  // puts arriving together share one commit, and no worker is held meanwhile.
  // As many as a client puts at once (eight uploads of eight puts each), so
  // that none of those waits for a thread while a group forms without it.
  static constexpr unsigned kBlockPutThreads = 64;
  asio::thread_pool block_pool;
  // In memory the hand-off would cost more than it saves.
  bool puts_wait_on_disk = true;
  std::vector<Guard> guards;
  std::vector<std::thread> workers;
  std::size_t next = 0;  // used by the accept loop only
  bool down = false;
  tcp::acceptor acceptor;
  std::string address;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(next_context(), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::Impl::serve(tcp::socket socket) {
  const std::string remote = remote_address(socket);
  beast::tcp_stream stream(std::move(socket));
  auto watch = watch_connection(stream);
  const WatchEnd watch_end{*watch};
  // Beast reads at most the buffer's free capacity at a time (512 bytes when
  // empty); room for 256 KiB keeps a 4 MiB block to a few dozen reads.
  beast::flat_buffer buffer;
  buffer.reserve(256 * 1024);
  for (;;) {
    if (auto ec = co_await wait_for_request(stream, *watch, buffer)) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    std::optional<RequestBody> sized_body;
    watch->expires_after(options.request_time);
    auto ec = co_await read_request(stream, buffer, parser, sized_body);
    // No deadline while the request is handled, as no read or write waits;
    // a refusal keeps its own.
    watch->expires_never();
    if (auto refusal = refusal_for(ec)) {
      co_await refuse(stream, *refusal);
      break;
    }
    if (ec) break;
    auto req = parser.release();
    auto parsed = to_request(req, sized_body);
    parsed.remote = remote;
    auto reply = co_await answer(req.method(), std::make_shared<const Request>(std::move(parsed)));
    if (!reply) break;
    if (reply->mode == Reply::Mode::Drop) break;
    if (reply->mode == Reply::Mode::EventStream) {
      co_await stream_events(stream, std::move(reply->stream));
      break;
    }
    if (auto wec = co_await write_reply(stream, *watch, req, *reply); wec || !req.keep_alive()) break;
  }
  close_connection(stream);
}

// The connection's deadline timer, started beside it; it looks at the
// deadline at least once per request time.
std::shared_ptr<Watch> Server::Impl::watch_connection(beast::tcp_stream& stream) {
  auto watch = std::make_shared<Watch>(stream.get_executor());
  const auto slice = std::max<Watch::Clock::duration>(
      std::min<Watch::Clock::duration>(options.request_time, kIdleTimeout), std::chrono::milliseconds(1));
  asio::co_spawn(stream.get_executor(), keep_deadline(watch, stream.socket(), slice), asio::detached);
  return watch;
}

// The request planned and handled, waiting first when a fault asks for a
// delay; none when the blocking pool could not run it.
awaitable<std::optional<Reply>> Server::Impl::answer(http::verb method, std::shared_ptr<const Request> request) {
  // Planned and handled in one trip to the blocking pool; only a planned
  // delay takes a second trip, after the wait.
  auto serving = [api = &api, request] {
    Served served{api->plan(*request), std::nullopt};
    if (served.plan.delay_ms <= 0) served.reply = api->handle(*request, served.plan);
    return served;
  };
  // Reads (GET, HEAD), and writes of a small body other than block puts,
  // are answered on this thread: the hand-off to the pool and back (two
  // thread wake-ups and the calls that make them) cost more than the work.
  // A large body's write keeps the pool, so that this thread's other
  // connections go on meanwhile.
  client::BlockingResult<Served> served;
  const bool block_put = puts_wait_on_disk && method == http::verb::put &&
                         request->path.find("/blocks/") != std::string::npos;
  if (block_put) {
    served = co_await client::run_blocking(block_pool, serving);
  } else if (method == http::verb::get || method == http::verb::head || request->body.size() <= kInlineWriteBytes) {
    served = serving();
  } else {
    served = co_await client::run_blocking(pool, serving);
  }
  if (!served) co_return std::nullopt;
  if (served->reply) co_return std::move(served->reply);
  auto plan = std::make_shared<const FaultPlan>(std::move(served->plan));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(plan->delay_ms));
  co_await timer.async_wait(kTuple);
  auto handling = [api = &api, request, plan] { return api->handle(*request, *plan); };
  auto handled = co_await client::run_blocking(block_put ? block_pool : pool, handling);
  if (!handled) co_return std::nullopt;
  co_return std::move(*handled);
}

awaitable<void> Server::Impl::stream_events(beast::tcp_stream& stream, std::shared_ptr<Subscriber> sub) {
  stream.expires_never();
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  (void)hn;
  if (hec) co_return;
  // Whichever ends first ends the other: the stream (expired, closed by a
  // control, a failed write) or the client hanging up, which frees its slot at
  // once rather than at the next keep-alive.
  using namespace asio::experimental::awaitable_operators;
  co_await (pump_events(stream, sub) || watch_peer(stream));
  sub->set_wake(nullptr);
}

awaitable<void> Server::Impl::watch_peer(beast::tcp_stream& stream) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(buf), kTuple);
    (void)n;
    if (ec) co_return;
  }
}

awaitable<void> Server::Impl::pump_events(beast::tcp_stream& stream, std::shared_ptr<Subscriber> sub) {
  auto ex = stream.get_executor();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::weak_ptr<asio::steady_timer> weak = timer;
  sub->set_wake([ex, weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });

  bool fired = false;
  for (;;) {
    auto items = sub->take();
    std::string out;
    bool close = false;
    bool check = fired;
    for (auto& item : items) {
      switch (item.kind) {
        case StreamItem::Kind::Text: out += item.text; break;
        case StreamItem::Kind::Close: close = true; break;
        case StreamItem::Kind::Check: check = true; break;
      }
    }
    bool valid = true;
    if (check && !close) {
      auto checking = [api = &api, sub] { return api->stream_valid(*sub); };
      auto checked = co_await client::run_blocking(pool, checking);
      valid = checked && *checked;
    }
    if (!valid) {
      out += frame_event("expired", "{}");
      close = true;
    }
    if (fired && out.empty() && !close && api.hub().keepalive()) out = ": ping\n\n";
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(out)), kTuple);
      (void)wn;
      if (wec) break;
    }
    if (close) {
      co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
      break;
    }
    // A wake that came while this loop wrote found no wait to cancel; its
    // items must not wait for the keep-alive. The wake runs on this thread,
    // so none can slip in between this check and the wait.
    if (sub->pending()) {
      fired = false;
      continue;
    }
    timer->expires_after(options.keepalive);
    auto [tec] = co_await timer->async_wait(kTuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    fired = !tec;
  }
  sub->set_wake(nullptr);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

const std::string& Server::address() const { return impl_->address; }
std::uint16_t Server::port() const { return impl_->port; }

tl::expected<std::unique_ptr<Server>, std::string> Server::start(const ServerOptions& options) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(options);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("kan de gegevensmap niet openen: ") + e.what());
  }
  // Block bodies go out with sendfile, which has no MSG_NOSIGNAL: a reader
  // that hangs up must cost its connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  boost::system::error_code ec;
  auto host = options.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return tl::unexpected("ongeldig adres: " + options.host);
  tcp::endpoint endpoint(addr, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected("kan niet luisteren op " + options.host + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = addr.is_v6() ? "http://[" + addr.to_string() + "]:" + std::to_string(impl->port)
                               : "http://" + addr.to_string() + ":" + std::to_string(impl->port);
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->shut_down();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace lockwren::testserver
