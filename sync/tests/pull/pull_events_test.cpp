// A server event's pull against the loopback server with two devices: one
// pull per event, what the listener is told, a unit the store does not know
// yet, a session the server no longer accepts, and the unit's round lock
// that keeps an event's pull from dropping a running round's lease.
#include "pull/pull_events.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/sync/tables/leases.hpp>

#include "local_state.hpp"
#include "pull_fixture.hpp"

namespace lockwren::sync::pull_events_test {
namespace {

using test::content_of;
using test::run_task;
namespace ts = test::ts;

// Runs the pull that follows a server event and checks three results of it: the lines told to a
// listener, the state recorded per unit, and the requests the server logged. Recorder turns both
// listener callbacks into one list of strings in call order, so a test can compare a whole event
// with one vector. notify() sends one event through pull_and_notify, and the states the fixture
// keeps between calls are what a later event is compared with. The last test goes around the
// listener and starts pull_unit directly, to set it against a round that holds the unit's lock and
// lease.
class Recorder final : public EngineListener {
 public:
  void event(std::string_view name, const std::optional<std::string>& detail) override {
    said.push_back(std::string(name) + " " + detail.value_or(""));
  }
  void status_changed() override { said.push_back("status_changed"); }
  std::vector<std::string> said;
};

// The listener and the recorded states live as long as one test, so the first event of a test
// finds no earlier state for its unit.
class PullEventsTest : public test::PullFixture {
 protected:
  // What one event's call told the listener.
  std::vector<std::string> notify(const Uuid& unit, bool* rejected = nullptr) {
    // Emptied per call, so the returned list holds what this event said and nothing from the one
    // before.
    listener_.said.clear();
    const bool ended = run_task(runtime_, pull_and_notify(engine_, unit, listener_, states_));
    // The result is true when the server rejected the session; a unit that is not found gives
    // false.
    if (rejected != nullptr) *rejected = ended;
    return listener_.said;
  }
  std::size_t count(std::string_view request) {
    std::size_t n = 0;
    // The whole entry has to match, so a request for the folder's /changes path is not counted as
    // one for the folder itself.
    for (const std::string& r : requests()) n += r == request ? 1 : 0;
    return n;
  }
  std::string changed() const { return "changed " + client::wire::format_uuid(unit_); }

