#pragma once
// The hydration workers ("lockwren-ophalen"): a FIFO of fetch jobs run one
// at a time per worker, the table of pending fetches, and the stop flag.
// Callbacks only queue; network work happens on the workers.
//
// Locks: each mutex is taken alone; outstanding and queue never together.
// stopping is set once and never cleared; a worker that finds the queue
// empty after it ends, and every job taken afterwards runs with stopping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::provider {
class Reconciliation;
}

namespace lockwren::provider::win {

struct PendingFetch {
  std::vector<std::uint8_t> identity;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::int64_t transfer_key = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};

// A one-shot job; told whether the pool is stopping.
class FetchJob {
 public:
  virtual ~FetchJob() = default;
  virtual void run(bool stopping) = 0;
};

struct FetchPool {
  FetchPool() = default;
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;
  // Workers still running are left to end by themselves.
  ~FetchPool();

  std::mutex workers_lock;
  std::vector<std::thread> workers;
  std::mutex outstanding_lock;
  std::uint64_t outstanding = 0;
  std::atomic<std::uint64_t> next_request_id{0};
  std::mutex pending_lock;
  std::map<std::uint64_t, PendingFetch> pending;
  std::mutex queue_lock;
  std::deque<std::unique_ptr<FetchJob>> queue;
  std::condition_variable work_ready;
  std::condition_variable idle;
  std::atomic<bool> stopping{false};
};

tl::expected<void, std::error_code> start_fetch_workers(const std::shared_ptr<FetchPool>& pool, unsigned n);
void submit_fetch_job(FetchPool& pool, std::unique_ptr<FetchJob> job);
// Marks stopping, wakes every idle worker and cancels every pending fetch.
void signal_pool_stop(FetchPool& pool);
bool is_fetch_pending(FetchPool& pool, std::span<const std::uint8_t> identity);
// Waits up to `limit` for outstanding to reach 0; then joins every worker
// (true). Otherwise leaves them to end by themselves (false).
bool join_idle_workers(FetchPool& pool, std::chrono::milliseconds limit);

// A completed deletion whose path still exists, judged after the pool's
// pending fetches of the item are done (at most `pending_limit` later).
struct DeletionReview {
  std::shared_ptr<platform::cf::CloudFiles> files;
  std::vector<std::uint8_t> identity;
  std::string path;  // the callback's plain full path
  std::chrono::milliseconds delay{1000};
  std::chrono::milliseconds pending_limit{900'000};
  std::shared_ptr<FetchPool> pool;
  std::weak_ptr<Reconciliation> provider;
};
// The body of "lockwren-nakijken".
void review_deletion(DeletionReview review);

}  // namespace lockwren::provider::win
