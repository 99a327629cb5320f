// lockwren-ui-harness (test builds only): serves the embedded page over HTTP
// on 127.0.0.1 at a free port, through the program's own resolve_asset and
// policy, so a browser test sees exactly what the window would be given. It
// serves the static assets and nothing else: no command reaches it.
//
// Prints "http://127.0.0.1:<port>/" as its first line; ends when its standard
// input closes (the test that started it is gone) or on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <lockwren/app/assets.hpp>

namespace {

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string response(int status, std::string_view reason, std::string_view type, const std::string& body,
                     const std::optional<std::string>& csp, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (csp) {
    out += "Content-Security-Policy: " + *csp + "\r\n";
  }
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head) {
    out += body;
  }
  return out;
}

// One request per connection. A connection the browser opens ahead and never
// uses times out instead of holding anything up.
void serve(int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  const std::string method = line.substr(0, first);
  std::string target = first == std::string::npos
                           ? ""
                           : line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
  target = target.substr(0, target.find_first_of("?#"));

  if (method != "GET" && method != "HEAD") {
    send_all(fd, response(405, "Method Not Allowed", "text/plain", "", std::nullopt, false));
  } else if (auto served = lockwren::app::resolve_asset(target)) {
    send_all(fd, response(200, "OK", served->content_type, served->body, served->csp, method == "HEAD"));
  } else {
    send_all(fd, response(404, "Not Found", "text/plain", served.error(), std::nullopt, method == "HEAD"));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("lockwren-ui-harness");
    return 1;
  }
  std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) {
      std::thread(serve, fd).detach();
    }
  }
}
