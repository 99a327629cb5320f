#pragma once
// The Unicode White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as a fixed
// list so the rule does not move with a library's Unicode version.
#include <string_view>

namespace lockwren::core {

bool is_white_space(char32_t c);
// The text without white space at either end; a malformed sequence ends the
// trim on its side.
std::string_view trim_white_space(std::string_view text);

}  // namespace lockwren::core
