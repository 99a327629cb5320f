// Sorting push failures, and the waiting status with its back-off on a real
// database.
#include "push/push_failures.hpp"
#include "push/push_waits.hpp"

#include <gtest/gtest.h>

#include <lockwren/sync/tables/folder_rows.hpp>
#include "local_state.hpp"

namespace lockwren::sync::push_failures_test {
namespace {

using Api = client::ClientError::Api;

// The message has a filler default, so a test that passes a kind alone leaves the kind as the one
// thing that differs between its errors.
client::ClientError api(std::string kind, std::string message = "iets") {
  return Api{std::move(kind), std::move(message)};
}

// Errors with a wait kind must come out as a PushWait of that same kind, and errors without one as
// a PushFailed carrying the sync error. Both functions get the same error in each row, so a kind
// added to one and not to the other shows up here.
TEST(PushFailureTest, KindsSortIntoWaitsAndFailures) {
  struct Case {
    const char* name;
    client::ClientError error;
    std::optional<WaitKind> kind;
    PushErrorOutcome outcome;
  };
  const client::ClientError transport = client::ClientError::Transport{"weg"};
  const Case cases[] = {
      {"transport", transport, WaitKind::offline, PushWait{WaitKind::offline}},
      {"unauthorized", api("unauthorized"), WaitKind::offline, PushWait{WaitKind::offline}},
      {"internal", api("internal"), WaitKind::offline, PushWait{WaitKind::offline}},
      {"read only", api("read_only"), WaitKind::read_only, PushWait{WaitKind::read_only}},
      {"quota", api("quota_exceeded"), WaitKind::quota_full, PushWait{WaitKind::quota_full}},
      {"rotation", api("rotation_required"), WaitKind::rotation_required, PushWait{WaitKind::rotation_required}},
      {"not found", api("not_found"), WaitKind::unavailable, PushWait{WaitKind::unavailable}},
      {"forbidden", api("forbidden"), WaitKind::unavailable, PushWait{WaitKind::unavailable}},
      {"purging", api("block_purging"), std::nullopt, PushFailed{"block_purging"}},
      {"chain conflict", api("chain_conflict"), std::nullopt, PushFailed{client_error_to_sync(api("chain_conflict"))}},
      {"integrity", client::ClientError::Integrity{"x"}, std::nullopt,
       PushFailed{client_error_to_sync(client::ClientError::Integrity{"x"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push_failure_kind(c.error), c.kind);
    EXPECT_EQ(push_error_outcome(c.error), c.outcome);
  }
  // Waiting as offline and being a transient server error are separate questions: transport and
  // unauthorized both wait as offline above, yet neither is transient here.
  EXPECT_FALSE(is_transient_server_error(transport));
  EXPECT_TRUE(is_transient_server_error(api("too_many_attempts")));
  EXPECT_FALSE(is_transient_server_error(api("unauthorized")));
}

// Two conditions must hold together: the kind is chain_rejected and the message contains
// unknown-block. The last two lines each break one of them.
TEST(PushFailureTest, UnknownBlockIsFoundInMessageOrReason) {
  EXPECT_TRUE(is_chain_rejected_unknown_block(api("chain_rejected", "link names an unknown-block here")));
  EXPECT_TRUE(is_chain_rejected_unknown_block(api("chain_rejected", "geweigerd (reden: unknown-block)")));
  EXPECT_FALSE(is_chain_rejected_unknown_block(api("chain_rejected", "bad signature")));
  EXPECT_FALSE(is_chain_rejected_unknown_block(api("chain_conflict", "unknown-block")));
}

TEST(PushFailureTest, NoSpoolCopyIsAStorageError) {
  EXPECT_EQ(sync_error_text(error_no_spool_copy()), test::storage_text("opdracht zonder spoolkopie"));
}

// Each test starts with a folder row for unit_ and the clock at 1,000,000 ms, so retry times can
// be compared exactly.
class WaitingStatusTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    test::insert_folder(db(), unit_);
    clock_->set(1'000'000);
  }
  // Declaring this overload hides the inherited store(), which the body itself calls; the
  // using-declaration below brings it back.
  void store(WaitKind kind) {
    auto done = with_write_tx(
        store(), [&](Transaction& tx) { return store_waiting_status(tx.db(), unit_, kind, clock_->now_ms()); });
    ASSERT_TRUE(done) << sync_error_text(done.error());
  }
  using LocalStateTest::store;
  // The result is dereferenced unchecked, so the folder row of unit_ must exist.
  std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::int64_t>, std::int64_t> row() {
    return *db().query_one<
        std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::int64_t>, std::int64_t>>(
        "SELECT status, status_detail, next_retry_ms, read_only FROM folders WHERE folder_id = ?1", {unit_});
  }
  Uuid unit_ = test::id_of(0x31);
};

TEST_F(WaitingStatusTest, OfflineBacksOffAndOtherStatusesStartAgain) {
  // The wait doubles from 2000 ms up to 256000; the next doubling would give 512000 and is held at
  // 300000. The second 300000 shows that it stays there.
  const std::int64_t waits[] = {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  for (auto wait : waits) {
    // The clock stands still, so each retry time counts from 1,000,000: first 1,002,000, then
    // 1,004,000. The doubling comes from the stored detail, not from elapsed time.
    store(WaitKind::offline);
    const auto [status, detail, retry, read_only] = row();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(detail, "{\"wait_ms\":" + std::to_string(wait) + "}");
    EXPECT_EQ(retry, 1'000'000 + wait);
  }
  // Unavailable sets no retry time and replaces the offline status, so the next offline starts at
  // 2000 again.
  store(WaitKind::unavailable);
  EXPECT_EQ(std::get<0>(row()), 5);
  EXPECT_EQ(std::get<2>(row()), std::nullopt);
  store(WaitKind::offline);
  EXPECT_EQ(std::get<1>(row()), "{\"wait_ms\":2000}");
}

TEST_F(WaitingStatusTest, OfflineOverOfflineWithoutDetailWaitsFourSeconds) {
  // An offline status without a detail counts as a first wait of 2000, which the next store
  // doubles to 4000.
  ASSERT_TRUE(db().execute("UPDATE folders SET status = 1, status_detail = NULL"));
  store(WaitKind::offline);
  EXPECT_EQ(std::get<1>(row()), "{\"wait_ms\":4000}");
}

TEST_F(WaitingStatusTest, ReadOnlyMarksTheUnitAndBusyWritesNothing) {
  // Busy leaves the fresh row at status 0.
  store(WaitKind::busy);
  EXPECT_EQ(std::get<0>(row()), 0);
  store(WaitKind::read_only);
  const auto [status, detail, retry, read_only] = row();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(retry, std::nullopt);
  EXPECT_EQ(read_only, 1);
}

TEST_F(WaitingStatusTest, OfflineForAUnitWithoutRowIsNotFound) {
  // No folders row has this id, and the callback's error comes back through with_write_tx
  // unchanged.
  auto done = with_write_tx(store(), [&](Transaction& tx) {
    return store_waiting_status(tx.db(), test::id_of(0x77), WaitKind::offline, clock_->now_ms());
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), SyncError(SyncError::NotFound{}));
}

}  // namespace
}  // namespace lockwren::sync::push_failures_test
