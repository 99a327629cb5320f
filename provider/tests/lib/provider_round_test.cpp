// The provider round over a real sync root (the model, SimShell) and a real
// engine on the loopback server, with the provider's own hooks installed.
#include <lockwren/provider/provider_round.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/provider_binding.hpp>
#include <lockwren/provider/round_postponed.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "local_fixture.hpp"
#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

TEST(PathOrderTest, PathsSortComponentByComponent) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Compared as plain bytes, '-' (0x2D) and space (0x20) come before '/' (0x2F), so "a-b" would
  // land between "a" and "a/b". Comparing by component sets "a" against "a-b" first, and the
  // shorter one wins: a folder's contents follow the folder directly, before any sibling whose
  // name merely begins the same. A path is not less than itself, as a sort needs.
  const std::vector<Case> cases = {
      {"a", "a/b", true},  {"a/b", "a-b", true}, {"a-b", "a/b", false},   {"a", "a", false},     {"a/b", "a/c", true},
      {"b", "a/z", false}, {"", "a", true},      {"a/b/c", "a/b", false}, {"a b", "a/b", false}, {"ab", "a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_component_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

class StoppedRoundTest : public StateFixture {};

TEST_F(StoppedRoundTest, AStoppingRoundDoesNothingThoughWorkWaits) {
  state_->with_inner([](ProviderInner& inner) {
    inner.retry_paths = {"a.txt"};
    inner.waiting_paths = {"b.txt"};
    inner.units_to_send = {"u"};
    inner.retry_keys = {"u/n"};
    inner.changes_cursor = "7";
  });
  state_->stopping.store(true);
  // Stopping is no failure: the round returns true, and everything filled in above, the cursor
  // included, must come out as it went in.
  EXPECT_TRUE(provider_round(*state_));
  state_->with_inner([](ProviderInner& inner) {
    EXPECT_EQ(inner.retry_paths, std::set<std::string>{"a.txt"});
    EXPECT_EQ(inner.waiting_paths, std::set<std::string>{"b.txt"});
    EXPECT_EQ(inner.units_to_send, std::set<std::string>{"u"});
    EXPECT_EQ(inner.retry_keys, std::set<std::string>{"u/n"});
    EXPECT_EQ(inner.changes_cursor, std::optional<std::string>("7"));
  });
}

class ProviderRoundTest : public LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so without this check
    // the lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    install_provider_hooks(*state_);
    connect(true);
  }

  std::string name_of(const std::string& key) { return facade_->item_view(key).value().value().name; }
  // Hands out a copy, so a test can compare several fields of one moment. It does not follow later
  // changes; call it again after each step.
  ProviderInner inner() {
    return state_->with_inner([](ProviderInner& in) { return in; });
  }
  // The cursor after everything the engine has recorded so far.
  std::string cursor_now() { return facade_->changes_feed_cursor().value(); }
  // The deadline is counted on the provider's own clock, an hour ahead, so the hold does not run
  // out while a test is busy.
  void hold(const std::string& unit) {
    state_->with_inner([&](ProviderInner& in) { in.holds[unit] = state_->clock().now() + std::chrono::hours(1); });
  }
  // Committed files of the unit, then their deletions queued.
  void queued_deletions(const std::vector<std::string>& names) {
    std::vector<ffi::ItemRecord> items;
    for (const auto& name : names) items.push_back(remote_file(root_key_, name, "weg"));
    for (const auto& item : items) EXPECT_TRUE(facade_->queue_delete_tree(item.key, item.version));
  }
  // A new local file queued for the unit (not pushed).
  std::string queued_creation(const std::string& name) {
    const auto source = setup_.folder_root() / ("bron-" + name);
    client::testing::write_file(source, "nieuw");
    auto queued = facade_->queue_new_file(root_key_, name, source.string(), false);
    EXPECT_TRUE(queued);
    // ASSERT macros cannot be used in a function that returns a value, so a failed queueing is
    // recorded by the EXPECT and the caller gets an empty key.
    return queued ? queued->item.key : std::string();
  }
  std::vector<std::uint8_t> open_kinds() {
    std::vector<std::uint8_t> kinds;
    for (const auto& work : open_work()) kinds.push_back(work.kind);
    return kinds;
  }
};

