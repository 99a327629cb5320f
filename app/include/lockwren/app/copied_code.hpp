#pragma once
// The delayed clearing of a recovery code copied to the clipboard.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <lockwren/core/bytes.hpp>

namespace boost::asio {
class io_context;
}
namespace lockwren::platform {
class Clipboard;
}

namespace lockwren::app {

inline constexpr std::chrono::milliseconds kCopiedCodeLifetime = std::chrono::seconds(60);

// Spawns a task on io that waits `delay` on the runtime's timer, then clears
// the clipboard only when its counter still equals `sequence` (nothing was
// copied since). The task holds no lock and is not tracked; the clipboard
// must outlive the tasks of io.
void clear_copied_code_later(boost::asio::io_context& io, platform::Clipboard& clipboard, std::uint64_t sequence,
                             std::chrono::milliseconds delay = kCopiedCodeLifetime);

// Places the code on the clipboard; when the desktop took it, keeps its
// counter in `guard` (under `guard_mutex`) and schedules the clearing. False,
// with nothing kept or scheduled, when the desktop refused it.
bool copy_code_for_a_while(boost::asio::io_context& io, platform::Clipboard& clipboard, core::SecretString code,
                           std::mutex& guard_mutex, std::optional<std::uint64_t>& guard,
                           std::chrono::milliseconds delay = kCopiedCodeLifetime);

}  // namespace lockwren::app
