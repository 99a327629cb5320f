#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <lockwren/client/wire/json_value.hpp>

namespace lockwren::sync {

// The member `key` of a stored JSON object; null when the value is no object
// or has no such member.
inline const client::wire::JsonValue* json_member(const client::wire::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

inline std::optional<std::string> string_member(const client::wire::JsonValue& value, std::string_view key) {
  const client::wire::JsonValue* found = json_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace lockwren::sync
