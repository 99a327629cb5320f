#pragma once
// Texts that the server wrote, before anyone sees them: every control
// character (below U+0020, U+007F to U+009F) and every invisible or
// direction-changing format character (U+061C, U+200B-U+200F, U+2028-U+202E,
// U+2060-U+2069, U+FEFF) becomes one "?", so a server cannot forge a line
// break or reorder what a screen or a log shows. A byte that is not UTF-8 is
// shown as "?" as well. Everything else is copied unchanged.
#include <string>
#include <string_view>

namespace lockwren::client::api {

std::string sanitize_server_text(std::string_view text);

}  // namespace lockwren::client::api
