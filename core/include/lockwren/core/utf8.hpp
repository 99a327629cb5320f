#pragma once
// Strict UTF-8 reading: the one check of the whole program, for decoders,
// the local state and the JSON writer alike.
#include <lockwren/core/bytes.hpp>

#include <cstddef>
#include <string_view>

namespace lockwren::core {

// One scalar value from UTF-8 at text[at] (at < text.size()), moving at past
// it; false for a malformed sequence (stray continuation byte, truncation,
// overlong form, surrogate, > U+10FFFF), and then at is left where it was.
bool next_scalar(std::string_view text, std::size_t& at, char32_t& out);

// True when the whole text is well-formed UTF-8 (empty included).
bool is_utf8(std::string_view text);
bool is_utf8(ByteView bytes);

}  // namespace lockwren::core
