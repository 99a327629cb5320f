// The event pump against the loopback server with two devices of one
// account: the pull after each kind of server event and what the listener is
// told, the pause and new subscription after a stream failure, the end after
// a rejected session, and subscription ids.
#include <lockwren/ffi/event_pump.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/sync/store/transaction.hpp>

#include "facade_internal.hpp"
#include "local_state.hpp"
#include "pull_fixture.hpp"
#include "pull_for_listener.hpp"

namespace lockwren::ffi::event_pump_test {
namespace {

using client::account::FfiError;
using sync::test::content_of;
using sync::test::run_task;
namespace ts = sync::test::ts;
using namespace std::chrono_literals;

// Keeps each notice as one string in the order of arrival. The notices come from the runtime while
// the test thread reads, so mutex_ guards heard_ and changed_ wakes a waiting test.
class Recorder final : public EngineListener {
 public:
  tl::expected<void, FfiError> event(std::string_view name, const std::optional<std::string>& detail) override {
    // A detail is appended after a space, so "changed" alone and "changed" with a unit id stay
    // different strings and one comparison checks both name and detail.
    return record(std::string(name) + (detail ? " " + *detail : ""));
  }
  tl::expected<void, FfiError> status_changed() override { return record("status_changed"); }

  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the test can compare it while further notices arrive.
    return heard_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    heard_.clear();
  }
  // Waits up to 20 s until `count` notices have come.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate looks at everything heard since the last clear(), so notices that came before
    // the call count too and the wait may return at once. It gives false when the time runs out
    // first.
    return changed_.wait_for(lock, 20s, [&] { return heard_.size() >= count; });
  }

 private:
  tl::expected<void, FfiError> record(std::string what) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(what));
    changed_.notify_all();
    // Always reports success, so to the pump this listener never fails.
    return {};
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

// The first value is the pause before a new subscription. The tests measure against it: one
// expects a gap of at least 450 ms, another waits 800 ms to see that nothing reopens.
const EventPumpTiming kTiming{500ms, sync::StreamTiming{100ms, 400ms}};

// Puts a facade over the pull fixture's engine. Subscriptions made through subscribe() are kept
// here, so that TearDown can drop them and let the pumps finish before the fixture's members are
// destroyed.
class PumpFixture : public sync::test::PullFixture {
 protected:
  void SetUp() override {
    PullFixture::SetUp();
    facade_ = std::make_shared<EngineFacade>(runtime_, engine_);
  }
  void TearDown() override {
    subscriptions_.clear();
    // The pumps hold the facade until they have stopped their streams.
    std::weak_ptr<EngineFacade> gone = facade_;
    facade_.reset();
    // The weak pointer expires when the last pump lets go of the facade. The wait is bounded at
    // 500 times 10 ms, so 5 s, after which the teardown goes on regardless.
    for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(10ms);
  }

  std::shared_ptr<EngineSubscription> subscribe(std::shared_ptr<EngineListener> listener) {
    auto subscription = facade_->subscribe(std::move(listener), kTiming);
    // A dropped subscription takes its listener out of the facade. Holding a copy here keeps the
    // listener registered even when a test ignores the returned pointer.
    subscriptions_.push_back(subscription);
    return subscription;
  }
  std::string changed() const { return "changed " + client::wire::format_uuid(unit_); }
  void send(const ts::Json& body) { setup_.server().driver().control("/_test/events", body); }

