#include <lockwren/platform/cf/free_memory.hpp>

#include <malloc.h>

#include <atomic>
#include <map>
#include <mutex>

#include <lockwren/core/spare_buffers.hpp>

namespace lockwren::platform::cf {
namespace {
std::atomic<std::int64_t> g_last_return_ns{0};
std::atomic<std::uint64_t> g_returns{0};

// Held while a cache releases, so that a handle's end waits for it.
std::mutex g_caches_mutex;
std::map<std::uint64_t, std::function<void()>>& caches() {
  static auto* registered = new std::map<std::uint64_t, std::function<void()>>();
  return *registered;
}
std::uint64_t g_next_cache = 0;
}  // namespace

bool return_free_memory(std::chrono::milliseconds min_gap) {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  std::int64_t last = g_last_return_ns.load();
  // One caller per gap; the others go on at once.
  do {
    if (last != 0 && now - last < min_gap / std::chrono::nanoseconds(1)) return false;
  } while (!g_last_return_ns.compare_exchange_weak(last, now));
  {
    std::lock_guard guard(g_caches_mutex);
    for (auto& [id, release] : caches()) release();
  }
  // Freed content buffers, kept for the next push, in huge pages.
  core::release_spare_buffers();
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
  g_returns.fetch_add(1);
  return true;
}

std::uint64_t free_memory_returns() { return g_returns.load(); }

std::shared_ptr<void> on_return_free_memory(std::function<void()> release) {
  std::lock_guard guard(g_caches_mutex);
  const std::uint64_t id = g_next_cache++;
  caches().emplace(id, std::move(release));
  return std::shared_ptr<void>(nullptr, [id](void*) {
    std::lock_guard guard(g_caches_mutex);
    caches().erase(id);
  });
}

}  // namespace lockwren::platform::cf
