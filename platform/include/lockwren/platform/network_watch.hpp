#pragma once
// Network changes: where Windows calls NotifyIpInterfaceChange's callback,
// Linux reads rtnetlink (links and IPv4/IPv6 addresses appearing, going or
// changing state).
//
// watch_network_changes opens a NETLINK_ROUTE socket and starts the detached
// thread "lw-netwerk", which calls notify once per message batch it reads,
// for as long as the process runs (the watch is never cancelled; notify must
// therefore stay valid until exit). notify runs on that thread and must not
// throw or block for long. Errors: a lower-case Dutch reason when the socket
// cannot be opened or bound, or the thread cannot start; nothing is watched
// then.
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace lockwren::platform {

tl::expected<void, std::string> watch_network_changes(std::function<void()> notify);

}  // namespace lockwren::platform
