#pragma once
// Starts the server library on a free loopback port with its own data
// directory, and drives accounts and folders through HTTP as a client would.
#include "http_client.hpp"
#include "records.hpp"

#include <lockwren/testserver/server.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start();
  void restart();
  // Starts the server on options_ and sets port_; the library by default.
  virtual void start_server();
  virtual void stop_server();

  HttpClient& http() { return *client_; }
  std::uint16_t port() const { return port_; }
  Json control(const std::string& path, const Json& body = Json::object());
  void advance(std::int64_t ms);
  std::string totp_code(const std::string& email);

  User enrol(const std::string& email);
  // The same account on a further device, logged in as a new device.
  User login_new_device(const User& user);
  Chain create_folder(User& user, bool root = false);
  // A link that extends `chain` by `user`, with the given kind and payload.
  Offer link(const User& user, const Chain& chain, std::uint8_t kind,
             std::optional<Bytes> payload, std::optional<Bytes> ring_blob = std::nullopt);
  HttpReply offer(const User& user, const Chain& chain, const Offer& o);
  // Offers and, when accepted, moves `chain` along.
  HttpReply append(const User& user, Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
                   std::optional<Bytes> ring_blob = std::nullopt);
  Hash put_block(const User& user, const Id& folder, const std::string& bytes);
  std::string folder_path(const Id& folder) const { return "/api/v1/folders/" + uuid(folder); }

  std::filesystem::path dir_;
  ServerOptions options_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpClient> client_;
  std::uint16_t port_ = 0;
  std::int64_t now_ms_ = 1'760'000'000'000;
};

}  // namespace lockwren::testserver::testing
