#pragma once
// The Unicode white space around a server text, after the client's
// sanitize_server_text has cleaned it.
#include <string_view>

namespace lockwren::sync::detail {

std::string_view trim_unicode_space(std::string_view text);

// The White_Space property, as a fixed list so the rule does not move with
// the Unicode version of a library.
bool is_white_space(char32_t c);

}  // namespace lockwren::sync::detail
