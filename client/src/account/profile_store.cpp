/*
 * Keeps the profile on disk and guards it between processes. Reading goes from an open descriptor
 * to text to a parsed profile, with an empty optional for a file that is not there. Writing seals
 * the secrets into the profile, builds the JSON and renames a fresh temporary file over the old
 * one, so readers see either the old or the new profile. The write functions take no lock
 * themselves: a caller that reads, changes and writes must hold a ProfileLock around the whole
 * sequence.
 */
#include <lockwren/client/account/profile_store.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lockwren/client/log.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/platform/file_io.hpp>

namespace lockwren::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotMakeDir = "Kon de thuismap niet aanmaken.";
constexpr std::string_view kCannotRead = "Kon het profiel niet lezen.";
constexpr std::string_view kCannotWrite = "Kon het profiel niet wegschrijven.";
constexpr std::string_view kCannotOpenLock = "Kon het profielslot niet openen.";
constexpr std::string_view kCannotTakeLock = "Kon het profielslot niet nemen.";

// A profile larger than this is not one this program wrote.
constexpr std::size_t kMaxProfileBytes = 64u << 20;

using platform::Fd;

std::string temp_name(core::RandomSource& random) {
  const auto bytes = random.array<8>();
  std::uint64_t n = 0;
  // Packs the bytes with the first one highest: six zero bytes, then 01 and 02, give 0x0102,
  // printed as 0000000000000102. Sixteen digits and the terminator fill the 17 characters.
  for (auto b : bytes) n = (n << 8) | b;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(n));
  return std::string(kProfileFileName) + "." + digits + ".tmp";
}

// The whole-file exclusive lock request of the profile lock.
struct flock whole_file() {
  // Zeroed as a whole because the F_OFD_ commands demand that l_pid is 0.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // to the end of the file, however far it grows
  return request;
}

}  // namespace

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    kept_handle_ = std::exchange(other.kept_handle_, false);
  }
  return *this;
}

ProfileLock::~ProfileLock() { release(); }

// Gives up the lock in one of two ways. A descriptor of its own is closed, which drops the lock
// with it; one kept by a ProfileLockFile is only unlocked, so that it can be used again. Clearing
// fd_ first makes a second call do nothing.
void ProfileLock::release() noexcept {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (!std::exchange(kept_handle_, false)) {
    ::close(fd);
    return;
  }
  struct flock request = whole_file();
  request.l_type = F_UNLCK;
  while (::fcntl(fd, F_OFD_SETLK, &request) != 0 && errno == EINTR) {
  }
}

ClientResult<void> create_profile_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A directory that is already there is no error. The second test runs only when the first found
  // none, so reusing ec hides nothing.
  if (ec || !fs::is_directory(dir, ec))
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotMakeDir)}));
  return {};
}

namespace {

ProfileStamp stamp_of(const struct stat& st) {
  // Device and inode change when a new file is renamed into place; size and the nanosecond time
  // also show an edit within the same file.
  return ProfileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<ProfileStamp> profile_stamp(const fs::path& dir) {
  struct stat st {};
  if (::stat((dir / kProfileFileName).c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// Returns the raw text, or an empty optional when the file or a directory on its path is missing.
// A caller that passes a stamp gets it filled before the text is read, so it may be set even when
// the read then fails.
ClientResult<std::optional<std::string>> read_profile_text(const fs::path& dir, ProfileStamp* stamp) {
  Fd fd(::open((dir / kProfileFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotRead)}));
  }
  if (stamp != nullptr) {
    struct stat st {};
    // Asks the open descriptor and not the path: a writer may rename a new profile into place in
    // between, and the stamp must belong to the text read below.
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotRead)}));
    *stamp = stamp_of(st);
  }
  auto text = platform::read_all(fd.get(), kMaxProfileBytes);
  if (!text) {
    // EFBIG marks a file over the size limit, which counts as a damaged profile and not as a
    // failed read.
    if (text.error() == EFBIG) return tl::unexpected(ClientError(ClientError::DamagedProfile{}));
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotRead)}));
  }
  return std::optional<std::string>(std::move(*text));
}

ClientResult<std::optional<Profile>> read_profile(const fs::path& dir) {
  auto text = read_profile_text(dir);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Profile>{};
  auto profile = read_profile_json(**text);
  if (!profile) return tl::unexpected(profile.error());
  return std::optional<Profile>(std::move(*profile));
}

