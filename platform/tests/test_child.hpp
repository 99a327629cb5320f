#pragma once
// Runs this test program again as a second process, restricted to `filter`,
// with extra variables. The sharding variables of the parent's run are
// dropped: under GTEST_TOTAL_SHARDS the child would run only its own shard of
// the filter, often nothing, and exit 0 without doing its part.
// Everything is built before posix_spawn, whose child only opens the output
// and execs: a forked child that called setenv would allocate, and under ASan
// it hangs for good when another thread held an allocator lock at the fork
// (a busy loopback server, a loaded machine).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lockwren::platform::test {

// The child's pid, or -1. Its output goes to `out_path` when one is given,
// else where the parent's goes.
inline pid_t start_test_child(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                              const std::optional<std::filesystem::path>& out_path = std::nullopt) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool dropped = name == "GTEST_SHARD_INDEX" || name == "GTEST_TOTAL_SHARDS" ||
                         name == "GTEST_SHARD_STATUS_FILE" ||
                         std::any_of(env.begin(), env.end(), [&](const auto& set) { return set.first == name; });
    if (!dropped) entries.emplace_back(text);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_path) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t child = -1;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

// A pipe for talking to a started child: the end `child_end` (0 read,
// 1 write) is inherited under its number, the other is closed at the exec so
// that only this process holds it.
inline bool pipe_to_child(int (&fds)[2], int child_end) {
  return ::pipe2(fds, O_CLOEXEC) == 0 && ::fcntl(fds[child_end], F_SETFD, 0) == 0;
}

}  // namespace lockwren::platform::test
