#pragma once
// FolderHandler: the handler the seam's callbacks reach. Fetches are
// recorded as pending and queued on the fetch pool (the callback returns
// without waiting); cancels set the matching requests' cancel flags;
// deletions and renames go to the reconciliation with the thread marked as
// callback work. A deletion allowed and reported done while its path still
// exists, and an allowed move out of the folder, are reviewed on a thread
// "lockwren-nakijken".
#include <memory>
#include <string>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/fetch_sink.hpp>
#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include <lockwren/provider/win/seam_gate.hpp>

namespace lockwren::provider {

class FolderHandler final : public win::CloudFilesHandler {
 public:
  FolderHandler(platform::cf::CloudFiles& files, std::string root, std::shared_ptr<Reconciliation> provider,
                std::shared_ptr<win::FetchPool> pool, std::shared_ptr<FetchCounters> counters, bool report_progress)
      : FolderHandler(win::unowned_seam(files), std::move(root), std::move(provider), std::move(pool),
                      std::move(counters), report_progress) {}
  // Its reviews hold the seam shared: they may look after the folder's stop.
  FolderHandler(std::shared_ptr<platform::cf::CloudFiles> files, std::string root,
                std::shared_ptr<Reconciliation> provider, std::shared_ptr<win::FetchPool> pool,
                std::shared_ptr<FetchCounters> counters, bool report_progress)
      : files_(std::move(files)),
        root_(std::move(root)),
        provider_(std::move(provider)),
        pool_(std::move(pool)),
        counters_(std::move(counters)),
        report_progress_(report_progress) {}

  void fetch_data(win::FetchInfo info, win::FetchRequest request) override;
  win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) override;
  void notify_delete_completion(const win::DeleteCompletion& notice) override;
  win::CallbackVerdict notify_rename(const win::RenameNotice& notice) override;
  void cancel_fetch_data(const win::CancelFetch& notice) override;

  // The review's wait before it looks (1 s).
  std::chrono::milliseconds review_delay{1000};
  // The same for an item moved out of the folder (3 s).
  std::chrono::milliseconds moved_out_review_delay{3000};

 private:
  std::shared_ptr<platform::cf::CloudFiles> files_;
  std::string root_;
  std::shared_ptr<Reconciliation> provider_;
  std::shared_ptr<win::FetchPool> pool_;
  void spawn_review(std::vector<std::uint8_t> identity, std::string path, std::chrono::milliseconds delay);

  std::shared_ptr<FetchCounters> counters_;
  bool report_progress_ = true;
};

}  // namespace lockwren::provider
