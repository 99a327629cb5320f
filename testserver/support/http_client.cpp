/*
 * Blocking HTTP/1.1 over loopback sockets, at three levels of control. HttpClient opens a
 * connection for each request and reads until the server closes it; RawConnection sends whatever
 * bytes it is given and collects the answer; EventStream keeps one response open and decodes it
 * piece by piece. They share one head parser, and the two that read bodies share the chunk
 * decoder, which can stop at an incomplete chunk and resume. Failing to connect throws, while a
 * broken exchange shows up as status 0, a false return or an empty optional.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace lockwren::testserver::testing {

namespace {

// The caller owns the returned descriptor. SOCK_CLOEXEC keeps it out of child processes, which
// would otherwise hold the connection open after this side closes it.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// Gives up silently when the peer stops taking bytes, because a server may answer and close before
// it has read the whole request; the caller finds out from the reply. MSG_NOSIGNAL turns a write
// to a closed connection into an error instead of a SIGPIPE, which would end the process by
// default.
void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Parses "HTTP/1.1 200 OK\r\nheaders\r\n\r\n"; returns the offset of the body.
std::size_t parse_head(const std::string& raw, int& status, std::map<std::string, std::string>& headers) {
  // Until the blank line has arrived nothing is parsed and status and headers stay untouched, so
  // callers can retry with a longer buffer.
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::string::npos;
  auto line_end = raw.find("\r\n");
  // "HTTP/1.1 " is nine characters, so the three digits of the status start at offset 9. Anything
  // other than a number there makes std::stoi throw.
  status = std::stoi(raw.substr(9, 3));
  std::size_t pos = line_end + 2;
  while (pos < end) {
    auto next = raw.find("\r\n", pos);
    auto line = raw.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header name that occurs twice keeps its last value.
      headers[lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  return end + 4;
}

// Decodes as much of a chunked body as is complete; returns false at the last chunk.
bool dechunk(const std::string& raw, std::size_t& pos, std::string& out) {
  // Example: for "5\r\nhello\r\n" at pos 0, line_end is 1, the data starts at 3 and pos moves to
  // 10, the next size line. When a chunk is incomplete, pos stays on its size line, so a later
  // call with more bytes starts that chunk again and nothing is appended twice.
  for (;;) {
    auto line_end = raw.find("\r\n", pos);
    if (line_end == std::string::npos) return true;
    auto size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) return false;
    if (raw.size() < line_end + 2 + size + 2) return true;
    out.append(raw, line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
}

}  // namespace

// With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpReply HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                              const std::string& bearer, const std::string& content_type) const {
  int fd = connect_loopback(port_);
  // "Connection: close" lets the receive loop below treat the end of the stream as the end of the
  // reply, without looking at Content-Length.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  if (method != "GET" && method != "HEAD") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  send_all(fd, req);
  std::string raw;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpReply reply;
  // Twelve bytes are the shortest input that holds a complete status code; less leaves status at
  // 0.
  if (raw.size() < 12) return reply;
  auto body_at = parse_head(raw, reply.status, reply.headers);
  if (body_at == std::string::npos) return reply;
  if (reply.headers["transfer-encoding"] == "chunked") {
    std::size_t pos = body_at;
    dechunk(raw, pos, reply.body);
  } else {
    reply.body = raw.substr(body_at);
  }
  return reply;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Both a time-out and an interrupted poll go back to the deadline check, so a signal does not
    // cut the wait short.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

int RawConnection::status() const {
  int status = 0;
  std::map<std::string, std::string> headers;
  if (received_.size() < 12 || parse_head(received_, status, headers) == std::string::npos) return 0;
  return status;
}

EventStream::EventStream(std::uint16_t port, const std::string& bearer) {
  fd_ = connect_loopback(port);
  std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\naccept: text/event-stream\r\n";
  if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
  req += "\r\n";
  send_all(fd_, req);
  std::map<std::string, std::string> headers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The head is parsed again from the start after each read, for at most five seconds; if it never
  // completes, status_ stays 0.
  while (std::chrono::steady_clock::now() < deadline) {
    auto at = parse_head(raw_, status_, headers);
    if (at != std::string::npos) {
      // With the head removed, raw_ starts at the first chunk size line, which is where decode()
      // expects it.
      raw_.erase(0, at);
      if (headers["transfer-encoding"] != "chunked") {
        // An error reply: read its whole body.
        std::size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
        while (raw_.size() < length && std::chrono::steady_clock::now() < deadline) {
          if (!read_more(std::chrono::milliseconds(200)) && closed_) break;
        }
        body_ = raw_;
        closed_ = true;
      }
      return;
    }
    if (!read_more(std::chrono::milliseconds(200)) && closed_) return;
  }
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

// False means either that nothing came in time or that the connection ended; callers tell the two
// apart by closed_.
bool EventStream::read_more(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  return true;
}

void EventStream::decode() {
  std::size_t pos = 0;
  std::string out;
  bool more = dechunk(raw_, pos, out);
  // Only whole chunks are dropped; the start of an unfinished one stays in raw_ until read_more()
  // brings the rest.
  raw_.erase(0, pos);
  body_ += out;
  if (!more) closed_ = true;
}

std::optional<std::string> EventStream::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (status_ == 200) decode();
    // The search comes before the time and close checks, so text that is already buffered is found
    // even with a zero timeout or after the stream ended. Example: with body_ "ping\n\ndata: x",
    // waiting for "ping" returns "ping" and sets consumed_ to 4; waiting for "x" then returns
    // "\n\ndata: x".
    auto at = body_.find(text, consumed_);
    if (at != std::string::npos) {
      auto end = at + text.size();
      auto piece = body_.substr(consumed_, end - consumed_);
      consumed_ = end;
      return piece;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return std::nullopt;
    read_more(std::min(left, std::chrono::milliseconds(100)));
  }
}

}  // namespace lockwren::testserver::testing
