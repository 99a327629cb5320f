#pragma once
// The rules for the names of files, folders and mount points: which names are
// acceptable, how a name from outside becomes one, how two names compare and
// how a mount point for a shared folder gets a free name. Lengths are bytes of
// UTF-8. Only validate_name refuses anything; the others take any bytes,
// including bytes that are not UTF-8 (each invalid sequence reads as U+FFFD).
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

inline constexpr std::size_t kMaxNameBytes = 255;

// Shown for a shared folder whose own name leaves nothing usable.
inline constexpr std::string_view kSharedFolderFallbackName = "Gedeelde map";

// Name keys already taken among siblings.
using TakenNames = std::set<std::string, std::less<>>;

// Ok, or invalid_name with the text of the first check that fails: empty,
// "." or "..", a slash or backslash, a control character, over 255 bytes.
tl::expected<void, SyncError> validate_name(std::string_view name);

// A name validate_name accepts: format characters dropped, slashes and
// control characters as "_", cut before the character that would pass 255
// bytes; "_" for what would be empty, "." or "..".
std::string sanitize_name(std::string_view raw);

// The name under which a shared folder is shown: "/" and ":" as "?",
// sanitised, leading blanks and dots and trailing blanks dropped;
// "Gedeelde map" when nothing or only "_" is left.
std::string shared_folder_name(std::string_view raw);

// The comparison key of a name: NFC, the full Unicode lower-case mapping (not
// case folding: "ß" stays), NFC again. Two names collide when their keys do.
std::string name_key(std::string_view raw);
inline std::string name_key(core::ByteView raw) {
  return name_key(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// shared_folder_name(raw), or the first of "<name> (2)", "<name> (3)"... whose
// key is not taken ("Gedeelde map (n)" where the long name would not fit).
std::string free_mount_name(std::string_view raw, const TakenNames& taken);

// The id in a member of a stored JSON detail: none unless value is an object
// whose member key is a string holding UUID text.
std::optional<Uuid> json_uuid_member(const client::wire::JsonValue& value, std::string_view key);

}  // namespace lockwren::sync
