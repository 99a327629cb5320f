#pragma once
// For tests that show a file stays private whatever the umask: the
// permission bits of a path as lstat sees them, and a umask held for a scope.
#include <sys/stat.h>

#include <filesystem>

namespace lockwren::file_modes {

// 0 when nothing is there.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : kept_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(kept_); }

 private:
  mode_t kept_;
};

}  // namespace lockwren::file_modes
