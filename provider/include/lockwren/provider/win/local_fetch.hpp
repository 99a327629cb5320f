#pragma once
// The background hydration of items pinned to stay local: a bounded FIFO of
// relative paths without duplicates (keys fold case), drained by the thread
// "lockwren-ophalen-lokaal", which hydrates one path at a time. When more
// than 50,000 paths wait, further ones are dropped and the thread makes one
// full pass instead. Stopped once by the provider's stop; the thread then
// marks the queue finished.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/provider/reconciliation.hpp>

namespace lockwren::provider::win {

class WinFs;

inline constexpr std::size_t kLocalFetchLimit = 50'000;

struct LocalFetchQueue {
  std::mutex lock;
  std::deque<std::string> entries;
  std::unordered_set<std::string> queued;
  bool overflow = false;
  std::condition_variable wake;
  std::atomic<bool> stopped{false};
  std::mutex finished_lock;
  std::condition_variable finished_wake;
  bool finished = false;
};

struct LocalFetchItem {
  enum class Kind : std::uint8_t { path, full_pass, stopped };
  Kind kind = Kind::stopped;
  std::string path;
};

std::shared_ptr<LocalFetchQueue> new_local_fetch_queue();
void queue_local_fetches(LocalFetchQueue& queue, const std::vector<std::string>& paths);
LocalFetchItem next_local_fetch(LocalFetchQueue& queue);
// Sets stopped and wakes the thread.
void stop_local_fetch(LocalFetchQueue& queue);
// Waits until finished or the limit passed in total; returns finished.
bool wait_local_fetch_finished(LocalFetchQueue& queue, std::chrono::milliseconds limit);

tl::expected<std::thread, std::error_code> spawn_local_fetch_thread(std::shared_ptr<LocalFetchQueue> queue,
                                                                    std::shared_ptr<WinFs> fs,
                                                                    std::weak_ptr<Reconciliation> provider);
void run_local_fetch(const std::shared_ptr<LocalFetchQueue>& queue, const std::shared_ptr<WinFs>& fs,
                     const std::weak_ptr<Reconciliation>& provider);

}  // namespace lockwren::provider::win
