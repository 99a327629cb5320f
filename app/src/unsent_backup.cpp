/*
 * Copies the database, its side files and the spool directory into a new folder beside the data
 * directory. The caller gets nullopt when there is nothing to copy, the folder's path when
 * everything was copied, and an error otherwise. A half-made copy is removed before the error is
 * returned, so a returned path stands for a complete one.
 */
#include <lockwren/app/unsent_backup.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace lockwren::app {

namespace fs = std::filesystem;
using client::account::FfiError;

namespace {

// The copy holds plain names and content: its folders are this user's alone.
std::error_code make_private_dir(const fs::path& dir) {
  // The mode is set at creation, so the folder is at no moment open to others. mkdir fails on a
  // name that exists, so the target must be new.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

std::error_code copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code error = make_private_dir(target);
  if (error) return error;
  fs::directory_iterator entries(source, error);
  if (error) return error;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    const fs::file_status status = entry.symlink_status(error);
    if (error) return error;
    const fs::path to = target / entry.path().filename();
    // symlink_status does not follow links, and links are neither copied nor entered, so the
    // recursion stays inside the source tree and cannot loop.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto failed = copy_tree(entry.path(), to)) return failed;
      continue;
    }
    // A hard link needs no extra space, but both names then share one file: a write in place
    // through one shows in the other. Where linking fails, the content is copied instead.
    fs::create_hard_link(entry.path(), to, error);
    if (!error) continue;
    error.clear();
    fs::copy_file(entry.path(), to, error);
    if (error) return error;
  }
  // A failed increment makes entries the end iterator and leaves its code in error, so the loop
  // ends and the failure is returned here.
  return error;
}

tl::expected<std::optional<fs::path>, FfiError> back_up_unsent_work(const AppPaths& paths, std::string_view stamp) {
  std::vector<fs::path> files;
  // The database itself and SQLite's two side files: committed changes may still be only in the
  // -wal file, so the copy needs them together.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = paths.database;
    file += suffix;
    std::error_code error;
    if (fs::exists(file, error)) files.push_back(std::move(file));
  }
  fs::path spool = paths.database;
  spool += ".spool";
  std::error_code error;
  const bool has_spool = fs::is_directory(fs::symlink_status(spool, error));
  if (files.empty() && !has_spool) return std::nullopt;

  const fs::path parent = paths.data_dir.parent_path();
  // A relative path of one part has an empty parent and "/" is its own parent; neither leaves a
  // place beside the data directory.
  if (parent.empty() || parent == paths.data_dir) return tl::unexpected(client::account::ffi_storage_error("path"));
  const std::string name = "Lockwren-niet-verstuurd-" + std::string(stamp);
  fs::path folder = parent / name;
  // A taken name gets -2, then -3 and so on. symlink_status makes a dangling link count as taken
  // too.
  for (int n = 2; fs::exists(fs::symlink_status(folder, error)); ++n)
    folder = parent / (name + "-" + std::to_string(n));
  if (make_private_dir(folder)) return tl::unexpected(client::account::ffi_storage_error("io"));

  bool copied = true;
  for (const fs::path& file : files) {
    // Full copies, not the hard links of copy_tree, so later writes to the live database do not
    // reach the backup.
    if (!fs::copy_file(file, folder / file.filename(), error) || error) {
      copied = false;
      break;
    }
  }
  // copy_tree returns an error code, so true means that it failed.
  if (copied && has_spool && copy_tree(spool, folder / spool.filename())) copied = false;
  if (!copied) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return tl::unexpected(client::account::ffi_storage_error("io"));
  }
  return folder;
}

}  // namespace lockwren::app
