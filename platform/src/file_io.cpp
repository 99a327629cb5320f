/*
 * Wraps POSIX file calls so that failures come back as error numbers in a FileResult and
 * descriptors have an owner in Fd. The read and write loops carry on after short transfers and
 * EINTR. On top of them write_file_atomically fills, syncs and closes a temporary file, renames it
 * to the target and syncs the directory, naming the step that failed. create_unnamed and
 * link_unnamed together make a file that gets its name only once it is finished.
 */
#include <lockwren/platform/file_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace lockwren::platform {

// A borrowed descriptor stays open: close and reset only forget its number.
Fd Fd::borrow(int fd) noexcept {
  Fd out(fd);
  out.owned_ = false;
  return out;
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, true)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, true);
  }
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept { close(); }

int Fd::close() noexcept {
  // Emptied before the system call, so a second close does nothing and returns 0, even after a
  // failed one.
  const int fd = std::exchange(fd_, -1);
  const bool owned = std::exchange(owned_, true);
  // Never retried after EINTR: Linux has closed the descriptor already.
  if (fd < 0 || !owned || ::close(fd) == 0) return 0;
  return errno;
}

FileResult<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // A loop on 0 would never end.
    if (n == 0) return tl::unexpected(kWroteNothing);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult<void> pwrite_all(int fd, std::span<const std::uint8_t> data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) return tl::unexpected(kWroteNothing);
    data = data.subspan(static_cast<std::size_t>(n));
    // The offset moves with the data: when 4 of 10 bytes went to offset 100, the other 6 go to
    // 104.
    offset += static_cast<off_t>(n);
  }
  return {};
}

FileResult<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append, so exactly max_bytes still passes and one byte more gives EFBIG.
    if (text.size() > max_bytes) return tl::unexpected(EFBIG);
  }
}

FileResult<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, off_t offset) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, offset + static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // End of file is no error: 100 bytes asked at offset 50 of an 80 byte file return 30, so the
    // caller has to compare the count.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

FileResult<void> write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

FileResult<void> sync_dir(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return tl::unexpected(errno);
  return {};
}

FileResult<Fd> create_unnamed(int dir_fd, int flags, mode_t mode) {
  // The file has no name and vanishes on close unless link_unnamed gives it one; O_EXCL in flags
  // would forbid that link.
  Fd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC | flags, mode));
  if (fd.get() < 0) return tl::unexpected(errno);
  return fd;
}

// Picks out the errors create_unnamed gets where O_TMPFILE is lacking; EISDIR comes from a kernel
// that does not know the flag and sees a directory opened for writing.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Call this before the process opens the database: closing a descriptor drops the POSIX locks the
// process has on that file, SQLite's among them.
FileResult<void> make_private_database(const std::filesystem::path& file) {
  {
    const Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) return tl::unexpected(errno);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path beside = file;
    beside += suffix;
    const Fd fd(::open(beside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      return tl::unexpected(errno);
    }
    if (::fchmod(fd.get(), 0600) != 0) return tl::unexpected(errno);
  }
  return {};
}

FileResult<void> link_unnamed(int fd, int dir_fd, const char* name) {
  // The link through /proc needs no privilege, where AT_EMPTY_PATH does.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return {};
  const int error = errno;
  // ENOENT can mean that /proc is not mounted; if the second way fails too, the first error is
  // reported. Neither way replaces an existing name.
  if (error == ENOENT && ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return {};
  return tl::unexpected(error);
}

namespace {

using Step = AtomicWriteError::Step;

tl::unexpected<AtomicWriteError> failed(Step step, int error) { return tl::unexpected(AtomicWriteError{step, error}); }

// The temporary file written whole, synced and closed.
tl::expected<void, AtomicWriteError> write_temp(Fd& fd, std::span<const std::uint8_t> data, int flags) {
  if (auto written = write_all(fd.get(), data); !written) return failed(Step::write, written.error());
  // With O_DSYNC the last write carried the sync; an empty file had none.
  const bool synced_by_writes = (flags & O_DSYNC) == O_DSYNC && !data.empty();
  if (!synced_by_writes) {
    const int rc = (flags & O_DSYNC) == O_DSYNC ? ::fdatasync(fd.get()) : ::fsync(fd.get());
    if (rc != 0) return failed(Step::sync_file, errno);
  }
  if (const int error = fd.close(); error != 0) return failed(Step::close, error);
  return {};
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// temp must be on the same filesystem as target, or the rename fails. Up to that step a failure
// leaves target as it was.
tl::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& temp,
                                                           const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> data, const AtomicWrite& how) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how.flags, how.mode));
  // Nothing is unlinked here: with O_EXCL a failed open can mean that temp belongs to someone
  // else.
  if (fd.get() < 0) return failed(Step::open, errno);
  auto outcome = write_temp(fd, data, how.flags);
  if (outcome) {
    const int error = how.rename ? how.rename(temp, target) : rename_path(temp, target);
    if (error != 0) outcome = failed(Step::rename, error);
  }
  if (!outcome) {
    fd.reset();
    ::unlink(temp.c_str());
    return outcome;
  }
  // The rename is durable only once the directory is synced.
  if (how.sync_dir) {
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The target is already in place by now, so this error means only that its name may not
    // survive a power loss.
    if (auto synced = sync_dir(dir); !synced) return failed(Step::sync_dir, synced.error());
  }
  return {};
}

}  // namespace lockwren::platform
