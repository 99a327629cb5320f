/*
 * Mounts a libfuse low-level session on a folder, serves it from a background thread, and takes it
 * down again or clears a dead mount left there. start() creates and mounts the session, then hands
 * it to a loop thread that shares a LoopState with the FuseMount. stop() looks up the connection's
 * name, detaches the mount and waits on that LoopState; if the loop has not returned in time, it
 * aborts the connection through fusectl. The name has to be read before the detach, because it
 * comes from the mountinfo entry that the detach removes.
 */
#include "cf/fuse_mount.hpp"

#include <lockwren/platform/cf/fuse_front.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

extern char** environ;

namespace lockwren::platform::cf {
namespace {

// Runs `fusermount3 -uz <path>`, the unprivileged way to detach a mount.
int run_fusermount_detach(const std::filesystem::path& path) {
  // posix_spawnp takes argv as non-const char*, so the words live in local strings that last until
  // the call returns.
  std::string program = "fusermount3";
  std::string flags = "-uz";
  std::string target = path.string();
  std::vector<char*> argv{program.data(), flags.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (spawned != 0) return spawned;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  // The helper's exit code is not an errno, so a non-zero exit or death by signal becomes EPERM.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EPERM;
}

// Gives 0 or an errno. Both ways detach lazily: the path is freed at once, while files still open
// keep the connection alive, which is why stop() may have to abort it.
int detach(const std::filesystem::path& path) {
  if (::geteuid() == 0) return ::umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : errno;
  return run_fusermount_detach(path);
}

// The kernel writes a space, tab, newline and backslash in a mount point as
// an octal escape ("\040").
std::string unescape_mount_point(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first digit stops at 3 so that the value fits in a byte. "\040" gives 0*64 + 4*8 + 0 =
    // 32, a space; a backslash without three such digits after it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The device field ("major:minor") of the top mount on `path`, read from
// mountinfo: stat would send a request to the mount from our own process.
std::optional<std::string> mounted_device(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // The match is on text alone, so `path` must be absolute and spelled as the kernel lists it.
    if (unescape_mount_point(point) == path.string()) found = device;  // the last one is the top mount
  }
  return found;
}

// The fusectl name of the connection mounted on `path`.
std::optional<std::string> connection_name(const std::filesystem::path& path) {
  const std::optional<std::string> device = mounted_device(path);
  if (!device) return std::nullopt;
  unsigned major_number = 0, minor_number = 0;
  // For the device "0:52" this reads 0 and 52, and the name becomes (0 << 20) | 52, that is "52".
  if (std::sscanf(device->c_str(), "%u:%u", &major_number, &minor_number) != 2) return std::nullopt;
  // The kernel names the connection after its own dev_t encoding.
  return std::to_string((major_number << 20) | minor_number);
}

// Ends a connection that a reader still holds open after the detach.
void abort_connection(const std::string& name) {
  const std::filesystem::path control = "/sys/fs/fuse/connections";
  std::error_code ec;
  // The control folder has entries only while fusectl is mounted, and mounting it takes root. If
  // that fails, the open below fails too and the write does nothing.
  if (!std::filesystem::exists(control / name, ec) && ::geteuid() == 0) {
    ::mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
  }
  std::ofstream abort_file(control / name / "abort");
  abort_file << "1";
}

// `done` is guarded by `mutex`. The loop thread and the FuseMount each hold a reference, so
// neither depends on the other to keep it alive.
struct LoopState {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

}  // namespace

bool fuse_device_present() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// Any file system mounted on the path counts, not only FUSE, and a dead mount still counts because
// the path itself is not touched.
bool is_mount_point(const std::filesystem::path& path) { return mounted_device(path).has_value(); }

bool is_stale_mount(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

tl::expected<bool, int> clear_stale_mount(const std::filesystem::path& path) {
  if (!is_stale_mount(path)) return false;
  if (const int error = detach(path); error != 0) return tl::unexpected(error);
  return true;
}

FuseMount::FuseMount(FuseMountOptions options, fuse_session* session)
    : options_(std::move(options)), session_(session) {}

tl::expected<std::unique_ptr<FuseMount>, std::int32_t> FuseMount::start(const FuseMountOptions& options,
                                                                        const fuse_lowlevel_ops& ops, void* userdata) {
  if (!fuse_device_present()) return tl::unexpected(kFuseUnavailable);
  std::string program = "lockwren";
  std::string option_flag = "-o";
  std::string mount_options = "fsname=lockwren,subtype=lockwren";
  // libfuse is given the count, so no closing nullptr is needed; the strings must last until
  // fuse_session_new returns.
  std::vector<char*> argv{program.data(), option_flag.data(), mount_options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_session* session = fuse_session_new(&args, &ops, sizeof(ops), userdata);
  fuse_opt_free_args(&args);
  if (session == nullptr) return tl::unexpected(kFuseUnavailable);
  if (fuse_session_mount(session, options.mount_point.c_str()) != 0) {
    fuse_session_destroy(session);
    return tl::unexpected(kFuseUnavailable);
  }
  std::unique_ptr<FuseMount> mount(new FuseMount(options, session));
  auto state = std::make_shared<LoopState>();
  // The limits are captured by value because `options` belongs to the caller and may be gone while
  // the loop runs.
  mount->loop_ = std::thread([session, state, max_threads = options.max_threads,
                              max_idle = options.max_idle_threads] {
    ::pthread_setname_np(::pthread_self(), "fuse-lus");
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Each worker reads requests through its own clone of the /dev/fuse descriptor, which lowers
    // contention between them.
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, max_threads);
    fuse_loop_cfg_set_idle_threads(config, max_idle);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->done_changed.notify_all();
  });
  // The header does not know LoopState, so it is kept as shared_ptr<void> and stop() casts it
  // back.
  mount->loop_state_ = std::move(state);
  return mount;
}

void FuseMount::stop() {
  // The destructor calls stop() again after an explicit call; without this check the session would
  // be destroyed twice.
  if (stopped_) return;
  stopped_ = true;
  const std::optional<std::string> connection = connection_name(options_.mount_point);
  detach(options_.mount_point);
  auto* state = static_cast<LoopState*>(loop_state_.get());
  {
    std::unique_lock lock(state->mutex);
    if (!state->done_changed.wait_for(lock, options_.drain_limit, [state] { return state->done; })) {
      // Unlocked so that the loop thread can set `done` while the abort is being written.
      lock.unlock();
      if (connection) abort_connection(*connection);
    }
  }
  // The loop uses the session until it returns, so the join must come before the session is
  // destroyed.
  if (loop_.joinable()) loop_.join();
  // The connection is gone, so this only closes the session's descriptor.
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
}

FuseMount::~FuseMount() { stop(); }

}  // namespace lockwren::platform::cf
