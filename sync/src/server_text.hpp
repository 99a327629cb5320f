#pragma once
// Server-written texts before they are shown: control, invisible and
// direction-changing characters become "?" (a forged line or reordered text
// must not reach a screen), and the Unicode white space around a text.
#include <string>
#include <string_view>

namespace lockwren::sync::detail {

std::string sanitize_server_text(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace lockwren::sync::detail
