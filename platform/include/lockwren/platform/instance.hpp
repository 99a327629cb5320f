#pragma once
// The single-instance seam: where Windows has a named mutex held by the
// running program and a named event that asks it to stop, Linux has a lock
// file and a socket in the per-user runtime directory:
//
//   $XDG_RUNTIME_DIR/lockwren/draait.lock     flock(LOCK_EX) held for life
//   $XDG_RUNTIME_DIR/lockwren/bediening.sock  one line per connection:
//                                             "toon" (a second start) or
//                                             "stop" (a command-line sign-out)
//
// Without XDG_RUNTIME_DIR the directory is lockwren-<uid> under ${TMPDIR:-/tmp}.
// Either way it is created with mode 0700 and refused when it is a link, is
// not owned by this user, or is open to others: a shared /tmp must not let
// another user plant the socket. The kernel drops the lock when its holder
// dies, so a killed instance never blocks the next one; no flag outlives it.
//
// Thread safety: every function may be called from any thread; an
// InstanceLock or ControlChannel object is used by one thread at a time.
// All calls block on file or socket I/O (send_control for up to its retries).
// Errors: InstanceError with a lower-case Dutch reason and the errno.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::platform {

struct InstanceError {
  enum class Kind {
    unsafe_dir,  // the runtime directory is a link, another user's, or open to others
    busy,        // another process holds the lock
    io,          // a file or socket call failed
    no_reader,   // nobody accepts on the socket
  };
  Kind kind;
  std::string reason;
  int error = 0;  // errno, 0 when none
};

template <class T>
using InstanceResult = tl::expected<T, InstanceError>;

// The runtime directory above, created when missing and checked each time.
InstanceResult<std::filesystem::path> instance_dir();

// The lock of the running instance. Owns one open descriptor; the lock ends
// when the object is destroyed or the process ends.
class InstanceLock {
 public:
  // Takes the lock without waiting: busy when another process (or another
  // InstanceLock of this process) holds it.
  static InstanceResult<InstanceLock> try_acquire(const std::filesystem::path& dir);
  // Whether some holder has the lock now; false too when the file is missing.
  static bool held_elsewhere(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

enum class ControlMessage { toon, stop };

// The listening end, held by the lock holder. listen() replaces a socket file
// left by a dead holder and starts the thread "lw-stopverzoek", which accepts
// one line per connection from a peer of this user (SO_PEERCRED; others are
// closed unread) and calls on_message on that thread; unknown lines are
// dropped. Destroying the object stops the thread and removes the socket.
class ControlChannel {
 public:
  static InstanceResult<std::unique_ptr<ControlChannel>> listen(const std::filesystem::path& dir,
                                                                std::function<void(ControlMessage)> on_message);
  virtual ~ControlChannel() = default;
};

// Sends one message to the running instance: connects up to `attempts` times,
// `pause` apart (the holder may still be starting its channel); no_reader
// when no attempt connects.
InstanceResult<void> send_control(const std::filesystem::path& dir, ControlMessage message, int attempts = 20,
                                  std::chrono::milliseconds pause = std::chrono::milliseconds(100));

}  // namespace lockwren::platform