TEST_F(ProviderRoundTest, TheLocalPassHandlesEachPathOnceInComponentOrder) {
  show(remote_folder(root_key_, "a"), "");
  ASSERT_TRUE(shell_->create_file("a/b.txt", bytes_of("b")));
  ASSERT_TRUE(shell_->create_file("a-b.txt", bytes_of("ab")));
  // Both files are listed twice, in different sets, yet each may give only one piece of work. The
  // expected order, a/b.txt before a-b.txt, is the component order; the sets themselves iterate
  // the other way round.
  state_->with_inner([](ProviderInner& in) {
    in.retry_paths = {"a-b.txt"};
    in.waiting_paths = {"a-b.txt", "a/b.txt"};
    in.watcher_paths = {"a/b.txt", "elders.txt"};
  });
  local_pass(*state_);
  const auto work = open_work();
  ASSERT_EQ(work.size(), 2U);
  EXPECT_EQ(name_of(work[0].item_key), "b.txt");
  EXPECT_EQ(name_of(work[1].item_key), "a-b.txt");
  const auto now = inner();
  // A path the pass has handled is also struck from watcher_paths, so a/b.txt goes. The pass does
  // not take its paths from that set: elders.txt, listed nowhere else, stays.
  EXPECT_EQ(now.watcher_paths, std::set<std::string>{"elders.txt"});
  EXPECT_TRUE(now.retry_paths.empty());
  EXPECT_TRUE(now.waiting_paths.empty());
}

TEST_F(ProviderRoundTest, AHeldUnitStaysMarkedAndIsNotPushed) {
  queued_creation("wacht.txt");
  hold(unit_key());
  state_->with_inner([&](ProviderInner& in) { in.units_to_send = {unit_key()}; });
  // The hold counts here because current_holds reads it from the state and passes it in. The unit
  // must keep its mark, or nothing would recall that it was to be sent once the hold is over.
  send_units(*state_, current_holds(*state_));
  EXPECT_EQ(inner().units_to_send, std::set<std::string>{unit_key()});
  EXPECT_EQ(open_work().size(), 1U);
}

TEST_F(ProviderRoundTest, UnitsToSendComeFirstThenThoseOfThePendingWorkEachOnce) {
  const std::string other = "00000000-0000-4000-8000-0000000000aa";
  queued_creation("een.txt");
  queued_creation("twee.txt");
  state_->with_inner([&](ProviderInner& in) { in.units_to_send = {other}; });
  // The marked unit has no work of its own and still leads the list. The two creations belong to
  // one unit, which therefore appears once.
  EXPECT_EQ(send_list(*state_, {}), (std::vector<std::string>{other, unit_key()}));
}

TEST_F(ProviderRoundTest, AFailedPushPutsTheUnitBackAndTheNextIsStillPushed) {
  // A unit the engine does not know cannot be pushed.
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  queued_creation("door.txt");
  // Only the unknown unit is marked; the fixture's unit joins the list through its queued
  // creation, and so comes second. An empty outbox afterwards shows that the failure before it did
  // not end the loop.
  state_->with_inner([&](ProviderInner& in) { in.units_to_send = {unknown}; });
  send_units(*state_, {});
  EXPECT_EQ(inner().units_to_send, std::set<std::string>{unknown});
  EXPECT_TRUE(open_work().empty());
}

TEST_F(ProviderRoundTest, AUnitWhoseFirstWorkIsADeletionIsHeldNotPushed) {
  queued_deletions({"een.txt", "twee.txt"});
  send_units(*state_, {});
  const auto now = inner();
  // Deletions found at the head of an unmarked unit's work are not sent at once: the unit gets a
  // hold and a mark, and both deletions stay queued. The mark matters later, because a unit
  // already on the list is pushed without a new hold, as the next test shows.
  EXPECT_EQ(now.holds.count(unit_key()), 1U);
  EXPECT_EQ(now.units_to_send, std::set<std::string>{unit_key()});
  EXPECT_EQ(open_kinds(), (std::vector<std::uint8_t>{kDeleteOp, kDeleteOp}));
}

TEST_F(ProviderRoundTest, AUnitAlreadyOnTheSendListIsPushedWithItsDeletion) {
  queued_deletions({"weg.txt"});
  state_->with_inner([&](ProviderInner& in) { in.units_to_send = {unit_key()}; });
  send_units(*state_, {});
  EXPECT_TRUE(open_work().empty());
  EXPECT_EQ(inner().holds.count(unit_key()), 0U);
}

