#pragma once
// Client tests against a loopback server of their own, with the runtime the
// client runs on, and a scripted responder for replies no server would send.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>

#include "loopback_server.hpp"

namespace lockwren::client::api::testing {

namespace ts = testserver::testing;

// Runs a task on the runtime and waits for its result.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::promise<void> done;
  auto body = [](std::optional<T>& into, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    into.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(runtime.io_context(), body(out, std::move(task)), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
  return std::move(*out);
}

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ts::LoopbackServer::start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    user_ = driver().enrol("ann@example.org");
    auto c = new_api_client(server_->address(), user_.access);
    ASSERT_TRUE(c) << c.error();
    client_ = std::move(*c);
    driver().clear_request_log();
  }

  ts::ServerDriver& driver() { return server_->driver(); }
  ApiClient& client() { return *client_; }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run(runtime_, std::move(task));
  }
  // The last request the server logged.
  ts::Json last_request() {
    auto log = driver().request_log();
    EXPECT_FALSE(log.empty());
    return log.empty() ? ts::Json() : log.back();
  }
  void add_fault(ts::Json rule) { driver().control("/_test/faults", rule); }

  Runtime runtime_{Runtime::Options{2, 2}};
  std::unique_ptr<ts::LoopbackServer> server_;
  ts::User user_;
  std::shared_ptr<ApiClient> client_;
};

// A loopback listener that answers each connection with fixed bytes: reads the
// request head, writes `reply`, then closes, or holds the connection open
// (`hold`) until the test ends.
class ScriptedResponder {
 public:
  ScriptedResponder(std::string reply, bool hold);
  ~ScriptedResponder();
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  bool hold_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback listener that answers every request of a connection with
// `reply` and keeps the connection open; counts the connections it accepted.
// Serves one connection at a time.
class KeptAliveResponder {
 public:
  explicit KeptAliveResponder(std::string reply);
  ~KeptAliveResponder();
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve();
  void answer(int fd);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port();

}  // namespace lockwren::client::api::testing
