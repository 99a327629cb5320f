#pragma once
// Starts the server library on a free loopback port with its own data
// directory, and drives accounts and folders through HTTP as a client would
// (the driver of the shared test support).
#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace lockwren::testserver::testing {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start();
  void restart();
  // Starts the server on options_ and sets port_; the library by default.
  virtual void start_server();
  virtual void stop_server();

  HttpClient& http() { return driver_->http(); }
  std::uint16_t port() const { return port_; }
  Json control(const std::string& path, const Json& body = Json::object());
  void advance(std::int64_t ms) { driver_->advance(ms); }
  std::string totp_code(const std::string& email) { return driver_->totp_code(email); }

  User enrol(const std::string& email) { return driver_->enrol(email); }
  User login_new_device(const User& user) { return driver_->login_new_device(user); }
  Chain create_folder(User& user, bool root = false) { return driver_->create_folder(user, root); }
  Offer link(const User& user, const Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
             std::optional<Bytes> ring_blob = std::nullopt) {
    return driver_->link(user, chain, kind, std::move(payload), std::move(ring_blob));
  }
  HttpReply offer(const User& user, const Chain& chain, const Offer& o) { return driver_->offer(user, chain, o); }
  HttpReply append(const User& user, Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
                   std::optional<Bytes> ring_blob = std::nullopt) {
    return driver_->append(user, chain, kind, std::move(payload), std::move(ring_blob));
  }
  Hash put_block(const User& user, const Id& folder, const std::string& bytes) {
    return driver_->put_block(user, folder, bytes);
  }
  std::string folder_path(const Id& folder) const { return ServerDriver::folder_path(folder); }

  std::filesystem::path dir_;
  ServerOptions options_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServerDriver> driver_;
  std::uint16_t port_ = 0;
};

}  // namespace lockwren::testserver::testing
