/*
 * Handles the data directory around recovery and signup. An unfinished signup is recognised by
 * leftover files without a profile; its whole directory is then renamed to a free name beside it
 * and an empty one is made in its place. Nothing is deleted.
 */
#include <lockwren/client/account/recovery_steps.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>

#include <lockwren/client/account/profile_store.hpp>

namespace lockwren::client::account {

namespace fs = std::filesystem;

namespace {

using Kind = FfiError::Kind;

FfiError storage(std::string detail) { return FfiError{Kind::storage, 0, std::move(detail)}; }

bool present(const fs::path& path) {
  std::error_code ec;
  // Looks at the name itself, so a dangling symlink counts as present; a failed lookup counts as
  // absent.
  return fs::exists(fs::symlink_status(path, ec));
}

// Names beyond this many taken ones are not worth trying.
constexpr int kMaxSetAsideSuffix = 1000;

}  // namespace

tl::expected<fs::path, FfiError> require_absolute_path(const fs::path& path) {
  if (!path.is_absolute()) return tl::unexpected(storage("path"));
  return path;
}

std::string unix_time_string() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Whole seconds, so 1700000000.9 gives "1700000000"; a clock set before 1970 gives "0".
  return seconds > 0 ? std::to_string(seconds) : std::string("0");
}

bool profile_exists(const fs::path& data_dir) {
  std::error_code error;
  return fs::is_regular_file(data_dir / kProfileFileName, error);
}

tl::expected<fs::path, FfiError> set_aside_data_dir(const fs::path& data_dir, std::string_view time) {
  fs::path dir = data_dir;
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/Lockwren/" names the same directory
  // Refuses a bare relative name, which has no parent part, and the root, which is its own parent.
  if (!dir.has_parent_path() || dir.parent_path() == dir) return tl::unexpected(storage("path"));
  const std::string base = std::string(kSetAsidePrefix) + std::string(time);
  for (int n = 1; n <= kMaxSetAsideSuffix; ++n) {
    // The first try has no suffix; with time "1700000000" the second ends in "1700000000-2".
    const fs::path target = dir.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over an existing name: rename(2) would replace an empty directory.
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      std::error_code error;
      // Makes the data directory again along with the one inside it, since the rename took the old
      // one away.
      fs::create_directories(dir / kTempDirName, error);
      if (error) return tl::unexpected(storage("io"));
      return target;
    }
    // Only a taken name is worth another number; other errors would come back for each of them.
    if (errno != EEXIST && errno != ENOTEMPTY) return tl::unexpected(storage("io"));
  }
  return tl::unexpected(storage("io"));
}

tl::expected<bool, FfiError> set_aside_unfinished_signup(const fs::path& data_dir) {
  // A directory with a profile is in use and stays where it is.
  if (profile_exists(data_dir)) return false;
  const bool leftovers = present(data_dir / kKekFileName) || present(data_dir / kRecoveryCheckFileName) ||
                         present(data_dir / kDeviceFileName);
  if (!leftovers) return false;
  auto moved = set_aside_data_dir(data_dir, unix_time_string());
  if (!moved) return tl::unexpected(std::move(moved.error()));
  return true;
}

}  // namespace lockwren::client::account
