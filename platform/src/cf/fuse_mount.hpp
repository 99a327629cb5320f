#pragma once
// The mount lifecycle of the FUSE face: mount a low-level session on a
// folder, serve it on its own threads, unmount it, and clear a mount that a
// crashed host left behind.
//
// Threads: one FuseMount per mount; start and stop from any one thread. The
// session serves on its own threads ("fuse-lus" and libfuse's workers), which
// call the operation table given at start.
// Errors: kFuseUnavailable (0x80070032) when /dev/fuse is missing or the
// kernel refuses the mount; the caller reports it as a plain failure.
// Ownership: the operation table and its userdata must outlive the mount.
// stop() (and the destructor) detaches the mount, lets the kernel end the
// connection, and aborts it after 5 s when a reader still holds it.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <tl/expected.hpp>

namespace lockwren::platform::cf {

// "The network is not supported" for a missing /dev/fuse or a refused mount.
inline constexpr std::int32_t kFuseUnavailable = static_cast<std::int32_t>(0x80070032);

struct FuseMountOptions {
  std::filesystem::path mount_point;
  unsigned max_threads = 64;
  // Workers kept waiting once a burst is served; each holds a buffer of
  // about 1 MiB, which libfuse never gives back while the worker lives.
  unsigned max_idle_threads = 4;
  // How long stop() waits for the kernel to end a connection a reader holds.
  std::chrono::milliseconds drain_limit{5000};
};

class FuseMount {
 public:
  // Mounts `ops` (with `userdata` as the session's userdata) on the folder,
  // which must exist, and starts serving.
  static tl::expected<std::unique_ptr<FuseMount>, std::int32_t> start(const FuseMountOptions& options,
                                                                      const fuse_lowlevel_ops& ops, void* userdata);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Detaches the mount and waits for the session to end; idempotent.
  void stop();
  fuse_session* session() const noexcept { return session_; }
  const std::filesystem::path& mount_point() const noexcept { return options_.mount_point; }

 private:
  FuseMount(FuseMountOptions options, fuse_session* session);

  FuseMountOptions options_;
  fuse_session* session_;
  std::thread loop_;
  // Tells stop() that the session loop returned (shared with the loop thread).
  std::shared_ptr<void> loop_state_;
  bool stopped_ = false;
};

// Whether `path` is a FUSE mount whose server is gone (stat gives ENOTCONN).
bool is_stale_mount(const std::filesystem::path& path);

// Detaches a mount a crashed host left on `path`: umount2(MNT_DETACH) as
// root, else `fusermount3 -uz`. Gives whether one was cleared, or the errno.
tl::expected<bool, int> clear_stale_mount(const std::filesystem::path& path);

// Whether a FUSE session can be mounted here at all (/dev/fuse present).
bool fuse_device_present();

}  // namespace lockwren::platform::cf
