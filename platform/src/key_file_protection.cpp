// The protection key in a file only its owner can read, for machines without
// a Secret Service.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <lockwren/core/random.hpp>
#include <lockwren/platform/data_protection.hpp>
#include <lockwren/platform/file_io.hpp>

#include "protection_key.hpp"

namespace lockwren::platform {
namespace {

constexpr std::string_view kDirName = "lockwren";
constexpr std::string_view kFileName = "beschermsleutel";

ProtectionError unusable(std::string text) {
  return ProtectionError{ProtectionError::Kind::key_unusable, std::move(text)};
}
ProtectionError unavailable(std::string text) {
  return ProtectionError{ProtectionError::Kind::unavailable, std::move(text)};
}

// Reads exactly 32 bytes from a regular file owned by this user that no one
// else may read or write; anything else is refused, never repaired.
ProtectionResult<core::Key32> read_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(unavailable("Het sleutelbestand is niet te lezen."));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return tl::unexpected(unusable("Het sleutelbestand is niet alleen voor deze gebruiker."));
  }
  core::Key32 key;
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::uint8_t extra = 0;
  if (got != key.size() || ::read(fd, &extra, 1) != 0) {
    return tl::unexpected(unusable("Het sleutelbestand bevat geen sleutel."));
  }
  return key;
}

class KeyFileProtection final : public DataProtection {
 public:
  explicit KeyFileProtection(std::string data_home) : data_home_(std::move(data_home)) {}

  std::string_view name() const override { return "sleutelbestand"; }

  ProtectionResult<core::Bytes> protect(core::ByteView plaintext) override {
    auto key = load_or_make_key();
    if (!key) return tl::unexpected(std::move(key.error()));
    return detail::seal_under(*key, plaintext);
  }

  ProtectionResult<core::SecretBytes> unprotect(core::ByteView sealed) override {
    auto key = load_key();
    if (!key) return tl::unexpected(std::move(key.error()));
    return detail::open_under(*key, sealed);
  }

 private:
  std::string dir() const { return data_home_ + "/" + std::string(kDirName); }
  std::string path() const { return dir() + "/" + std::string(kFileName); }

  ProtectionResult<core::Key32> load_key() {
    if (data_home_.empty()) return tl::unexpected(unavailable("Er is geen map voor gebruikersgegevens."));
    const Fd fd(::open(path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(unavailable("Het sleutelbestand is niet te lezen."));
    return read_key(fd.get());
  }

  // The first protect makes the key: written under a temporary name with
  // mode 0600, synced, then linked into place and the directory synced, so
  // two processes that race end up with the one key that won.
  ProtectionResult<core::Key32> load_or_make_key() {
    std::lock_guard guard(mutex_);
    if (data_home_.empty()) return tl::unexpected(unavailable("Er is geen map voor gebruikersgegevens."));
    auto existing = load_key();
    if (existing || existing.error().kind == ProtectionError::Kind::key_unusable) return existing;

    std::error_code ignored;
    std::filesystem::create_directories(data_home_, ignored);
    if (::mkdir(dir().c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(unavailable("De map voor het sleutelbestand kan niet worden gemaakt."));
    }
    const auto suffix = core::system_random().array<8>();
    const std::string temp = path() + "." + core::to_hex(suffix) + ".tmp";
    core::Key32 key;
    core::system_random().fill(key.mutable_view());
    AtomicWrite how;
    how.flags = O_EXCL | O_NOFOLLOW;
    how.mode = 0600;
    // A link, unlike a rename, never replaces a key another process put
    // there first; that key is the one kept.
    how.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
      const int error = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      ::unlink(from.c_str());
      return error == EEXIST ? 0 : error;
    };
    // The directory is synced after the link (the default): a key that a
    // power loss could take away would leave what it sealed unreadable.
    if (!write_file_atomically(temp, path(), key.view(), how)) {
      return tl::unexpected(unavailable("Het sleutelbestand kan niet worden geschreven."));
    }
    return load_key();  // the key that won a race, or ours
  }

  std::string data_home_;
  std::mutex mutex_;
};

}  // namespace

std::string xdg_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

std::unique_ptr<DataProtection> key_file_protection(std::string data_home) {
  return std::make_unique<KeyFileProtection>(std::move(data_home));
}

}  // namespace lockwren::platform
