#pragma once
// Test support shared by every suite that talks to the loopback server: a
// server of its own per fixture (in process, free loopback port, fresh data
// directory, test controls on), and a driver that sets up accounts, folders,
// links and blocks over HTTP as a client would. No GoogleTest in here, so
// benchmarks link it too: a step that the server refuses throws.
#include "http_client.hpp"
#include "records.hpp"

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

// A loopback server for one fixture; stopping it removes its data directory.
class LoopbackServer {
 public:
  // `options` may set anything but the data directory and the test controls.
  static tl::expected<std::unique_ptr<LoopbackServer>, std::string> start(ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& address() const { return server_->address(); }
  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& data_dir() const { return dir_; }
  ServerDriver& driver() { return *driver_; }

 private:
  LoopbackServer() = default;
  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServerDriver> driver_;
};

// A fresh directory under the system's temporary directory.
std::filesystem::path fresh_temp_dir(const std::string& prefix);

}  // namespace lockwren::testserver::testing
