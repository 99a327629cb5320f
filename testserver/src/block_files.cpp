#include "block_files.hpp"

#include "db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lockwren::testserver {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void io_fail(const std::string& what) {
  throw DbError(what + ": " + std::strerror(errno));
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) io_fail("open dir");
  if (::fsync(fd) != 0) {
    ::close(fd);
    io_fail("fsync dir");
  }
  ::close(fd);
}

}  // namespace

BlockFiles::BlockFiles(fs::path root) : root_(std::move(root)), tmp_(root_ / "tmp") {
  fs::create_directories(tmp_);
  for (auto& entry : fs::directory_iterator(tmp_)) fs::remove(entry.path());
}

fs::path BlockFiles::path_of(const Id& folder, const Hash& id) const {
  return root_ / wire::format_uuid(folder) / hash_hex(id);
}

bool BlockFiles::exists(const Id& folder, const Hash& id) const {
  return fs::exists(path_of(folder, id));
}

void BlockFiles::write(const Id& folder, const Hash& id, std::string_view bytes, bool replace) {
  auto target = path_of(folder, id);
  if (!replace && fs::exists(target)) return;
  auto dir = target.parent_path();
  bool new_dir = !fs::exists(dir);
  if (new_dir) {
    fs::create_directories(dir);
    sync_dir(root_);
  }
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = tmp_ / (hash_hex(id) + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) io_fail("open block");
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fs::remove(tmp);
      io_fail("write block");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    fs::remove(tmp);
    io_fail("fsync block");
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    fs::remove(tmp);
    io_fail("rename block");
  }
  sync_dir(dir);
}

std::shared_ptr<const FileBody> BlockFiles::open(const Id& folder, const Hash& id) const {
  int fd = ::open(path_of(folder, id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    io_fail("stat block");
  }
  return std::make_shared<const FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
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
  for (auto& entry : fs::directory_iterator(root_)) {
    if (entry.path() != tmp_) fs::remove_all(entry.path());
  }
}

}  // namespace lockwren::testserver
