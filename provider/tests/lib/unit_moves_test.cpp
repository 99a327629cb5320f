// Moves across units: renames that move an item into a shared folder, run
// in the background by a real engine on the loopback server.
#include <lockwren/provider/unit_moves.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/outbox_op.hpp>
#include "shared_unit_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

// Follows a move from one unit to another, from the refused rename to the queued work. Tests enter
// through the shell's rename, rename_item, decide_unit_move or start_unit_move. An accepted move
// is answered with MovingInBackground at once and its key stands in moves_in_flight while the
// engine works, so tests call settle before they read the outcome. That outcome shows in
// postponed_moves, notices, move_failed and the engine's queue, where a finished move is a
// creation in the target unit followed by a deletion in the old one.
class UnitMovesTest : public SharedUnitFixture {
 protected:
  void SetUp() override {
    SharedUnitFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before the fixture is used.
    if (HasFatalFailure()) return;
    item_ = remote_file(root_key_, "notities.txt", "n");
    show(item_, "", "n");
  }

  // Skips the rename and its path lookup and asks for the decision directly. The target folder and
  // target unit are passed separately, so a test can make them contradict each other. item_ must
  // be in the index, which show in SetUp takes care of.
  std::optional<Refusal> decide(const std::string& target_parent, const std::string& target_unit) {
    const auto record = indexed_record(*state_, item_.key);
    return decide_unit_move(*state_, *record, item_, target_parent, target_unit, item_.name);
  }

  ffi::ItemRecord item_;
};

TEST_F(UnitMovesTest, AFileMovedIntoASharedFolderIsMovedInTheBackgroundAndBothUnitsSent) {
  // Planted as true, because the clearing of an earlier failure could not be seen from the default
  // value.
  state_->with_inner([](ProviderInner& inner) { inner.move_failed = true; });
  connect(true);
  // The rename fails for the shell although the move is accepted: the refusal keeps the file in
  // place while the engine does the work.
  EXPECT_FALSE(shell_->rename("notities.txt", "Doel/notities.txt"));
  EXPECT_EQ(renames_, std::vector<std::optional<Refusal>>{Refusal::MovingInBackground});
  EXPECT_FALSE(move_failed()) << "a new move clears the earlier failure";
  EXPECT_TRUE(shell_->state("notities.txt").has_value()) << "the item stays until the engine moved it";
  settle(item_.key);
  EXPECT_TRUE(in_flight().empty());
  EXPECT_TRUE(postponed().empty());
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.units_to_send; }),
            (std::set<std::string>{unit_key(), ffi::format_unit_key(target_unit_)}));
  const auto work = open_work();
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0].kind, kCreateFileOp);
  EXPECT_EQ(ffi::parse_item_key(work[0].item_key)->first, target_unit_);
  EXPECT_EQ(work[1], (QueuedWork{kDeleteOp, item_.key}));
  // Pushed, the file stands in the shared folder with its content.
  device_->push(target_unit_);
  // The creation goes out before the deletion, so the server holds the new file before the old one
  // is removed.
  device_->push(unit_);
  device_->pull(target_unit_);
  auto shown = facade_->list_children(doel_.key);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(shown->front().name, "notities.txt");
  EXPECT_EQ(shown->front().size, 1u);
}

