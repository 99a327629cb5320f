#include <lockwren/provider/folder_handler.hpp>

#include <limits>
#include <thread>

#include <lockwren/client/log.hpp>
#include <lockwren/provider/win/hydration_job.hpp>
#include <lockwren/provider/win/paths.hpp>

#include "log_targets.hpp"
#include "win/threads.hpp"

namespace lockwren::provider {

namespace {

struct CallbackWork {
  CallbackWork() { win::enter_callback_work(); }
  ~CallbackWork() { win::leave_callback_work(); }
  CallbackWork(const CallbackWork&) = delete;
  CallbackWork& operator=(const CallbackWork&) = delete;
};

}  // namespace

void FolderHandler::fetch_data(win::FetchInfo info, win::FetchRequest request) {
  if (pool_->stopping.load()) {
    (void)win::fail_fetch(std::move(request), win::FetchFailure::failed);
    return;
  }
  const std::uint64_t key = pool_->next_request_id.fetch_add(1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t end = info.offset > std::numeric_limits<std::uint64_t>::max() - info.length
                                ? std::numeric_limits<std::uint64_t>::max()
                                : info.offset + info.length;
  {
    std::lock_guard lock(pool_->pending_lock);
    pool_->pending[key] = win::PendingFetch{info.item.identity, cancel, info.transfer_key, info.offset, end};
  }
  if (pool_->stopping.load()) cancel->store(true);
  auto job = std::make_unique<win::HydrationJob>();
  job->request = std::move(request);
  job->identity = std::move(info.item.identity);
  job->relative_path = win::relative_to_root(root_, info.item.path);
  job->cancel = std::move(cancel);
  job->counters = counters_;
  job->provider = provider_;
  job->pool = pool_;
  job->request_id = key;
  job->report_progress = report_progress_;
  job->wanted = {info.wanted_offset, info.wanted_length};
  win::submit_fetch_job(*pool_, std::move(job));
}

win::CallbackVerdict FolderHandler::notify_delete(const win::DeleteNotice& notice) {
  CallbackWork work;
  return provider_->notify_delete(notice);
}

void FolderHandler::notify_delete_completion(const win::DeleteCompletion& notice) {
  CallbackWork work;
  if (notice.refused || notice.gone) {
    provider_->notify_delete_completion(notice);
    return;
  }
  spawn_review(notice.identity, notice.path, review_delay);
}

void FolderHandler::spawn_review(std::vector<std::uint8_t> identity, std::string path,
                                 std::chrono::milliseconds delay) {
  win::DeletionReview review{
      files_, std::move(identity), std::move(path), delay, std::chrono::milliseconds(900'000), pool_, provider_};
  std::thread reviewer;
  if (!win::start_named_thread("lockwren-nakijken", reviewer,
                               [review = std::move(review)]() mutable { win::review_deletion(std::move(review)); })) {
    client::log::warn(kBridgeTarget, "nakijken van een verwijdering: geen draad");
    return;
  }
  reviewer.detach();
}

win::CallbackVerdict FolderHandler::notify_rename(const win::RenameNotice& notice) {
  CallbackWork work;
  const auto verdict = provider_->notify_rename(notice);
  // Leaving the folder counts as a deletion, which may not happen after all.
  if (verdict == win::CallbackVerdict::allow && notice.source_in_scope && !notice.target_in_scope) {
    spawn_review(notice.identity, notice.path, moved_out_review_delay);
  }
  return verdict;
}

void FolderHandler::cancel_fetch_data(const win::CancelFetch& notice) {
  counters_->cancel_requests.fetch_add(1);
  const std::uint64_t notice_end = notice.offset > std::numeric_limits<std::uint64_t>::max() - notice.length
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : notice.offset + notice.length;
  std::lock_guard lock(pool_->pending_lock);
  for (auto& [key, entry] : pool_->pending) {
    if (entry.transfer_key == notice.transfer_key && entry.offset < notice_end && notice.offset < entry.end) {
      entry.cancel->store(true);
    }
  }
}

}  // namespace lockwren::provider
