/*
 * Runs a fetch request, and the sink built on top of it, against a channel that only records, so a
 * test can read back in order what was sent. Written pieces go out as they arrive; a request that
 * is released with ranges still missing sends a failure for them. The fixture owns the log and
 * every channel writes to it by reference, so entries stay readable after a request is gone. Tests
 * that look at the release itself put the request or sink in an inner block. The sink tests add a
 * shared cancel flag and counters to the same fixture.
 */
#include <gtest/gtest.h>

#include <lockwren/provider/fetch_sink.hpp>
#include <lockwren/provider/win/fetch_request.hpp>

namespace lockwren::provider::win {
namespace {

// A channel that records what would reach the seam.
struct Sent {
  enum Kind { data, failure, progress } kind;
  // The kind decides what a and b hold: offset and size for data, offset and length for a failure,
  // total and completed for progress.
  std::int64_t a = 0;
  std::int64_t b = 0;
  // Set by failures alone; data and progress entries keep this default, so check the kind first.
  FetchFailure reason = FetchFailure::failed;
};

struct RecordingChannel final : TransferChannel {
  explicit RecordingChannel(std::vector<Sent>& log) : log(log) {}
  CfOutcome<void> transfer_data(std::int64_t offset, std::span<const std::uint8_t> data) override {
    log.push_back({Sent::data, offset, static_cast<std::int64_t>(data.size())});
    return {};
  }
  CfOutcome<void> transfer_failure(std::int64_t offset, std::int64_t length, FetchFailure reason) override {
    log.push_back({Sent::failure, offset, length, reason});
    return {};
  }
  CfOutcome<void> report_progress(std::int64_t total, std::int64_t completed) override {
    log.push_back({Sent::progress, total, completed});
    // The entry is already in the log at this point, so a refused report is recorded too.
    if (refuse_progress) return tl::unexpected(CfError::of(CfErrorKind::windows));
    return {};
  }
  // A reference, because the request owns the channel and destroys it, while the tests read the
  // entries afterwards.
  std::vector<Sent>& log;
  bool refuse_progress = false;
};

class FetchRequestTest : public ::testing::Test {
 protected:
  // The range runs from start up to, not including, end: a whole file of 10000 bytes is 0 to
  // 10000.
  FetchRequest request(std::uint64_t size, std::uint64_t start, std::uint64_t end) {
    return FetchRequest(std::make_unique<RecordingChannel>(log), 7, size, start, end);
  }
  static std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5A); }
  std::vector<Sent> log;
};

// 1808 is no multiple of 4096, but 8192 + 1808 = 10000 is exactly the file size, so the short
// piece is accepted. With nothing missing, finishing adds no entry of its own.
TEST_F(FetchRequestTest, ShortLastPieceAtEndOfFileCompletesTheRequest) {
  auto r = request(10000, 0, 10000);
  ASSERT_TRUE(r.write_data(0, bytes(8192)));
  ASSERT_TRUE(r.write_data(8192, bytes(1808)));
  ASSERT_TRUE(finish_fetch(std::move(r)));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, Sent::data);
  EXPECT_EQ(log[1].kind, Sent::data);
}

TEST_F(FetchRequestTest, RefusesPiecesThatBreakTheTransferRules) {
  auto r = request(10000, 0, 10000);
  // The offset is aligned, but the piece would stop at 4196, well before 10000.
  EXPECT_EQ(r.write_data(4096, bytes(100)).error().kind, CfErrorKind::out_of_range);   // short, not at the end
  EXPECT_EQ(r.write_data(100, bytes(4096)).error().kind, CfErrorKind::out_of_range);   // not aligned
  EXPECT_EQ(r.write_data(0, {}).error().kind, CfErrorKind::out_of_range);              // empty
  // 8192 + 4096 = 12288, which is more than 10000, although offset and length are both aligned.
  EXPECT_EQ(r.write_data(8192, bytes(4096)).error().kind, CfErrorKind::out_of_range);  // past the end
  // A piece is judged before the channel is called, and a refusal leaves the request usable: the
  // two writes below still cover the file.
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(r.write_data(0, bytes(8192)));
  ASSERT_TRUE(r.write_data(8192, bytes(1808)));
}

// The later part is written first, so merging has to work towards the front as well: 4096 bytes at
// 8192 and 8192 bytes at 0 become one range up to 12288.
TEST_F(FetchRequestTest, TouchingPiecesMerge) {
  auto r = request(20000, 0, 20000);
  ASSERT_TRUE(r.write_data(8192, bytes(4096)));
  ASSERT_TRUE(r.write_data(0, bytes(8192)));
  ASSERT_EQ(r.written().size(), 1u);
  EXPECT_EQ(r.written()[0].first, 0u);
  EXPECT_EQ(r.written()[0].second, 12288u);
  (void)fail_fetch(std::move(r), FetchFailure::failed);
}

// The gap is 20000 - 8192 = 11808 bytes. It runs to the end of the file, so its length is not
// rounded to 4096.
TEST_F(FetchRequestTest, FinishWithGapsFailsThemAndReportsIncomplete) {
  auto r = request(20000, 0, 20000);
  ASSERT_TRUE(r.write_data(0, bytes(8192)));
  EXPECT_EQ(finish_fetch(std::move(r)).error().kind, CfErrorKind::incomplete);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kind, Sent::failure);
  EXPECT_EQ(log[1].a, 8192);
  EXPECT_EQ(log[1].b, 11808);
  EXPECT_EQ(log[1].reason, FetchFailure::failed);
}

