// The first synchronisation over device A's folder (the model, SimShell)
// and a real engine whose account root a peer device made.
#include <lockwren/provider/first_sync.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include "remote_fixture.hpp"

namespace lockwren::provider::test {
namespace {

// One outbox as the first sync finds it. The steps run in the order of the fields: deletions are
// queued, one may be cancelled, the rest may be sent, and then new files are added.
struct FirstSyncCase {
  const char* name;
  int deletions;    // queued deletions of committed files
  bool cancel_one;  // the first of them cancelled again
  bool pushed;      // the deletions sent before the first sync
  int creations;    // new files queued
  bool held;        // the unit is held afterwards
  // GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const FirstSyncCase& c, std::ostream* out) { *out << c.name; }
};

class FirstSyncTest : public RemoteFixture, public ::testing::WithParamInterface<FirstSyncCase> {
 protected:
  std::string unit_key() const { return ffi::format_unit_key(unit_); }
  std::string root_key() const { return ffi::format_item_key(unit_, root_node_); }
};

TEST_P(FirstSyncTest, OpenDeletionsHoldTheirUnitBeforeTheComparison) {
  const FirstSyncCase& c = GetParam();
  std::vector<std::string> deleted;
  for (int i = 0; i < c.deletions; ++i) {
    deleted.push_back(ffi::format_item_key(unit_, remote_file("weg-" + std::to_string(i) + ".txt", "weg")));
  }
  // The files were made by the peer; until this pull device A does not know them and item_view
  // would have nothing to give.
  a().pull(unit_);
  std::vector<std::string> ops;
  for (const auto& key : deleted) {
    const auto item = facade_->item_view(key).value().value();
    auto queued = facade_->queue_delete_tree(key, item.version);
    ASSERT_TRUE(queued);
    // Queueing one deletion can give several operations, so all their ids are collected; the first
    // is the one cancelled below.
    ops.insert(ops.end(), queued->begin(), queued->end());
  }
  if (c.cancel_one) {
    ASSERT_TRUE(facade_->cancel_outbox_op(ops.front()));
  }
  // Sending comes before the creations, so the new files are still in the outbox when the first
  // sync starts.
  if (c.pushed) a().push(unit_);
  for (int i = 0; i < c.creations; ++i) {
    const auto source = a().root() / ("bron-" + std::to_string(i));
    client::testing::write_file(source, "nieuw");
    ASSERT_TRUE(facade_->queue_new_file(root_key(), "nieuw-" + std::to_string(i) + ".txt", source.string(), false));
  }

  client::log::Capture capture;
  ASSERT_TRUE(first_sync(*state_));

  const auto now = inner();
  // The hold is counted for the unit, not for each deletion: two open deletions still give one.
  EXPECT_EQ(now.holds.count(unit_key()), c.held ? 1U : 0U);
  EXPECT_EQ(now.first_sync_waiting, c.held);
  // The index is filled by the comparison, so its presence shows that a held unit delays the
  // deletion but does not stop the comparison.
  EXPECT_TRUE(now.index.has_value()) << "the comparison did not run";
  const auto texts = capture.texts("lockwren_win_provider");
  // Logged once at most, even with two deletions waiting.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "eerste synchronisatie wacht op een vastgehouden verwijdering"),
            c.held ? 1 : 0);
  // A held unit is marked for the push that follows its hold.
  EXPECT_EQ(now.units_to_send.count(unit_key()), c.held ? 1U : 0U);
}

class SignedOutFirstSyncTest : public RemoteFixture {};

TEST_F(SignedOutFirstSyncTest, ASignedOutDeviceIsMarkedAndTheComparisonStillRuns) {
  const auto kept = ffi::format_item_key(unit_, remote_file("blijft.txt", "blijft"));
  a().pull(unit_);
  // The device is revoked after the pull, so blijft.txt is already in the local store and the
  // comparison has something to work with.
  setup_.server().driver().control("/_test/devices/" + testserver::testing::uuid(a().engine().identity.writer_id) +
                                   "/revoke");

  client::log::Capture capture;
  // Being signed out does not make the first sync fail: it is recorded in device_revoked and
  // logged once, and the comparison goes on from the local store.
  ASSERT_TRUE(first_sync(*state_));

  const auto now = inner();
  EXPECT_TRUE(now.device_revoked);
  ASSERT_TRUE(now.index.has_value()) << "the comparison did not run";
  EXPECT_EQ(now.index->items.count(kept), 1U);
  EXPECT_TRUE(now.holds.empty());
  const auto texts = capture.texts("lockwren_win_provider");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "synchronisatie lukte niet helemaal soort=device_revoked"), 1);
}

// Only the first row has a deletion still open, so it alone expects a hold. The name function
// turns each name into part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Outboxes, FirstSyncTest,
                         ::testing::Values(FirstSyncCase{"TwoDeletionsHoldTheUnitOnce", 2, false, false, 0, true},
                                           FirstSyncCase{"ACancelledDeletionIsNotCounted", 1, true, false, 0, false},
                                           FirstSyncCase{"ASentDeletionIsNotCounted", 1, false, true, 0, false},
                                           FirstSyncCase{"OnlyCreationsHoldNothing", 0, false, false, 1, false},
                                           FirstSyncCase{"AnEmptyOutboxHoldsNothing", 0, false, false, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lockwren::provider::test
