// The Linux SyncFs. Every call below a root works on descriptors opened from
// the root's own descriptor, so a path is checked and used in one step and a
// link swapped in between two calls cannot lead outside the root.
#include <lockwren/sync/fs/sync_fs.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/file_io.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include "fs/sync_fs_walk.hpp"

namespace lockwren::sync {

namespace detail {
namespace {
std::atomic<bool> g_openat2_allowed{true};
}  // namespace

void allow_openat2(bool allowed) { g_openat2_allowed.store(allowed); }
}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Internal results carry the error kind; the boundary makes it a SyncError.
template <class T>
using Io = tl::expected<T, IoErrorKind>;

tl::unexpected<IoErrorKind> fail(IoErrorKind kind) { return tl::unexpected(kind); }
tl::unexpected<IoErrorKind> fail_errno(int error_number) {
  return tl::unexpected(io_error_kind_from_errno(error_number));
}

template <class T>
FsResult<T> to_sync(Io<T>&& result) {
  if (!result) return tl::unexpected(io_error_from_kind(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

using platform::Fd;

// A link or a file where a directory was needed.
IoErrorKind dir_walk_error(int error_number) {
  if (error_number == ELOOP || error_number == ENOTDIR) return IoErrorKind::NotADirectory;
  return io_error_kind_from_errno(error_number);
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

FsKind kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FsKind::link;
  if (S_ISDIR(st.st_mode)) return FsKind::directory;
  return FsKind::file;
}

std::int64_t to_ms(const struct timespec& t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t sec = t.tv_sec;
  if (sec > kMax / 1000) return kMax;
  if (sec < kMin / 1000 + 1) return kMin;
  const std::int64_t ms = sec * 1000;
  const std::int64_t part = t.tv_nsec / 1'000'000;
  return ms > kMax - part ? kMax : ms + part;
}

// A modification time to set, the access time left alone.
std::array<struct timespec, 2> mtime_times(std::int64_t modified_ms) {
  std::int64_t seconds = modified_ms / 1000;
  std::int64_t millis = modified_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::array<struct timespec, 2> times{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(millis * 1'000'000);
  return times;
}

FsStat to_stat(const struct stat& st) {
  FsStat out;
  out.kind = kind_of(st);
  out.size = out.kind == FsKind::file ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified_ms = to_ms(st.st_mtim);
  return out;
}

Io<std::optional<struct stat>> lstat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return fail(dir_walk_error(errno));
}

// A file at from in from_dir renamed to to in to_dir: false when nothing, or
// no file, is there.
Io<bool> rename_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  auto present = lstat_at(from_dir, from);
  if (!present) return fail(present.error());
  if (!*present || kind_of(**present) != FsKind::file) return false;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return fail_errno(errno);
  return true;
}

// A name of one entry in a directory: no separator, no NUL, not . or ..
bool single_component_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

constexpr int kPathDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A directory opened to list its entries or to flush them.
constexpr int kReadDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One component at a time, O_PATH descriptors, never following a link; the
// last one opened with dir_flags.
Io<Fd> walk_nofollow(int root, std::span<const std::string> components, int dir_flags = kPathDirFlags) {
  Io<Fd> current = Fd::borrow(root);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const int flags = i + 1 == components.size() ? dir_flags : kPathDirFlags;
    const int next = ::openat(current->get(), components[i].c_str(), flags | O_NOFOLLOW);
    if (next < 0) return fail(dir_walk_error(errno));
    *current = Fd(next);
  }
  return current;
}

enum class Openat2 { opened, failed, unavailable, busy };

std::atomic<bool> g_kernel_has_openat2{true};

bool openat2_usable() { return detail::g_openat2_allowed.load() && g_kernel_has_openat2.load(); }

std::string joined(std::span<const std::string> components) {
  std::string relative;
  for (const auto& name : components) {
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  return relative;
}

// openat2 beneath root, no link followed on the way or at the end; on
// failure errno tells why.
Openat2 openat2_beneath(int root, const std::string& relative, std::uint64_t flags, std::uint64_t mode, Fd& out) {
  struct open_how how {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out = Fd(static_cast<int>(fd));
      return Openat2::opened;
    }
    // A concurrent rename anywhere on the system can make the kernel ask for
    // a retry.
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == ENOSYS || errno == E2BIG || errno == EPERM) return Openat2::unavailable;
    return Openat2::failed;
  }
  return Openat2::busy;
}

Openat2 try_openat2(int root, std::span<const std::string> components, int dir_flags, Fd& out, IoErrorKind& error) {
  const Openat2 outcome = openat2_beneath(root, joined(components), static_cast<std::uint64_t>(dir_flags), 0, out);
  if (outcome == Openat2::failed) error = errno == EXDEV ? IoErrorKind::PermissionDenied : dir_walk_error(errno);
  return outcome;
}

// A file below root opened in one call, when the kernel can resolve beneath
// the root; none on any failure, and the caller takes its usual steps, which
// also tell which error it was (and find out whether openat2 is there).
std::optional<Fd> open_file_beneath(int root, std::span<const std::string> components, int flags, mode_t mode) {
  if (!openat2_usable()) return std::nullopt;
  Fd fd;
  const Openat2 outcome = openat2_beneath(root, joined(components), static_cast<std::uint64_t>(flags),
                                          static_cast<std::uint64_t>(mode), fd);
  if (outcome == Openat2::opened) return fd;
  if (outcome == Openat2::unavailable && errno == ENOSYS) g_kernel_has_openat2.store(false);
  return std::nullopt;
}

// The directory reached by components below root, as an O_PATH descriptor
// (or opened with dir_flags); the root itself is lent, not copied.
Io<Fd> open_dir_beneath(int root, std::span<const std::string> components, int dir_flags = kPathDirFlags) {
  if (components.empty()) return Fd::borrow(root);
  if (openat2_usable()) {
    Fd fd;
    IoErrorKind error{};
    switch (try_openat2(root, components, dir_flags, fd, error)) {
      case Openat2::opened: return fd;
      case Openat2::failed: return fail(error);
      case Openat2::unavailable: g_kernel_has_openat2.store(false); break;
      case Openat2::busy: break;  // renames keep racing the lookup: walk instead, just as safe
    }
  }
  return walk_nofollow(root, components, dir_flags);
}

struct Root {
  fs::path given;
  fs::path canonical;
  Fd fd;  // O_RDONLY | O_DIRECTORY
};

struct Resolved {
  const Root* root = nullptr;
  std::vector<std::string> components;
};

// Where the components of path after prefix start, or none when prefix does
// not lead it.
std::optional<fs::path::iterator> strip_prefix(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  return it;
}

// A parent directory and a name in it.
struct At {
  Fd dir;
  std::string name;
};

class LinuxSyncFs final : public SyncFs {
 public:
  explicit LinuxSyncFs(std::vector<Root> roots) : roots_(std::move(roots)) {}