TEST_F(UnitMovesTest, ARenameWhileAMoveRunsOrADeletionWaitsStartsNothing) {
  struct Row {
    const char* case_name;
    std::function<void(ProviderInner&)> mark;
  };
  const Row rows[] = {
      {"a move of the item under way", [&](ProviderInner& in) { in.moves_in_flight.insert(item_.key); }},
      {"a deletion of the item held back",
       [&](ProviderInner& in) { in.deferred_deletions.emplace_back(item_.key, unit_key()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    state_->with_inner([&](ProviderInner& in) {
      in.moves_in_flight.clear();
      in.deferred_deletions.clear();
      // Both lists were just emptied, so each case is refused because of its own mark alone.
      row.mark(in);
    });
    // Holds the item's key in the first case and nothing in the second. Comparing with this copy
    // shows that the refusal itself adds no move, although its answer is the same as for a move
    // that was started.
    const auto before = in_flight();
    EXPECT_EQ(rename_item(*state_, item_.key, item_.version, "Doel", "notities.txt"), Refusal::MovingInBackground);
    EXPECT_EQ(in_flight(), before);
    EXPECT_TRUE(postponed().empty());
    EXPECT_TRUE(open_work().empty());
  }
}

TEST_F(UnitMovesTest, AnItemThatIsOrHoldsASharedFolderCannotMoveIntoAnother) {
  const sync::Uuid other = new_unit("Ander");
  const auto map = remote_folder(root_key_, "Map");
  show(map, "");
  // The moved folder is no mount point itself here; the shared folder lies one level below, so the
  // refusal has to come from looking at what the folder contains.
  show(mount_point(map.key, "Binnen", other), "Map");
  const auto ander = mount_point(root_key_, "Ander", other);
  show(ander, "");
  struct Row {
    const char* case_name;
    ffi::ItemRecord item;
  };
  const Row rows[] = {{"a folder holding a shared folder", map}, {"a shared folder's mount point", ander}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    state_->with_inner([](ProviderInner& in) { in.notices.clear(); });
    EXPECT_EQ(rename_item(*state_, row.item.key, row.item.version, "Doel", row.item.name), Refusal::MoveNotPossible);
    EXPECT_EQ(notices(), std::vector<std::uint8_t>{kNoticeSharedMoveRefused});
    // The refusal comes before any background work starts, so there is nothing to settle.
    EXPECT_TRUE(in_flight().empty());
  }
  EXPECT_TRUE(open_work().empty());
}

TEST_F(UnitMovesTest, AMoveTheEngineRefusesForGoodIsGivenUpWithItsNotice) {
  const auto map = remote_folder(root_key_, "Map");
  struct Row {
    const char* case_name;
    bool target_read_only;
    std::string target_parent;  // filled below
    std::vector<std::uint8_t> notices;
    bool move_failed;
  };
  // The second row names a folder of the item's own unit together with the other unit's key. The
  // user is told of both refusals, but only the read-only one sets move_failed.
  const Row rows[] = {
      {"the shared folder may only be read", true, doel_.key, {kNoticeReadOnly}, true},
      {"the target lies in the item's own unit", false, map.key, {kNoticeSharedMoveRefused}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    // Writes the flag straight into the engine's table. Each row sets it, so the second row,
    // writing 0, also undoes the 1 of the first.
    auto marked = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) {
      return tx.db().execute("UPDATE folders SET read_only = ?1 WHERE folder_id = ?2",
                             {row.target_read_only ? 1 : 0, target_unit_});
    });
    ASSERT_TRUE(marked);
    state_->with_inner([](ProviderInner& in) {
      in.notices.clear();
      in.move_failed = false;
    });
    // The decision does not notice either obstacle and accepts the move; the refusal only comes
    // from the engine during the background run.
    EXPECT_EQ(decide(row.target_parent, ffi::format_unit_key(target_unit_)), Refusal::MovingInBackground);
    settle(item_.key);
    EXPECT_TRUE(in_flight().empty());
    EXPECT_TRUE(postponed().empty());
    EXPECT_EQ(notices(), row.notices);
    EXPECT_EQ(move_failed(), row.move_failed);
  }
  EXPECT_TRUE(open_work().empty());
}

TEST_F(UnitMovesTest, AMoveThatStaysOfflineRunsSixTimesWithDoublingDelaysThenGivesUp) {
  // Requests for file blocks get no answer, so each run fails as if offline, which is a reason to
  // try again and not a final refusal.
  setup_.server().driver().control("/_test/faults",
                                   {{"method", "GET"}, {"path", "/api/v1/folders/*/blocks/*"}, {"action", "drop"}});
  EXPECT_EQ(decide(doel_.key, ffi::format_unit_key(target_unit_)), Refusal::MovingInBackground);
  std::vector<std::chrono::seconds> delays;
  // Starts at one because decide has already started the first run.
  int runs = 1;
  for (;;) {
    settle(item_.key);
    if (HasFatalFailure()) return;
    // Takes the waiting job out of the state, as this loop plays the round's part. An empty list
    // after a run means that the move was given up.
    auto jobs = state_->with_inner([](ProviderInner& in) { return std::exchange(in.postponed_moves, {}); });
    if (jobs.empty()) break;
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].attempts, static_cast<std::uint32_t>(runs));
    EXPECT_EQ(in_flight().count(item_.key), 1u) << "a postponed move stays in flight";
    // The fake clock stands still during a run, so the difference is the exact delay that was
    // chosen.
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(jobs[0].due - fake_clock_->now()));
    // What the round does when the job is due.
    fake_clock_->advance(jobs[0].due - fake_clock_->now());
    start_unit_move(*state_, jobs[0]);
    ++runs;
  }
  EXPECT_EQ(runs, 6);
  // Six runs have five pauses between them, each twice the one before: 5, 10, 20, 40 and 80 s, 155
  // s in all. The sixth failure postpones nothing and sets move_failed, without a notice.
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 80s}));
  EXPECT_TRUE(in_flight().empty());
  EXPECT_TRUE(move_failed());
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(open_work().empty());
}

