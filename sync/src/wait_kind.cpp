/*
 * Converts wait kinds to names and back by position, so the table must follow the enum's values
 * from 0.
 */
#include "lockwren/sync/wait_kind.hpp"

#include <array>

namespace lockwren::sync {

namespace {
constexpr std::array<std::string_view, 6> kNames = {"offline",           "read_only",   "quota_full",
                                                    "rotation_required", "unavailable", "busy"};
}  // namespace

// A value outside the table makes at() throw.
std::string_view wait_kind_name(WaitKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }

// Names match exactly; an unknown one gives none.
std::optional<WaitKind> parse_wait_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<WaitKind>(i);
  }
  return std::nullopt;
}

}  // namespace lockwren::sync
