#pragma once
// Whose synchronised folder it is. The owner marker "map-eigenaar.txt" in the
// data directory names the account the folder belongs to; before every
// connection a folder that holds files of another account (or of no known
// one) is renamed aside in its parent, and a fresh folder is started, so
// nothing of it reaches the signed-in account and nothing is thrown away.
//
// Account texts are compared and written trimmed and lower-cased. Every
// call blocks on file I/O: run it on the blocking pool. Not safe against a
// second caller on the same folder at once (the engine start runs one
// attempt at a time).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/provider/win/registration.hpp>

namespace lockwren::app {

inline constexpr std::string_view kFolderOwnerFile = "map-eigenaar.txt";

enum class FolderOwnership : std::uint8_t { ours = 0, absent = 1, foreign = 2 };

// The marker's account, or none (missing, unreadable, not UTF-8, blank).
std::optional<std::string> read_folder_owner(const std::filesystem::path& data_dir);
// Creates the root and the data directory, then writes the marker; storage
// "io" on any failure.
tl::expected<void, client::account::FfiError> write_folder_owner(const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view account);
// A missing marker is success; storage "io" otherwise.
tl::expected<void, client::account::FfiError> remove_folder_owner(const std::filesystem::path& data_dir);

// Ours when the marker names the account (the folder is not looked at);
// absent when the root is missing or holds only ignored names; foreign
// otherwise, also when it cannot be listed.
FolderOwnership folder_ownership(const std::filesystem::path& data_dir, const std::filesystem::path& root,
                                 std::string_view account);

// Renames the root to "Lockwren (vorig account <date>)" in its parent, or
// "... <date> <n>)" from n = 2 while that name is taken. Storage "path" for
// a root without parent, "map_vorig_account" when the rename fails.
tl::expected<std::filesystem::path, client::account::FfiError> move_folder_aside(const std::filesystem::path& root,
                                                                                 std::string_view date);

// YYYY-MM-DD in UTC; a time before 1970 gives 1970-01-01.
std::string utc_date(std::chrono::system_clock::time_point when);
std::string today_utc_date();

// The sentence telling where the previous folder went.
std::string previous_folder_notice(const std::filesystem::path& moved);

// Settles the folder before a connection. Ours or absent: other own
// registrations go, the marker is written, no notice. Foreign: every own
// registration goes, the folder moves aside, the marker is written (making
// an empty root), and the notice is returned.
tl::expected<std::optional<std::string>, client::account::FfiError> park_previous_account_folder(
    const std::filesystem::path& data_dir, const std::filesystem::path& root, std::string_view account,
    const std::string& keep_id, const provider::win::RegistryPlace& registry = {});

}  // namespace lockwren::app
