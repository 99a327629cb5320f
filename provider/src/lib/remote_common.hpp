#pragma once
// Small helpers the remote application's files share (paths relative to the
// root, identities as bytes, engine values as the index keeps them).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/win/paths.hpp>

namespace lockwren::provider::remote {

inline std::string join_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

// The parent path ("" for an item at the top).
inline std::string parent_path_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

inline std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

inline std::uint64_t modified_of(std::int64_t ms) { return ms > 0 ? static_cast<std::uint64_t>(ms) : 0; }

inline std::uint32_t deeper(std::uint32_t depth) { return depth == UINT32_MAX ? depth : depth + 1; }

}  // namespace lockwren::provider::remote
