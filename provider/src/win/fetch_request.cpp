/*
 * Answers one Windows request for file data. TransferTicket holds the keys of the request and
 * sends data, failures and progress; FetchRequest sits on top of it and keeps track of which byte
 * ranges have been delivered. finish_fetch and fail_fetch take the request over and close it, and
 * a request that is dropped unanswered fails its missing ranges in its destructor. So the process
 * that waits for the data gets an answer on those paths too.
 */
#include <lockwren/provider/win/fetch_request.hpp>

#include <algorithm>
#include <limits>

namespace lockwren::provider::win {

namespace cf = platform::cf;

namespace {
// Unit to which the offsets and lengths of transfers are aligned; a transfer may end off this
// boundary only at the end of the file.
constexpr std::uint64_t kUnit = 4096;
}

cf::NtStatus completion_status_of(FetchFailure reason) {
  switch (reason) {
    case FetchFailure::offline: return cf::kStatusCloudFileNetworkUnavailable;
    case FetchFailure::denied: return cf::kStatusCloudFileAccessDenied;
    case FetchFailure::failed: break;
  }
  return cf::kStatusUnsuccessful;
}

// Common path for data and failures. A failure carries an empty buffer, so the length is passed
// separately and tells Windows which range the status is about.
CfOutcome<void> TransferTicket::cf_execute(std::int64_t offset, std::span<const std::uint8_t> buffer,
                                           std::int64_t length, cf::NtStatus status) {
  if (offset < 0 || length < 0) return tl::unexpected(CfError::of(CfErrorKind::out_of_range));
  cf::OperationInfo info{cf::kCfOperationTypeTransferData, connection_key, transfer_key, request_key};
  cf::OperationParameters parameters = cf::TransferDataParameters{0, status, buffer, offset, length, {}};
  auto done = files_->execute(info, parameters);
  if (!done) return tl::unexpected(hresult_to_cf_error(done.error(), "CfExecute"));
  return {};
}

CfOutcome<void> TransferTicket::transfer_data(std::int64_t offset, std::span<const std::uint8_t> data) {
  return cf_execute(offset, data, static_cast<std::int64_t>(data.size()), cf::kStatusSuccess);
}

CfOutcome<void> TransferTicket::transfer_failure(std::int64_t offset, std::int64_t length, FetchFailure reason) {
  return cf_execute(offset, {}, length, completion_status_of(reason));
}

CfOutcome<void> TransferTicket::transfer_file(const std::string& path, std::int64_t size) {
  if (size < 0) return tl::unexpected(CfError::of(CfErrorKind::out_of_range));
  cf::OperationInfo info{cf::kCfOperationTypeTransferData, connection_key, transfer_key, request_key};
  // The data stays in the file: the buffer is empty and the path goes along instead, with the
  // range running from 0 over the full size.
  cf::TransferDataParameters data{0, cf::kStatusSuccess, {}, 0, size, path};
  cf::OperationParameters parameters = std::move(data);
  auto done = files_->execute(info, parameters);
  if (!done) return tl::unexpected(hresult_to_cf_error(done.error(), "CfExecute"));
  return {};
}

CfOutcome<void> TransferTicket::report_progress(std::int64_t total, std::int64_t completed) {
  if (total < 0 || completed < 0) return tl::unexpected(CfError::of(CfErrorKind::out_of_range));
  auto done = files_->report_provider_progress(connection_key, transfer_key, total, completed);
  if (!done) return tl::unexpected(hresult_to_cf_error(done.error(), "CfReportProviderProgress"));
  return {};
}

FetchRequest& FetchRequest::operator=(FetchRequest&& other) noexcept {
  if (this != &other) {
    // The request held so far is answered first, as its channel is about to be replaced. The
    // source is then marked answered, so its destructor does not fail a request that now lives
    // here.
    release();
    written_ = std::move(other.written_);
    channel_ = std::move(other.channel_);
    transfer_key_ = other.transfer_key_;
    file_size_ = other.file_size_;
    start_ = other.start_;
    end_ = other.end_;
    answered_ = other.answered_;
    other.answered_ = true;
    other.written_.clear();
  }
  return *this;
}

FetchRequest::~FetchRequest() { release(); }

// Sends nothing when the range is fully covered, because there are no missing ranges then. Setting
// answered_ makes a second call harmless.
void FetchRequest::release() noexcept {
  if (!answered_ && channel_) (void)fail_missing(FetchFailure::failed);
  answered_ = true;
}

// Adds a range to a list that is sorted and free of overlap, and keeps it so. Ranges that overlap
// or merely touch are joined: adding 4096 to 8192 to the list 0 to 4096 and 8192 to 12288 leaves
// one range, 0 to 12288.
void add_range(ByteRanges& ranges, std::uint64_t from, std::uint64_t to) {
  ByteRanges merged;
  merged.reserve(ranges.size() + 1);
  bool placed = false;
  for (const auto& range : ranges) {
    if (range.second < from) {
      merged.push_back(range);
    } else if (range.first > to) {
      // The first range that lies wholly behind the new one fixes its place; by then it has
      // absorbed everything it touches.
      if (!placed) merged.emplace_back(from, to), placed = true;
      merged.push_back(range);
    } else {
      from = std::min(from, range.first);
      to = std::max(to, range.second);
    }
  }
  if (!placed) merged.emplace_back(from, to);
  ranges = std::move(merged);
}

// Walks the sorted ranges and moves pos forward as long as they connect; a range that starts
// beyond pos leaves a hole. An empty stretch counts as covered.
bool ranges_cover(const ByteRanges& ranges, std::uint64_t start, std::uint64_t end) {
  std::uint64_t pos = start;
  for (const auto& [from, to] : ranges) {
    if (pos >= end) break;
    if (from > pos) return false;
    pos = std::max(pos, to);
  }
  return pos >= end;
}

bool FetchRequest::covered() const { return ranges_cover(written_, start_, end_); }

// Returns the undelivered parts as pairs of offset and length, widened to whole units. With a file
// of 10000 bytes, a request for 0 to 5000 and 0 to 4096 written, the gap 4096 to 5000 is raised to
// 8192, giving offset 4096 and length 4096.
std::vector<std::pair<std::uint64_t, std::uint64_t>> FetchRequest::missing_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  std::uint64_t pos = start_;
  for (const auto& [from, to] : written_) {
    if (pos >= end_) break;
    if (from >= end_) break;
    if (to <= pos) continue;
    if (from > pos) gaps.emplace_back(pos, from);
    pos = to;
  }
  if (pos < end_) {
    std::uint64_t raised = end_;
    if (end_ % kUnit != 0) {
      const std::uint64_t pad = kUnit - end_ % kUnit;
      raised = end_ > std::numeric_limits<std::uint64_t>::max() - pad ? file_size_ : end_ + pad;
    }
    // The raised end may not pass the file: a request for 5000 to 10000 would be raised to 12288
    // but stops at 10000. Rounding its start down then gives offset 4096 and length 5904.
    gaps.emplace_back(pos, std::min(raised, file_size_));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  for (auto [from, to] : gaps) {
    from -= from % kUnit;
    if (to > from) pieces.emplace_back(from, to - from);
  }
  return pieces;
}

CfOutcome<void> FetchRequest::write_file(const std::string& path, std::uint64_t size) {
  // A whole file can be sent only as the first and sole delivery, and its size must equal the size
  // Windows gave for the placeholder.
  if (size == 0 || size != file_size_ || !written_.empty() ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::unexpected(CfError::of(CfErrorKind::out_of_range));
  }
  if (!channel_) return tl::unexpected(CfError::of(CfErrorKind::already_complete));
  auto sent = channel_->transfer_file(path, static_cast<std::int64_t>(size));
  if (!sent) return sent;
  written_.emplace_back(0, size);
  return {};
}

CfOutcome<void> FetchRequest::write_data(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint64_t length = data.size();
  // The last test keeps offset plus length from wrapping round before the sum is used below.
  if (length == 0 || offset % kUnit != 0 || offset > std::numeric_limits<std::uint64_t>::max() - length) {
    return tl::unexpected(CfError::of(CfErrorKind::out_of_range));
  }
  const std::uint64_t end = offset + length;
  // A partial unit is accepted only at the end of the file. With 10000 bytes, 1808 bytes at 8192
  // pass, while 1000 bytes there are refused.
  if (end > file_size_ || (length % kUnit != 0 && end != file_size_)) {
    return tl::unexpected(CfError::of(CfErrorKind::out_of_range));
  }
  if (!channel_) return tl::unexpected(CfError::of(CfErrorKind::already_complete));
  auto sent = channel_->transfer_data(static_cast<std::int64_t>(offset), data);
  if (!sent) return sent;
  // Noted only after a successful send, so a refused block still counts as missing and is failed
  // later.
  add_range(written_, offset, end);
  return {};
}

CfOutcome<void> FetchRequest::report_fetch_progress(std::int64_t total, std::int64_t completed) {
  if (!channel_) return tl::unexpected(CfError::of(CfErrorKind::already_complete));
  // Capped so that progress does not go past the total.
  return channel_->report_progress(total, std::min(completed, total));
}

CfOutcome<void> FetchRequest::fail_missing(FetchFailure reason) {
  // Set before sending, so the destructor does not repeat the failures, even if one of them is
  // refused.
  answered_ = true;
  CfOutcome<void> first;
  if (!channel_) return first;
  for (const auto& [offset, length] : missing_ranges()) {
    auto sent = channel_->transfer_failure(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length),
                                           reason);
    // A refused piece does not stop the others; the first error is the one returned.
    if (!sent && first) first = sent;
  }
  return first;
}

CfOutcome<void> finish_fetch(FetchRequest request) {
  if (request.covered()) {
    request.answered_ = true;
    return {};
  }
  (void)request.fail_missing(FetchFailure::failed);
  return tl::unexpected(CfError::of(CfErrorKind::incomplete));
}

CfOutcome<void> fail_fetch(FetchRequest request, FetchFailure reason) {
  // With the full range delivered there is nothing left to fail, and the caller hears that its
  // failure came too late.
  if (request.covered()) {
    request.answered_ = true;
    return tl::unexpected(CfError::of(CfErrorKind::already_complete));
  }
  return request.fail_missing(reason);
}

}  // namespace lockwren::provider::win
