// Upload check-ins and block rows on a real database.
#include <lockwren/sync/push/upload_ops.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::upload_ops_test {
namespace {

using test::add_op;
using test::kOpsUnit;
using test::OpSpec;

// Shared fixture for the check-in tests: op_with_blocks stores an upload op with two unconfirmed
// blocks, and confirmed reads back how many of them a check-in has recorded. The verdict and that
// count are asserted separately, because a check-in can confirm blocks and still tell the uploader
// to stop.
class UploadOpsTest : public test::OpsUnitTest {
 protected:
  // Every call uses the same node, so a test that calls it repeatedly gets several ops for one
  // node, told apart by their op id alone.
  std::int64_t op_with_blocks(OpState state) {
    const auto op = add_op(db(), OpSpec{.unit = kOpsUnit, .node = test::id_of(0x21), .state = state});
    BlockList blocks{{core::ByteArray<32>{}, 4}, {core::ByteArray<32>{}, 2}};
    // The first block keeps 32 zero bytes and the second gets 32 ones, so the two rows differ in
    // content as well as in length (4 and 2).
    blocks[1].first.fill(1);
    // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(replace_upload_chunks(db(), op, blocks));
    return op;
  }
  // The progress is dereferenced without a check, so pass only an op whose block rows have been
  // stored.
  std::uint32_t confirmed(std::int64_t op) { return chunk_progress(db(), op)->first; }
};

// Block 0 of a two-block op is checked in once per case. A cancelled op or a changed key still
// records the block, giving 1 confirmed, because the upload did happen; only a lease held by
// someone else leaves the count at 0.
TEST_F(UploadOpsTest, CheckInAnswersFromLeaseStatusAndOpState) {
  struct Case {
    const char* name;
    OpState state;
    std::optional<std::string> other_holder;
    std::int64_t status;
    UploadVerdict expected;
    std::uint32_t confirmed_after;
  };
  const Case cases[] = {
      {"uploading, ok", OpState::uploading, {}, kStatusOk, {UploadVerdict::Continue{}}, 1},
      {"uploading, waiting offline", OpState::uploading, {}, kStatusOffline, {UploadVerdict::Continue{}}, 1},
      {"cancelled meanwhile", OpState::cancelled, {}, kStatusOk, {UploadVerdict::OpMovedOn{}}, 1},
      {"another holder", OpState::uploading, "ander", kStatusOk, {UploadVerdict::LeaseLost{}}, 0},
      {"own key changed",
       OpState::uploading,
       {},
       kStatusOwnKeyChanged,
       {UploadVerdict::Stop{FolderStatus{FolderStatus::OwnKeyChanged{}}}},
       1},
  };
  // A fixed clock makes the lease end computable to the millisecond. It also lies before the
  // 50'000 given to the other holder's lease, so that lease has not run out.
  clock_->set(10'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the lease that 'wij' took in an earlier case has to go
    // first, or the next case would not start without a holder.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    ASSERT_TRUE(db().execute("UPDATE folders SET status = ?1, status_detail = NULL", {c.status}));
    if (c.other_holder) test::lease_unit(db(), kOpsUnit, *c.other_holder, 50'000);
    const auto op = op_with_blocks(c.state);
    auto verdict = check_upload_progress(store(), kOpsUnit, "wij", 0, op);
    // Losing the lease or finding the op cancelled is a successful answer that carries a verdict.
    // The error side is for check-ins that could give no verdict at all.
    ASSERT_TRUE(verdict) << sync_error_text(verdict.error());
    EXPECT_EQ(*verdict, c.expected);
    EXPECT_EQ(confirmed(op), c.confirmed_after);
    // The leases were emptied above, so this row can only come from the check-in itself. It is
    // expected for the cancelled, offline and changed-key cases too: the lease runs from now,
    // 10'000 plus kUnitLeaseMs, whatever the verdict.
    if (!c.other_holder) {
      auto until = db().query_one<std::int64_t>("SELECT until_ms FROM leases WHERE holder = 'wij'");
      ASSERT_TRUE(until);
      EXPECT_EQ(*until, 10'000 + kUnitLeaseMs);
    }
  }
}

// First runs three ops one at a time to collect reference verdicts, then three fresh ops in the
// same states through a single write transaction, and requires the same verdicts and the same
// confirmed counts.
TEST_F(UploadOpsTest, CheckInOfSeveralOpsAtOnceAnswersAsEachOnItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> other_holder;
    std::int64_t status;
  };
  const Case cases[] = {
      {"ok", {}, kStatusOk},
      {"another holder", "ander", kStatusOk},
      {"own key changed", {}, kStatusOwnKeyChanged},
  };
  // The cancelled op stands between two uploading ones, so a verdict that spilled over to a
  // neighbour in the group would show on either side.
  const OpState states[] = {OpState::uploading, OpState::cancelled, OpState::uploading};
  clock_->set(10'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each op alone first, on fresh ops, for the verdicts a group must match.
    std::vector<UploadVerdict> alone;
    std::vector<std::uint32_t> alone_confirmed;
    for (const OpState state : states) {
      ASSERT_TRUE(db().execute("DELETE FROM leases"));
      ASSERT_TRUE(db().execute("UPDATE folders SET status = ?1, status_detail = NULL", {c.status}));
      if (c.other_holder) test::lease_unit(db(), kOpsUnit, *c.other_holder, 50'000);
      const auto op = op_with_blocks(state);
      auto verdict = check_upload_progress(store(), kOpsUnit, "wij", 0, op);
      ASSERT_TRUE(verdict) << sync_error_text(verdict.error());
      alone.push_back(*verdict);
      alone_confirmed.push_back(confirmed(op));
    }
    // The last single check-in may have left a lease for 'wij'. Clearing it gives the group the
    // same starting point that each op had alone.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.other_holder) test::lease_unit(db(), kOpsUnit, *c.other_holder, 50'000);
    std::vector<std::int64_t> ops;
    for (const OpState state : states) ops.push_back(op_with_blocks(state));
    // One block index, 0, applies to the whole group, and the verdicts come back in the order of
    // the op ids passed in.
    auto verdicts = with_write_tx(
        store(), [&](Transaction& tx) { return upload_progress_of_ops(tx, kOpsUnit, "wij", std::uint32_t{0}, ops); });
    ASSERT_TRUE(verdicts) << sync_error_text(verdicts.error());
    // Comparing whole vectors checks the number and the order of the verdicts as well as their
    // values.
    EXPECT_EQ(*verdicts, alone);
    for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(confirmed(ops[i]), alone_confirmed[i]) << i;
  }
}

// Both blocks go in one call, so the count afterwards must be 2 or 0 and not 1. An empty list is
// allowed: it confirms nothing and still answers Continue, so a caller can ask for the verdict
// alone.
TEST_F(UploadOpsTest, CheckInOfSeveralBlocksConfirmsThemAllOrNone) {
  struct Case {
    const char* name;
    OpState state;
    std::optional<std::string> other_holder;
    std::vector<std::uint32_t> blocks;
    UploadVerdict expected;
    std::uint32_t confirmed_after;
  };
  const Case cases[] = {
      {"both", OpState::uploading, {}, {0, 1}, {UploadVerdict::Continue{}}, 2},
      {"none given", OpState::uploading, {}, {}, {UploadVerdict::Continue{}}, 0},
      {"cancelled meanwhile", OpState::cancelled, {}, {0, 1}, {UploadVerdict::OpMovedOn{}}, 2},
      {"another holder", OpState::uploading, "ander", {0, 1}, {UploadVerdict::LeaseLost{}}, 0},
  };
  clock_->set(10'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    if (c.other_holder) test::lease_unit(db(), kOpsUnit, *c.other_holder, 50'000);
    const auto op = op_with_blocks(c.state);
    auto verdict = check_in_uploaded_blocks(store(), kOpsUnit, "wij", c.blocks, op);
    ASSERT_TRUE(verdict) << sync_error_text(verdict.error());
    EXPECT_EQ(*verdict, c.expected);
    EXPECT_EQ(confirmed(op), c.confirmed_after);
  }
}

// The op itself exists, but the unit asked about has no row. That is reported as an error, not as
// one of the verdicts.
TEST_F(UploadOpsTest, CheckInForAUnitWithoutRowIsNotFound) {
  const auto op = op_with_blocks(OpState::uploading);
  auto verdict = check_upload_progress(store(), test::id_of(0x99), "wij", {}, op);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), SyncError(SyncError::NotFound{}));
}

