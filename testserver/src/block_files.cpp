#include "block_files.hpp"

#include "db.hpp"

#include <lockwren/platform/file_io.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lockwren::testserver {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void io_fail(const std::string& what, int error_number = errno) {
  throw DbError(what + ": " + std::strerror(error_number));
}

void sync_dir(const fs::path& dir) {
  const platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) io_fail("open dir");
  if (::fsync(fd.get()) != 0) io_fail("fsync dir");
}

// What a failed block write says, by the step that failed.
const char* block_step_text(platform::AtomicWriteError::Step step) {
  using Step = platform::AtomicWriteError::Step;
  switch (step) {
    case Step::open: return "open block";
    case Step::write:
    case Step::close: return "write block";
    case Step::sync_file: return "fsync block";
    case Step::rename: return "rename block";
    case Step::sync_dir: return "fsync dir";
  }
  return "write block";
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

BlockFiles::BlockFiles(fs::path root) : root_(std::move(root)), tmp_(root_ / "tmp") {
  fs::create_directories(tmp_);
  for (auto& entry : fs::directory_iterator(tmp_)) fs::remove(entry.path());
}

BlockFiles::DirHandle::~DirHandle() { ::close(fd); }

void BlockFiles::forget_dir(const fs::path& dir) {
  std::lock_guard lock(dirs_mutex_);
  dirs_.erase(dir.native());
}

std::shared_ptr<const BlockFiles::DirHandle> BlockFiles::folder_dir(const fs::path& dir) {
  std::lock_guard lock(dirs_mutex_);
  if (auto it = dirs_.find(dir.native()); it != dirs_.end()) return it->second;
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    sync_dir(root_);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) io_fail("open dir");
  auto handle = std::make_shared<const DirHandle>(fd);
  dirs_.emplace(dir.native(), handle);
  return handle;
}

fs::path BlockFiles::path_of(const Id& folder, const Hash& id) const {
  return root_ / wire::format_uuid(folder) / hash_hex(id);
}

bool BlockFiles::exists(const Id& folder, const Hash& id) const { return fs::exists(path_of(folder, id)); }

void BlockFiles::write(const Id& folder, const Hash& id, std::string_view bytes, bool replace) {
  write_unsynced(folder, id, bytes, replace);
  sync_folder(folder);
}

void BlockFiles::sync_folder(const Id& folder) {
  auto dir = folder_dir(root_ / wire::format_uuid(folder));
  if (::fsync(dir->fd) != 0) io_fail("fsync dir");
}

bool BlockFiles::write_unnamed(const Id& folder, const Hash& id, std::string_view bytes) {
  const auto dir_path = root_ / wire::format_uuid(folder);
  auto dir = folder_dir(dir_path);
  // O_DSYNC: each write returns with its bytes and the file's size on disk.
  auto file = platform::create_unnamed(dir->fd, O_DSYNC, 0600);
  if (!file) {
    if (platform::no_unnamed_files(file.error())) return false;
    io_fail("create block", file.error());
  }
  if (auto wrote = platform::write_all(file->get(), core::as_bytes(bytes)); !wrote) {
    io_fail("write block", wrote.error() == platform::kWroteNothing ? EIO : wrote.error());
  }
  if (bytes.empty() && ::fdatasync(file->get()) != 0) io_fail("fsync block");
  const std::string name = hash_hex(id);
  auto linked = platform::link_unnamed(file->get(), dir->fd, name.c_str());
  if (!linked && linked.error() == ENOENT) {
    // The folder's directory went since it was opened (a reset): made again.
    forget_dir(dir_path);
    dir = folder_dir(dir_path);
    linked = platform::link_unnamed(file->get(), dir->fd, name.c_str());
  }
  // A block already there is kept: the same id is the same bytes.
  if (!linked && linked.error() != EEXIST) io_fail("link block", linked.error());
  return true;
}

void BlockFiles::write_unsynced(const Id& folder, const Hash& id, std::string_view bytes, bool replace) {
  // A new block is written without a name and linked in once durable: no
  // temporary name, so puts side by side do not take the directories' locks
  // in turn to create and rename.
  if (!replace && write_unnamed(folder, id, bytes)) return;
  auto target = path_of(folder, id);
  auto dir = folder_dir(target.parent_path());
  static std::atomic<std::uint64_t> counter{0};
  // Asked once: getpid is a system call each time.
  static const std::string pid = std::to_string(::getpid());
  auto tmp = tmp_ / (hash_hex(id) + "." + pid + "." + std::to_string(counter.fetch_add(1)));
  // Without replace, the rename itself keeps a file that is there already:
  // no look before, since a new block is by far the common case.
  const unsigned rename_flags = replace ? 0 : RENAME_NOREPLACE;
  auto rename_in = [&](const fs::path& from, const fs::path& to) {
    auto rename_once = [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), rename_flags); };
    int renamed = rename_once();
    if (renamed != 0 && errno == ENOENT) {
      // The folder's directory went since it was opened (a reset): made again.
      forget_dir(to.parent_path());
      dir = folder_dir(to.parent_path());
      renamed = rename_once();
    }
    if (renamed == 0) return 0;
    if (errno != EEXIST || replace) return errno;
    remove_quietly(from);
    return 0;
  };
  platform::AtomicWrite how;
  // O_DSYNC: each write returns with its bytes and the file's size on disk,
  // as a write and then an fdatasync would, in one call instead of two.
  how.flags = O_TRUNC | O_DSYNC;
  how.mode = 0600;
  how.rename = rename_in;
  // The folder's directory is held open and synced by sync_folder.
  how.sync_dir = false;
  if (auto written = platform::write_file_atomically(tmp, target, core::as_bytes(bytes), how); !written) {
    io_fail(block_step_text(written.error().step), written.error().error);
  }
}

std::shared_ptr<const FileBody> BlockFiles::open(const Id& folder, const Hash& id, std::uint64_t size) const {
  int fd = ::open(path_of(folder, id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const FileBody>(fd, size);
}

FileBody::~FileBody() { ::close(fd); }

std::string FileBody::read_all() const {
  // Sized once from the file and read straight into place: a 4 MiB block
  // grown piece by piece would be copied over and over.
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_fail("read block");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

void BlockFiles::remove(const Id& folder, const Hash& id) {
  std::error_code ec;
  fs::remove(path_of(folder, id), ec);
}

void BlockFiles::remove_all() {
  {
    std::lock_guard lock(dirs_mutex_);
    dirs_.clear();
  }
  for (auto& entry : fs::directory_iterator(root_)) {
    if (entry.path() != tmp_) fs::remove_all(entry.path());
  }
}

}  // namespace lockwren::testserver