TEST_F(ProviderRoundTest, AFeedThatCannotBeReadFailsTheRoundKeepsTheCursorAndStillSetsIcons) {
  const auto folder = remote_folder(root_key_, "Gedeeld");
  show(folder, "");
  state_->with_inner([&](ProviderInner& in) {
    // A mount on the folder's index record is what makes it count as shared; the icon pass goes by
    // that record.
    in.index->items[folder.key].mount = "00000000-0000-4000-8000-0000000000bb";
    in.changes_cursor = "geen-cursor";
  });
  state_->set_shared_icon(std::filesystem::path("C:/Lockwren/gedeeld.ico"));
  // The unreadable cursor makes the round report failure, but it is neither cleared nor replaced,
  // and the icon step still runs.
  EXPECT_FALSE(provider_round(*state_));
  const auto now = inner();
  EXPECT_EQ(now.changes_cursor, std::optional<std::string>("geen-cursor"));
  EXPECT_EQ(now.icon_folders, std::set<std::string>{folder.key});
  // No longer a mount point: the icon goes again.
  state_->with_inner([&](ProviderInner& in) { in.index->items[folder.key].mount.reset(); });
  update_folder_icons(*state_);
  EXPECT_TRUE(inner().icon_folders.empty());
  // An empty icon_folders shows only that the record was dropped; the desktop.ini placed in the
  // folder has to be gone as well.
  EXPECT_FALSE(shell_->state("Gedeeld/desktop.ini").has_value());
}

TEST_F(ProviderRoundTest, ARoundSendsLocalWorkAndPlacesRemoteChangesFromTheFeed) {
  // Taken before the remote file exists, so that the file lies after the cursor and the feed will
  // report it.
  state_->with_inner([&](ProviderInner& in) { in.changes_cursor = cursor_now(); });
  // Committed without the folder, then pulled: it reaches the folder only through the feed.
  remote_file(root_key_, "daar.txt", "van daar");
  ASSERT_TRUE(shell_->create_file("hier.txt", bytes_of("van hier")));
  handle_local_changes(*state_, LocalChange{LocalChange::Tag::new_file, "hier.txt"});
  ASSERT_EQ(open_work().size(), 1U);
  ASSERT_TRUE(provider_round(*state_));
  EXPECT_TRUE(open_work().empty());
  auto placed = identity_at("daar.txt");
  ASSERT_TRUE(placed);
  EXPECT_TRUE(indexed(placed->key));
  // The cursor is read again after the round, so the stored one must have passed both the remote
  // file and whatever the round's own push recorded.
  EXPECT_EQ(inner().changes_cursor, std::optional<std::string>(cursor_now()));
}

// A burst that takes apply_lock while a round waits for it goes first: the
// round sends what is queued and leaves its passes for the round after the
// burst, instead of holding back the burst's pushes until it had its turn.
TEST_F(ProviderRoundTest, ARoundWaitingForApplyLockWhileABurstBeginsSendsAndLeavesThePasses) {
  queued_creation("een.txt");
  // Also taken before the remote file: had the remote pass run, the stored cursor would have moved
  // on from this value.
  const std::string before = cursor_now();
  state_->with_inner([&](ProviderInner& in) {
    in.retry_paths = {"later.txt"};
    in.changes_cursor = before;
  });
  remote_file(root_key_, "daar.txt", "van daar");
  // The test plays the burst by holding the lock itself, so the round needs a thread of its own to
  // wait on.
  std::unique_lock burst(state_->apply_lock);
  auto round = std::async(std::launch::async, [&] { return provider_round(*state_); });
  // Gives the round time to reach the lock, so that burst_running turns true while it is already
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state_->burst_running.store(true);
  // The lock is still held here, so a round that is ready in time must have given up waiting and
  // sent its work without the lock.
  const bool ended = round.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  state_->burst_running.store(false);
  // Flag and lock are released before anything is checked. A round still waiting can then finish;
  // otherwise get(), or the future's destructor, would block for good.
  burst.unlock();
  EXPECT_TRUE(ended) << "the round waited for the burst";
  EXPECT_TRUE(round.get());
  EXPECT_TRUE(open_work().empty());
  const auto now = inner();
  EXPECT_EQ(now.retry_paths, std::set<std::string>{"later.txt"});
  EXPECT_EQ(now.changes_cursor, std::optional<std::string>(before));
  // The skipped passes are owed: this flag is how the round leaves them for the one after the
  // burst.
  EXPECT_TRUE(state_->round_after_burst.load());
}

}  // namespace
}  // namespace lockwren::provider::test