TEST_F(UploadOpsTest, BlockRowsComeBackInIndexOrder) {
  const auto op = op_with_blocks(OpState::uploading);
  // Block 1 is confirmed while block 0 is not, so the order of the rows cannot follow from the
  // order of confirmation, and the flag must sit on the right row.
  ASSERT_TRUE(check_upload_progress(store(), kOpsUnit, "wij", 1, op));
  auto rows = read_upload_chunks(store(), op);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].idx, 0u);
  EXPECT_FALSE((*rows)[0].confirmed);
  EXPECT_TRUE((*rows)[1].confirmed);
  EXPECT_EQ((*rows)[1].len, 2u);
}

// Adoption turns the file prep-<id> into tmp-<id> and stores the new name in the op's row. The two
// must agree, so the test looks at both the row and the directory.
TEST_F(UploadOpsTest, SpoolCopyIsAdoptedOnlyWhenItsPreparedFileIsThere) {
  auto fs = new_sync_fs({dir_.path()});
  ASSERT_TRUE(fs);
  const auto op = op_with_blocks(OpState::uploading);
  test::write_file(store().spool_dir() / "prep-0123456789abcdef", "x");
  auto named = set_op_spool_copy(store(), **fs, op, "0123456789abcdef");
  ASSERT_TRUE(named) << sync_error_text(named.error());
  EXPECT_EQ(*named, "tmp-0123456789abcdef");
  EXPECT_EQ(test::op_row(db(), op).spool_name, *named);
  EXPECT_TRUE(std::filesystem::exists(store().spool_dir() / *named));

  // No prep file exists for this id. The call must fail before it touches the row, so the name
  // adopted earlier is still there afterwards.
  auto missing = set_op_spool_copy(store(), **fs, op, "fedcba9876543210");
  ASSERT_FALSE(missing);
  EXPECT_EQ(sync_error_text(missing.error()),
            test::storage_text("een spoolkopie is verdwenen voordat haar rij geschreven was"));
  EXPECT_EQ(test::op_row(db(), op).spool_name, *named);
}

}  // namespace
}  // namespace lockwren::sync::upload_ops_test
