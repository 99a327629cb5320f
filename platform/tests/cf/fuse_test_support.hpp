#pragma once
// Support for the FUSE suites: ordinary tools run in child processes (the
// test process itself never touches a mount it serves), a second copy of the
// test program as a killable host, and the one rule for a machine without
// FUSE: fail with kFuseMissingText, or skip with it under
// LOCKWREN_FUSE_TESTS=skip, never pass.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/platform/cf/fuse_front.hpp>

#include "cf/fuse_mount.hpp"
#include "test_child.hpp"

extern char** environ;

namespace lockwren::platform::cf::test {

inline constexpr std::string_view kFuseMissingText = "geen /dev/fuse of koppelen geweigerd: FUSE-tests niet uitgevoerd";

inline bool fuse_tests_may_skip() {
  const char* value = std::getenv("LOCKWREN_FUSE_TESTS");
  return value != nullptr && std::string_view(value) == "skip";
}

// The device the suites check; a test of the rule itself points it elsewhere.
inline bool fuse_available_for_tests() {
  const char* device = std::getenv("LOCKWREN_FUSE_TEST_DEVICE");
  if (device != nullptr) return ::access(device, R_OK | W_OK) == 0;
  return fuse_device_present();
}

// In a test body or SetUp: ends the test as failed, or skipped when allowed.
#define LOCKWREN_FUSE_UNAVAILABLE()                                     \
  do {                                                                  \
    if (::lockwren::platform::cf::test::fuse_tests_may_skip()) {        \
      GTEST_SKIP() << ::lockwren::platform::cf::test::kFuseMissingText; \
    } else {                                                            \
      GTEST_FAIL() << ::lockwren::platform::cf::test::kFuseMissingText; \
    }                                                                   \
  } while (false)

#define LOCKWREN_REQUIRE_FUSE()                                                                   \
  do {                                                                                            \
    if (!::lockwren::platform::cf::test::fuse_available_for_tests()) LOCKWREN_FUSE_UNAVAILABLE(); \
  } while (false)

struct ToolRun {
  // The exit code, or 128 + the signal, or -1 when it could not start.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program found on PATH with the given arguments and stdin from
// `input`, collecting both outputs; kills it after `limit`.
inline ToolRun run_tool(const std::vector<std::string>& args, std::string_view input = {},
                        std::chrono::seconds limit = std::chrono::seconds(120)) {
  ToolRun run;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  // Small inputs only: the pipe buffer takes them whole.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Whether something is mounted at `path` in this process's mount table.
inline bool mounted_at(const std::filesystem::path& path) { return is_mount_point(path); }

// Starts a tool without waiting for it; its output goes to `out_path`.
inline pid_t start_tool(const std::vector<std::string>& args, const std::filesystem::path& out_path) {
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for a child; gives the exit code, or 128 + the signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using platform::test::start_test_child;

// Polls `done` every 20 ms until it holds or `limit` passes.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    ::usleep(20000);
  }
  return done();
}

}  // namespace lockwren::platform::cf::test
