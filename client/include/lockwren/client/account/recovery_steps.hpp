#pragma once
// The data-directory services the recovery's new-password step relies on.
// Before the recovery completes, the data directory of an earlier login on this system (a profile, or the
// protected files an unfinished sign-up left) is set aside: renamed to
// "<name>-opzij-<seconds since 1970>" beside itself, with "-2", "-3" and so
// on while that name is taken. Nothing in it is removed. The system then
// becomes a new device of the recovered account.
//
// Every call blocks for its file work.
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::client::account {

inline constexpr std::string_view kSetAsideInfix = "-opzij-";

// The path when it is absolute, else storage "path".
tl::expected<std::filesystem::path, FfiError> require_absolute_path(const std::filesystem::path& path);

// The current time as decimal seconds since 1970; "0" before 1970.
std::string unix_time_string();

// Whether "profiel.json" exists in the data directory.
bool profile_exists(const std::filesystem::path& data_dir);

// Renames the data directory beside itself as above, never over an existing
// name; the new path, or storage "io".
tl::expected<std::filesystem::path, FfiError> set_aside_data_dir(const std::filesystem::path& data_dir,
                                                                 std::string_view time);

// Without "profiel.json" but with one of the three protected files, sets the
// data directory aside under the current time: whether it did, or the
// failure of set_aside_data_dir.
tl::expected<bool, FfiError> set_aside_unfinished_signup(const std::filesystem::path& data_dir);

}  // namespace lockwren::client::account
