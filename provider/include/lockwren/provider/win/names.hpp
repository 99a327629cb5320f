#pragma once
// Names the folder never synchronises, Windows-safe forms of server names,
// and the first component of a relative path. Pure functions; any thread.
#include <string>
#include <string_view>

namespace lockwren::provider::win {

// System litter, desktop settings and office lock and temporary files.
bool is_ignored_name(std::string_view name);
// The marker files the system itself writes into folders (desktop.ini,
// thumbs.db, .ds_store, .localized, "Icon\r"): the only entries removing a
// vanished folder may delete with it.
bool is_system_marker_name(std::string_view name);
// A name Windows accepts derived from a server name; never empty.
std::string windows_safe_name(std::string_view name);
// The part of a '/'-separated relative path before its first '/'.
std::string first_component(std::string_view relative);

}  // namespace lockwren::provider::win
