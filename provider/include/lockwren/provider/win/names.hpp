#pragma once
// Names the folder never synchronises, Windows-safe forms of server names,
// and the first component of a relative path. Pure functions; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lockwren::provider::win {

// System litter, desktop settings and office lock and temporary files.
bool is_ignored_name(std::string_view name);
// The marker files the system itself writes into folders (desktop.ini,
// thumbs.db, .ds_store, .localized, "Icon\r"): the only entries removing a
// vanished folder may delete with it.
bool is_system_marker_name(std::string_view name);
// A name Windows accepts derived from a server name; never empty, and short
// enough (at most 242 UTF-16 units) that its numbered forms "stem (n).ext"
// are accepted too: the stem is shortened, the extension kept.
std::string windows_safe_name(std::string_view name);
// The numbered form of a safe name: "stem (n).ext", split at the last '.'
// unless that is the first character ("archief.tar (2).gz", ".profiel (2)").
std::string numbered_name(std::string_view safe, std::uint64_t n);
// The stem and extension a numbered form keeps apart.
std::pair<std::string_view, std::string_view> split_for_number(std::string_view safe);
// Whether the name is exactly one of the numbered forms of the safe name.
bool is_numbered_form(std::string_view name, std::string_view safe);
// Whether a local name is the safe form of the server name up to letter
// case, or exactly one of its numbered forms.
bool matches_remote_name(std::string_view local, std::string_view server);
// The part of a '/'-separated relative path before its first '/'.
std::string first_component(std::string_view relative);

}  // namespace lockwren::provider::win
