#pragma once
// The Unicode white space around a server text, after the client's
// sanitize_server_text has cleaned it.
#include <string_view>

namespace lockwren::sync::detail {

std::string_view trim_unicode_space(std::string_view text);

}  // namespace lockwren::sync::detail
