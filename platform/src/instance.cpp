/*
 * Keeps one running copy per user and lets later starts reach it. Whoever holds the flock on the
 * lock file in the private instance_dir is the running copy and listens there on a Unix socket.
 * Others use send_control to pass it one line, toon or stop, which the thread of SocketChannel
 * reads and hands to on_message. The order matters: directory, lock, listen, and at the end the
 * channel goes before the lock, because both listening and closing remove the socket file by its
 * path.
 */
#include <lockwren/platform/instance.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace lockwren::platform {

namespace {

constexpr std::string_view kLockName = "draait.lock";
constexpr std::string_view kSocketName = "bediening.sock";
// send_control spells these words again with a newline; the two places must agree.
constexpr std::string_view kToon = "toon";
constexpr std::string_view kStop = "stop";

// The default reads errno at the call, so callers that close a descriptor first save errno and
// pass it; 0 marks a refusal without a system error.
InstanceError fail(InstanceError::Kind kind, std::string reason, int error = errno) {
  return InstanceError{kind, std::move(reason), error};
}

// Creates dir (0700) when missing, then insists on a real directory of ours
// that nobody else may enter.
InstanceResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(fail(InstanceError::Kind::io, "map voor het draaiende exemplaar niet te maken"));
  }
  struct stat st {};
  // lstat and not stat, so a symbolic link shows up as a link and is refused below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return tl::unexpected(fail(InstanceError::Kind::io, "map voor het draaiende exemplaar niet te lezen"));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return tl::unexpected(fail(InstanceError::Kind::unsafe_dir, "map voor het draaiende exemplaar is niet veilig", 0));
  }
  return {};
}

InstanceResult<sockaddr_un> socket_address(const std::filesystem::path& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / kSocketName).string();
  // sun_path holds 108 bytes on Linux, so 107 is the longest path that leaves room for the closing
  // null.
  if (path.size() >= sizeof(address.sun_path)) {
    return tl::unexpected(fail(InstanceError::Kind::io, "pad van de bediening te lang", ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// on_message runs on this object's thread, so it must not destroy the channel, which would make
// the thread join itself.
class SocketChannel final : public ControlChannel {
 public:
  SocketChannel(int fd, std::filesystem::path path, std::function<void(ControlMessage)> on_message)
      : fd_(fd), path_(std::move(path)), on_message_(std::move(on_message)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~SocketChannel() override {
    stopping_ = true;
    // shutdown wakes a blocked accept with EINVAL.
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, or accept4 could run on a number that was already given to another
    // file.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void accept_loop() {
    ::pthread_setname_np(::pthread_self(), "lw-stopverzoek");
    while (!stopping_) {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      handle(peer);
      ::close(peer);
    }
  }

  void handle(int peer) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    // The kernel supplies the peer's user; a connection from another user is dropped without an
    // answer.
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::getuid()) return;
    // A peer that connects and says nothing must not hold up the next one.
    const timeval wait{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buffer[16];
    std::size_t used = 0;
    while (used < sizeof(buffer)) {
      const ssize_t got = ::recv(peer, buffer + used, sizeof(buffer) - used, 0);
      if (got < 0 && errno == EINTR) continue;
      // A closed peer, the timeout or an error ends the reading, and what came in still counts:
      // stop without a newline works too.
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
      if (std::memchr(buffer, '\n', used) != nullptr) break;
    }
    std::string_view line(buffer, used);
    if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
    if (line == kToon) {
      on_message_(ControlMessage::toon);
    } else if (line == kStop) {
      on_message_(ControlMessage::stop);
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::function<void(ControlMessage)> on_message_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

InstanceResult<std::filesystem::path> instance_dir() {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "lockwren";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    // The base can be shared between users, so the user number is in the name: user 1000 gets
    // /tmp/lockwren-1000.
    dir = base / ("lockwren-" + std::to_string(::getuid()));
  }
  if (auto ok = ensure_private_dir(dir); !ok) return tl::unexpected(ok.error());
  return dir;
}

InstanceResult<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  // Not the file but the flock on it counts: the kernel drops that when the holder dies, and the
  // file stays for the next one. O_CLOEXEC keeps programs started from here from holding it on.
  const int fd = ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(fail(InstanceError::Kind::io, "slotbestand niet te openen"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return tl::unexpected(fail(InstanceError::Kind::busy, "er draait al een exemplaar", 0));
    return tl::unexpected(fail(InstanceError::Kind::io, "slot niet te nemen", error));
  }
  return InstanceLock(fd);
}

bool InstanceLock::held_elsewhere(const std::filesystem::path& dir) {
  const int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock fails while someone holds the exclusive one. That includes this process itself,
  // because flock counts each open separately.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also ends a shared lock taken just now
  return held;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceResult<std::unique_ptr<ControlChannel>> ControlChannel::listen(const std::filesystem::path& dir,
                                                                       std::function<void(ControlMessage)> on_message) {
  auto address = socket_address(dir);
  if (!address) return tl::unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(fail(InstanceError::Kind::io, "geen socket voor de bediening"));
  // Only the lock holder listens, so a file there was left by a dead holder.
  ::unlink(address->sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    return tl::unexpected(fail(InstanceError::Kind::io, "bediening niet te openen", error));
  }
  try {
    // If the thread cannot start, the constructor throws and ~SocketChannel never runs, so the
    // catch closes the descriptor and removes the file.
    return std::unique_ptr<ControlChannel>(new SocketChannel(fd, address->sun_path, std::move(on_message)));
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(address->sun_path);
    return tl::unexpected(fail(InstanceError::Kind::io, "geen draad voor het stopverzoek", e.code().value()));
  }
}

InstanceResult<void> send_control(const std::filesystem::path& dir, ControlMessage message, int attempts,
                                  std::chrono::milliseconds pause) {
  auto address = socket_address(dir);
  if (!address) return tl::unexpected(address.error());
  const std::string_view line = message == ControlMessage::toon ? "toon\n" : "stop\n";
  // Only a failed connect is tried again, which covers a holder that has its lock but does not
  // listen yet. Five attempts with a pause of 100 ms sleep 400 ms in all; 0 attempts give
  // no_reader at once.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(pause);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(fail(InstanceError::Kind::io, "geen socket voor de bediening"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
      ::close(fd);
      continue;
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    const int error = errno;
    ::close(fd);
    // Success means the line was handed to the kernel, not that the other side has acted on it.
    if (sent == static_cast<ssize_t>(line.size())) return {};
    return tl::unexpected(fail(InstanceError::Kind::io, "verzoek niet te versturen", error));
  }
  return tl::unexpected(fail(InstanceError::Kind::no_reader, "geen draaiend exemplaar bereikt", 0));
}

}  // namespace lockwren::platform