  // The session of this device's event streams.
  ts::Json engine_session() {
    ts::Json session;
    for (const auto& entry : setup_.server().driver().request_log()) {
      // Each match overwrites the one before, so the session of the latest stream wins. Without
      // any stream in the log the result is a null JSON value.
      if (entry["path"] == "/api/v1/events") session = entry["session"];
    }
    return session;
  }
  // The API requests of that session, in order.
  std::vector<std::string> own_requests(const ts::Json& session) {
    std::vector<std::string> out;
    for (const auto& entry : setup_.server().driver().request_log()) {
      const std::string path = entry["path"].get<std::string>();
      // The server's log holds requests of both devices. Filtering on the session leaves out the
      // other device's, and the prefix leaves out paths outside the API.
      if (entry["session"] == session && path.starts_with("/api/")) {
        out.push_back(entry["method"].get<std::string>() + " " + path);
      }
    }
    return out;
  }
  std::size_t count(const std::vector<std::string>& requests, const std::string& request) {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), request));
  }
  std::string unit_get() const { return "GET " + ts::ServerDriver::folder_path(unit_); }
  // Counts attempts to open the event stream, refused ones included, since the log was last
  // cleared.
  std::size_t opens() {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) n += entry["path"] == "/api/v1/events" ? 1 : 0;
    return n;
  }
  // Subscribes a listener and waits until the stream's hello has pulled the
  // unit (which the store does not know yet).
  std::shared_ptr<Recorder> subscribed() {
    commit_file("een.bin", content_of(1000, 1));
    auto listener = std::make_shared<Recorder>();
    subscribe(listener);
    EXPECT_TRUE(listener->wait_for(1));
    EXPECT_EQ(listener->heard(), std::vector<std::string>{changed()});
    // Cleared so that a later wait_for(1) waits for the test's own event and not for this first
    // notice.
    listener->clear();
    return listener;
  }

  std::shared_ptr<EngineFacade> facade_;
  std::vector<std::shared_ptr<EngineSubscription>> subscriptions_;
};

using EventPumpTest = PumpFixture;

TEST_F(EventPumpTest, AFolderEventMakesExactlyOnePullAndOneChanged) {
  auto listener = subscribed();
  // The session is looked up in the request log, so it has to be read before the log is cleared on
  // the next line.
  const ts::Json session = engine_session();
  setup_.server().driver().clear_request_log();
  commit_file("twee.bin", content_of(1000, 2));
  ASSERT_TRUE(listener->wait_for(1));
  // A second pull or notice that should not come cannot be waited for, so the test leaves 300 ms
  // for one to show up before it compares.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener->heard(), std::vector<std::string>{changed()});
  const std::size_t pulls = count(own_requests(session), unit_get());
  EXPECT_EQ(pulls, 1u);
}

TEST_F(EventPumpTest, AHelloWhoseSeqIsNotNewerPullsNothing) {
  auto listener = subscribed();
  // The seq the store already holds for the unit. The hello below repeats exactly this number, so
  // it offers nothing newer.
  const std::uint64_t known = row().known_seq;
  ASSERT_GT(known, 0u);
  const ts::Json session = engine_session();
  const std::size_t before = count(own_requests(session), unit_get());
  send({{"event", "hello"}, {"data", {{"folders", {{{"folder_id", ts::uuid(unit_)}, {"seq", known}}}}}}});
  send({{"event", "resync"}});  // marks the end: its refresh and pull come after any pull of the hello
  ASSERT_TRUE(listener->wait_for(1));
  EXPECT_EQ(listener->heard(), std::vector<std::string>{"changed"});
  const auto requests = own_requests(session);
  // Searching from the back finds the last folder list request, which is the resync's. Its base()
  // points one past that request, so after_refresh holds just what followed it.
  const auto refresh = std::find(requests.rbegin(), requests.rend(), "GET /api/v1/folders");
  ASSERT_NE(refresh, requests.rend());
  const std::vector<std::string> after_refresh(refresh.base(), requests.end());
  // All pulls less those after the refresh leaves the pulls before it. With one pull at the start
  // and one for the resync this is 2 - 1 = 1; a pull for the hello would make it 3 - 1 = 2.
  EXPECT_EQ(count(requests, unit_get()) - count(after_refresh, unit_get()), before) << "no pull for the hello";
  EXPECT_EQ(count(after_refresh, unit_get()), 1u) << "the resync's pull";
}

