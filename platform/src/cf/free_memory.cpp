#include <lockwren/platform/cf/free_memory.hpp>

#include <malloc.h>

#include <atomic>

namespace lockwren::platform::cf {
namespace {
std::atomic<std::int64_t> g_last_return_ns{0};
std::atomic<std::uint64_t> g_returns{0};
}  // namespace

bool return_free_memory(std::chrono::milliseconds min_gap) {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  std::int64_t last = g_last_return_ns.load();
  // One caller per gap; the others go on at once.
  do {
    if (last != 0 && now - last < min_gap / std::chrono::nanoseconds(1)) return false;
  } while (!g_last_return_ns.compare_exchange_weak(last, now));
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
  g_returns.fetch_add(1);
  return true;
}

std::uint64_t free_memory_returns() { return g_returns.load(); }

}  // namespace lockwren::platform::cf
