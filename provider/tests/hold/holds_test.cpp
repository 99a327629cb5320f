// Held deletions: unit holds and their timers, deferred deletions, and the
// withdrawals after a refused folder or a dropped shared unit, over a real
// engine on the loopback server where the outbox is involved.
#include <lockwren/provider/holds.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <lockwren/client/testing/log_capture.hpp>
#include "deletion_fixture.hpp"
#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHold = "lockwren_win_provider::hold";

// For holds that need no engine. inner() copies the state, so a test compares a snapshot that
// later calls do not change.
class HoldsTest : public StateFixture {
 protected:
  ProviderInner inner() {
    return state_->with_inner([](ProviderInner& inner) { return inner; });
  }
};

// The hold ends at 5000 ms and its timer fires at 5020 ms, so the loop it wakes finds the hold
// already over. The steps check 4999, 5000, 5019 and 5020 ms.
TEST_F(HoldsTest, AHoldLastsFiveSecondsAndItsTimerWakesTheLoopJustAfter) {
  hold_unit(*state_, "u");
  EXPECT_EQ(current_holds(*state_), (std::set<std::string>{"u"}));
  EXPECT_EQ(inner().units_to_send, (std::set<std::string>{"u"}));
  // Placing a hold does not wake the loop; only its timer does.
  EXPECT_FALSE(state_->wake.take());
  clock_->advance(4999ms);
  EXPECT_EQ(current_holds(*state_), (std::set<std::string>{"u"}));
  clock_->advance(1ms);  // the deadline is now: the hold has ended
  EXPECT_TRUE(current_holds(*state_).empty());
  // The ended hold is gone from the state although its timer has not fired yet.
  EXPECT_TRUE(inner().holds.empty());
  clock_->advance(19ms);
  EXPECT_FALSE(state_->wake.take());
  clock_->advance(1ms);
  EXPECT_TRUE(state_->wake.take());
  EXPECT_TRUE(inner().hold_alarms.empty());
}

// Held at 0 and again at 3 s, the unit is free at 8 s. The first timer is not cancelled, so the
// timers fire at 5.02 s and 8.02 s.
TEST_F(HoldsTest, HoldingAHeldUnitAgainMovesItsDeadlineAndStartsASecondTimer) {
  hold_unit(*state_, "u");
  clock_->advance(3s);
  hold_unit(*state_, "u");
  EXPECT_EQ(inner().units_to_send, (std::set<std::string>{"u"}));
  EXPECT_EQ(inner().hold_alarms.size(), 2U);
  clock_->advance(2020ms);  // the first timer
  EXPECT_TRUE(state_->wake.take());
  // The first timer woke the loop while the renewed hold still stands. A wake only means look
  // again, not that a hold has ended.
  EXPECT_EQ(current_holds(*state_), (std::set<std::string>{"u"}));
  clock_->advance(2980ms);  // eight seconds in: the renewed hold has ended
  EXPECT_TRUE(current_holds(*state_).empty());
  EXPECT_FALSE(state_->wake.take());
  clock_->advance(20ms);
  EXPECT_TRUE(state_->wake.take());
}

TEST_F(HoldsTest, ATimerOfAStateThatIsGoneDoesNothing) {
  hold_unit(*state_, "u");
  std::weak_ptr<ProviderState> weak = state_;
  state_.reset();
  // The pending timer does not own the state, or the state would still be alive here. Advancing
  // past 5.02 s then lets the timer run with nothing to work on.
  EXPECT_TRUE(weak.expired());
  clock_->advance(6s);
}

TEST_F(HoldsTest, DeferringAKeyTwiceKeepsOneDeferredDeletion) {
  client::log::Capture capture;
  defer_deletion(*state_, "u/n", "u");
  defer_deletion(*state_, "u/n", "u");
  defer_deletion(*state_, "u/m", "u");
  // The repeated key adds nothing, and the order of first deferral is kept.
  EXPECT_EQ(inner().deferred_deletions, (std::vector<DeferredDeletion>{{"u/n", "u"}, {"u/m", "u"}}));
  EXPECT_EQ(inner().units_to_send, (std::set<std::string>{"u"}));
  // Each call logs a line, also the one that changed nothing: three lines for two entries.
  EXPECT_EQ(capture.texts(kHold).size(), 3U);
  EXPECT_TRUE(state_->is_deletion_pending("u/n"));
}