// The failure has to cover whole 4096-byte blocks: 5000 goes down to 4096 and 9000 up to 12288,
// giving a length of 8192. The file is far larger, so its end does not cut the range short.
TEST_F(FetchRequestTest, ReleasedUnansweredFailsTheAlignedMissingRange) {
  { auto r = request(100000, 5000, 9000); }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, Sent::failure);
  EXPECT_EQ(log[0].a, 4096);
  EXPECT_EQ(log[0].b, 8192);
}

TEST_F(FetchRequestTest, FailSendsItsReasonOrReportsAlreadyComplete) {
  ASSERT_TRUE(fail_fetch(request(4096, 0, 4096), FetchFailure::offline));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].reason, FetchFailure::offline);
  EXPECT_EQ(completion_status_of(FetchFailure::offline), platform::cf::kStatusCloudFileNetworkUnavailable);
  EXPECT_EQ(completion_status_of(FetchFailure::failed), platform::cf::kStatusUnsuccessful);
  EXPECT_EQ(completion_status_of(FetchFailure::denied), platform::cf::kStatusCloudFileAccessDenied);
  log.clear();
  auto full = request(4096, 0, 4096);
  ASSERT_TRUE(full.write_data(0, bytes(4096)));
  // Every byte has been delivered, so no range is left to fail; the caller gets an error instead
  // of a second answer on the channel.
  EXPECT_EQ(fail_fetch(std::move(full), FetchFailure::failed).error().kind, CfErrorKind::already_complete);
  EXPECT_EQ(log.size(), 1u);  // the data only
}

// 250 completed of 100 is cut back to 100 before it is sent.
TEST_F(FetchRequestTest, ProgressNeverPassesTheTotal) {
  auto r = request(4096, 0, 4096);
  ASSERT_TRUE(r.report_fetch_progress(100, 250));
  EXPECT_EQ(log.back().b, 100);
  (void)fail_fetch(std::move(r), FetchFailure::failed);
}

class FetchSinkTest : public FetchRequestTest {
 protected:
  FetchSink sink(std::uint64_t size, bool report = true) {
    // The flag and the counter belong to the fixture, so a test can cancel from outside and still
    // read the count after the sink is gone.
    return FetchSink(request(size, 0, size), cancel, counters.progress_reports, report);
  }
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  FetchCounters counters;
};

// The first finish uses up the request. Later calls get the same error, and the log size taken in
// between shows they never reach the channel.
TEST_F(FetchSinkTest, FinishTwiceIsAfgerondAndSendsNothingMore) {
  auto s = sink(4096);
  ASSERT_TRUE(s.write(0, bytes(4096)));
  ASSERT_TRUE(s.finish());
  const auto sent = log.size();
  EXPECT_EQ(s.finish().error(), ProviderError::file("afgerond"));
  EXPECT_EQ(s.write(0, bytes(4096)).error(), ProviderError::file("afgerond"));
  EXPECT_EQ(log.size(), sent);
}

// Two sinks give exactly two entries: neither the second fail nor the destruction of a failed sink
// sends anything further.
TEST_F(FetchSinkTest, FailMapsKindTwoToOffline) {
  {
    auto s = sink(8192);
    s.fail(2);
    s.fail(2);  // absent: nothing
  }
  {
    auto s = sink(8192);
    s.fail(0);
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].reason, FetchFailure::offline);
  EXPECT_EQ(log[0].b, 8192);
  EXPECT_EQ(log[1].reason, FetchFailure::failed);
}

// A refused piece does not end the sink. The finish after it still runs and fails on its own
// account, because none of the 10000 bytes arrived.
TEST_F(FetchSinkTest, RefusedPieceIsDoorgevenAndMissingRangesAfronden) {
  auto s = sink(10000);
  EXPECT_EQ(s.write(100, bytes(4096)).error(), ProviderError::file("doorgeven"));
  EXPECT_EQ(s.finish().error(), ProviderError::file("afronden"));
}

// The completed value is the number of calls so far, held one below the total: the calls give 1, 2
// and 3 of 1000, and the fourth, with a total of 1, gives 0.
TEST_F(FetchSinkTest, ProgressCountsCallsAndNeverReachesTheTotal) {
  {
    auto s = sink(4096);
    s.progress(1000);
    s.progress(1000);
    s.progress(1000);
    s.progress(1);
  }
  // At least, not exactly, four: releasing the unfinished sink adds a failure after the progress
  // entries.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].b, 1);
  EXPECT_EQ(log[1].b, 2);
  EXPECT_EQ(log[2].b, 3);
  EXPECT_EQ(log[3].a, 1);
  EXPECT_EQ(log[3].b, 0);
  EXPECT_EQ(counters.progress_reports.load(), 4u);
}

TEST_F(FetchSinkTest, ProgressSwitchedOffSendsAndCountsNothing) {
  {
    auto s = sink(4096, false);
    s.progress(1000);
    EXPECT_FALSE(s.is_cancelled());
    cancel->store(true);
    EXPECT_TRUE(s.is_cancelled());
  }
  ASSERT_EQ(log.size(), 1u);  // only the release's failure
  EXPECT_EQ(log[0].kind, Sent::failure);
  EXPECT_EQ(counters.progress_reports.load(), 0u);
}

}  // namespace
}  // namespace lockwren::provider::win
