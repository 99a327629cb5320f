// The folder's status sentence and the units to confirm, gathered from the
// provider's index and the units of the last mount pass, over a real engine
// on the loopback server.
#include <lockwren/provider/folder_status.hpp>

#include <gtest/gtest.h>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include "engine_device.hpp"

namespace lockwren::provider::test {
namespace {

using sync::FolderStatus;
using sync::test::run_task;
using Wait = FolderState::WaitKind;

// Two folders of device A, a root and a shared one, both pulled. Tests then set up by hand what
// the report reads: the index, the reported units, and the folder statuses in the engine's store.
class FolderStatusTest : public sync::test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(4096);
    if (HasFatalFailure()) return;
    auto root = a_creates_folder("Wortel", true);
    ASSERT_TRUE(root);
    root_unit_ = root->folder_id;
    auto shared = a_creates_folder("Gedeeld", false);
    ASSERT_TRUE(shared);
    shared_unit_ = shared->folder_id;
    // One refresh after both folders exist, so the pulls below find the two of them in the list.
    ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(a().engine_ptr())));
    a().pull(root_unit_);
    a().pull(shared_unit_);
    facade_ = std::make_shared<ffi::EngineFacade>(runtime_, a().engine_ptr());
    ProviderOptions options;
    options.runtime = &runtime_;
    options.temp_dir = a().root();
    state_ = new_provider_state(facade_, nullptr, options);
  }

  std::string root_unit() const { return ffi::format_unit_key(root_unit_); }
  std::string shared_unit() const { return ffi::format_unit_key(shared_unit_); }
  std::string root_key() const {
    // a() is not const, while this helper is. Casting is allowed because the fixture object itself
    // is not declared const.
    return ffi::format_item_key(root_unit_, const_cast<FolderStatusTest*>(this)->a().root_node(root_unit_));
  }

  // An index of the root folder and, when asked, a mount point "Samen"
  // showing the shared unit.
  void place_index(bool with_mount) {
    ItemIndex index;
    index.root_key = root_key();
    index.items[index.root_key] = ItemRecord{.key = index.root_key,
                                             .name = {},
                                             .content_hash = {},
                                             .parent = {},
                                             .mount = {},
                                             .pending_op = {},
                                             .is_folder = true};
    if (with_mount) {
      // The mount point is an item of the root unit with a random node id. Its `mount` field, not
      // its key, ties it to the shared unit.
      const std::string mount = root_unit() + "/" + ffi::format_unit_key(sync::new_random_uuid());
      index.items[mount] = ItemRecord{.key = mount,
                                      .name = "Samen",
                                      .content_hash = {},
                                      .parent = index.root_key,
                                      .mount = shared_unit(),
                                      .pending_op = {},
                                      .is_folder = true};
      // Children are looked up by the lower-case name, while the item keeps "Samen" as its display
      // name, the one owner_confirmations answers with.
      index.children[index.root_key]["samen"] = mount;
    }
    // Replaces the whole index. A test that does not call place_index runs with the state as it
    // was created, before any comparison.
    state_->with_inner([&](ProviderInner& inner) { inner.index = std::move(index); });
  }
  void set_reported(std::vector<std::string> units) {
    // Replaces the keys of an earlier call instead of adding to them.
    state_->with_inner([&](ProviderInner& inner) { inner.mount_report_keys = {units.begin(), units.end()}; });
  }
  void set_status(const sync::Uuid& unit, const FolderStatus& status) {
    // Writes the status straight into the engine's store, with no server involved. Both layers are
    // checked: the transaction must succeed and the recording must answer true. A failed assertion
    // leaves this helper only; the calling test runs on.
    auto written = sync::with_write_tx(*a().engine().store, [&](sync::Transaction& tx) {
      return sync::record_folder_status(tx.db(), unit, status, tx.now_ms());
    });
    ASSERT_TRUE(written && *written);
  }
  FolderStatus needs_confirmation(std::string fingerprint) {
    // Each call draws a new random id, so two statuses made here differ even with the same
    // fingerprint.
    return FolderStatus{FolderStatus::NeedsOwnerConfirmation{sync::new_random_uuid(), std::move(fingerprint), {}}};
  }

  sync::Uuid root_unit_{};
  sync::Uuid shared_unit_{};
  std::shared_ptr<ffi::EngineFacade> facade_;
  std::shared_ptr<ProviderState> state_;
};