  FsResult<std::optional<FsStat>> stat(const fs::path& path) override { return to_sync(stat_io(path)); }
  FsResult<std::vector<FsEntry>> list(const fs::path& dir) override { return to_sync(list_io(dir)); }
  FsResult<std::unique_ptr<FsReader>> open_read(const fs::path& path) override { return to_sync(open_read_io(path)); }
  FsResult<FsTemp> create_temp(const fs::path& dir, std::string_view final_name) override {
    return to_sync(create_temp_io(dir, final_name));
  }
  FsResult<FsTemp> create_unnamed(const fs::path& dir, std::string_view final_name) override {
    return to_sync(create_unnamed_io(dir, final_name));
  }
  FsResult<void> copy_new(const fs::path& source, const fs::path& target) override {
    return copy_to_new(source, target, std::nullopt, nullptr).map([](FsCopy) {});
  }
  FsResult<FsCopy> copy_new_open(const fs::path& source, const fs::path& target, std::int64_t modified_ms,
                                 const std::function<FsResult<void>(const FsStat&)>& check) override {
    return copy_to_new(source, target, modified_ms, &check);
  }
  FsResult<FsCopy> copy_new_open_unflushed(const fs::path& source, const fs::path& target, std::int64_t modified_ms,
                                           const std::function<FsResult<void>(const FsStat&)>& check) override {
    return copy_to_new(source, target, modified_ms, &check, false);
  }
  FsResult<FsCopy> copy_new_fed(const fs::path& source, const fs::path& target, std::int64_t modified_ms,
                                const std::function<FsResult<void>(const FsStat&)>& check, const CopyFeed& feed,
                                bool flush) override {
    return copy_to_new(source, target, modified_ms, &check, flush, &feed);
  }
  std::vector<FsResult<void>> sync_files_in(const fs::path& dir, const std::vector<std::string>& names) override;
  std::vector<FsResult<void>> sync_copies_in(const fs::path& dir, const std::vector<std::string>& names,
                                             const std::vector<std::shared_ptr<FsOpenCopy>>& open) override;
  FsResult<void> rename(const fs::path& source, const fs::path& target) override {
    return to_sync(rename_io(source, target, false));
  }
  FsResult<bool> rename_file(const fs::path& source, const fs::path& target) override {
    return to_sync(rename_kind_io(source, target, RenameKind::file_only));
  }
  FsResult<void> move_path(const fs::path& source, const fs::path& target) override {
    return to_sync(rename_io(source, target, true));
  }
  std::vector<FsResult<bool>> rename_files_in(const fs::path& dir,
                                              const std::vector<std::pair<std::string, std::string>>& names) override;
  FsResult<void> remove(const fs::path& path) override { return to_sync(unlink_io(path, 0)); }
  std::vector<FsResult<void>> remove_files_in(const fs::path& dir, const std::vector<std::string>& names) override;
  FsResult<void> remove_dir(const fs::path& path) override { return to_sync(unlink_io(path, AT_REMOVEDIR)); }
  FsResult<void> create_dir_all(const fs::path& dir) override { return to_sync(create_dir_all_io(dir)); }
  FsResult<void> flush_dir(const fs::path& dir) override { return to_sync(flush_dir_io(dir)); }
  FsResult<void> set_mtime(const fs::path& path, std::int64_t modified_ms) override {
    return to_sync(set_mtime_io(path, modified_ms));
  }
  FsResult<bool> case_insensitive(const fs::path& dir) override { return to_sync(case_insensitive_io(dir)); }

 private:
  Io<Resolved> resolve_under_root(const fs::path& path) const {
    if (path.empty()) return fail(IoErrorKind::PermissionDenied);
    if (has_nul(path)) return fail(IoErrorKind::InvalidInput);
    // An absolute path is used as given: no copy of it and its components.
    std::optional<fs::path> made_absolute;
    if (!path.is_absolute()) {
      std::error_code ec;
      made_absolute = fs::absolute(path, ec);
      if (ec) return fail(IoErrorKind::PermissionDenied);
    }
    const fs::path& absolute = made_absolute ? *made_absolute : path;
    for (const auto& root : roots_) {
      auto rest = strip_prefix(absolute, root.given);
      if (!rest) rest = strip_prefix(absolute, root.canonical);
      if (!rest) continue;
      Resolved resolved{&root, {}};
      for (auto it = *rest; it != absolute.end(); ++it) {
        const fs::path& part = *it;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.has_root_directory() || part.has_root_name()) {
          return fail(IoErrorKind::PermissionDenied);
        }
        resolved.components.push_back(part.native());
      }
      return resolved;
    }
    return fail(IoErrorKind::PermissionDenied);
  }

  Io<Resolved> resolve_inner(const fs::path& path) const {
    auto resolved = resolve_under_root(path);
    if (resolved && resolved->components.empty()) return fail(IoErrorKind::PermissionDenied);
    return resolved;
  }

