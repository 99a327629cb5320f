// The round's steps for postponed work: folder icons over a real sync root
// (the model, SimShell); postponed moves and deferred deletions also over a
// real engine on the loopback server.
#include <lockwren/provider/round_postponed.hpp>

#include <filesystem>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/unit_moves.hpp>
#include "shared_unit_fixture.hpp"
#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

class FolderIconsTest : public StateFixture {
 protected:
  static constexpr const char* kRoot = "u/root";
  static constexpr const char* kShared = "u/gedeeld";

  // An index of the root and one folder "Gedeeld" under it; mount: the
  // unit it shows.
  void index_with_folder(std::optional<std::string> mount, bool broken_chain = false,
                         const std::string& name = "Gedeeld") {
    ItemIndex index;
    index.root_key = kRoot;
    index.items[kRoot] = ItemRecord{
        .key = kRoot, .name = {}, .content_hash = {}, .parent = {}, .mount = {}, .pending_op = {}, .is_folder = true};
    ItemRecord folder{.key = kShared,
                      .name = name,
                      .content_hash = {},
                      .parent = {},
                      .mount = {},
                      .pending_op = {},
                      .is_folder = true};
    // With "u/weg" as parent, the walk upwards from the folder meets a key the index does not
    // hold, so no path to the root can be built.
    folder.parent = broken_chain ? "u/weg" : kRoot;
    folder.mount = std::move(mount);
    index.items[kShared] = folder;
    state_->with_inner([&](ProviderInner& inner) { inner.index = std::move(index); });
  }
  std::set<std::string> icon_folders() {
    return state_->with_inner([](ProviderInner& inner) { return inner.icon_folders; });
  }
  // The icon's desktop.ini as the shell sees the folder.
  bool shows_icon(const std::string& name = "Gedeeld") { return shell_->state(name + "/desktop.ini").has_value(); }
};

