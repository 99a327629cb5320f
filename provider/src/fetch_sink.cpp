/*
 * Passes fetched content on to one pending Windows fetch request. Data and progress go through
 * while the request is held; finish or fail takes it out, so it is answered once and later writes
 * are refused.
 */
#include <lockwren/provider/fetch_sink.hpp>

#include <algorithm>
#include <limits>

namespace lockwren::provider {

tl::expected<void, ProviderError> FetchSink::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!request_) return tl::unexpected(ProviderError::file("afgerond"));
  if (!request_->write_data(offset, data)) return tl::unexpected(ProviderError::file("doorgeven"));
  return {};
}

tl::expected<void, ProviderError> FetchSink::finish() {
  // Taken out before the call, so the request is used up even when finishing fails, and a later
  // fail does nothing.
  auto request = std::exchange(request_, std::nullopt);
  if (!request) return tl::unexpected(ProviderError::file("afgerond"));
  if (!win::finish_fetch(std::move(*request))) return tl::unexpected(ProviderError::file("afronden"));
  return {};
}

bool FetchSink::hand_over(const std::filesystem::path& path, std::uint64_t size) {
  return request_ && request_->write_file(path.string(), size).has_value();
}

void FetchSink::fail(std::uint8_t kind) {
  auto request = std::exchange(request_, std::nullopt);
  if (!request) return;
  (void)win::fail_fetch(std::move(*request), kind == 2 ? win::FetchFailure::offline : win::FetchFailure::failed);
}

// The completed figure is the number of calls so far, kept below the total: with total 10 the
// third call reports 3 and the twelfth 9. A total of 0 reports 0.
void FetchSink::progress(std::uint64_t total) {
  if (!report_progress_) return;
  if (progress_calls_ != std::numeric_limits<std::uint64_t>::max()) ++progress_calls_;
  if (!request_) return;
  const std::uint64_t completed = total == 0 ? 0 : std::min(progress_calls_, total - 1);
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  if (request_->report_fetch_progress(clamp(total), clamp(completed))) progress_reports_.fetch_add(1);
}

}  // namespace lockwren::provider
