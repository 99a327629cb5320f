#pragma once
// The data-directory services the login, enrolment and recovery steps rely
// on. The data directory of an earlier login on this system (a profile, or
// the protected files an unfinished sign-up left) is set aside: renamed to
// "Lockwren-opzij-<seconds since 1970>" beside itself, with "-2", "-3" and so
// on while that name is taken, and a fresh empty one with its "tmp" made in
// its place. Nothing in it is removed. The system then becomes a new device.
//
// Every call blocks for its file work.
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::client::account {

inline constexpr std::string_view kSetAsidePrefix = "Lockwren-opzij-";
inline constexpr std::string_view kTempDirName = "tmp";

// The path when it is absolute, else storage "path".
tl::expected<std::filesystem::path, FfiError> require_absolute_path(const std::filesystem::path& path);

// The current time as decimal seconds since 1970; "0" before 1970.
std::string unix_time_string();

// Whether "profiel.json" in the data directory is a regular file (a
// directory of that name, or a link to one, is no profile).
bool profile_exists(const std::filesystem::path& data_dir);

// Renames the data directory beside itself as above, never over an existing
// name, then makes the fresh one; the new path, or storage "io" (after the
// move when only the fresh directory could not be made).
tl::expected<std::filesystem::path, FfiError> set_aside_data_dir(const std::filesystem::path& data_dir,
                                                                 std::string_view time);

// Without "profiel.json" but with one of the three protected files, sets the
// data directory aside under the current time: whether it did, or the
// failure of set_aside_data_dir.
tl::expected<bool, FfiError> set_aside_unfinished_signup(const std::filesystem::path& data_dir);

}  // namespace lockwren::client::account
