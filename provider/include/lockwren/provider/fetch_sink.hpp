#pragma once
// FetchSink: the sink through which the reconciliation's fetch answers one
// hydration request. Each call becomes the matching request operation;
// progress is a count of calls (the k-th reports k of total, never the whole
// total), so a file never shows complete before finish. Used by the one
// fetch worker running the job; only the cancel flag and the counters are
// shared, both atomic. Released with the request still held, the request
// fails its missing ranges itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/fetch_request.hpp>

namespace lockwren::provider {

// Counters of the hydration path, only counted.
struct FetchCounters {
  std::atomic<std::uint64_t> progress_reports{0};
  std::atomic<std::uint64_t> fetch_jobs{0};
  std::atomic<std::uint64_t> cancel_requests{0};
};

class FetchSink final : public HydrationSink {
 public:
  FetchSink(win::FetchRequest request, std::shared_ptr<std::atomic<bool>> cancelled,
            std::atomic<std::uint64_t>& progress_reports, bool report_progress,
            std::pair<std::uint64_t, std::uint64_t> wanted = {0, 0})
      : request_(std::move(request)),
        cancelled_(std::move(cancelled)),
        progress_reports_(progress_reports),
        report_progress_(report_progress),
        wanted_(wanted) {}

  // Absent request: kind 4 "afgerond"; a refused piece: kind 4 "doorgeven".
  tl::expected<void, ProviderError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // Absent request: "afgerond"; missing ranges or a refusal: "afronden".
  tl::expected<void, ProviderError> finish() override;
  // Kind 2 fails as offline, any other as failed; absent request: nothing.
  void fail(std::uint8_t kind) override;
  void progress(std::uint64_t total) override;
  bool is_cancelled() const override { return cancelled_ && cancelled_->load(); }
  bool hand_over(const std::filesystem::path& path, std::uint64_t size) override;
  std::pair<std::uint64_t, std::uint64_t> wanted() const override { return wanted_; }

  // Whether the request is still held (neither finished nor failed).
  bool holds_request() const { return request_.has_value(); }
  // The request back, when still held (the job releases it).
  std::optional<win::FetchRequest> take_request() { return std::exchange(request_, std::nullopt); }

 private:
  std::optional<win::FetchRequest> request_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::atomic<std::uint64_t>& progress_reports_;
  std::uint64_t progress_calls_ = 0;
  bool report_progress_ = true;
  std::pair<std::uint64_t, std::uint64_t> wanted_;
};

}  // namespace lockwren::provider
