#pragma once
// One required byte range of a fetch-data callback and the means to answer
// it. Every byte of the range ends up transferred or explicitly failed:
// finish_fetch and fail_fetch fail what is missing, and a request released
// unanswered fails its missing ranges itself. Pieces keep the transfer
// rules (offsets and lengths in 4096-byte units, except a last piece that
// ends exactly at the end of the file), checked before the seam is called.
// A request is used by one thread at a time and moved, never shared.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/win/cf_error.hpp>

namespace lockwren::provider::win {

enum class FetchFailure : std::uint8_t { failed = 0, offline = 1, denied = 2 };

// Where a request's answers go.
class TransferChannel {
 public:
  virtual ~TransferChannel() = default;
  virtual CfOutcome<void> transfer_data(std::int64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual CfOutcome<void> transfer_failure(std::int64_t offset, std::int64_t length, FetchFailure reason) = 0;
  virtual CfOutcome<void> report_progress(std::int64_t total, std::int64_t completed) = 0;
  // The whole file at once from a file the other side may move in; a
  // channel that cannot refuses, and the caller sends pieces.
  virtual CfOutcome<void> transfer_file(const std::string& /*path*/, std::int64_t /*size*/) {
    return tl::unexpected(CfError::of(CfErrorKind::not_processed));
  }
};

// The address of one callback's request, answering through the seam.
class TransferTicket final : public TransferChannel {
 public:
  // Holds the seam: a hydration job may answer after the folder's stop.
  TransferTicket(std::shared_ptr<platform::cf::CloudFiles> files, platform::cf::ConnectionKey connection,
                 platform::cf::TransferKey transfer, platform::cf::RequestKey request)
      : files_(std::move(files)), connection_key(connection), transfer_key(transfer), request_key(request) {}

  // One TRANSFER_DATA; a negative offset or length is out_of_range.
  CfOutcome<void> cf_execute(std::int64_t offset, std::span<const std::uint8_t> buffer, std::int64_t length,
                             platform::cf::NtStatus status);
  CfOutcome<void> transfer_data(std::int64_t offset, std::span<const std::uint8_t> data) override;
  CfOutcome<void> transfer_failure(std::int64_t offset, std::int64_t length, FetchFailure reason) override;
  CfOutcome<void> report_progress(std::int64_t total, std::int64_t completed) override;
  CfOutcome<void> transfer_file(const std::string& path, std::int64_t size) override;

 private:
  std::shared_ptr<platform::cf::CloudFiles> files_;

 public:
  platform::cf::ConnectionKey connection_key;
  platform::cf::TransferKey transfer_key;
  platform::cf::RequestKey request_key;
};

platform::cf::NtStatus completion_status_of(FetchFailure reason);

// Byte ranges [start, end), kept sorted, disjoint and not touching.
using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// Adds [from, to), merging every range it overlaps or touches.
void add_range(ByteRanges& ranges, std::uint64_t from, std::uint64_t to);
// Whether every byte of [start, end) is in ranges.
bool ranges_cover(const ByteRanges& ranges, std::uint64_t start, std::uint64_t end);

class FetchRequest {
 public:
  FetchRequest() = default;
  FetchRequest(std::unique_ptr<TransferChannel> channel, std::int64_t transfer_key, std::uint64_t file_size,
               std::uint64_t start, std::uint64_t end)
      : channel_(std::move(channel)),
        transfer_key_(transfer_key),
        file_size_(file_size),
        start_(start),
        end_(end),
        answered_(false) {}
  FetchRequest(FetchRequest&& other) noexcept { *this = std::move(other); }
  FetchRequest& operator=(FetchRequest&& other) noexcept;
  FetchRequest(const FetchRequest&) = delete;
  FetchRequest& operator=(const FetchRequest&) = delete;
  // Unanswered: fails the missing ranges with `failed`, errors dropped.
  ~FetchRequest();

  std::int64_t transfer_key() const { return transfer_key_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }
  bool answered() const { return answered_; }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& written() const { return written_; }
  bool covered() const;
  // The (offset, length) pieces still to fail, 4096-aligned.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_ranges() const;

  CfOutcome<void> write_data(std::uint64_t offset, std::span<const std::uint8_t> data);
  // The whole file from the file at `path` (moved away when accepted),
  // before any piece; refused when pieces went out or the size differs.
  CfOutcome<void> write_file(const std::string& path, std::uint64_t size);
  CfOutcome<void> report_fetch_progress(std::int64_t total, std::int64_t completed);
  // Marks answered and fails every missing piece; the first error met.
  CfOutcome<void> fail_missing(FetchFailure reason);

 private:
  void release() noexcept;

  std::vector<std::pair<std::uint64_t, std::uint64_t>> written_;
  std::unique_ptr<TransferChannel> channel_;
  std::int64_t transfer_key_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  bool answered_ = true;  // a moved-from or empty request sends nothing
  friend CfOutcome<void> finish_fetch(FetchRequest request);
  friend CfOutcome<void> fail_fetch(FetchRequest request, FetchFailure reason);
};

// Covered: answered, success. Gaps: failed with `failed`, kind incomplete.
CfOutcome<void> finish_fetch(FetchRequest request);
// Gaps failed with the reason; fully written: answered, already_complete.
CfOutcome<void> fail_fetch(FetchRequest request, FetchFailure reason);

}  // namespace lockwren::provider::win
