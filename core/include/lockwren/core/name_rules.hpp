#pragma once
// The byte limit and the refused characters of an item name, shared by the
// check of names (sync) and the names the client makes itself (conflict
// copies), so a made name always passes the check.
#include <cstddef>

namespace lockwren::core {

inline constexpr std::size_t kMaxNameBytes = 255;  // bytes of UTF-8

// C0, DEL and C1.
constexpr bool is_control_char(char32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

// A slash, a backslash or a control character.
constexpr bool is_refused_name_char(char32_t code) { return code == U'/' || code == U'\\' || is_control_char(code); }

}  // namespace lockwren::core
