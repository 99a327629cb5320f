#pragma once
// The hydration job a fetch worker runs for one fetch-data request: marks
// the thread as callback work, serves the request through the
// reconciliation's fetch_file with a FetchSink (or, when the pool is
// stopping, cancels it without asking), makes sure every range is answered,
// and removes the request from the pending table.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <lockwren/provider/fetch_sink.hpp>
#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include <lockwren/provider/win/fetch_request.hpp>

namespace lockwren::provider::win {

struct HydrationJob final : FetchJob {
  FetchRequest request;
  // The job carries both: fetch_file looks the item up by its identity.
  std::vector<std::uint8_t> identity;
  std::string relative_path;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<FetchCounters> counters;
  std::shared_ptr<Reconciliation> provider;
  std::shared_ptr<FetchPool> pool;
  std::uint64_t request_id = 0;
  bool report_progress = true;
  std::pair<std::uint64_t, std::uint64_t> wanted{0, 0};  // the reader's range (offset, length)

  void run(bool stopping) override;
};

}  // namespace lockwren::provider::win