TEST_F(EventPumpTest, AResyncGivesOneChangedWithoutDetail) {
  auto listener = subscribed();
  send({{"event", "resync"}, {"data", ts::Json::object()}});
  ASSERT_TRUE(listener->wait_for(1));
  // Leaves time for a second notice, such as one naming the unit, before the list is compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener->heard(), std::vector<std::string>{"changed"}) << "the unit was up to date";
}

TEST_F(EventPumpTest, AFailedStreamIsSubscribedAgainAfterThePause) {
  auto listener = subscribed();
  // The capture has to exist before the stream fails, or the log line checked below would be
  // missed.
  client::log::Capture capture;
  ASSERT_EQ(opens(), 1u);
  // The fault answers one request only. The stream opens are then numbered: the first is the
  // working stream, the second is refused with 403 and the third succeeds.
  setup_.server().driver().control("/_test/faults", {{"method", "GET"},
                                                     {"path", "/api/v1/events"},
                                                     {"action", "reply"},
                                                     {"status", 403},
                                                     {"times", 1},
                                                     {"json", {{"error", "forbidden"}, {"message", "Nee."}}}});
  send({{"close", true}});
  // Polls every 5 ms and returns the moment at which the count was reached, or at which it gave up
  // after 1000 rounds. The assertion on three opens catches the second case.
  const auto wait_opens = [this](std::size_t n) {
    for (int i = 0; i < 1000 && opens() < n; ++i) std::this_thread::sleep_for(5ms);
    return std::chrono::steady_clock::now();
  };
  const auto refused = wait_opens(2);
  const auto reopened = wait_opens(3);
  ASSERT_EQ(opens(), 3u);
  // The pause is 500 ms. The refusal may be noticed a little late, which shortens the measured
  // gap, so 50 ms of slack is allowed.
  EXPECT_GE(reopened - refused, 450ms) << "the pause";
  EXPECT_EQ(capture.texts("lockwren_ffi::events"),
            std::vector<std::string>{"de seintjes van de server zijn gestopt; later opnieuw kind=internal"});
  send({{"event", "resync"}});
  ASSERT_TRUE(listener->wait_for(1)) << "the new stream reaches the listener";
}

// A stream that is lost and then reopened only after refusals (a server
// that answers 503, or a connection that drops) is told to the listener at
// the first refused reopen, and again once a stream opens.
TEST_F(EventPumpTest, ALostStreamIsToldAtTheFirstRefusedReopenAndAgainWhenItIsBack) {
  const std::vector<ts::Json> refusals = {
      {{"action", "reply"}, {"status", 503}, {"json", {{"error", "unavailable"}, {"message", "Even niet."}}}},
      {{"action", "drop"}},
  };
  auto listener = subscribed();
  for (const ts::Json& refusal : refusals) {
    SCOPED_TRACE(refusal.dump());
    ts::Json fault = refusal;
    fault["method"] = "GET";
    fault["path"] = "/api/v1/events";
    // Unlike the fault in the test above this one has no "times", so it refuses reopens until the
    // DELETE further down removes it.
    setup_.server().driver().control("/_test/faults", fault);
    send({{"close", true}});
    ASSERT_TRUE(listener->wait_for(1));
    // One notice for the loss, and no "changed" with it: the listener learns that the state
    // differs and reads server_events_lost() for what it is.
    EXPECT_EQ(listener->heard(), std::vector<std::string>{"status_changed"});
    EXPECT_TRUE(facade_->server_events_lost());
    listener->clear();

    setup_.server().driver().http().request("DELETE", "/_test/faults");
    ASSERT_TRUE(listener->wait_for(1));
    // Only the first notice is compared, so the test does not depend on what else the reopened
    // stream brings.
    EXPECT_EQ(listener->heard().front(), "status_changed");
    EXPECT_FALSE(facade_->server_events_lost());
    listener->clear();
  }
}