  Recorder listener_;
  LastStates states_;
};

TEST_F(PullEventsTest, AnEventPullsTheUnitOnceAndTellsWhatBecameDifferent) {
  commit_file("een.bin", content_of(1000, 1));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(notify(unit_), std::vector<std::string>{changed()}) << "a first pull records its state silently";
  EXPECT_EQ(count("GET " + ts::ServerDriver::folder_path(unit_)), 1u) << "exactly one pull";
  EXPECT_EQ(states_.at(unit_), FfiFolderState{});

  EXPECT_TRUE(notify(unit_).empty()) << "nothing new, nothing said";
  commit_file("twee.bin", content_of(1000, 2));
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(notify(unit_), std::vector<std::string>{changed()});
  // The store already holds the chain up to seq 3, so the link at seq 4 comes in through one
  // request to the changes path.
  EXPECT_EQ(count("GET " + ts::ServerDriver::folder_path(unit_) + "/changes"), 1u);

  // A server that rolls the chain back only changes the state.
  setup_.server().driver().control("/_test/folders/" + ts::uuid(unit_) + "/serve", {{"truncate_to", 2}});
  // The engine knows seq 4 and the server now shows 2. No content came in, so there is no changed
  // line and the status line stands alone.
  EXPECT_EQ(notify(unit_), std::vector<std::string>{"status_changed"});
  EXPECT_EQ(states_.at(unit_).reason, "tamper");
  EXPECT_TRUE(notify(unit_).empty()) << "still blocked: no change";
}

// There is no refresh_folder_list here, unlike in the other tests of this fixture: the event
// itself has to bring the unit into the store.
TEST_F(PullEventsTest, AUnitTheStoreDoesNotKnowHasTheFolderListRefreshedFirst) {
  commit_file("een.bin", content_of(1000, 1));
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(notify(unit_), std::vector<std::string>{changed()});
  const auto log = requests();
  const auto list = std::find(log.begin(), log.end(), "GET /api/v1/folders");
  const auto chain = std::find(log.begin(), log.end(), "GET " + ts::ServerDriver::folder_path(unit_));
  ASSERT_NE(list, log.end());
  EXPECT_LT(list, chain) << "the list before the pull that finds the unit";

  client::log::set_level(client::log::Level::debug);
  client::log::Capture capture;
  // Starts as true, so the check below proves that the call returned false and did not just leave
  // the variable alone.
  bool rejected = true;
  EXPECT_TRUE(notify(test::id_of(0x99), &rejected).empty());
  client::log::set_level(client::log::Level::info);
  EXPECT_FALSE(rejected);
  EXPECT_EQ(capture.texts("lockwren_sync::events"),
            std::vector<std::string>{"ophalen in de luisterlus overgeslagen kind=not_found"});
  EXPECT_FALSE(states_.contains(test::id_of(0x99)));
}

TEST_F(PullEventsTest, ASessionTheServerNoLongerAcceptsEndsThePump) {
  commit_file("een.bin", content_of(1000, 1));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  // This event records a clean state, which the last check of the test needs to compare with.
  ASSERT_EQ(notify(unit_).size(), 1u);
  setup_.server().driver().control("/_test/sessions/expire", {{"refresh", true}});
  bool rejected = false;
  EXPECT_TRUE(notify(unit_, &rejected).empty());
  EXPECT_TRUE(rejected);
  EXPECT_EQ(states_.at(unit_), FfiFolderState{}) << "a failed pull leaves the recorded state";
}

// Works on plain values, without server or store. The state drops which kind of block it is, so a
// Rollback that turns into a Fork is no change. It keeps the wait reason and the confirmation
// text: "AB CD" and "AB CE" differ.
TEST(FfiFolderStateTest, AnyBlockIsOneStateAndEveryOtherDifferenceCounts) {
  using S = FolderStatus;
  const auto state = [](auto v) { return ffi_folder_state(S{std::move(v)}); };
  EXPECT_EQ(state(S::Blocked{BlockKind{BlockKind::Rollback{test::id_of(1), 4}}}),
            state(S::Blocked{BlockKind{BlockKind::Fork{test::id_of(1), test::id_of(2)}}}));
  EXPECT_NE(state(S::Waiting{WaitKind::offline}), state(S::Waiting{WaitKind::busy}));
  EXPECT_NE(state(S::KeyChanged{}), state(S::OwnKeyChanged{}));
  EXPECT_NE(state(S::NeedsOwnerConfirmation{test::id_of(1), "AB CD", std::nullopt}),
            state(S::NeedsOwnerConfirmation{test::id_of(1), "AB CE", std::nullopt}));
  EXPECT_EQ(state(S::NeedsOwnerConfirmation{test::id_of(1), "AB CD", std::nullopt}).detail, "AB CD");
  EXPECT_EQ(state(S::Ok{}), FfiFolderState{});
}

TEST_F(PullEventsTest, APullWaitsForTheUnitsRoundAndNeverDropsItsLease) {
  commit_file("een.bin", content_of(1000, 1));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  const std::string holder = engine_->config.holder;
  // Empty when the unit has no lease row, which is how the end of the test sees that the lease is
  // gone.
  const auto lease_holder = [&]() -> std::optional<std::string> {
    auto read = with_read_tx(*engine_->store, [&](Transaction& tx) {
      return tx.db().query_optional<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {unit_});
    });
    return read.value();
  };

  // A round of this engine (a push) holds the unit's round and its lease.
  auto round = unit_round_mutex(*engine_, unit_)->try_lock();
  ASSERT_TRUE(round);
  // The lease lasts two minutes and the wait below 500 ms, so a row that disappears in between was
  // dropped and did not run out.
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) {
                return acquire_lease(tx.db(), unit_, holder, tx.now_ms(), 120'000);
              }).value());

  // Spawned with a future instead of through run_task, because this thread holds the lock the pull
  // waits for: blocking on the result here would never end.
  auto pulled = boost::asio::co_spawn(runtime_.io_context(), pull_unit(engine_, unit_, PullOptions{true, false, false}),
                                      boost::asio::use_future);
  EXPECT_EQ(pulled.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the pull waits";
  EXPECT_EQ(lease_holder(), holder) << "the round's lease is still there";
  EXPECT_EQ(row().known_seq, 0u) << "nothing was written";

  // The round ends: its lease goes, then its lock.
  ASSERT_TRUE(with_write_tx(*engine_->store, [&](Transaction& tx) { return release_lease(tx.db(), unit_, holder); }));
  // This is what lets the waiting pull start. Released before the lease, the lock would let the
  // pull run while the round's row is still there.
  round.release();
  auto report = pulled.get();
  ASSERT_TRUE(report) << sync_error_text(report.error());
  EXPECT_EQ(report->status, FolderStatus{});
  EXPECT_EQ(report->new_links, 3u);
  EXPECT_EQ(lease_holder(), std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::pull_events_test
