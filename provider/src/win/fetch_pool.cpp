/*
 * Runs fetch jobs on a set of worker threads, away from the callbacks that create them.
 * submit_fetch_job counts a job as outstanding and queues it; a worker runs it, destroys it and
 * lowers the count. Shutdown goes in order: signal_pool_stop sets the flag and cancels pending
 * fetches, then join_idle_workers waits for the count to reach zero and collects the threads.
 * review_deletion uses the same stop flag and the pending list to check later whether a deleted
 * file is still there.
 */
#include <lockwren/provider/win/fetch_pool.hpp>

#include <algorithm>

#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/provider/win/placeholders.hpp>

#include "win/threads.hpp"

namespace lockwren::provider::win {

namespace {

constexpr auto kWorkerWait = std::chrono::milliseconds(500);
constexpr auto kLook = std::chrono::milliseconds(100);

void run_fetch_worker(const std::shared_ptr<FetchPool>& pool) {
  for (;;) {
    std::unique_ptr<FetchJob> job;
    {
      std::unique_lock lock(pool->queue_lock);
      while (pool->queue.empty()) {
        // The stop flag is looked at here only when the queue is empty, so jobs still queued at
        // shutdown are run as well. They are told about the stop through the argument of run.
        if (pool->stopping.load()) return;
        pool->work_ready.wait_for(lock, kWorkerWait);
      }
      job = std::move(pool->queue.front());
      pool->queue.pop_front();
    }
    try {
      job->run(pool->stopping.load());
    } catch (...) {
    }
    // The job is destroyed before the count goes down, so an idle pool also means that whatever
    // the jobs held has been released.
    job.reset();
    std::lock_guard lock(pool->outstanding_lock);
    if (pool->outstanding > 0) --pool->outstanding;
    if (pool->outstanding == 0) pool->idle.notify_all();
  }
}

// Sleeps `total` in short looks at the stop flag; false when it was set.
bool sleep_unless_stopping(FetchPool& pool, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < until) {
    if (pool.stopping.load()) return false;
    // Sleeps at most 100 ms at a time, so a pause of 1000 ms ends soon after a stop.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLook, until - std::chrono::steady_clock::now()));
  }
  return !pool.stopping.load();
}

}  // namespace

FetchPool::~FetchPool() {
  for (auto& worker : workers) {
    // Workers hold a reference to the pool, so the last one may be released on a worker itself.
    // Joining there would make the thread wait for itself, and destroying a joinable std::thread
    // ends the process.
    if (worker.joinable()) worker.detach();
  }
}

tl::expected<void, std::error_code> start_fetch_workers(const std::shared_ptr<FetchPool>& pool, unsigned n) {
  std::lock_guard lock(pool->workers_lock);
  for (unsigned i = 0; i < n; ++i) {
    try {
      pool->workers.emplace_back([pool] {
        name_this_thread("lockwren-ophalen");
        run_fetch_worker(pool);
      });
    } catch (const std::system_error& error) {
      // Workers started before the failure stay in the pool and keep running.
      return tl::unexpected(error.code());
    }
  }
  return {};
}

void submit_fetch_job(FetchPool& pool, std::unique_ptr<FetchJob> job) {
  {
    // Counted before the job is queued; a quick worker could otherwise finish it before it was
    // counted, and the pool would look idle too early.
    std::lock_guard lock(pool.outstanding_lock);
    ++pool.outstanding;
  }
  {
    std::lock_guard lock(pool.queue_lock);
    pool.queue.push_back(std::move(job));
  }
  pool.work_ready.notify_one();
}

void signal_pool_stop(FetchPool& pool) {
  pool.stopping.store(true);
  {
    // Taken so that a worker between its look and its wait sees the flag.
    std::lock_guard lock(pool.queue_lock);
  }
  pool.work_ready.notify_all();
  std::lock_guard lock(pool.pending_lock);
  for (auto& [id, entry] : pool.pending) {
    if (entry.cancel) entry.cancel->store(true);
  }
}

bool is_fetch_pending(FetchPool& pool, std::span<const std::uint8_t> identity) {
  std::lock_guard lock(pool.pending_lock);
  return std::any_of(pool.pending.begin(), pool.pending.end(), [&](const auto& entry) {
    return std::equal(entry.second.identity.begin(), entry.second.identity.end(), identity.begin(), identity.end());
  });
}

// Needs signal_pool_stop first, as workers do not leave their loop without it. On a timeout it
// returns false and leaves the threads in the pool, so it can be called again.
bool join_idle_workers(FetchPool& pool, std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(pool.outstanding_lock);
    if (!pool.idle.wait_for(lock, limit, [&] { return pool.outstanding == 0; })) return false;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(pool.workers_lock);
    // Swapped out under the lock and joined outside it, so two callers cannot join the same
    // thread.
    workers.swap(pool.workers);
  }
  for (auto& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  return true;
}

void review_deletion(DeletionReview review) {
  if (!sleep_unless_stopping(*review.pool, review.delay)) return;
  const auto began = std::chrono::steady_clock::now();
  // While the same file is being fetched its state may still change, so the check waits, but no
  // longer than pending_limit.
  while (is_fetch_pending(*review.pool, review.identity) &&
         std::chrono::steady_clock::now() - began < review.pending_limit) {
    if (!sleep_unless_stopping(*review.pool, std::chrono::milliseconds(1000))) return;
  }
  // Read through the long form, but hand on the callback's own path: the
  // reconciliation matches it against the root as the callback gave it.
  auto info = placeholder_info(*review.files, long_path_buf(review.path));
  if (!info || !info->is_placeholder || !info->identity) return;
  // Another identity at this path is a different file, which says nothing about the deleted one.
  if (*info->identity != review.identity) return;
  if (auto provider = review.provider.lock()) provider->revoke_deletion(review.identity, review.path);
}

}  // namespace lockwren::provider::win
