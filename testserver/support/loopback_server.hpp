#pragma once
// Test support shared by every suite that talks to the loopback server: a
// server of its own per fixture (in process, free loopback port, fresh data
// directory, test controls on), and a driver that sets up accounts, folders,
// links and blocks over HTTP as a client would. No GoogleTest in here, so
// benchmarks link it too: a step that the server refuses throws.
#include "http_client.hpp"
#include "records.hpp"

#include <signal.h>
#include <sys/types.h>

#include <lockwren/testserver/server.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lockwren::testserver::testing {

using Json = nlohmann::json;

struct User {
  std::string email;
  AccountKeys keys;
  Writer device;
  std::string access;
  std::string refresh;
  const Id& id() const { return keys.user; }
};

struct Chain {
  Id folder{};
  std::uint64_t seq = 0;
  Hash head{};
  std::uint32_t generation = 1;
};

struct Offer {
  Bytes signed_change;
  std::optional<Bytes> payload;
  std::optional<Bytes> ring_blob;
  Json body() const;
};

class ServerDriver {
 public:
  explicit ServerDriver(std::uint16_t port, std::int64_t now_ms = 1'760'000'000'000);

  HttpClient& http() { return http_; }
  // A /_test/ control; throws unless the server answers 200.
  Json control(const std::string& path, const Json& body = Json::object());
  // Sets the server clock to the driver's time; advance() moves both on.
  void sync_clock();
  void advance(std::int64_t ms);
  std::int64_t now_ms() const { return now_ms_; }
  std::string totp_code(const std::string& email);
  // GET /_test/log: the requests the server received, oldest first.
  Json request_log();
  void clear_request_log();

  User enrol(const std::string& email);
  // The same with the account's public keys and first device chosen by the
  // caller once the user id is known (real key material for client tests).
  using OwnKeys = std::function<void(User& user)>;
  User enrol(const std::string& email, const OwnKeys& own_keys);
  // The same account on a further device, logged in as a new device.
  User login_new_device(const User& user);
  User login_new_device(const User& user, const Writer& device);
  Chain create_folder(User& user, bool root = false);
  // A link that extends `chain` by `user`, with the given kind and payload.
  Offer link(const User& user, const Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
             std::optional<Bytes> ring_blob = std::nullopt);
  HttpReply offer(const User& user, const Chain& chain, const Offer& o);
  // Offers and, when accepted, moves `chain` along.
  HttpReply append(const User& user, Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
                   std::optional<Bytes> ring_blob = std::nullopt);
  Hash put_block(const User& user, const Id& folder, const std::string& bytes);
  static std::string folder_path(const Id& folder) { return "/api/v1/folders/" + uuid(folder); }

 private:
  HttpClient http_;
  std::int64_t now_ms_;
};

// The lockwren-testserver program as a child process with the test
// controls, on a free loopback port: for what must not share the caller's
// process (a kill, a measure of the caller's own memory).
class ServerProcess {
 public:
  static tl::expected<std::unique_ptr<ServerProcess>, std::string> start(const std::filesystem::path& program,
                                                                         const ServerOptions& options);
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // SIGTERM, or SIGKILL for a crash, then waits for the exit.
  void stop() { end(SIGTERM); }
  void kill_hard() { end(SIGKILL); }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  ServerProcess() = default;
  void end(int signal);
  pid_t pid_ = -1;
  int out_ = -1;  // kept open, so that a later line on its stdout never kills it
  std::string address_;
  std::uint16_t port_ = 0;
};

// A loopback server for one fixture; stopping it removes its data directory.
class LoopbackServer {
 public:
  // `options` may set anything but the data directory and the test controls.
  // With a `program` (lockwren-testserver) the server runs in a child process.
  static tl::expected<std::unique_ptr<LoopbackServer>, std::string> start(ServerOptions options = {},
                                                                          const std::filesystem::path& program = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& address() const { return server_ ? server_->address() : process_->address(); }
  std::uint16_t port() const { return server_ ? server_->port() : process_->port(); }
  const std::filesystem::path& data_dir() const { return dir_; }
  ServerDriver& driver() { return *driver_; }
  // The child's process id; none for a server in this process.
  std::optional<pid_t> process_id() const { return process_ ? std::optional<pid_t>(process_->pid()) : std::nullopt; }

 private:
  LoopbackServer() = default;
  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServerProcess> process_;
  std::unique_ptr<ServerDriver> driver_;
};

// A fresh directory under the system's temporary directory.
std::filesystem::path fresh_temp_dir(const std::string& prefix);

}  // namespace lockwren::testserver::testing