TEST_F(EventPumpTest, ARejectedSessionEndsThePumpForGood) {
  auto listener = subscribed();
  setup_.server().driver().control("/_test/sessions/expire", {{"refresh", true}});
  ASSERT_TRUE(listener->wait_for(1));
  EXPECT_EQ(listener->heard(), std::vector<std::string>{"status_changed"});
  EXPECT_TRUE(facade_->session_rejected());
  const std::size_t opened = opens();
  // Waits 500 + 300 = 800 ms, longer than the pause. A pump that took the rejection for an
  // ordinary stream failure would have subscribed again by then.
  std::this_thread::sleep_for(kTiming.pause + 300ms);
  EXPECT_EQ(opens(), opened) << "no new subscription";

  // A listener registered now gets a pump that ends at once.
  auto late = std::make_shared<Recorder>();
  subscribe(late);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opens(), opened);
  // The late listener is not told of the rejection, which happened before it registered. It has to
  // ask the facade for the state itself.
  EXPECT_TRUE(late->heard().empty());
}

TEST_F(EventPumpTest, SubscriptionIdsAreNeverReusedAndDroppingOneAfterTheFacadeIsSilent) {
  facade_->report_session_rejected();  // pumps end at once: no streams needed here
  auto first = facade_->subscribe(std::make_shared<Recorder>(), kTiming);
  auto second = facade_->subscribe(std::make_shared<Recorder>(), kTiming);
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(second->id(), 2u);
  // Dropping the second subscription leaves one listener, but the next id is 3 and not 2. Ids come
  // neither from the number of listeners nor from a freed slot.
  second.reset();
  EXPECT_EQ(facade_->listeners().copy().size(), 1u);
  auto third = facade_->subscribe(std::make_shared<Recorder>(), kTiming);
  EXPECT_EQ(third->id(), 3u);
  EXPECT_EQ(opens(), 0u);

  std::weak_ptr<EngineFacade> gone = facade_;
  facade_.reset();
  for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(10ms);
  // The facade expires while first and third are still held, so a subscription does not keep its
  // facade alive.
  ASSERT_TRUE(gone.expired());
  // These two are dropped with no facade left to unregister from, which must pass quietly.
  first.reset();
  third.reset();
}

// ---- one unit's pull after an event

class PullForListenerTest : public PumpFixture {
 protected:
  // What one event's call told the listener.
  std::vector<std::string> notify(const sync::Uuid& unit, bool* rejected = nullptr) {
    // Calls pull_for_listener directly, with no pump or stream in between. The list is cleared
    // first, so the result holds this call's notices only, while statuses_ stays and is what the
    // next call compares with.
    listener_.clear();
    const bool ended = run_task(runtime_, pull_for_listener(facade_, listener_, unit, statuses_));
    // The awaited value says whether the pump has to end; it is true once the session is rejected.
    if (rejected != nullptr) *rejected = ended;
    return listener_.heard();
  }
  std::size_t count_requests(std::string_view request) {
    std::size_t n = 0;
    for (const std::string& r : requests()) n += r == request ? 1 : 0;
    return n;
  }

  // This listener is handed to the call and is not registered with the facade, so it does not hear
  // notices that go to the registered listeners.
  Recorder listener_;
  UnitStatuses statuses_;
};

TEST_F(PullForListenerTest, AnEventPullsTheUnitOnceAndTellsWhatBecameDifferent) {
  commit_file("een.bin", content_of(1000, 1));
  // With the list already refreshed the store knows the unit, so the call below can pull it
  // without fetching the list first.
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(engine_)));
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(notify(unit_), std::vector<std::string>{changed()}) << "a first pull records its state silently";
  EXPECT_EQ(count_requests("GET " + ts::ServerDriver::folder_path(unit_)), 1u) << "exactly one pull";
  EXPECT_EQ(statuses_.at(unit_), UnitStatus{});

  EXPECT_TRUE(notify(unit_).empty()) << "nothing new, nothing said";
  commit_file("twee.bin", content_of(1000, 2));
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(notify(unit_), std::vector<std::string>{changed()});
  // Once the unit has been pulled, the next pull asks for the changes and not for the whole folder
  // again.
  EXPECT_EQ(count_requests("GET " + ts::ServerDriver::folder_path(unit_) + "/changes"), 1u);

  // A server that rolls the chain back only changes the state.
  setup_.server().driver().control("/_test/folders/" + ts::uuid(unit_) + "/serve", {{"truncate_to", 2}});
  // The rollback gives status_changed without a "changed", and the new status is recorded in
  // statuses_. The same answer then compares equal to the record, so the next call says nothing.
  EXPECT_EQ(notify(unit_), std::vector<std::string>{"status_changed"});
  EXPECT_EQ(statuses_.at(unit_).reason, "tamper");
  EXPECT_TRUE(notify(unit_).empty()) << "still blocked: no change";
}