namespace detail {

ClientResult<void> write_profile_file(const fs::path& dir, std::string_view text, core::RandomSource& random,
                                      const RenameStep& rename, const SyncDirStep& sync_dir) {
  if (auto made = create_profile_dir(dir); !made) return made;
  // A fresh name each time: a crashed writer's leftover is never reused.
  platform::AtomicWrite how;
  // With O_EXCL a name that already exists makes the write fail, so no other file is opened by
  // accident.
  how.flags = O_EXCL;
  how.mode = 0600;
  how.rename = rename;
  how.sync_dir = false;  // below: once renamed, the new profile is in place
  // The temporary file sits in the same directory because rename cannot cross file systems.
  const auto written = platform::write_file_atomically(dir / temp_name(random), dir / kProfileFileName,
                                                       core::as_bytes(text), how);
  if (!written) return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotWrite)}));
  const auto real_sync = [](const fs::path& d) {
    auto r = platform::sync_dir(d);
    return r ? 0 : r.error();
  };
  // An empty sync_dir selects the real call; a caller can pass its own step to decide the outcome.
  const int synced = sync_dir ? sync_dir(dir) : real_sync(dir);
  if (synced != 0) {
    // Every reader sees the new profile already; only a power loss could
    // still bring back the old one.
    log::warn(kProfileStoreTarget, "profiel weggeschreven, maar de map niet gesynchroniseerd", {{"errno", synced}});
  }
  return {};
}

}  // namespace detail

ClientResult<void> write_profile(const fs::path& dir, Profile& profile, const core::Key32& kek,
                                 const ProfileSecrets& secrets) {
  // Sealing changes the caller's profile, so that object holds the new sealed data even when a
  // later step fails.
  if (auto sealed = seal_profile_secrets(profile, kek, secrets, core::system_random()); !sealed) return sealed;
  std::string text;
  try {
    text = write_profile_json(profile);
  } catch (const std::exception&) {
    return tl::unexpected(ClientError(ClientError::Refused{std::string("Kon het profiel niet opbouwen.")}));
  }
  static const detail::RenameStep kRename = [](const fs::path& from, const fs::path& to) {
    // The rename step reports 0 for success and otherwise the errno value.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return detail::write_profile_file(dir, text, core::system_random(), kRename);
}

namespace {

// Creates the directory when needed and opens "profiel.lock" without locking it.
// The lock is taken before every token read, so the directory is made (and
// looked at) only when the open finds it missing.
ClientResult<int> open_lock_file(const fs::path& dir) {
  const fs::path lock = dir / kProfileLockName;
  // Opened for writing because an exclusive lock needs a writable descriptor.
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (auto made = create_profile_dir(dir); !made) return tl::unexpected(made.error());
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotOpenLock)}));
  return fd;
}

}  // namespace

ProfileLockFile::~ProfileLockFile() { reopen_next(); }

// Closes the kept descriptor, and the next try_lock opens the lock file anew. A ProfileLock handed
// out by this object borrows that descriptor, so it has to be released first.
void ProfileLockFile::reopen_next() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Tries the lock without waiting, on a descriptor that stays open between calls. An empty optional
// means that another open of the file holds the lock. The lock belongs to this one open, so a
// second call while the first lock is held does not conflict with it.
ClientResult<std::optional<ProfileLock>> ProfileLockFile::try_lock() {
  if (fd_ < 0) {
    auto opened = open_lock_file(dir_);
    if (!opened) return tl::unexpected(opened.error());
    fd_ = *opened;
  }
  struct flock request = whole_file();
  while (::fcntl(fd_, F_OFD_SETLK, &request) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return std::optional<ProfileLock>{};
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotTakeLock)}));
  }
  return std::optional<ProfileLock>(ProfileLock(fd_, true));
}

ClientResult<ProfileLock> open_profile_lock(const fs::path& dir) {
  // The returned object owns the descriptor, but no lock has been requested on it yet.
  return open_lock_file(dir).map([](int fd) { return ProfileLock(fd); });
}

// Blocks the calling thread until the lock is free. Each call opens the file again and so counts
// as a separate holder: a caller that already has the lock would wait for itself.
ClientResult<ProfileLock> lock_profile_blocking(const fs::path& dir) {
  auto opened = open_lock_file(dir);
  if (!opened) return tl::unexpected(opened.error());
  Fd fd(*opened);
  struct flock request = whole_file();
  while (::fcntl(fd.get(), F_OFD_SETLKW, &request) != 0) {
    if (errno != EINTR) return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotTakeLock)}));
  }
  // Until this point Fd closes the descriptor on an error return; now the lock takes it over.
  return ProfileLock(fd.release());
}

ClientResult<std::optional<ProfileLock>> try_lock_profile(const fs::path& dir) {
  auto opened = open_lock_file(dir);
  if (!opened) return tl::unexpected(opened.error());
  Fd fd(*opened);
  struct flock request = whole_file();
  while (::fcntl(fd.get(), F_OFD_SETLK, &request) != 0) {
    if (errno == EINTR) continue;
    // Both codes mean that somebody else holds the lock, which is an answer and not an error.
    if (errno == EAGAIN || errno == EACCES) return std::optional<ProfileLock>{};
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotTakeLock)}));
  }
  return std::optional<ProfileLock>(ProfileLock(fd.release()));
}

}  // namespace lockwren::client
