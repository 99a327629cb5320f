/*
 * Fetches files that should stay local, one by one on a thread of its own. Paths enter through
 * queue_local_fetches, which drops duplicates and, once the queue is full, remembers only that
 * something was missed. run_local_fetch takes the items out and hydrates each path, or runs a full
 * reconciliation to make up for the missed ones. After stop_local_fetch, wait_local_fetch_finished
 * tells whether the loop has ended.
 */
#include <lockwren/provider/win/local_fetch.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "log_targets.hpp"
#include "win/threads.hpp"

namespace lockwren::provider::win {

namespace {
// Folds case, so two spellings of one Windows path that differ only in case count as the same
// entry.
std::string queue_key(const std::string& path) { return platform::cf::fold_case(core::lossy_utf8(path)); }
}  // namespace

std::shared_ptr<LocalFetchQueue> new_local_fetch_queue() { return std::make_shared<LocalFetchQueue>(); }

void queue_local_fetches(LocalFetchQueue& queue, const std::vector<std::string>& paths) {
  if (queue.stopped.load()) return;
  {
    std::lock_guard lock(queue.lock);
    for (const auto& path : paths) {
      std::string key = queue_key(path);
      // Checked before the limit, so a path that is already waiting does not cause a full pass.
      if (queue.queued.count(key) != 0) continue;
      if (queue.entries.size() >= kLocalFetchLimit) {
        queue.overflow = true;
        continue;
      }
      queue.queued.insert(std::move(key));
      queue.entries.push_back(path);
    }
  }
  queue.wake.notify_one();
}

// Blocks until there is work or a stop. The stop comes first, so waiting paths are abandoned at
// shutdown; the full pass comes after the queued paths, when the queue has room again.
LocalFetchItem next_local_fetch(LocalFetchQueue& queue) {
  std::unique_lock lock(queue.lock);
  for (;;) {
    if (queue.stopped.load()) return {LocalFetchItem::Kind::stopped, {}};
    if (!queue.entries.empty()) {
      std::string path = std::move(queue.entries.front());
      queue.entries.pop_front();
      // The key is freed when the path is taken, so the same file can be queued again while its
      // fetch is still running.
      queue.queued.erase(queue_key(path));
      return {LocalFetchItem::Kind::path, std::move(path)};
    }
    if (queue.overflow) {
      queue.overflow = false;
      return {LocalFetchItem::Kind::full_pass, {}};
    }
    queue.wake.wait_for(lock, std::chrono::milliseconds(500));
  }
}

void stop_local_fetch(LocalFetchQueue& queue) {
  // The flag is set outside the lock; passing through the lock afterwards makes sure a reader
  // between its check and its wait is woken by the notification.
  queue.stopped.store(true);
  { std::lock_guard lock(queue.lock); }
  queue.wake.notify_all();
}

bool wait_local_fetch_finished(LocalFetchQueue& queue, std::chrono::milliseconds limit) {
  std::unique_lock lock(queue.finished_lock);
  return queue.finished_wake.wait_for(lock, limit, [&] { return queue.finished; });
}

void run_local_fetch(const std::shared_ptr<LocalFetchQueue>& queue, const std::shared_ptr<WinFs>& fs,
                     const std::weak_ptr<Reconciliation>& provider) {
  for (;;) {
    LocalFetchItem item = next_local_fetch(*queue);
    if (item.kind == LocalFetchItem::Kind::stopped) break;
    if (item.kind == LocalFetchItem::Kind::path) {
      bool done = false;
      try {
        done = fs->hydrate_file(item.path).has_value();
      } catch (...) {
      }
      // A failed path is logged and not put back, and the loop goes on with the next item.
      if (!done) client::log::info(kHydrateTarget, "ophalen voor altijd lokaal lukte nu niet");
    } else if (auto state = provider.lock()) {
      try {
        (void)state->reconcile_locked();
      } catch (...) {
      }
    }
  }
  {
    // Set under the lock that the waiting side uses for its test, so the wake-up cannot be missed.
    std::lock_guard lock(queue->finished_lock);
    queue->finished = true;
  }
  queue->finished_wake.notify_all();
}

tl::expected<std::thread, std::error_code> spawn_local_fetch_thread(std::shared_ptr<LocalFetchQueue> queue,
                                                                    std::shared_ptr<WinFs> fs,
                                                                    std::weak_ptr<Reconciliation> provider) {
  try {
    // Mutable, because the thread lets go of its own references to the queue and the file layer
    // when the loop is done.
    return std::thread([queue = std::move(queue), fs = std::move(fs), provider = std::move(provider)]() mutable {
      name_this_thread("lockwren-ophalen-lokaal");
      run_local_fetch(queue, fs, provider);
      queue.reset();
      fs.reset();
    });
  } catch (const std::system_error& error) {
    return tl::unexpected(error.code());
  }
}

}  // namespace lockwren::provider::win
