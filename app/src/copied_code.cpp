/*
 * Puts a secret code on the clipboard and clears it after a delay. The sequence number of the copy
 * links the two steps: it goes into the caller's guard and into a detached timer task. That task
 * holds the clipboard by reference, so the clipboard must outlive it.
 */
#include <lockwren/app/copied_code.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/platform/clipboard.hpp>

namespace lockwren::app {

namespace {

boost::asio::awaitable<void> wait_then_clear(platform::Clipboard& clipboard, std::uint64_t sequence,
                                             std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code error;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  // A cancelled wait arrives as an error code instead of an exception and clears nothing. The
  // number identifies this one copy, so that a later copy is left alone.
  if (!error) clipboard.clear_if_unchanged(sequence);
}

}  // namespace

void clear_copied_code_later(boost::asio::io_context& io, platform::Clipboard& clipboard, std::uint64_t sequence,
                             std::chrono::milliseconds delay) {
  boost::asio::co_spawn(io, wait_then_clear(clipboard, sequence, delay), boost::asio::detached);
}

bool copy_code_for_a_while(boost::asio::io_context& io, platform::Clipboard& clipboard, core::SecretString code,
                           std::mutex& guard_mutex, std::optional<std::uint64_t>& guard,
                           std::chrono::milliseconds delay) {
  const std::optional<std::uint64_t> sequence = clipboard.set_text(std::move(code));
  // When the copy fails, the guard keeps its earlier number and no timer starts.
  if (!sequence) return false;
  {
    // A second copy replaces the number in the guard, while the first timer keeps its own.
    std::lock_guard lock(guard_mutex);
    guard = *sequence;
  }
  clear_copied_code_later(io, clipboard, *sequence, delay);
  return true;
}

}  // namespace lockwren::app
