#pragma once
// The loopback test server: the server API of the desktop client over plain
// HTTP/1.1 on a loopback address, with all state in one data directory (a
// SQLite database in WAL mode and the sealed blocks as files). With
// test_controls the /_test/ surface is served as well (clock, faults, chain
// tampering, quotas, session expiry, request log).
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace lockwren::testserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::filesystem::path data_dir;
  bool test_controls = false;
  // With test controls: keep every request for GET /_test/log.
  bool request_log = true;
  // Comment blocks on idle event streams.
  std::chrono::milliseconds keepalive{25'000};
  // From a request's first byte until its head and body are in; then the
  // connection is closed.
  std::chrono::milliseconds request_time{60'000};
  unsigned threads = 4;
};

class Server {
 public:
  // Opens the data directory, binds and starts serving; returns once the
  // listener accepts connections.
  static tl::expected<std::unique_ptr<Server>, std::string> start(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" (or "http://[::1]:PORT").
  const std::string& address() const;
  std::uint16_t port() const;

  // Stops accepting, ends every connection and joins the threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lockwren::testserver
