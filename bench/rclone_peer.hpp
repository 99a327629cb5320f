#pragma once
// rclone as the peer of the files-on-demand benchmark: `rclone serve webdav`
// of a local directory on loopback, a crypt remote over a webdav remote in a
// configuration file of its own, and `rclone mount` of the crypt remote with
// the full VFS cache in a cache directory that can be emptied between runs.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cf/fuse_test_support.hpp"
#include "syncthing_peer.hpp"

namespace lockwren::bench {

class RclonePeer {
 public:
  explicit RclonePeer(std::filesystem::path base) : base_(std::move(base)), port_(free_port()) {}
  RclonePeer(const RclonePeer&) = delete;
  RclonePeer& operator=(const RclonePeer&) = delete;
  ~RclonePeer() {
    unmount();
    // The WebDAV server does not end on SIGINT.
    stop_child(server_, SIGTERM);
  }

  std::filesystem::path mount_point() const { return base_ / "koppeling"; }
  std::filesystem::path served() const { return base_ / "bediend"; }

  // Empty when it serves; otherwise what failed.
  std::string start() {
    std::filesystem::create_directories(served());
    const auto obscured = run({"rclone", "obscure", "bench-wachtwoord"});
    if (obscured.status != 0) return "rclone obscure: " + obscured.err;
    const std::string password = obscured.out.substr(0, obscured.out.find_first_of("\r\n"));
    std::ofstream(config()) << "[dav]\ntype = webdav\nurl = http://127.0.0.1:" << port_
                            << "/\nvendor = other\n\n[enc]\ntype = crypt\nremote = dav:\npassword = " << password
                            << "\nfilename_encryption = standard\ndirectory_name_encryption = true\n";
    server_ = spawn_quiet({"rclone", "serve", "webdav", served().string(), "--addr",
                           "127.0.0.1:" + std::to_string(port_), "--config", config().string()},
                          {});
    if (server_ < 0) return "rclone serve webdav did not start";
    for (int i = 0; i < 300; ++i) {  // up to 30 s for the port
      if (port_open()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "rclone serve webdav never listened";
  }

  // Copies a local tree into the crypt remote; empty on success.
  std::string seed(const std::filesystem::path& source) {
    const auto copied = run({"rclone", "copy", source.string(), "enc:", "--transfers", "16"},
                            std::chrono::seconds(7200));
    return copied.status == 0 ? std::string() : "rclone copy: " + copied.err;
  }

  // Mounts with an empty cache when `fresh_cache`; empty on success.
  std::string mount(bool fresh_cache) {
    unmount();
    if (fresh_cache) std::filesystem::remove_all(base_ / "cache");
    std::filesystem::create_directories(mount_point());
    mounter_ = spawn_quiet({"rclone", "mount", "enc:", mount_point().string(), "--vfs-cache-mode", "full",
                            "--cache-dir", (base_ / "cache").string(), "--config", config().string()},
                           {});
    if (mounter_ < 0) return "rclone mount did not start";
    for (int i = 0; i < 300; ++i) {
      if (platform::cf::test::mounted_at(mount_point())) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "rclone mount never mounted";
  }

  // Ends the mount; rclone unmounts on SIGINT, after its uploads.
  void unmount() {
    stop_child(mounter_);
    if (platform::cf::test::mounted_at(mount_point())) (void)run({"fusermount3", "-uz", mount_point().string()});
  }

  platform::cf::test::ToolRun run(std::vector<std::string> args,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) const {
    if (args.front() == "rclone") {
      args.push_back("--config");
      args.push_back(config().string());
    }
    return platform::cf::test::run_tool(args, {}, limit);
  }

 private:
  std::filesystem::path config() const { return base_ / "rclone.conf"; }

  bool port_open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const bool open = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return open;
  }

  static void stop_child(pid_t& pid, int signal = SIGINT) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    (void)wait_exit(pid);
    pid = -1;
  }

  std::filesystem::path base_;
  unsigned short port_;
  pid_t server_ = -1;
  pid_t mounter_ = -1;
};

}  // namespace lockwren::bench