FolderNotice expected(std::vector<FolderState> states, std::uint64_t pending = 0, bool signed_off = false) {
  // Built with the same function the report uses, so these comparisons test which states and
  // counts are gathered, not the wording of the sentence.
  return folder_status_message(StatusSummary{std::move(states), pending, signed_off, false, false});
}
FolderState waiting(Wait kind) { return {FolderState::Waiting{kind}}; }

TEST_F(FolderStatusTest, BeforeTheFirstComparisonOnlyReportedUnitsAndTheOutboxCount) {
  EXPECT_EQ(folder_status_report(*state_), FolderNotice{});
  // Without an index, a reported unit that merely waits gives the empty notice, while one with a
  // changed key gives a problem. There is no Ok entry for the root in the second case, as no index
  // names it.
  set_status(shared_unit_, FolderStatus{FolderStatus::Waiting{sync::WaitKind::quota_full}});
  set_reported({shared_unit()});
  EXPECT_EQ(folder_status_report(*state_), FolderNotice{}) << "only problems of reported units count";
  set_status(shared_unit_, FolderStatus{FolderStatus::KeyChanged{}});
  EXPECT_EQ(folder_status_report(*state_), expected({FolderState{FolderState::Problem{"key_changed", {}}}}));
}

TEST_F(FolderStatusTest, AMountedUnitThatWaitsGivesItsSentence) {
  place_index(true);
  set_status(shared_unit_, FolderStatus{FolderStatus::Waiting{sync::WaitKind::quota_full}});
  const FolderNotice notice = folder_status_report(*state_);
  // The root has no status set and counts as Ok; the mounted unit adds its wait.
  EXPECT_EQ(notice, expected({FolderState{FolderState::Ok{}}, waiting(Wait::quota_full)}));
  // Pins the kind separately, because both sides of the comparison above go through
  // folder_status_message.
  EXPECT_EQ(notice.kind, FolderNotice::Kind::message);
}

TEST_F(FolderStatusTest, PathsToLookAtAgainAndOpenOperationsAddUp) {
  place_index(false);
  state_->with_inner([](ProviderInner& inner) { inner.retry_paths = {"a.txt", "b.txt"}; });
  // These operations are queued and not pushed, so all three stay open: two paths to retry plus
  // three operations make the 5 expected below.
  for (const char* name : {"een", "twee", "drie"}) ASSERT_TRUE(facade_->queue_new_folder(root_key(), name));
  const FolderNotice notice = folder_status_report(*state_);
  EXPECT_EQ(notice.kind, FolderNotice::Kind::pending);
  EXPECT_EQ(notice.count, 5u);
}

TEST_F(FolderStatusTest, ARejectedSessionGivesTheSignedOffSentence) {
  place_index(true);
  facade_->report_session_rejected();
  // The rejection covers the whole session: both units count as signed off although no status was
  // written for either. The summary's own signed_off flag stays false in the expected value.
  EXPECT_EQ(folder_status_report(*state_),
            expected({FolderState{FolderState::SignedOff{}}, FolderState{FolderState::SignedOff{}}}));
}

TEST_F(FolderStatusTest, UnitsToConfirmNeedAFingerprintAndComeFromBothSources) {
  place_index(true);
  // Spaces and a tab do not count as a fingerprint, so the unit is left out although its status
  // asks for confirmation.
  set_status(shared_unit_, needs_confirmation(" \t "));
  EXPECT_TRUE(owner_confirmations(*state_).empty()) << "a fingerprint of white space only";

  set_status(shared_unit_, needs_confirmation(" AB12 CD34 "));
  // The fingerprint comes back exactly as stored, outer spaces included: blank text is filtered
  // out, but the rest is not trimmed.
  EXPECT_EQ(owner_confirmations(*state_), (std::vector<OwnerConfirmation>{{shared_unit(), " AB12 CD34 ", "Samen"}}));

  // The shared unit is now known twice: from the index, where the mount point gives it the name
  // "Samen", and from the reported units, which carry no name. Both entries are expected, the
  // named one first.
  set_reported({shared_unit(), root_unit()});
  EXPECT_EQ(owner_confirmations(*state_),
            (std::vector<OwnerConfirmation>{{shared_unit(), " AB12 CD34 ", "Samen"},
                                            {shared_unit(), " AB12 CD34 ", std::nullopt}}))
      << "both sources, not merged; the root unit waits for nothing";
}

}  // namespace
}  // namespace lockwren::provider::test
