/*
 * Deletes a directory and everything below it, depth first, by way of directory descriptors.
 * remove_tree_nofollow opens the root and hands the descriptor to remove_contents, which empties
 * it and calls itself for each subdirectory; the emptied root is then removed by its path. The
 * first failure ends the walk and comes back as an errno value.
 */
#include "store/remove_tree.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lockwren::sync::detail {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Platforms differ in which of the two errors a link gives when O_NOFOLLOW and O_DIRECTORY are
// combined, so both count.
bool swapped_for_non_directory(int error) { return error == ELOOP || error == ENOTDIR; }

// Removes everything inside the directory open at dir_fd; takes the descriptor.
int remove_contents(int dir_fd) {
  // On success the stream owns dir_fd, and closedir closes it; only a failed fdopendir leaves it
  // to be closed by hand.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    return error;
  }
  // Names first, removal after: readdir gives no promise about a directory
  // that changes while it is read.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null at the end as well as on failure, and only a cleared errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int error = errno;
        ::closedir(dir);
        return error;
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }

  int result = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dir_fd, name.c_str(), kDirFlags);
      if (child < 0) {
        if (errno == ENOENT) continue;
        // An entry that stopped being a directory after fstatat falls through to the plain unlink
        // below.
        if (!swapped_for_non_directory(errno)) {
          result = errno;
          break;
        }
      } else {
        if (const int error = remove_contents(child); error != 0) {
          result = error;
          break;
        }
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        result = errno;
        break;
      }
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = errno;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

int remove_tree_nofollow(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), kDirFlags);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (swapped_for_non_directory(errno)) {
      return ::unlink(dir.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    }
    return errno;
  }
  if (const int error = remove_contents(fd); error != 0) return error;
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace lockwren::sync::detail
