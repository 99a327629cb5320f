#pragma once
// A second process of this test program, and what it is handed.
#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>

#include "test_child.hpp"

namespace lockwren::sync::test {

using platform::test::pipe_to_child;
using platform::test::start_test_child;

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