  // The parent of an inner path, opened beneath its root.
  static Io<At> open_parent(const Resolved& resolved) {
    const auto& parts = resolved.components;
    auto dir = open_dir_beneath(resolved.root->fd.get(), std::span(parts).first(parts.size() - 1));
    if (!dir) return fail(dir.error());
    return At{std::move(*dir), parts.back()};
  }

  // The directory itself (the root included), as an O_PATH descriptor.
  static Io<Fd> open_dir(const Resolved& resolved) {
    return open_dir_beneath(resolved.root->fd.get(), resolved.components);
  }

  // The directory itself opened for reading its entries or flushing them,
  // in one step rather than a path descriptor and a second open of ".".
  // The root is opened anew, never lent.
  static Io<Fd> open_dir_to_read(const Resolved& resolved) {
    if (resolved.components.empty()) {
      const int fd = ::openat(resolved.root->fd.get(), ".", kReadDirFlags);
      if (fd < 0) return fail_errno(errno);
      return Fd(fd);
    }
    return open_dir_beneath(resolved.root->fd.get(), resolved.components, kReadDirFlags);
  }

  Io<std::optional<FsStat>> stat_io(const fs::path& path) const {
    auto resolved = resolve_under_root(path);
    if (!resolved) return fail(resolved.error());
    if (resolved->components.empty()) {
      struct stat st {};
      if (::fstat(resolved->root->fd.get(), &st) != 0) return fail_errno(errno);
      return to_stat(st);
    }
    auto at = open_parent(*resolved);
    if (!at) {
      if (at.error() == IoErrorKind::NotFound) return std::nullopt;
      return fail(at.error());
    }
    auto st = lstat_at(at->dir.get(), at->name);
    if (!st) return fail(st.error());
    if (!*st) return std::nullopt;
    return to_stat(**st);
  }