// An empty list is the ordinary case, so it must not leave a log line behind.
TEST_F(HoldsTest, NoAbandonedUnitsLogsAndAddsNothing) {
  client::log::Capture capture;
  hold_in_abandoned_units(*state_, {});
  EXPECT_TRUE(inner().hold_entries.empty());
  EXPECT_TRUE(capture.texts(kHold).empty());
}

// Without a slash the whole key is the unit, and with a leading slash the unit is empty.
TEST_F(HoldsTest, TheUnitOfAKeyIsItsTextBeforeTheFirstSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unit/node", "unit"}, {"unit/node/more", "unit"}, {"unit", "unit"}, {"", ""}, {"/node", ""}};
  for (const auto& [key, unit] : cases) EXPECT_EQ(unit_of_key(key), unit) << key;
}

// For withdrawals that touch the outbox, so deletions are queued in a real engine and what remains
// is read back with queued_deletions().
class EngineHoldsTest : public DeletionFixture {
 protected:
  void queue_deletion(const ffi::ItemRecord& item) {
    auto queued = facade_->queue_delete_tree(item.key, item.version);
    ASSERT_TRUE(queued) << client::account::ffi_error_kind_name(queued.error().kind);
  }

  std::vector<std::string> hold_lines(const client::log::Capture& capture) { return capture.texts(kHold); }
};

// Withdrawn are a, queued directly under Docs, and b, deferred one level deeper: two in all. The
// folder's own deferral, c beside the folder and the entry of another unit have to stay.
TEST_F(EngineHoldsTest, ARefusedFolderWithdrawsWhatWaitsUnderItButNotItsOwnDeletion) {
  const auto docs = remote_folder(root_key_, "Docs");
  const auto a = remote_file(docs.key, "a.txt", "a");
  const auto sub = remote_folder(docs.key, "Sub");
  const auto b = remote_file(sub.key, "b.txt", "b");
  const auto c = remote_file(root_key_, "c.txt", "c");
  queue_deletion(a);
  queue_deletion(c);
  defer_deletion(*state_, b.key, unit_key());
  defer_deletion(*state_, docs.key, unit_key());
  defer_deletion(*state_, "elders/x", "elders");
  (void)state_->wake.take();

  client::log::Capture capture;
  // The fake clock stands still during the call, so the end of the hold can be compared exactly,
  // at ten seconds from here.
  const auto start = fake_clock_->now();
  hold_under_refused_folder(*state_, docs.key);

  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{c.key}));
  const auto now = inner();
  EXPECT_EQ(now.deferred_deletions, (std::vector<DeferredDeletion>{{docs.key, unit_key()}, {"elders/x", "elders"}}));
  ASSERT_EQ(now.hold_entries.size(), 1U);
  EXPECT_EQ(now.hold_entries[0], (HoldEntry{HoldEntry::Kind::refused_folder, docs.key, start + 10s}));
  // Remembered so that a later restore pass can visit the folder and put back what is missing
  // under it.
  EXPECT_EQ(now.refused_folders, (std::set<std::string>{docs.key}));
  // The wake flag was emptied after the setup, so this wake comes from the refusal.
  EXPECT_TRUE(state_->wake.take());
  const auto lines = hold_lines(capture);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("verwijderingen onder een geweigerde map"), std::string::npos);
  EXPECT_NE(lines[0].find("ingetrokken=2"), std::string::npos) << lines[0];
}

// The only queued deletion is that of the folder itself, which does not count as being under it.
// Nothing is withdrawn, yet the hold is placed and logged.
TEST_F(EngineHoldsTest, ARefusedFolderWithNothingUnderItStillHoldsAndKeepsItsOwnDeletion) {
  const auto empty = remote_folder(root_key_, "Leeg");
  queue_deletion(empty);
  client::log::Capture capture;
  hold_under_refused_folder(*state_, empty.key);
  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{empty.key}));
  EXPECT_EQ(inner().hold_entries.size(), 1U);
  EXPECT_EQ(inner().refused_folders, (std::set<std::string>{empty.key}));
  const auto lines = hold_lines(capture);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("ingetrokken=0"), std::string::npos) << lines[0];
}

