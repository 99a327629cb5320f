#pragma once
// Unsigned numbers written as text in meta values and sync anchors.
#include <cstdint>
#include <optional>
#include <string_view>

namespace lockwren::sync {

// An optional "+", then one or more digits "0" to "9" and nothing else, at
// most 2^64 - 1; anything else is none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace lockwren::sync
