#pragma once
// Runs this test program again as a second process, restricted to the given
// tests. The sharding variables of the parent's run are dropped: under
// GTEST_TOTAL_SHARDS the child would run only its own shard of the filter,
// often nothing, and exit 0 without ever doing the second process's part.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>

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

// Ends the child as a crash would: no destructor runs, nothing is flushed.
[[noreturn]] inline void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Ids and fields handed to a child in one environment variable.
inline std::string hex_of(const Uuid& id) { return core::to_hex(core::ByteView(id.data(), id.size())); }

inline Uuid uuid_of(std::string_view hex) {
  core::Bytes bytes;
  Uuid id{};
  if (!core::from_hex(hex, bytes) || bytes.size() != id.size()) throw std::runtime_error("id");
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

inline std::vector<std::string> split_fields(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(text.substr(from));
  return parts;
}

}  // namespace lockwren::sync::test
