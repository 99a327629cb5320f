#pragma once
// The page commands run as the shell runs them, against a recording host:
// RecordingHost counts what the commands ask of the host; call_command sends
// one call and waits for its answer. TestApp is the end-to-end frame: a real
// runtime, a temporary XDG tree (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR; no session bus, so secrets are sealed by the key file),
// the loopback test server, and a flow made as the program makes it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/copied_code.hpp>
#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/flow_edges.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/temp_dir.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/platform/clipboard.hpp>
#include <lockwren/platform/data_protection.hpp>

#include "app_test_support.hpp"
#include "loopback_server.hpp"

namespace lockwren::app::testing {

struct RecordingHost : Host {
  std::atomic<int> stops{0};
  std::atomic<int> starts{0};
  std::atomic<int> quits{0};
  std::atomic<int> opens{0};
  bool folder_opens = false;
  TableFiles table_files;
  // The files the commands read; the table unless a test sets real ones.
  std::unique_ptr<LocalFiles> files;
  std::shared_ptr<platform::DataProtection> protection;
  std::atomic<bool> start_running{false};
  client::Runtime* commands_runtime = nullptr;  // set by TestApp
  std::shared_ptr<ffi::EngineFacade> engine;    // the slot: stop_engine empties it
  std::atomic<int> code_clears{0};

  boost::asio::awaitable<void> stop_engine() override {
    ++stops;
    engine.reset();
    co_return;
  }
  void schedule_engine_start() override { ++starts; }
  boost::asio::awaitable<void> quit_app() override {
    ++quits;
    co_return;
  }
  bool open_sync_folder(const std::filesystem::path&) override {
    ++opens;
    return folder_opens;
  }
  const LocalFiles& local_files() const override {
    if (files) return *files;
    return table_files;
  }
  platform::DataProtection& data_protection() override { return *protection; }
  // The runtime's context, set by TestApp; the clipboard in memory.
  boost::asio::io_context* io = nullptr;
  std::chrono::milliseconds copied_code_lifetime = std::chrono::seconds(60);
  std::shared_ptr<platform::MemoryClipboard> clipboard = platform::memory_clipboard();
  std::mutex copied_code_mutex;
  std::optional<std::uint64_t> copied_code;
  client::Runtime& runtime() override { return *commands_runtime; }
  bool copy_recovery_code(core::SecretString code) override {
    if (!io) return false;
    return copy_code_for_a_while(*io, *clipboard, std::move(code), copied_code_mutex, copied_code,
                                 copied_code_lifetime);
  }
  void clear_copied_code() override {
    ++code_clears;
    std::optional<std::uint64_t> sequence;
    {
      std::lock_guard lock(copied_code_mutex);
      sequence = std::exchange(copied_code, std::nullopt);
    }
    if (sequence) clipboard->clear_if_unchanged(*sequence);
  }
  bool engine_start_running() const override { return start_running; }
  std::shared_ptr<ffi::EngineFacade> engine_handle() override { return engine; }
};

struct CallResult {
  bool answered = false;
  bool resolved = false;
  std::string text;  // the view model's JSON, or the rejection
};

// Sends one call as the shell does and waits up to `limit` for its answer; a
// call that quits the program gives no answer.
inline CallResult call_command(const CommandContext& context, RecordingHost& host, std::string_view name,
                               std::string args, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  const int quits = host.quits;
  Reply reply{[promise](std::string json) {
                promise->set_value({true, true, std::move(json)});
              },
              [promise](std::string error) {
                promise->set_value({true, false, std::move(error)});
              }};
  if (!invoke_handler(context, name, core::SecretString(args.data(), args.size()), std::move(reply))) return {};
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return future.get();
    if (host.quits > quits) return {};
  }
  ADD_FAILURE() << "no answer to " << name;
  return {};
}

// Sets environment variables for its lifetime and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TestApp {
 public:
  TestApp() {
    const auto root = temp_.path();
    for (const char* dir : {"home", "data", "config", "runtime"}) std::filesystem::create_directories(root / dir);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    env_.set("HOME", (root / "home").string());
    env_.set("XDG_DATA_HOME", (root / "data").string());
    env_.set("XDG_CONFIG_HOME", (root / "config").string());
    env_.set("XDG_RUNTIME_DIR", (root / "runtime").string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto started = testserver::testing::LoopbackServer::start();
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    auto paths = app_paths();
    if (!paths || !ensure_data_dirs(*paths)) throw std::runtime_error("data directory");
    paths_ = *paths;
    host_.protection = platform::key_file_protection(platform::xdg_data_home());
    host_.files = std::make_unique<DataDirFiles>(paths_.data_dir, host_.protection);
    state_.flow = new_flow_state(paths_, "werkplek", server_->address());
    host_.io = &runtime_.io_context();
    host_.commands_runtime = &runtime_;
  }

  // The flow's account records may hold server connections of the runtime:
  // they go while it still runs.
  ~TestApp() {
    state_.flow.enrolment.reset();
    state_.flow.login.reset();
    state_.flow.recovery.reset();
    state_.flow.password_change.reset();
  }

  CommandContext context() { return CommandContext{runtime_.io_context(), state_, host_}; }
  // One call; account commands derive keys and talk to the server, so the
  // wait is long.
  CallResult call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_command(context(), host_, name, args.dump(), std::chrono::seconds(120));
  }
  // One call that must succeed: its view model.
  nlohmann::json view(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    CallResult result = call(name, args);
    EXPECT_TRUE(result.resolved) << name << ": " << result.text;
    return result.resolved ? nlohmann::json::parse(result.text) : nlohmann::json();
  }

  // An invitation link for a new account, as the invitation mail gives it.
  std::string invitation_link(const std::string& email) {
    auto invitation = driver().control("/_test/invitations", {{"email", email}});
    return server_->address() + "/uitnodiging#" + invitation["token"].get<std::string>();
  }
  std::string totp_code(const std::string& email) { return driver().totp_code(email); }

  // Read and change between calls only (no command runs then).
  FlowState& flow() { return state_.flow; }
  const AppPaths& paths() const { return paths_; }
  RecordingHost& host() { return host_; }
  client::Runtime& runtime() { return runtime_; }
  testserver::testing::LoopbackServer& server() { return *server_; }
  testserver::testing::ServerDriver& driver() { return server_->driver(); }
  std::filesystem::path home() const { return temp_.path() / "home"; }

 private:
  client::testing::TempDir temp_;
  ScopedEnv env_;
  std::unique_ptr<testserver::testing::LoopbackServer> server_;
  AppPaths paths_;
  RecordingHost host_;
  AppState state_;
  // Last, so that it stops before what its tasks use goes.
  client::Runtime runtime_{client::Runtime::Options{2, 2}};
};

}  // namespace lockwren::app::testing
