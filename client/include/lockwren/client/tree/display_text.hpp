#pragma once
// Server-given text (names, e-mail addresses) before it reaches a message,
// a notice or a folder's display name, and the fixed texts the pull round
// reads back to tell a rollback and a fork apart.
#include <lockwren/core/bytes.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace lockwren::client::tree {

// The bytes read as UTF-8, each invalid sequence (its maximal subpart) made
// U+FFFD, then every control, invisible or direction-changing character
// replaced by "?" one for one, so a name cannot forge a line or reorder the
// text around it.
std::string sanitize_display_text(std::string_view bytes);
std::string sanitize_display_text(core::ByteView bytes);

// "Splitsing: de kop van {id} past niet op deze keten."
std::string fork_text(const core::ByteArray<16>& id);

// The text of a chain that no longer holds a head this device saw, naming
// that head's seq. The pull round recognises it by its first 70 bytes.
std::string rollback_text(std::uint64_t seq);

inline constexpr std::string_view kRollbackPrefix =
    "De server toont een andere geschiedenis van deze map dan je eerder zag";
inline constexpr std::string_view kForkPrefix = "Splitsing: de kop van ";

}  // namespace lockwren::client::tree
