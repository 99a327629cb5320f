/*
 * Runs one server per test on a fresh directory. SetUp fills the options, then start brings up the
 * server before the driver, which needs its port. restart repeats that on the same directory and
 * clock.
 */
#include "fixture.hpp"

namespace lockwren::testserver::testing {

void ServerTest::SetUp() {
  dir_ = fresh_temp_dir("lockwren-testserver");
  options_.data_dir = dir_;
  options_.test_controls = true;
  options_.keepalive = std::chrono::milliseconds(300);
  options_.threads = 4;
  start();
}

void ServerTest::TearDown() {
  // The server stops first, as its files lie there; the error code keeps a failed removal from
  // throwing.
  stop_server();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ServerTest::start_server() {
  auto s = Server::start(options_);
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  port_ = server_->port();
}

void ServerTest::stop_server() { server_.reset(); }

void ServerTest::start() {
  start_server();
  // The test's clock goes on across a restart.
  const std::int64_t now = driver_ ? driver_->now_ms() : 1'760'000'000'000;
  driver_ = std::make_unique<ServerDriver>(port_, now);
  driver_->sync_clock();
}

void ServerTest::restart() {
  stop_server();
  start();
}

Json ServerTest::control(const std::string& path, const Json& body) {
  auto r = http().post(path, body);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.json();
}

}  // namespace lockwren::testserver::testing
