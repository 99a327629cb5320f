#pragma once
// Runs this test program again as a second process, restricted to the given
// tests. The sharding variables of the parent's run are dropped: under
// GTEST_TOTAL_SHARDS the child would run only its own shard of the filter,
// often nothing, and exit 0 without ever doing the second process's part.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace lockwren::sync::test {

// Returns the child's pid (or -1); the child never returns from here.
inline pid_t start_test_child(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter_arg = "--gtest_filter=" + filter;
  const pid_t child = ::fork();
  if (child == 0) {
    for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), filter_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

}  // namespace lockwren::sync::test
