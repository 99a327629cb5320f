// Mount ops and sharers' pins on a real database.
#include "moves/sharer_ops.hpp"

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::sharer_ops_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_node;
using test::op_row;
using test::OpSpec;

const Uuid kRoot = id_of(0x10);
const Uuid kShared = id_of(0x30);
constexpr std::string_view kMe = "motor-1";

// Only the user and the fingerprint vary; the other fields are fixed, so the whole-row comparisons
// of PinRow below can fail only on those two or on a field the store changed.
PinRow pin(std::uint8_t user, std::string fingerprint) {
  return PinRow{id_of(user), {1, 2}, std::move(fingerprint), std::nullopt, 5, false};
}

class SharerOpsTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    test::insert_folder(db(), kRoot);
  }
  // Only builds the op: a mount of kShared inside kRoot. It reaches the outbox when queue_mount_op
  // accepts it.
  OutboxOp mount_op() { return new_outbox_op(kRoot, id_of(0x60), OpKind::CreateMount, 1, kShared); }
  // The state filter matters: the first test ends with a cancelled create-mount op beside the new
  // one, and only the new one may be counted.
  std::int64_t mount_ops() {
    return db().query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE kind = 7 AND state = 1").value();
  }
  std::vector<PinRow> pins() { return load_pins(db()).value(); }
};

TEST_F(SharerOpsTest, AMountOpIsQueuedOnlyForAnUnmountedUnit) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool queued;
  };
  // A mount point in the trash still counts as mounted, so no second mount op is queued for the
  // unit.
  const Case cases[] = {
      {"a trashed mount point", [&] { insert_node(db(), kRoot, id_of(0x51), id_of(0x01), 2, true, kShared); }, false},
      {"a create-mount op on its way",
       [&] {
         add_op(db(), OpSpec{.unit = kRoot, .node = id_of(0x52), .kind = OpKind::CreateMount, .mounted = kShared});
       },
       false},
      {"nothing", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied because a node or op left by one case would block the next: the last
    // case expects true only because nothing mounts kShared.
    ASSERT_TRUE(db().execute("DELETE FROM nodes"));
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    c.setup();
    // Counted after the setup, which may add a row itself: the second case goes from 1 to 1, the
    // last from 0 to 1.
    const auto before = db().query_one<std::int64_t>("SELECT count(*) FROM outbox").value();
    EXPECT_EQ(queue_mount_op(store(), kShared, {}, mount_op()).value(), c.queued);
    EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM outbox").value(), before + (c.queued ? 1 : 0));
  }

  // Earlier ops: a failed one is superseded, a queued one is left alone.
  ASSERT_TRUE(db().execute("DELETE FROM outbox"));
  // The same kind of op for the same unit as in the blocking case above, but failed and passed in
  // as an earlier op, so it does not stop the new one.
  const auto failed = add_op(db(), OpSpec{.unit = kRoot,
                                          .node = id_of(0x53),
                                          .kind = OpKind::CreateMount,
                                          .state = OpState::failed,
                                          .mounted = kShared});
  const auto other = add_op(db(), OpSpec{.unit = kRoot, .node = id_of(0x54), .kind = OpKind::Modify});
  EXPECT_TRUE(queue_mount_op(store(), kShared, {failed, other}, mount_op()).value());
  EXPECT_EQ(op_row(db(), failed).state, OpState::cancelled);
  EXPECT_EQ(op_row(db(), failed).error, std::string(kRemountMark));
  EXPECT_EQ(op_row(db(), other).state, OpState::queued);
  EXPECT_EQ(mount_ops(), 1);
}

TEST_F(SharerOpsTest, PinsAreSeededOnlyIntoAnEmptyTable) {
  EXPECT_EQ(seed_pins(store(), {pin(1, "aa"), pin(2, "bb")}).value(), 2u);
  EXPECT_EQ(pins().size(), 2u);
  ASSERT_TRUE(db().execute("DELETE FROM pins WHERE user_id = ?1", {id_of(2)}));
  // One remaining row is enough to refuse the whole seeding: user 3 is not added, and the deleted
  // pin of user 2 does not come back.
  EXPECT_EQ(seed_pins(store(), {pin(2, "cc"), pin(3, "dd")}).value(), 0u);
  EXPECT_EQ(pins(), (std::vector<PinRow>{pin(1, "aa")}));
}

