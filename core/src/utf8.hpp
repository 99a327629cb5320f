#pragma once
// Strict UTF-8 reading, shared by every decoder that takes text.
#include <lockwren/core/bytes.hpp>

#include <cstddef>
#include <string_view>

namespace lockwren::core::detail {

// One scalar value from UTF-8 at text[at]; false for a malformed sequence
// (stray continuation byte, truncation, overlong form, surrogate, > U+10FFFF).
bool next_scalar(std::string_view text, std::size_t& at, char32_t& out);

// True when the whole of bytes is well-formed UTF-8 (empty included).
bool is_utf8(ByteView bytes);

}  // namespace lockwren::core::detail
