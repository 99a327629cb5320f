#pragma once
// Texts that the server wrote, before anyone sees them: every control
// character (general category Cc), format character (Cf, which holds the
// direction marks, soft hyphen, tag characters and the like), line or
// paragraph separator (Zl, Zp) and every other default-ignorable code point
// (fillers, variation selectors, the combining grapheme joiner) becomes one
// "?", so a server cannot forge a line break, hide text or reorder what a
// screen or a log shows. The properties come from ICU. A byte that is not
// UTF-8 is shown as "?" as well. Everything else is copied unchanged.
//
// This is the one place that cleans server and display texts; the display
// text of client/tree and the engine's texts go through it.
#include <string>
#include <string_view>

namespace lockwren::client::api {

std::string sanitize_server_text(std::string_view text);

}  // namespace lockwren::client::api
