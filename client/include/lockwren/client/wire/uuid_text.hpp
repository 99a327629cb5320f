#pragma once
// UUID text written into a buffer the caller owns, for callers that build a
// longer text out of several ids (item keys) without a string per id.
#include <cstddef>

#include <lockwren/core/bytes.hpp>

namespace lockwren::client::wire {

inline constexpr std::size_t kUuidTextSize = 36;

// format_uuid's form, kUuidTextSize characters from `out` on; returns the end.
char* write_uuid(const core::ByteArray<16>& id, char* out) noexcept;

}  // namespace lockwren::client::wire
