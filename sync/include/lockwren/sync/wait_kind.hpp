#pragma once
// Why a unit waits, in its stored order (folder status numbers 1 to 6).
#include <cstdint>
#include <optional>
#include <string_view>

namespace lockwren::sync {

enum class WaitKind : std::uint8_t { offline, read_only, quota_full, rotation_required, unavailable, busy };

// "offline", "read_only", "quota_full", "rotation_required", "unavailable", "busy".
std::string_view wait_kind_name(WaitKind kind);
std::optional<WaitKind> parse_wait_kind(std::string_view name);

}  // namespace lockwren::sync
