/*
 * Runs one-thread loopback servers that send a fixed reply whatever the request says. Each
 * constructor opens its listener and then starts a thread in serve(); the destructor raises the
 * stop flag, joins the thread and closes the listener. Waits for input are polls of 50 ms, so the
 * flag is noticed even when no client connects or sends. One responder ends or holds a connection
 * after a single reply, the other keeps answering on it.
 */
#include "api_fixture.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace lockwren::client::api::testing {

namespace {

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads back
// which one. Tests running side by side thus do not compete for a fixed number.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ScriptedResponder::ScriptedResponder(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
  // The listener and port must be set before the thread starts, because serve() uses the listener
  // at once.
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedResponder::~ScriptedResponder() {
  stop_ = true;
  // Joined before the listener is closed, as the thread may still be polling that descriptor.
  thread_.join();
  ::close(listener_);
}

void ScriptedResponder::serve() {
  std::vector<int> held;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    // The head can arrive in pieces, so bytes are gathered until the blank line that ends it. A
    // body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a peer that has
      // gone into an error return instead of a SIGPIPE that would end the test process.
      auto n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (hold_) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  for (int fd : held) ::close(fd);
}

KeptAliveResponder::KeptAliveResponder(std::string reply) : reply_(std::move(reply)) {
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

KeptAliveResponder::~KeptAliveResponder() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void KeptAliveResponder::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    answer(fd);
    ::close(fd);
  }
}

// Reads requests (head and Content-Length body) and answers each, until the
// peer closes, another connection waits or the responder stops.
void KeptAliveResponder::answer(int fd) {
  std::string in;
  std::vector<char> buf(std::size_t{1} << 16);
  // The head's end lies at or past here: a large body is not searched again
  // for every piece that comes.
  std::size_t searched = 0;
  while (!stop_) {
    const auto head_end = in.find("\r\n\r\n", searched);
    // The last three bytes may be the start of a split "\r\n\r\n", so they are searched again:
    // with 10 bytes in hand the next search starts at 7. The max keeps the subtraction from
    // wrapping below three bytes.
    searched = head_end != std::string::npos ? head_end : std::max<std::size_t>(in.size(), 3) - 3;
    if (head_end != std::string::npos) {
      std::size_t body = 0;
      const auto at = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A match past the head belongs to the body and is
      // ignored.
      if (at != std::string::npos && at < head_end) body = std::stoul(in.substr(at + 16));
      if (in.size() >= head_end + 4 + body) {
        // Removes just this request; bytes of a following one stay for the next round.
        in.erase(0, head_end + 4 + body);
        searched = 0;
        std::size_t sent = 0;
        while (sent < reply_.size()) {
          auto n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
        // Looks at the buffer again before polling, since it may already hold the next whole
        // request.
        continue;
      }
    }
    pollfd q[2] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (::poll(q, 2, 50) <= 0) continue;
    // Gives up an idle connection when another one waits, as a client on a new connection would
    // otherwise get no answer.
    if ((q[1].revents & POLLIN) != 0 && (q[0].revents & POLLIN) == 0) return;
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    in.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace lockwren::client::api::testing
