/*
 * Calls notify whenever the kernel reports a link or address change over a netlink socket. The
 * messages are not parsed, so one change can give several calls and notify has to find out itself
 * what is different. Setup errors come back to the caller; after that a detached thread does the
 * waiting.
 */
#include <lockwren/platform/network_watch.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace lockwren::platform {

tl::expected<void, std::string> watch_network_changes(std::function<void()> notify) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return tl::unexpected(std::string("geen netlink-socket"));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return tl::unexpected(std::string("netlink-socket niet te binden"));
  }
  try {
    // Nobody joins this thread: notify runs on it, not on the caller's, and whatever it refers to
    // must outlive the watch.
    std::thread([fd, notify = std::move(notify)] {
      ::pthread_setname_np(::pthread_self(), "lw-netwerk");
      char buffer[8192];
      for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        // ENOBUFS: the kernel dropped messages; that too is a change.
        if (got < 0 && errno != ENOBUFS) {
          if (errno == EINTR) continue;
          return;
        }
        notify();
      }
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return tl::unexpected(std::string("geen draad voor netwerkwijzigingen"));
  }
  return {};
}

}  // namespace lockwren::platform