TEST_F(FolderIconsTest, IconsFollowTheMountPointsOfTheIndex) {
  struct Case {
    const char* name;
    bool icon;                         // shared_icon set
    bool index;                        // the index exists
    std::optional<std::string> mount;  // of "Gedeeld"
    bool on_disk;                      // "Gedeeld" exists as a folder
    bool broken_chain;                 // its parent is not in the index
    std::set<std::string> before;      // icon_folders before the step
    std::set<std::string> after;
    bool shows;  // desktop.ini in "Gedeeld" afterwards
  };
  const std::string shared = kShared;
  // "u/oud" is in none of the indexes, which tells two outcomes apart: it survives where the step
  // returns early, and disappears where the step really compares icon_folders with the index. In
  // the failed set the folder is missing on disk, so its key must stay out of icon_folders;
  // remembering it would keep a later round from trying again.
  const std::vector<Case> cases = {
      {"without an icon nothing changes", false, true, "m", true, false, {"u/oud"}, {"u/oud"}, false},
      {"without an index nothing changes", true, false, "m", true, false, {"u/oud"}, {"u/oud"}, false},
      {"a mount point gets the icon", true, true, "m", true, false, {}, {shared}, true},
      {"a path that cannot be built gets none", true, true, "m", true, true, {}, {}, false},
      {"a failed set is tried again later", true, true, "m", false, false, {}, {}, false},
      {"a folder that left the index is forgotten", true, true, std::nullopt, true, false, {"u/oud"}, {}, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulated shell keeps its folders between cases, so each case gets its own name,
    // "Gedeeld-0" up to "Gedeeld-5". With one shared name, the desktop.ini written by the third
    // case would still be there for the later ones. The key stays kShared throughout.
    const std::string name = "Gedeeld-" + std::to_string(round++);
    if (c.on_disk) place_folder("", name);
    // All cases share one state_, so the index, the icon and the remembered set of the previous
    // case are cleared before this case sets its own.
    state_->with_inner([&](ProviderInner& inner) {
      inner.index.reset();
      inner.shared_icon.reset();
      inner.icon_folders = c.before;
    });
    if (c.index) index_with_folder(c.mount, c.broken_chain, name);
    if (c.icon) state_->set_shared_icon(std::filesystem::path("C:/Lockwren/gedeeld.ico"));
    update_folder_icons(*state_);
    EXPECT_EQ(icon_folders(), c.after);
    EXPECT_EQ(shows_icon(name), c.shows);
  }
}

// Postponed moves and deferred deletions against a real engine, with a
// second unit shown as a shared folder and a loop clock the test advances.

class PostponedWorkTest : public SharedUnitFixture {
 protected:
  // The item is taken to live in the test's own unit and to go to the second one. A due time equal
  // to the clock's present makes the job ready at once.
  UnitMoveJob job_for(const std::string& key, const std::string& target_parent, LoopClock::time_point due) {
    UnitMoveJob job;
    job.key = key;
    job.target_parent = target_parent;
    job.unit = unit_key();
    job.target_unit = ffi::format_unit_key(target_unit_);
    job.due = due;
    return job;
  }
  // Puts the job where a failed run would leave it: the key stays in moves_in_flight for as long
  // as the job waits. The key is copied into that set first, because the move into postponed_moves
  // empties job.
  void postpone(UnitMoveJob job) {
    state_->with_inner([&](ProviderInner& inner) {
      inner.moves_in_flight.insert(job.key);
      inner.postponed_moves.push_back(std::move(job));
    });
  }
  std::vector<DeferredDeletion> deferred() {
    return state_->with_inner([](ProviderInner& inner) { return inner.deferred_deletions; });
  }
  std::set<std::string> units_to_send() {
    return state_->with_inner([](ProviderInner& inner) { return inner.units_to_send; });
  }
  void defer(const std::string& key) {
    state_->with_inner([&](ProviderInner& inner) { inner.deferred_deletions.push_back({key, unit_key()}); });
  }
};

TEST_F(PostponedWorkTest, PostponedMovesWhoseItemOrTargetIsGoneAreDroppedSilently) {
  const auto item = remote_file(root_key_, "a.txt", "a");
  const auto trashed = remote_folder(root_key_, "weg");
  ASSERT_TRUE(facade_->queue_delete_tree(trashed.key, trashed.version));
  // Until this exchange with the server the deletion is only queued; the case needs a folder that
  // is already in the trash.
  push_and_pull();
  const std::string unknown = ffi::format_item_key(unit_, sync::Uuid{});
  struct Case {
    const char* name;
    std::string key, target;
  };
  const std::vector<Case> cases = {
      {"an unknown item", unknown, doel_.key},
      {"an unknown target", item.key, unknown},
      {"a trashed target", item.key, trashed.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the step runs, so a record found below can only come from
    // this case's drop.
    client::log::Capture capture;
    postpone(job_for(c.key, c.target, fake_clock_->now()));
    retry_postponed_moves(*state_);
    EXPECT_TRUE(postponed().empty());
    // The key must leave moves_in_flight along with the job, otherwise later renames of the item
    // would keep being answered with MovingInBackground.
    EXPECT_EQ(in_flight().count(c.key), 0U);
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST_F(PostponedWorkTest, APostponedMoveRunsWhenItsTimeComesAndNotBefore) {
  const auto item = remote_file(root_key_, "notities.txt", "n");
  show(item, "", "n");
  // Due at now + 5 s. The first retry runs at now and must leave the job and its in-flight mark
  // alone; advancing by exactly 5 s makes the clock equal to the due time, and that already counts
  // as due.
  postpone(job_for(item.key, doel_.key, fake_clock_->now() + std::chrono::seconds(5)));
  retry_postponed_moves(*state_);
  ASSERT_EQ(postponed().size(), 1U) << "not due yet";
  EXPECT_EQ(in_flight().count(item.key), 1U);

  fake_clock_->advance(std::chrono::seconds(5));
  retry_postponed_moves(*state_);
  // The retry only starts the move, which then runs in the background, so the queue is read after
  // the item has settled.
  settle(item.key);
  EXPECT_TRUE(postponed().empty());
  EXPECT_TRUE(in_flight().empty());
  const auto work = open_work();
  ASSERT_EQ(work.size(), 2U) << "the move was made: a creation in the target, a deletion here";
  EXPECT_EQ(ffi::parse_item_key(work[0].item_key)->first, target_unit_);
}

TEST_F(PostponedWorkTest, ADeferredDeletionOfAHeldUnitIsLeftAlone) {
  const auto item = remote_file(root_key_, "a.txt", "a");
  defer(item.key);
  hold_unit(*state_, unit_key());
  // Emptied after the hold is placed, so that anything found in units_to_send below was put there
  // by the step under test.
  state_->with_inner([](ProviderInner& inner) { inner.units_to_send.clear(); });
  work_deferred_deletions(*state_, current_holds(*state_));
  EXPECT_EQ(deferred().size(), 1U);
  EXPECT_TRUE(units_to_send().empty());
  EXPECT_TRUE(open_work().empty());
}

TEST_F(PostponedWorkTest, DeferredDeletionsAreQueuedDroppedOrKept) {
  const auto committed = remote_file(root_key_, "klaar.txt", "k");
  const auto source = setup_.folder_root() / "bron-nieuw";
  client::testing::write_file(source, "nieuw");
  // Queued but never pushed, so the server does not know this item yet. Its creation is also the
  // first entry in the queue.
  const auto fresh = facade_->queue_new_file(root_key_, "nieuw.txt", source.string(), false).value().item;
  const std::string unknown = ffi::format_item_key(unit_, sync::Uuid{});
  // One entry for each outcome, all in the same unit. The one that has to wait stands before the
  // one that can be queued, so a step that stopped at the first waiting deletion would fail here.
  defer(unknown);
  defer(fresh.key);
  defer(committed.key);

  // An empty set of holds: no unit is blocked at the start, so each entry is judged by its own
  // item.
  work_deferred_deletions(*state_, {});

  // The unknown item is gone; the uncommitted creation waits and marks its
  // unit; the committed file's deletion is queued and its unit held.
  const auto left = deferred();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].key, fresh.key);
  EXPECT_EQ(units_to_send().count(unit_key()), 1U);
  EXPECT_EQ(current_holds(*state_), std::set<std::string>{unit_key()});
  const auto work = open_work();
  // Entry 0 is still the creation of "nieuw.txt", entry 1 the new deletion. No deletion was queued
  // for the uncommitted item or the unknown one.
  ASSERT_EQ(work.size(), 2U);
  EXPECT_EQ(work[1], (QueuedWork{kDeleteOp, committed.key}));
}

}  // namespace
}  // namespace lockwren::provider::test
