#pragma once
// File helpers shared by every component that writes files: an owning file
// descriptor, a write loop that takes all bytes, and the one safe way to
// replace a file (write a temporary file, sync it, rename it over the target,
// sync the directory), so a crash leaves the old file or the new one, never
// a torn one.
//
// Thread safety: no shared state; each call may run on any thread at once.
// Every call blocks on file I/O: run it on a blocking pool from a coroutine.
// Errors are errno values (ENOENT for a missing directory, EACCES for a
// refused permission, EEXIST for a name that is taken), never thrown; a
// write(2) that takes no byte gives kWroteNothing, which is no errno.
// Ownership: an Fd closes what it owns when dropped; a borrowed one never
// closes. Paths are used as given (no link checks beyond the flags passed).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::platform {

template <class T>
using FileResult = tl::expected<T, int>;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  // A descriptor that stays open elsewhere: used, never closed here.
  static Fd borrow(int fd) noexcept;
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  // The descriptor, no longer closed here.
  int release() noexcept;
  // Closes an owned descriptor, its error dropped.
  void reset() noexcept;
  // Closes an owned descriptor: 0 or the errno value of close(2), where some
  // file systems (NFS) first report a failed write.
  int close() noexcept;

 private:
  int fd_ = -1;
  bool owned_ = true;
};

// Not an errno value: write(2) returned 0 for a non-empty buffer.
inline constexpr int kWroteNothing = -1;

// Writes every byte, retrying after a signal.
FileResult<void> write_all(int fd, std::span<const std::uint8_t> data);
FileResult<void> write_all(int fd, std::string_view text);
// Writes every byte at offset, retrying after a signal; the file position
// stays where it was.
FileResult<void> pwrite_all(int fd, std::span<const std::uint8_t> data, off_t offset);
// Reads at offset until out is full or the file ends, retrying after a
// signal; the count read. The file position stays where it was.
FileResult<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, off_t offset);
// Reads from the file position to the end, retrying after a signal; EFBIG
// once more than max_bytes have come.
FileResult<std::string> read_all(int fd, std::size_t max_bytes = SIZE_MAX);

// Syncs a directory's entries (a rename or a new name in it) to disk.
FileResult<void> sync_dir(const std::filesystem::path& dir);

// A new file without a name in the directory dir_fd, opened for writing:
// made without holding the directory's lock, which files created side by
// side in one directory otherwise take in turn; a crash before it is linked
// leaves nothing behind. EOPNOTSUPP (and the like) where the file system has
// no such files. flags are added to O_WRONLY | O_CLOEXEC (O_DSYNC, say).
FileResult<Fd> create_unnamed(int dir_fd, int flags, mode_t mode);

// Whether an error of create_unnamed says only that the file system makes no
// such files, so a named file will do.
bool no_unnamed_files(int error);

// Gives a file from create_unnamed the name `name` in dir_fd: EEXIST, and
// nothing changed, when the name is taken.
FileResult<void> link_unnamed(int fd, int dir_fd, const char* name);

// A database file for this user alone, before SQLite opens it: made with
// mode 0600 when missing, else set to 0600, and so are its "-wal" and "-shm"
// files when there. SQLite gives the files it makes beside a database the
// database's own mode, whatever the umask.
FileResult<void> make_private_database(const std::filesystem::path& file);

// Moves `from` over `to`: 0 or an errno value. A step that links instead of
// renaming removes `from` itself.
using RenameStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct AtomicWrite {
  // Added to O_WRONLY | O_CREAT | O_CLOEXEC for the temporary file: O_EXCL
  // for a name drawn at random, O_TRUNC for a fixed one. With O_DSYNC each
  // write is durable when it returns, so only an empty file is synced apart.
  int flags = 0;
  mode_t mode = 0600;
  // rename(2) when empty.
  RenameStep rename;
  // False when the caller syncs the target's directory itself (one it holds
  // open, say); the write is then durable only after that.
  bool sync_dir = true;
};

// Where a failed atomic write stopped.
struct AtomicWriteError {
  enum class Step { open, write, sync_file, close, rename, sync_dir };
  Step step;
  int error;  // an errno value, or kWroteNothing
};

// Writes data to a new file at `temp`, syncs and closes it, renames it over
// `target` and syncs the target's directory. Until the rename succeeds a
// failure removes the temporary file (never one it did not create) and
// leaves the target as it was; a failed directory sync leaves the new target
// in place, not yet durable.
tl::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& temp,
                                                           const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> data,
                                                           const AtomicWrite& how = {});

}  // namespace lockwren::platform
