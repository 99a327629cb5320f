#pragma once
// SyncFs: the one way engine code touches the file system. Every path is
// confined to a fixed list of root directories, links are never followed or
// acted on, and every failure is SyncError io whose text names only the error
// kind ("Een lokaal bestand kon niet gelezen of geschreven worden (NotFound).");
// a path never appears in an error.
//
// Paths are absolute. A path is matched against each root in turn, first in
// the form it was given (made absolute, lexically) and then in its canonical
// form (links resolved); whole components are compared. Below the root, "."
// is skipped and ".." refuses the path (PermissionDenied) even when it would
// end inside a root.
//
// Confinement does not rest on checking paths and then using them: each root
// is held open, and every call below a root works on file descriptors opened
// relative to it, one component at a time, never following a link
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it,
// an O_NOFOLLOW walk of O_PATH descriptors otherwise). A directory replaced by
// a link between two calls, or during one, makes the call fail with
// NotADirectory; it never redirects a read or a write outside the root.
//
// What the Windows path rules mean here:
//   - extended ("\\?\") paths: Linux has no short-path limit and no prefix;
//     extended_path gives the absolute path, refusing an embedded NUL.
//   - drive letters, shares and root separators inside a path cannot occur
//     once the path is split on "/"; a NUL byte in a path is InvalidInput.
//   - links: symbolic links are the only links; a link to a directory is
//     removed by remove() like any other link (the link, never its target).
//   - names are bytes; a listed name that is not UTF-8 comes back with U+FFFD
//     in place of the invalid bytes.
//   - case-insensitive names: case_insensitive() probes the directory, which
//     on Linux answers false except on case-folding directories (ext4 +F).
//   - sharing modes: Linux has none; opened files never block renames or
//     deletions of others.
//   - move_path's write-through: both parent directories are flushed after
//     the rename.
//
// Thread safety: every operation may be called from several threads at once.
// Only case_insensitive() takes a lock (its cache, held for the whole probe).
// Readers and writers returned belong to the caller and close on destruction.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/sync/base/io_error_kind.hpp>
#include <lockwren/sync/base/sync_error.hpp>

namespace lockwren::sync {

template <class T>
using FsResult = tl::expected<T, SyncError>;

enum class FsKind : std::uint8_t { file = 0, directory = 1, link = 2 };

struct FsStat {
  FsKind kind = FsKind::file;
  std::uint64_t size = 0;        // files only; 0 for directories and links
  std::int64_t modified_ms = 0;  // since 1970-01-01 UTC, negative before
  bool operator==(const FsStat&) const = default;
};

struct FsEntry {
  std::string name;  // UTF-8, U+FFFD for bytes that are not
  FsStat stat;
  bool operator==(const FsEntry&) const = default;
};

// Reads a file from its start. read() returns 0 at the end.
class FsReader {
 public:
  virtual ~FsReader() = default;
  virtual FsResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Reads from offset until out is full or the file ends, leaving where read
  // goes on alone; several threads may at once. None from a reader that
  // cannot.
  virtual std::optional<FsResult<std::size_t>> read_at(std::span<std::uint8_t> /*out*/, std::uint64_t /*offset*/) {
    return std::nullopt;
  }
};

// Reads until out is full or the input ends; the count read.
FsResult<std::size_t> read_full(FsReader& reader, std::span<std::uint8_t> out);

// Writes a new file. sync() flushes what was written to the disk.
class FsWriter {
 public:
  virtual ~FsWriter() = default;
  virtual FsResult<void> write(std::span<const std::uint8_t> data) = 0;
  virtual FsResult<void> sync() = 0;
  // Renames the file, replacing what is there, to name in the directory
  // create_temp made it in, through that directory as it was opened then:
  // no second walk down to it. False, and nothing renamed, when this writer
  // keeps no directory or name is not a plain name; the caller then renames
  // by path (an unnamed file has its temporary name by then).
  virtual FsResult<bool> rename_in_dir(std::string_view name) {
    (void)name;
    return false;
  }
};

struct FsTemp {
  std::filesystem::path path;
  std::unique_ptr<FsWriter> writer;
};

// A copy made unflushed and kept open, so that its flush needs no second
// open by name.
class FsOpenCopy {
 public:
  virtual ~FsOpenCopy() = default;
  virtual FsResult<void> sync() = 0;
};

// A file copied in by copy_new_open: the source as it was opened, and the
// copy, readable from its start. A copy made unflushed may come with itself
// kept open for sync_copies_in.
struct FsCopy {
  FsStat source;
  std::unique_ptr<FsReader> copy;
  std::shared_ptr<FsOpenCopy> unflushed;
};

// Takes the bytes of a copy piece by piece, in order.
using CopyFeed = std::function<void(std::span<const std::uint8_t>)>;

class SyncFs {
 public:
  virtual ~SyncFs() = default;

