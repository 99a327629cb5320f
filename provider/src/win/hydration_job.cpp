/*
 * Carries out one queued fetch on a worker: the provider writes the content through a sink, and
 * whatever it leaves undelivered is failed afterwards.
 */
#include <lockwren/provider/win/hydration_job.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/provider/win/paths.hpp>

#include "log_targets.hpp"

namespace lockwren::provider::win {

void HydrationJob::run(bool stopping) {
  enter_callback_work();
  std::optional<FetchRequest> unanswered;
  if (stopping) {
    // At shutdown the provider is not called; the request goes straight to the release below,
    // which fails its range.
    cancel->store(true);
    counters->fetch_jobs.fetch_add(1);
    unanswered.emplace(std::move(request));
  } else {
    counters->fetch_jobs.fetch_add(1);
    FetchSink sink(std::move(request), cancel, counters->progress_reports, report_progress, wanted);
    try {
      provider->fetch_file(identity, relative_path, sink);
    } catch (...) {
      client::log::warn(kBridgeTarget, "ophalen: paniek opgevangen");
    }
    unanswered = sink.take_request();
  }
  unanswered.reset();  // fails what is still missing
  {
    // Removed after the request has been answered, so is_fetch_pending stays true until Windows
    // has its reply.
    std::lock_guard lock(pool->pending_lock);
    pool->pending.erase(request_id);
  }
  leave_callback_work();
  provider.reset();
  pool.reset();
  counters.reset();
}

}  // namespace lockwren::provider::win