TEST_F(PullForListenerTest, AUnitTheStoreDoesNotKnowHasTheFolderListRefreshedFirst) {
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
  // Starts as true, so the check below proves that the call itself reported false.
  bool rejected = true;
  EXPECT_TRUE(notify(sync::test::id_of(0x99), &rejected).empty());
  client::log::set_level(client::log::Level::info);
  EXPECT_FALSE(rejected);
  EXPECT_EQ(capture.texts("lockwren_ffi::events"),
            std::vector<std::string>{"ophalen in de luisterlus overgeslagen kind=not_found"});
  // A skipped pull must leave no entry behind, or the map would hold a status for a unit the store
  // does not know.
  EXPECT_FALSE(statuses_.contains(sync::test::id_of(0x99)));
}

TEST_F(PullForListenerTest, ASessionTheServerNoLongerAcceptsEndsThePump) {
  commit_file("een.bin", content_of(1000, 1));
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(engine_)));
  // This first pull records the plain status that the last check of the test expects to find
  // untouched.
  ASSERT_EQ(notify(unit_).size(), 1u);
  setup_.server().driver().control("/_test/sessions/expire", {{"refresh", true}});
  bool rejected = false;
  EXPECT_TRUE(notify(unit_, &rejected).empty()) << "the rejection goes to registered listeners only";
  EXPECT_TRUE(rejected);
  EXPECT_TRUE(facade_->session_rejected());
  EXPECT_EQ(statuses_.at(unit_), UnitStatus{}) << "a failed pull leaves the recorded state";
}

// The status the pump compares: any two blocked kinds are one status; a
// change of wait kind, of key state or of fingerprint is not.
TEST(PumpUnitStatusTest, AnyBlockIsOneStatusAndEveryOtherDifferenceCounts) {
  using S = sync::FolderStatus;
  using sync::test::id_of;
  // Builds a folder status from any of its alternatives and reduces it to the form the pump
  // compares.
  const auto status = [](auto v) { return unit_status_from_folder_status(S{std::move(v)}); };
  // A rollback and a fork carry different ids and numbers, yet compare equal. A unit that moves
  // from one block to another therefore gives no new notice.
  EXPECT_EQ(status(S::Blocked{sync::BlockKind{sync::BlockKind::Rollback{id_of(1), 4}}}),
            status(S::Blocked{sync::BlockKind{sync::BlockKind::Fork{id_of(1), id_of(2)}}}));
  EXPECT_NE(status(S::Waiting{sync::WaitKind::offline}), status(S::Waiting{sync::WaitKind::busy}));
  EXPECT_NE(status(S::KeyChanged{}), status(S::OwnKeyChanged{}));
  // The fingerprints differ in their last letter only. The fingerprint is kept as the detail, so a
  // new one counts as a new status.
  EXPECT_NE(status(S::NeedsOwnerConfirmation{id_of(1), "AB CD", std::nullopt}),
            status(S::NeedsOwnerConfirmation{id_of(1), "AB CE", std::nullopt}));
  EXPECT_EQ(status(S::NeedsOwnerConfirmation{id_of(1), "AB CD", std::nullopt}).detail, "AB CD");
  // A folder in order equals a default UnitStatus. The pull tests above rely on this when they
  // compare recorded states with UnitStatus{}.
  EXPECT_EQ(status(S::Ok{}), UnitStatus{});
}

}  // namespace
}  // namespace lockwren::ffi::event_pump_test
