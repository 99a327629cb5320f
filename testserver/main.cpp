// lockwren-testserver --listen 127.0.0.1:0 --data DIR [--test-controls] [--keepalive-ms N]
// Prints the address it listens on as its first line and serves until SIGINT or
// SIGTERM.
#include <lockwren/testserver/server.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Parses the command line into ServerOptions, starts the server and then only waits for a stop
// signal. SIGINT and SIGTERM are blocked before the start, so threads created later inherit the
// mask and a signal stays pending until sigwait takes it. The exit status is 2 for a bad command
// line, 1 when the start fails and 0 after an orderly stop.
int usage() {
  std::cerr << "gebruik: lockwren-testserver --listen 127.0.0.1:0 --data MAP [--test-controls]"
               " [--keepalive-ms N] [--threads N]\n";
  return 2;
}

// Splits at the last colon, so a host that itself holds colons stays whole: "[::1]:8080" gives
// "[::1]" and 8080. With at most five digits let through, stoul cannot throw; "70000" gets that
// far and fails the range test.
bool parse_listen(const std::string& text, lockwren::testserver::ServerOptions& o) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  o.host = text.substr(0, colon);
  auto port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  auto value = std::stoul(port);
  if (value > 65535) return false;
  o.port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  lockwren::testserver::ServerOptions options;
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value, so the loop does not read it as a flag.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--listen") {
      auto v = next();
      if (!v || !parse_listen(v, options)) return usage();
      have_listen = true;
    } else if (arg == "--data") {
      auto v = next();
      if (!v) return usage();
      options.data_dir = v;
    } else if (arg == "--test-controls") {
      options.test_controls = true;
    } else if (arg == "--keepalive-ms") {
      auto v = next();
      if (!v) return usage();
      options.keepalive = std::chrono::milliseconds(std::stoll(v));
    } else if (arg == "--threads") {
      auto v = next();
      if (!v) return usage();
      options.threads = static_cast<unsigned>(std::stoul(v));
    } else {
      return usage();
    }
  }
  if (!have_listen || options.data_dir.empty()) return usage();

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = lockwren::testserver::Server::start(options);
  if (!server) {
    std::cerr << "lockwren-testserver: " << server.error() << "\n";
    return 1;
  }
  // endl flushes; through a pipe the address would otherwise sit in the buffer while sigwait
  // blocks.
  std::cout << (*server)->address() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->stop();
  return 0;
}