  // What is at path, without following a link; none when nothing is there
  // (also when an ancestor is missing). An ancestor that is a file or a link
  // gives NotADirectory.
  virtual FsResult<std::optional<FsStat>> stat(const std::filesystem::path& path) = 0;
  // The entries of a directory, sorted by name bytes. Nothing there:
  // NotFound; a file or a link: NotADirectory.
  virtual FsResult<std::vector<FsEntry>> list(const std::filesystem::path& dir) = 0;
  // A directory gives IsADirectory; a link, or anything but a regular file,
  // InvalidInput.
  virtual FsResult<std::unique_ptr<FsReader>> open_read(const std::filesystem::path& path) = 0;
  // A new file named temp_name(final_name) in dir, created exclusively.
  virtual FsResult<FsTemp> create_temp(const std::filesystem::path& dir, std::string_view final_name) = 0;
  // As create_temp, but the file has no name until its writer's
  // rename_in_dir gives it one: files made side by side in one directory do
  // not take its lock in turn twice each, and a crash before leaves nothing.
  // path is the temporary name it takes should it need one (to replace a
  // file, or to be renamed by path); it is there only after that.
  virtual FsResult<FsTemp> create_unnamed(const std::filesystem::path& dir, std::string_view final_name) {
    return create_temp(dir, final_name);
  }
  // Copies a file to a target that must not exist (AlreadyExists), flushed to
  // disk; a failed copy leaves no target. The copy is made with mode 0600,
  // whatever the umask: it holds the file's content for this user alone.
  virtual FsResult<void> copy_new(const std::filesystem::path& source, const std::filesystem::path& target) = 0;
  // copy_new with the source opened once: check sees the opened source (a
  // link, directory or device is refused as open_read refuses it) and its
  // error comes back before a target is made. The copy gets modification
  // time modified_ms, is flushed to disk and comes back open for reading.
  virtual FsResult<FsCopy> copy_new_open(const std::filesystem::path& source, const std::filesystem::path& target,
                                         std::int64_t modified_ms,
                                         const std::function<FsResult<void>(const FsStat&)>& check) = 0;
  // copy_new_open that leaves the flush to the caller: the copy's write-out
  // is started, not waited for. Nothing may depend on the copy until
  // sync_files_in has flushed it; many copies flushed together cost the disk
  // far fewer journal commits than one flush each.
  virtual FsResult<FsCopy> copy_new_open_unflushed(const std::filesystem::path& source,
                                                   const std::filesystem::path& target, std::int64_t modified_ms,
                                                   const std::function<FsResult<void>(const FsStat&)>& check) = 0;
  // copy_new_open (flush) or copy_new_open_unflushed that may hand the copied
  // bytes to feed, in order, as they are written: the copy then comes back
  // with no reader, each of its bytes having gone through feed once. Else
  // (by default always) it comes back readable from its start, feed unused.
  // feed may run on another thread, one call at a time, all before this
  // returns.
  virtual FsResult<FsCopy> copy_new_fed(const std::filesystem::path& source, const std::filesystem::path& target,
                                        std::int64_t modified_ms,
                                        const std::function<FsResult<void>(const FsStat&)>& check, const CopyFeed& feed,
                                        bool flush);
  // Flushes the content of each plain file name in dir to disk; one answer
  // per name. A name that is not a plain file name is InvalidInput; a link
  // or anything but a regular file, InvalidInput.
  virtual std::vector<FsResult<void>> sync_files_in(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& names) = 0;
  // sync_files_in of copies made unflushed, open[i] (when there is one) the
  // copy names[i] kept open. By default sync_files_in, the open copies unused.
  virtual std::vector<FsResult<void>> sync_copies_in(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<std::shared_ptr<FsOpenCopy>>& open);
  // Renames, replacing an existing target.
  virtual FsResult<void> rename(const std::filesystem::path& source, const std::filesystem::path& target) = 0;
  // rename() of a file: false, and nothing renamed, when nothing or no file
  // (a directory, a link) is at source, as stat() sees it. By default stat()
  // then rename().
  virtual FsResult<bool> rename_file(const std::filesystem::path& source, const std::filesystem::path& target);
  // rename_file() of each (source, target) pair of plain names in dir, in
  // order; one answer per pair. By default rename_file() of each.
  virtual std::vector<FsResult<bool>> rename_files_in(const std::filesystem::path& dir,
                                                      const std::vector<std::pair<std::string, std::string>>& names);
  // Renames without replacing (an existing target fails with AlreadyExists),
  // then flushes both parents.
  virtual FsResult<void> move_path(const std::filesystem::path& source, const std::filesystem::path& target) = 0;
  // Removes a file or a link.
  virtual FsResult<void> remove(const std::filesystem::path& path) = 0;
  // remove() of each plain name in dir, in order; one answer per name. By
  // default remove() of each.
  virtual std::vector<FsResult<void>> remove_files_in(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& names);
  // Removes an empty directory.
  virtual FsResult<void> remove_dir(const std::filesystem::path& path) = 0;
  // Creates dir and its missing ancestors; a file or link on the way gives
  // NotADirectory.
  virtual FsResult<void> create_dir_all(const std::filesystem::path& dir) = 0;
  // Flushes a directory's entries (names made, renamed or removed in it) to
  // disk.
  virtual FsResult<void> flush_dir(const std::filesystem::path& dir) = 0;
  // Sets the modification time of a file or directory; a link: InvalidInput.
  virtual FsResult<void> set_mtime(const std::filesystem::path& path, std::int64_t modified_ms) = 0;
  // Whether names in dir compare without regard to case, by creating a probe
  // file and looking it up in upper case. The answer is cached per directory.
  virtual FsResult<bool> case_insensitive(const std::filesystem::path& dir) = 0;

  // rename(), move_path(), remove(), remove_dir() and the target of
  // copy_new() and copy_new_open() refuse a root itself (PermissionDenied); the others accept it.
};

// Opens each root (absolute and canonical forms; the canonical one must be a
// directory that is not a link, else NotADirectory; an empty path is
// InvalidInput). The roots stay open for the object's life.
FsResult<std::shared_ptr<SyncFs>> new_sync_fs(const std::vector<std::filesystem::path>& roots);

// "." + sanitize_name(final_name) cut to at most 200 bytes + ".lockwren-" +
// 16 random hex digits + ".tmp".
std::string temp_name(std::string_view final_name);
// Whether name has temp_name's form, and the final name it was made for
// (cleaned and perhaps cut) when it does.
std::optional<std::string_view> temp_name_target(std::string_view name);
// ".lockwren-case-" + 16 random hex digits + ".tmp".
std::string case_probe_name();
// The absolute path; an empty path or an embedded NUL is InvalidInput.
FsResult<std::filesystem::path> extended_path(const std::filesystem::path& path);

}  // namespace lockwren::sync