TEST_F(SharerOpsTest, APinIsStoredOnlyWhileItIsWhatTheCallerSaw) {
  ASSERT_TRUE(upsert_pin(db(), pin(1, "aa")));
  ASSERT_TRUE(upsert_pin(db(), pin(2, "bb")));
  test::lease_unit(db(), kRoot, kMe, 10'000);
  client::log::Capture capture;
  // User 1 matches the stored pin, user 2 does not ("xx" against "bb"), user 3 was seen without a
  // pin, and user 4 is not in the map at all. So 1 is updated, 2 keeps "bb", and 3 and 4 are
  // inserted.
  const SeenFingerprints seen{{id_of(1), "aa"}, {id_of(2), "xx"}, {id_of(3), std::nullopt}};
  ASSERT_TRUE(
      store_pins_and_release(store(), {pin(1, "a2"), pin(2, "b2"), pin(3, "c2"), pin(4, "d2")}, seen, kRoot, kMe));
  EXPECT_EQ(pins(), (std::vector<PinRow>{pin(1, "a2"), pin(2, "bb"), pin(3, "c2"), pin(4, "d2")}));
  // One line, for user 2 only. The mismatch is no error: the call succeeds, stores the other pins
  // and gives up the lease.
  EXPECT_EQ(capture.texts("lockwren_sync::engine"), std::vector<std::string>{std::string(kPinChangedElsewhereLog)});
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM leases").value(), 0);

  // Another holder's lease stays.
  test::lease_unit(db(), kRoot, "ander-2", 10'000);
  // Release goes by holder as well as unit, and finding no lease of its own is not a failure.
  ASSERT_TRUE(store_pins_and_release(store(), {}, {}, kRoot, kMe));
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM leases").value(), 1);
}

TEST_F(SharerOpsTest, TheOwnerIsConfirmedOnlyForTheExpectedStatus) {
  const FolderStatus asked{FolderStatus::NeedsOwnerConfirmation{id_of(5), "ab12", std::nullopt}};
  // Sets released to 1 each time, so that a confirmation shows by clearing it and a refusal by
  // leaving it.
  const auto set_status = [&](const FolderStatus& status) {
    const auto encoded = encode_folder_status(status);
    ASSERT_TRUE(db().execute("UPDATE folders SET status = ?1, status_detail = ?2, released = 1",
                             {encoded.number, encoded.detail}));
  };
  struct Case {
    const char* name;
    FolderStatus stored;
    bool confirmed;
  };
  // The confirmed case must stay last: pins are not cleared between cases, and the refused ones
  // expect none.
  const Case cases[] = {
      {"another status", FolderStatus{FolderStatus::KeyChanged{}}, false},
      {"another fingerprint", FolderStatus{FolderStatus::NeedsOwnerConfirmation{id_of(5), "ffff", std::nullopt}},
       false},
      {"the expected status", asked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_status(c.stored);
    auto done = confirm_owner(store(), kRoot, asked, id_of(0x77), pin(5, "ab12"));
    const FolderRow row = get_folder(db(), kRoot).value().value();
    if (c.confirmed) {
      ASSERT_TRUE(done) << sync_error_text(done.error());
      EXPECT_EQ(row.status, kStatusOk);
      EXPECT_FALSE(row.released);
      EXPECT_EQ(pins(), (std::vector<PinRow>{pin(5, "ab12")}));
    } else {
      // A refusal hands back the caller's id 0x77 in Blocked and leaves status, released flag and
      // pins untouched. The same user with "ffff" instead of "ab12" is already refused.
      EXPECT_EQ(done.error(), SyncError(SyncError::Blocked{id_of(0x77)}));
      EXPECT_EQ(folder_column_status(row), c.stored);
      EXPECT_TRUE(row.released);
      EXPECT_TRUE(pins().empty());
    }
  }
  // A tamper report is not looked at; no pin leaves the pins alone.
  ASSERT_TRUE(db().execute("DELETE FROM pins"));
  // The loop's last case left the status at kStatusOk, so the expected one has to be stored again.
  set_status(asked);
  ASSERT_TRUE(db().execute("UPDATE folders SET tamper = '{}'"));
  ASSERT_TRUE(confirm_owner(store(), kRoot, asked, id_of(0x77), std::nullopt));
  EXPECT_TRUE(pins().empty());
  // An unknown folder gives NotFound, not the Blocked of a status mismatch.
  EXPECT_EQ(confirm_owner(store(), id_of(0x99), asked, id_of(0x77), std::nullopt).error(),
            SyncError(SyncError::NotFound{}));
}

}  // namespace
}  // namespace lockwren::sync::sharer_ops_test
