#pragma once
// What "the same name" is in a sync root, and which names Windows accepts.
// One rule for the model, the provider's path keys and the engine's name_key,
// so disk, index and engine never disagree. Pure functions; any thread.
#include <string>
#include <string_view>

namespace lockwren::platform::cf {

// The comparison key of a name: NFC, ICU's full lower-case mapping in the
// root locale (not case folding: "ß" stays), NFC again so the key is itself
// normalised. Bytes that are not UTF-8 read as U+FFFD. An NFD and an NFC
// spelling of one name give one key.
std::string fold_case(std::string_view name);

// True when Windows would create an item of this name: valid UTF-8, not
// empty, no character below U+0020 and none of "*/:<>?\|, no trailing space
// or full stop, no reserved device stem (CON, PRN, AUX, NUL, COM1-9 and
// LPT1-9 including the superscripts 1, 2 and 3, before the first full stop,
// trailing spaces dropped), at most 255 UTF-16 units.
bool is_windows_name(std::string_view name);

// The reserved-device-stem test of is_windows_name alone: CON, PRN, AUX,
// NUL, COM1-9 or LPT1-9 (superscripts 1-3 included) in any letter case,
// before the first full stop, trailing spaces dropped.
bool has_reserved_device_stem(std::string_view name);

// The name's length in UTF-16 units, the unit of Windows' 255 limit.
std::size_t utf16_length(std::string_view name);

}  // namespace lockwren::platform::cf