  Io<std::vector<FsEntry>> list_io(const fs::path& dir) const {
    auto resolved = resolve_under_root(dir);
    if (!resolved) return fail(resolved.error());
    auto dir_fd = open_dir_to_read(*resolved);
    if (!dir_fd) return fail(dir_fd.error());
    const int fd = dir_fd->release();  // the stream owns it from here
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      const int error_number = errno;
      ::close(fd);
      return fail_errno(error_number);
    }
    std::vector<FsEntry> entries;
    Io<void> outcome;
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) outcome = fail_errno(errno);
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      auto st = lstat_at(::dirfd(stream), name);
      if (!st) {
        outcome = fail(st.error());
        break;
      }
      if (!*st) continue;  // vanished while listing
      entries.push_back(FsEntry{core::lossy_utf8(name), to_stat(**st)});
    }
    ::closedir(stream);
    if (!outcome) return fail(outcome.error());
    std::sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
    return entries;
  }

  // Not blocking on a FIFO or device while it is opened. A regular file
  // ignores O_NONBLOCK, so it stays set (no call to clear it); a read that
  // still meets EAGAIN clears it then (make_blocking) and tries again.
  static constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

  // The opened file if it is a regular one; no link, directory or device.
  static Io<Fd> regular_file(Fd file, struct stat& st) {
    if (::fstat(file.get(), &st) != 0) return fail_errno(errno);
    if (S_ISDIR(st.st_mode)) return fail(IoErrorKind::IsADirectory);
    if (!S_ISREG(st.st_mode)) return fail(IoErrorKind::InvalidInput);
    return file;
  }

  // A regular file opened for reading; no link, directory or device.
  static Io<Fd> open_file_at(const At& at, struct stat& st) {
    const int fd = ::openat(at.dir.get(), at.name.c_str(), kReadFlags);
    if (fd < 0) return fail(errno == ELOOP ? IoErrorKind::InvalidInput : io_error_kind_from_errno(errno));
    return regular_file(Fd(fd), st);
  }

  Io<Fd> open_file(const fs::path& path, struct stat& st) const {
    auto resolved = resolve_under_root(path);
    if (!resolved) return fail(resolved.error());
    if (resolved->components.empty()) return fail(IoErrorKind::IsADirectory);
    if (auto direct = open_file_beneath(resolved->root->fd.get(), resolved->components, kReadFlags, 0)) {
      return regular_file(std::move(*direct), st);
    }
    auto at = open_parent(*resolved);
    if (!at) return fail(at.error());
    return open_file_at(*at, st);
  }
  Io<Fd> open_file(const fs::path& path) const {
    struct stat st {};
    return open_file(path, st);
  }

  class Reader final : public FsReader {
   public:
    explicit Reader(Fd fd) : fd_(std::move(fd)) {}
    FsResult<std::size_t> read(std::span<std::uint8_t> out) override {
      for (;;) {
        const ssize_t n = ::read(fd_.get(), out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || (errno == EAGAIN && make_blocking(fd_.get()))) continue;
        return tl::unexpected(io_error_from_errno(errno));
      }
    }
    std::optional<FsResult<std::size_t>> read_at(std::span<std::uint8_t> out, std::uint64_t offset) override {
      for (;;) {
        auto n = platform::pread_full(fd_.get(), out, static_cast<off_t>(offset));
        if (n) return *n;
        if (n.error() == EAGAIN && make_blocking(fd_.get())) continue;
        return tl::unexpected(io_error_from_errno(n.error()));
      }
    }

   private:
    Fd fd_;
  };

  // Reads by position from the start, whatever the descriptor's offset. A
  // file of a known length (a copy only we wrote) ends there without asking
  // the kernel once more.
  class PositionalReader final : public FsReader {
   public:
    PositionalReader(Fd fd, std::optional<std::uint64_t> length) : fd_(std::move(fd)), length_(length) {}
    // Reads a file whose descriptor others keep open too.
    PositionalReader(std::shared_ptr<const Fd> shared, std::optional<std::uint64_t> length)
        : fd_(Fd::borrow(shared->get())), shared_(std::move(shared)), length_(length) {}
    FsResult<std::size_t> read(std::span<std::uint8_t> out) override {
      if (length_) {
        const auto left = *length_ - std::min<std::uint64_t>(*length_, static_cast<std::uint64_t>(at_));
        if (left == 0) return std::size_t{0};
        out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
      }
      for (;;) {
        const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), at_);
        if (n >= 0) {
          at_ += n;
          return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return tl::unexpected(io_error_from_errno(errno));
      }
    }

   private:
    Fd fd_;
    std::shared_ptr<const Fd> shared_;
    std::optional<std::uint64_t> length_;
    off_t at_ = 0;
  };

  class OpenCopy final : public FsOpenCopy {
   public:
    explicit OpenCopy(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
    FsResult<void> sync() override {
      if (::fdatasync(fd_->get()) != 0) return tl::unexpected(io_error_from_errno(errno));
      return {};
    }

   private:
    std::shared_ptr<const Fd> fd_;
  };

  // A new file with the directory it was made in and its name there; an
  // unnamed one takes that name only when it has to.
  class Writer final : public FsWriter {
   public:
    Writer(Fd fd, Fd dir, std::string name, bool unnamed = false)
        : fd_(std::move(fd)), dir_(std::move(dir)), name_(std::move(name)), unnamed_(unnamed) {}
    FsResult<void> write(std::span<const std::uint8_t> data) override {
      auto wrote = write_all(fd_.get(), data);
      if (!wrote) return to_sync(std::move(wrote));
      written_ += data.size();
      // A large file's write-out starts piece by piece while the rest is
      // still coming, so the flush before its rename waits for the last
      // piece only, not for the whole file at once.
      start_write_out(fd_.get(), started_, written_);
      return {};
    }
    FsResult<void> sync() override {
      if (::fsync(fd_.get()) != 0) return tl::unexpected(io_error_from_errno(errno));
      return {};
    }
    FsResult<bool> rename_in_dir(std::string_view name) override {
      if (unnamed_) {
        const std::string wanted(name);
        if (single_component_name(name)) {
          auto linked = platform::link_unnamed(fd_.get(), dir_.get(), wanted.c_str());
          if (linked) {
            unnamed_ = false;
            return true;
          }
          if (linked.error() != EEXIST) return to_sync(Io<bool>(fail_errno(linked.error())));
        }
        // A name to replace, or one for the caller to rename to by path: the
        // file takes its temporary name first.
        if (auto linked = platform::link_unnamed(fd_.get(), dir_.get(), name_.c_str()); !linked) {
          return to_sync(Io<bool>(fail_errno(linked.error())));
        }
        unnamed_ = false;
      }
      if (!single_component_name(name)) return false;
      if (::renameat(dir_.get(), name_.c_str(), dir_.get(), std::string(name).c_str()) != 0) {
        return to_sync(Io<bool>(fail_errno(errno)));
      }
      return true;
    }

   private:
    Fd fd_;
    Fd dir_;
    std::string name_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;  // where the write-out not yet started begins
    bool unnamed_ = false;       // no name in the directory yet
  };

  static Io<void> write_all(int fd, std::span<const std::uint8_t> data) {
    auto written = platform::write_all(fd, data);
    if (written) return {};
    if (written.error() == platform::kWroteNothing) return fail(IoErrorKind::WriteZero);
    return fail_errno(written.error());
  }

  static Io<Fd> create_new_at(const At& at, int access = O_WRONLY, mode_t mode = 0666) {
    const int fd = ::openat(at.dir.get(), at.name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail_errno(errno);
    return Fd(fd);
  }

  Io<std::unique_ptr<FsReader>> open_read_io(const fs::path& path) const {
    auto file = open_file(path);
    if (!file) return fail(file.error());
    return std::make_unique<Reader>(std::move(*file));
  }

  // The directory an operation needs: nothing there is NotFound, anything
  // but a real directory NotADirectory.
  Io<Fd> open_existing_dir(const fs::path& dir) const {
    auto resolved = resolve_under_root(dir);
    if (!resolved) return fail(resolved.error());
    return open_dir(*resolved);
  }

  Io<FsTemp> create_temp_io(const fs::path& dir, std::string_view final_name) const {
    const std::string name = temp_name(final_name);
    auto dir_fd = open_existing_dir(dir);
    if (!dir_fd) return fail(dir_fd.error());
    At at{std::move(*dir_fd), name};
    auto file = create_new_at(at);
    if (!file) return fail(file.error());
    return FsTemp{dir / name, std::make_unique<Writer>(std::move(*file), std::move(at.dir), name)};
  }

  Io<FsTemp> create_unnamed_io(const fs::path& dir, std::string_view final_name) const {
    auto dir_fd = open_existing_dir(dir);
    if (!dir_fd) return fail(dir_fd.error());
    auto file = platform::create_unnamed(dir_fd->get(), 0, 0666);
    if (!file) {
      if (platform::no_unnamed_files(file.error())) return create_temp_io(dir, final_name);
      return fail_errno(file.error());
    }
    std::string name = temp_name(final_name);
    auto path = dir / name;
    auto writer = std::make_unique<Writer>(std::move(*file), std::move(*dir_fd), std::move(name), true);
    return FsTemp{std::move(path), std::move(writer)};
  }

  FsResult<FsCopy> copy_to_new(const fs::path& source, const fs::path& target, std::optional<std::int64_t> modified_ms,
                               const std::function<FsResult<void>(const FsStat&)>* check, bool flush = true,
                               const CopyFeed* feed = nullptr);

  // Copies in to out, whose offsets are both at the start; the bytes copied
  // when they were counted (not for a reflink).
  // A source opened without blocking that a file system still answered
  // EAGAIN: made blocking, after which the call is tried again. False when
  // it already was, or cannot be made so.
  static bool make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) {
      errno = EAGAIN;
      return false;
    }
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      errno = EAGAIN;
      return false;
    }
    return true;
  }

  // Copies in to out through memory; the write-out of each kWriteOutPiece
  // starts as it is done, so the disk works beside the copy and the flush
  // after it waits for the last piece only.
  static Io<std::uint64_t> copy_through_memory(int in, int out) {
    core::SecretBytes buffer = core::SecretBytes::for_overwrite(kCopyBuffer);
    std::uint64_t total = 0;
    std::uint64_t started = 0;  // the write-out is started up to here
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || (errno == EAGAIN && make_blocking(in))) continue;
        return fail_errno(errno);
      }
      if (n == 0) return total;
      auto written = write_all(out, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      if (!written) return fail(written.error());
      total += static_cast<std::uint64_t>(n);
      start_write_out(out, started, total);
    }
  }

  // Starts the write-out of what was written since started once it is a
  // kWriteOutPiece or more.
  static void start_write_out(int out, std::uint64_t& started, std::uint64_t total) {
    if (total - started < kWriteOutPiece) return;
    (void)::sync_file_range(out, static_cast<off_t>(started), static_cast<off_t>(total - started),
                            SYNC_FILE_RANGE_WRITE);
    started = total;
  }

  // A copy through memory that hands each piece to feed once written, the
  // three steps side by side on a ring of buffers: a thread reads ahead into
  // free ones, the calling thread writes them (and starts their write-out),
  // another hands each written one to feed, in order. A buffer is read into
  // again only once feed is done with it, so feed sees exactly the bytes
  // written.
  static Io<std::uint64_t> copy_fed_beside(int in, int out, const CopyFeed& feed) {
    struct Slot {
      core::SecretBytes buffer = core::SecretBytes::for_overwrite(kFedCopyBuffer);
      std::size_t size = 0;
    };
    std::array<Slot, kFedCopySlots> slots;
    std::mutex mutex;
    std::condition_variable moved;
    // Pieces read, written and fed so far; the read ends at the end of the
    // file, a failed read or a stop.
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    std::uint64_t fed = 0;
    bool read_done = false;
    bool stop = false;
    int read_errno = 0;
    auto advance = [&](std::uint64_t& counter) {
      {
        const std::lock_guard lock(mutex);
        ++counter;
      }
      moved.notify_all();
    };
    auto read_ahead = [&] {
      for (;;) {
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mutex);
          moved.wait(lock, [&] { return stop || read - fed < kFedCopySlots; });
          if (stop) break;
          slot = &slots[read % kFedCopySlots];
        }
        const ssize_t n = ::read(in, slot->buffer.data(), slot->buffer.size());
        if (n < 0) {
          if (errno == EINTR || (errno == EAGAIN && make_blocking(in))) continue;
          const std::lock_guard lock(mutex);
          read_errno = errno;
          break;
        }
        if (n == 0) break;
        slot->size = static_cast<std::size_t>(n);
        advance(read);
      }
      {
        const std::lock_guard lock(mutex);
        read_done = true;
      }
      moved.notify_all();
    };
    auto feed_written = [&] {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          moved.wait(lock, [&] { return stop || fed < written || (read_done && written == read); });
          if (stop || fed == written) return;
        }
        const Slot& slot = slots[fed % kFedCopySlots];
        feed(std::span<const std::uint8_t>(slot.buffer.data(), slot.size));
        advance(fed);
      }
    };
    auto halt = [&] {
      {
        const std::lock_guard lock(mutex);
        stop = true;
      }
      moved.notify_all();
    };
    std::thread reader;
    std::thread feeder;
    try {
      reader = std::thread(read_ahead);
      feeder = std::thread(feed_written);
    } catch (const std::system_error& e) {
      halt();
      if (reader.joinable()) reader.join();
      return fail_errno(e.code().value());
    }
    Io<std::uint64_t> result = std::uint64_t{0};
    std::uint64_t total = 0;
    std::uint64_t started = 0;  // the write-out is started up to here
    for (;;) {
      {
        std::unique_lock lock(mutex);
        moved.wait(lock, [&] { return written < read || read_done; });
        if (written == read) {
          if (read_errno != 0) result = fail_errno(read_errno);
          break;
        }
      }
      const Slot& slot = slots[written % kFedCopySlots];
      if (auto wrote = write_all(out, std::span<const std::uint8_t>(slot.buffer.data(), slot.size)); !wrote) {
        result = fail(wrote.error());
        break;
      }
      total += slot.size;
      advance(written);
      start_write_out(out, started, total);
    }
    if (!result) halt();
    reader.join();
    feeder.join();
    if (!result) return result;
    return total;
  }

  // Copies in to out, whose offsets are both at the start, by a reflink when
  // the file system has them; else with feed, through memory (the second
  // of the answer says so), else by the kernel.
  Io<std::pair<std::optional<std::uint64_t>, bool>> copy_or_feed(int in, const struct stat& in_stat, int out,
                                                                 const CopyFeed* feed) {
    if (feed == nullptr || in_stat.st_size < static_cast<off_t>(kFedCopyMin)) {
      auto copied = copy_contents(in, in_stat, out);
      if (!copied) return fail(copied.error());
      return std::pair{*copied, false};
    }
    if (try_reflink(in, in_stat, out)) return std::pair{std::optional<std::uint64_t>(), false};
    auto copied = copy_fed_beside(in, out, *feed);
    if (!copied) return fail(copied.error());
    return std::pair{std::optional<std::uint64_t>(*copied), true};
  }

  // A reflink shares the blocks copy-on-write: later writes to the source
  // never reach the copy, and nothing is read twice. A file system found
  // without reflinks is not asked again.
  bool try_reflink(int in, const struct stat& in_stat, int out) {
    const dev_t in_device = in_stat.st_dev;
    if (no_reflink_device_.load(std::memory_order_relaxed) == in_device + 1) return false;
    if (::ioctl(out, FICLONE, in) == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) {
      no_reflink_device_.store(in_device + 1, std::memory_order_relaxed);
    }
    return false;
  }

  Io<std::optional<std::uint64_t>> copy_contents(int in, const struct stat& in_stat, int out) {
    const off_t in_size = in_stat.st_size;
    if (try_reflink(in, in_stat, out)) return std::nullopt;
    // The kernel copies between the two files without a pass through our
    // memory; a file system that cannot gets the read and write loop.
    std::uint64_t total = 0;
    for (bool copied_some = false;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyPiece, 0);
      if (n > 0) {
        copied_some = true;
        total += static_cast<std::uint64_t>(n);
        // The size the open found is copied: no call more to see the end.
        if (in_size > 0 && total >= static_cast<std::uint64_t>(in_size)) return total;
        continue;
      }
      if (n == 0) {
        // Some file systems answer 0 at once for files they cannot copy so.
        if (copied_some || in_size == 0) return total;
        break;
      }
      if (errno == EINTR || (errno == EAGAIN && make_blocking(in))) continue;
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
      if (copied_some || !unsupported) return fail_errno(errno);
      break;
    }
    // Nothing was copied before the fall back.
    return copy_through_memory(in, out);
  }

  static Io<void> flush_dir(const Fd& dir) {
    const int fd = ::openat(dir.get(), ".", kReadDirFlags);
    if (fd < 0) return fail_errno(errno);
    const Fd owned(fd);
    return fsync_dir(fd);
  }

  Io<void> flush_dir_io(const fs::path& dir) const {
    auto resolved = resolve_under_root(dir);
    if (!resolved) return fail(resolved.error());
    // A root is open for reading already.
    if (resolved->components.empty()) return fsync_dir(resolved->root->fd.get());
    auto dir_fd = open_dir_to_read(*resolved);
    if (!dir_fd) return fail(dir_fd.error());
    return fsync_dir(dir_fd->get());
  }

  static Io<void> fsync_dir(int fd) {
    if (::fsync(fd) != 0) return fail_errno(errno);
    return {};
  }

  enum class RenameKind { replace, no_replace, file_only };

  Io<void> rename_io(const fs::path& source, const fs::path& target, bool no_replace) const {
    return rename_kind_io(source, target, no_replace ? RenameKind::no_replace : RenameKind::replace).map([](bool) {});
  }

  // file_only: false when nothing, or no file, is at the source (also when
  // its directory is missing); the others are true or fail.
  Io<bool> rename_kind_io(const fs::path& source, const fs::path& target, RenameKind kind) const {
    const bool no_replace = kind == RenameKind::no_replace;
    auto from = resolve_inner(source);
    if (!from) return fail(from.error());
    auto to = resolve_inner(target);
    if (!to) return fail(to.error());
    auto from_at = open_parent(*from);
    if (!from_at) {
      if (kind == RenameKind::file_only && from_at.error() == IoErrorKind::NotFound) return false;
      return fail(from_at.error());
    }
    // Names in one directory need it opened once.
    const bool same_dir = from->root == to->root && std::equal(from->components.begin(), from->components.end() - 1,
                                                               to->components.begin(), to->components.end() - 1);
    Io<At> other_at = same_dir ? Io<At>(At{}) : open_parent(*to);
    if (!other_at) return fail(other_at.error());
    const int from_dir = from_at->dir.get();
    const int to_dir = same_dir ? from_dir : other_at->dir.get();
    const std::string& to_name = to->components.back();
    if (kind == RenameKind::file_only) return rename_file_at(from_dir, from_at->name, to_dir, to_name);
    if (!no_replace) {
      if (::renameat(from_dir, from_at->name.c_str(), to_dir, to_name.c_str()) != 0) return fail_errno(errno);
      return true;
    }
    auto present = lstat_at(from_dir, from_at->name);
    if (!present) return fail(present.error());
    if (!*present) return fail(IoErrorKind::NotFound);
    if (::renameat2(from_dir, from_at->name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0) {
      return fail_errno(errno);
    }
    auto flushed = flush_dir(from_at->dir);
    if (flushed && !same_dir) flushed = flush_dir(other_at->dir);
    if (!flushed) return fail(flushed.error());
    return true;
  }

  Io<void> unlink_io(const fs::path& path, int flags) const {
    auto resolved = resolve_inner(path);
    if (!resolved) return fail(resolved.error());
    auto at = open_parent(*resolved);
    if (!at) return fail(at.error());
    if (::unlinkat(at->dir.get(), at->name.c_str(), flags) != 0) return fail_errno(errno);
    return {};
  }

  Io<void> create_dir_all_io(const fs::path& dir) const {
    auto resolved = resolve_under_root(dir);
    if (!resolved) return fail(resolved.error());
    auto current = Fd::borrow(resolved->root->fd.get());
    for (const auto& name : resolved->components) {
      int next = ::openat(current.get(), name.c_str(), kPathDirFlags | O_NOFOLLOW);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno(errno);
        next = ::openat(current.get(), name.c_str(), kPathDirFlags | O_NOFOLLOW);
      }
      if (next < 0) return fail(dir_walk_error(errno));
      current = Fd(next);
    }
    return {};
  }

  Io<void> set_mtime_io(const fs::path& path, std::int64_t modified_ms) const {
    auto resolved = resolve_under_root(path);
    if (!resolved) return fail(resolved.error());
    const auto times = mtime_times(modified_ms);
    if (resolved->components.empty()) {
      if (::futimens(resolved->root->fd.get(), times.data()) != 0) return fail_errno(errno);
      return {};
    }
    auto at = open_parent(*resolved);
    if (!at) return fail(at.error());
    auto st = lstat_at(at->dir.get(), at->name);
    if (!st) return fail(st.error());
    if (!*st) return fail(IoErrorKind::NotFound);
    if (S_ISLNK((*st)->st_mode)) return fail(IoErrorKind::InvalidInput);
    // Should a link appear in between, the time of the link itself changes.
    if (::utimensat(at->dir.get(), at->name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    return {};
  }

  Io<bool> case_insensitive_io(const fs::path& dir) {
    std::lock_guard lock(case_mutex_);
    if (const auto cached = case_cache_.find(dir.native()); cached != case_cache_.end()) return cached->second;
    const std::string probe = case_probe_name();
    auto dir_fd = open_existing_dir(dir);
    if (!dir_fd) return fail(dir_fd.error());
    const At at{std::move(*dir_fd), probe};
    auto created = create_new_at(at);
    if (!created) return fail(created.error());
    created->reset();
    std::string upper = probe;  // the probe name is ASCII, so ASCII upper-casing is the Unicode one
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    auto found = lstat_at(at.dir.get(), upper);
    ::unlinkat(at.dir.get(), probe.c_str(), 0);
    if (!found) return fail(found.error());
    const bool answer = found->has_value();
    case_cache_.emplace(dir.native(), answer);
    return answer;
  }

  static constexpr std::size_t kCopyPiece = std::size_t{1} << 30;
  static constexpr std::size_t kCopyBuffer = 65'536;
  // A large file's write-out is started piece by piece, while the rest is
  // still coming.
  static constexpr std::uint64_t kWriteOutPiece = 8 * 1024 * 1024;
  // A source of this size or more is copied through memory when its bytes
  // are wanted too: one pass over them rather than a copy and a read back.
  static constexpr std::size_t kFedCopyMin = std::size_t{8} << 20;
  static constexpr std::size_t kFedCopyBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kFedCopySlots = 4;

  std::vector<Root> roots_;
  std::atomic<std::uint64_t> no_reflink_device_{0};  // its device number + 1
  std::mutex case_mutex_;
  std::map<std::string, bool> case_cache_;
};

tl::unexpected<SyncError> io_failure(IoErrorKind kind) { return tl::unexpected(io_error_from_kind(kind)); }

// The directory is opened once for every pair, instead of once per rename.
std::vector<FsResult<bool>> LinuxSyncFs::rename_files_in(
    const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& names) {
  const bool plain = std::all_of(names.begin(), names.end(), [](const auto& pair) {
    return single_component_name(pair.first) && single_component_name(pair.second);
  });
  if (names.empty() || !plain) return SyncFs::rename_files_in(dir, names);
  std::vector<FsResult<bool>> out;
  out.reserve(names.size());
  auto resolved = resolve_inner(dir / names.front().first);
  Io<At> at = resolved ? open_parent(*resolved) : Io<At>(fail(resolved.error()));
  for (const auto& [source, target] : names) {
    if (!at) {
      if (at.error() == IoErrorKind::NotFound) {
        out.emplace_back(false);
      } else {
        out.push_back(io_failure(at.error()));
      }
      continue;
    }
    out.push_back(to_sync(rename_file_at(at->dir.get(), source, at->dir.get(), target)));
  }
  return out;
}

// The directory is opened once for every name, instead of once per removal.
std::vector<FsResult<void>> LinuxSyncFs::sync_files_in(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<FsResult<void>> out;
  out.reserve(names.size());
  auto resolved = resolve_under_root(dir);
  auto dir_fd = resolved ? open_dir(*resolved) : Io<Fd>(fail(resolved.error()));
  for (const auto& name : names) {
    if (!dir_fd) {
      out.push_back(io_failure(dir_fd.error()));
      continue;
    }
    if (!single_component_name(name)) {
      out.push_back(io_failure(IoErrorKind::InvalidInput));
      continue;
    }
    struct stat st {};
    auto file = open_file_at(At{Fd::borrow(dir_fd->get()), name}, st);
    if (!file) {
      out.push_back(io_failure(file.error()));
    } else if (::fdatasync(file->get()) != 0) {
      out.push_back(io_failure(io_error_kind_from_errno(errno)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// A copy kept open is flushed through its descriptor: no second walk to it
// and look-up of its name in a spool of many.
std::vector<FsResult<void>> LinuxSyncFs::sync_copies_in(const fs::path& dir, const std::vector<std::string>& names,
                                                        const std::vector<std::shared_ptr<FsOpenCopy>>& open) {
  std::vector<FsResult<void>> out(names.size());
  std::vector<std::string> by_name;
  std::vector<std::size_t> by_name_of;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i < open.size() && open[i]) {
      out[i] = open[i]->sync();
    } else {
      by_name.push_back(names[i]);
      by_name_of.push_back(i);
    }
  }
  if (by_name.empty()) return out;
  auto synced = sync_files_in(dir, by_name);
  for (std::size_t k = 0; k < by_name.size(); ++k) out[by_name_of[k]] = std::move(synced[k]);
  return out;
}

std::vector<FsResult<void>> LinuxSyncFs::remove_files_in(const fs::path& dir, const std::vector<std::string>& names) {
  if (names.empty() || !std::all_of(names.begin(), names.end(), single_component_name)) {
    return SyncFs::remove_files_in(dir, names);
  }
  std::vector<FsResult<void>> out;
  out.reserve(names.size());
  auto resolved = resolve_inner(dir / names.front());
  Io<At> at = resolved ? open_parent(*resolved) : Io<At>(fail(resolved.error()));
  for (const auto& name : names) {
    if (!at) {
      out.push_back(io_failure(at.error()));
    } else if (::unlinkat(at->dir.get(), name.c_str(), 0) != 0) {
      out.push_back(io_failure(io_error_kind_from_errno(errno)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// The copy behind copy_new and copy_new_open; a failed copy leaves no target.
FsResult<FsCopy> LinuxSyncFs::copy_to_new(const fs::path& source, const fs::path& target,
                                          std::optional<std::int64_t> modified_ms,
                                          const std::function<FsResult<void>(const FsStat&)>* check, bool flush,
                                          const CopyFeed* feed) {
  auto target_resolved = resolve_inner(target);
  if (!target_resolved) return io_failure(target_resolved.error());
  struct stat st {};
  auto in = open_file(source, st);
  if (!in) return io_failure(in.error());
  const FsStat opened = to_stat(st);
  if (check) {
    if (auto accepted = (*check)(opened); !accepted) return tl::unexpected(accepted.error());
  }
  // The target's directory is opened only when the one-call create did not
  // do, or to take a failed copy away. A copy holds a file's plain content:
  // this user's alone, whatever the umask.
  constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  constexpr mode_t kCopyMode = 0600;
  std::optional<At> at;
  Fd out;
  if (auto direct = open_file_beneath(target_resolved->root->fd.get(), target_resolved->components, kCreateFlags,
                                      kCopyMode)) {
    out = std::move(*direct);
  } else {
    auto parent = open_parent(*target_resolved);
    if (!parent) return io_failure(parent.error());
    auto made = create_new_at(*parent, O_RDWR, kCopyMode);
    if (!made) return io_failure(made.error());
    at = std::move(*parent);
    out = std::move(*made);
  }
  auto copied = copy_or_feed(in->get(), st, out.get(), feed);
  if (copied && modified_ms && ::futimens(out.get(), mtime_times(*modified_ms).data()) != 0) {
    copied = fail_errno(errno);
  }
  if (copied && flush && ::fsync(out.get()) != 0) copied = fail_errno(errno);
  // The write-out starts now, so the flush that follows finds it under way;
  // a file system without it only leaves more for that flush.
  if (copied && !flush) (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (!copied) {
    out.reset();
    if (!at) {
      if (auto parent = open_parent(*target_resolved)) at = std::move(*parent);
    }
    if (at) ::unlinkat(at->dir.get(), at->name.c_str(), 0);
    return io_failure(copied.error());
  }
  if (flush) {
    if (copied->second) return FsCopy{opened, nullptr, nullptr};
    return FsCopy{opened, std::make_unique<PositionalReader>(std::move(out), copied->first), nullptr};
  }
  // Left open for its flush.
  auto kept = std::make_shared<const Fd>(std::move(out));
  auto unflushed = std::make_shared<OpenCopy>(kept);
  if (copied->second) return FsCopy{opened, nullptr, std::move(unflushed)};
  return FsCopy{opened, std::make_unique<PositionalReader>(std::move(kept), copied->first), std::move(unflushed)};
}

std::string random_suffix() {
  const Uuid id = new_random_uuid();
  return core::to_hex(core::ByteView(id).first(8));
}

}  // namespace

FsResult<std::size_t> read_full(FsReader& reader, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = reader.read(out.subspan(filled));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

FsResult<FsCopy> SyncFs::copy_new_fed(const fs::path& source, const fs::path& target, std::int64_t modified_ms,
                                      const std::function<FsResult<void>(const FsStat&)>& check, const CopyFeed&,
                                      bool flush) {
  return flush ? copy_new_open(source, target, modified_ms, check)
               : copy_new_open_unflushed(source, target, modified_ms, check);
}

FsResult<bool> SyncFs::rename_file(const fs::path& source, const fs::path& target) {
  auto found = stat(source);
  if (!found) return tl::unexpected(found.error());
  if (!*found || (*found)->kind != FsKind::file) return false;
  if (auto renamed = rename(source, target); !renamed) return tl::unexpected(renamed.error());
  return true;
}

std::vector<FsResult<bool>> SyncFs::rename_files_in(const fs::path& dir,
                                                    const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<FsResult<bool>> out;
  out.reserve(names.size());
  for (const auto& [source, target] : names) out.push_back(rename_file(dir / source, dir / target));
  return out;
}

std::vector<FsResult<void>> SyncFs::sync_copies_in(const fs::path& dir, const std::vector<std::string>& names,
                                                   const std::vector<std::shared_ptr<FsOpenCopy>>&) {
  return sync_files_in(dir, names);
}

std::vector<FsResult<void>> SyncFs::remove_files_in(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<FsResult<void>> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(remove(dir / name));
  return out;
}

FsResult<std::shared_ptr<SyncFs>> new_sync_fs(const std::vector<fs::path>& roots) {
  std::vector<Root> opened;
  for (const auto& path : roots) {
    if (path.empty() || has_nul(path)) return tl::unexpected(io_error_from_kind(IoErrorKind::InvalidInput));
    std::error_code ec;
    fs::path given = fs::absolute(path, ec);
    if (ec) return tl::unexpected(sync_error_from_io(ec));
    fs::path canonical = fs::canonical(given, ec);
    if (ec) return tl::unexpected(sync_error_from_io(ec));
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(io_error_from_kind(dir_walk_error(errno)));
    opened.push_back(Root{std::move(given), std::move(canonical), Fd(fd)});
  }
  return std::make_shared<LinuxSyncFs>(std::move(opened));
}

std::string temp_name(std::string_view final_name) {
  std::string name = sanitize_name(final_name);
  while (name.size() > 200) {
    // Drop the last whole character.
    name.resize(core::last_scalar_start(name));
  }
  return "." + name + ".lockwren-" + random_suffix() + ".tmp";
}

std::optional<std::string_view> temp_name_target(std::string_view name) {
  constexpr std::string_view kMark = ".lockwren-";
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kHexDigits = 16;
  const std::size_t tail = kMark.size() + kHexDigits + kEnd.size();
  if (name.size() <= tail + 1 || name.front() != '.' || !name.ends_with(kEnd)) return std::nullopt;
  const std::string_view mark = name.substr(name.size() - tail, kMark.size());
  const std::string_view hex = name.substr(name.size() - tail + kMark.size(), kHexDigits);
  if (mark != kMark || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  return name.substr(1, name.size() - tail - 1);
}

std::string case_probe_name() { return ".lockwren-case-" + random_suffix() + ".tmp"; }

FsResult<fs::path> extended_path(const fs::path& path) {
  if (path.empty() || has_nul(path)) return tl::unexpected(io_error_from_kind(IoErrorKind::InvalidInput));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return tl::unexpected(sync_error_from_io(ec));
  return absolute;
}

}  // namespace lockwren::sync