TEST_F(UnitMovesTest, AJobForAStateBeingDroppedOnlyLeavesTheMovesInFlight) {
  ProviderOptions options;
  options.runtime = &runtime_;
  options.root_path = root_;
  options.temp_dir = temp_dir_;
  // A plain local object that no shared pointer owns plays the state being dropped. It shares the
  // engine with state_ through facade_, so work queued by mistake would show in open_work.
  ProviderState unowned(facade_, fs_, options);
  unowned.with_inner([&](ProviderInner& in) { in.moves_in_flight.insert(item_.key); });
  UnitMoveJob job;
  job.key = item_.key;
  job.target_parent = doel_.key;
  job.unit = unit_key();
  job.target_unit = ffi::format_unit_key(target_unit_);
  start_unit_move(unowned, job);
  // Checked directly after the call: the key is removed before start_unit_move returns.
  EXPECT_TRUE(unowned.with_inner([](ProviderInner& in) { return in.moves_in_flight.empty(); }));
  // With the key gone there is nothing to wait for, so a short pause gives a wrongly started run
  // the time to queue something.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(open_work().empty());
}

TEST_F(UnitMovesTest, TheSurveyFindsMountPointsAndUncommittedItemsBelow) {
  const sync::Uuid other = new_unit("Ander");
  const auto map = remote_folder(root_key_, "Map");
  const auto sub = remote_folder(map.key, "Sub");
  // Lies two levels below the surveyed folder, so looking at direct children alone would miss it.
  // None of these folders is shown in the sync root.
  mount_point(sub.key, "Binnen", other);
  // Queued and not pushed, which is what makes the survey report uncommitted.
  ASSERT_TRUE(facade_->queue_new_folder(sub.key, "Nieuw"));
  auto survey = subtree_survey(*state_, map.key);
  ASSERT_TRUE(survey);
  // The survey lists the key of the unit shown there, not the key of the mount point item.
  EXPECT_EQ(survey->mounts, std::vector<std::string>{ffi::format_unit_key(other)});
  EXPECT_TRUE(survey->uncommitted);
  survey = subtree_survey(*state_, item_.key);
  ASSERT_TRUE(survey);
  EXPECT_EQ(*survey, SubtreeSurvey{});
  EXPECT_EQ(subtree_survey(*state_, unit_key() + "/00000000-0000-4000-8000-00000000000f"), SubtreeSurvey{})
      << "a folder the engine does not know is passed over";
}

}  // namespace
}  // namespace lockwren::provider::test