TEST_F(EngineHoldsTest, DroppedSharedUnitsLoseTheirQueuedAndDeferredDeletions) {
  const auto a = remote_file(root_key_, "a.txt", "a");
  queue_deletion(a);
  // No item has this key. It is matched by its unit alone, so it is withdrawn without a place in
  // the tree.
  defer_deletion(*state_, root_key_ + "x", unit_key());
  defer_deletion(*state_, "elders/x", "elders");
  (void)state_->wake.take();
  client::log::Capture capture;
  const auto start = fake_clock_->now();
  // The second unit has nothing waiting and still gets its own hold entry. The two withdrawals are
  // the queued a.txt and the deferred key above.
  hold_in_abandoned_units(*state_, {unit_key(), "derde"});

  EXPECT_TRUE(queued_deletions().empty());
  const auto now = inner();
  EXPECT_EQ(now.deferred_deletions, (std::vector<DeferredDeletion>{{"elders/x", "elders"}}));
  EXPECT_EQ(now.hold_entries, (std::vector<HoldEntry>{{HoldEntry::Kind::abandoned_unit, unit_key(), start + 10s},
                                                      {HoldEntry::Kind::abandoned_unit, "derde", start + 10s}}));
  EXPECT_TRUE(now.refused_folders.empty());
  // Unlike a refused folder, an abandoned unit neither wakes the loop nor leaves a folder to
  // restore.
  EXPECT_FALSE(state_->wake.take());
  const auto lines = hold_lines(capture);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("verwijderingen in een verlaten gedeelde map"), std::string::npos);
  EXPECT_NE(lines[0].find("ingetrokken=2"), std::string::npos) << lines[0];
}

// The result tells whether a deletion was really taken back: false with nothing queued, true while
// it waits, and false again once it has been sent.
TEST_F(EngineHoldsTest, OnlyAQueuedDeletionIsWithdrawn) {
  const auto a = remote_file(root_key_, "a.txt", "a");
  EXPECT_FALSE(withdraw_deletion(*state_, a.key));  // nothing queued
  queue_deletion(a);
  EXPECT_TRUE(withdraw_deletion(*state_, a.key));
  EXPECT_TRUE(queued_deletions().empty());
  // A withdrawn deletion can be queued again with the same version.
  queue_deletion(a);
  device_->push(unit_);  // sent: nothing left to withdraw
  EXPECT_FALSE(withdraw_deletion(*state_, a.key));
}

// The walk up the parents is bounded, so a folder one level too deep counts as not being under
// top.
TEST_F(EngineHoldsTest, AnItemIsUnderAFolderUpTo256LevelsDown) {
  // top/f1/.../f257: f256 stands 256 levels below top, f257 one more.
  const auto top = remote_folder(root_key_, "top");
  // The index in this list is the level: chain[0] is top and chain[256] is f256.
  std::vector<std::string> chain{top.key};
  for (int level = 1; level <= 257; ++level) {
    // Each folder is queued under a parent that is itself still waiting to be sent; one push and
    // pull then handles the whole chain.
    auto queued = facade_->queue_new_folder(chain.back(), "f" + std::to_string(level));
    ASSERT_TRUE(queued) << level;
    chain.push_back(queued->item.key);
  }
  push_and_pull();
  EXPECT_TRUE(is_under(*state_, chain[1], top.key));
  EXPECT_TRUE(is_under(*state_, chain[256], top.key));
  EXPECT_FALSE(is_under(*state_, chain[257], top.key));
  // A folder is not under itself, a parent is not under its child, and a key the engine does not
  // know is under nothing.
  EXPECT_FALSE(is_under(*state_, top.key, top.key));
  EXPECT_FALSE(is_under(*state_, top.key, chain[1]));
  EXPECT_FALSE(is_under(*state_, unit_key() + "/onbekend", top.key));
}

}  // namespace
}  // namespace lockwren::provider::test
