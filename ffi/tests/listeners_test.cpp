// The facade's listeners: registration with ids never given twice, the
// delivery of notices whose failures are logged and forgotten, the
// rejected-session notice that goes out once, and the pump's error step.
#include <lockwren/ffi/listeners.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/ffi/engine_facade.hpp>

namespace lockwren::ffi::listeners_test {
namespace {

using client::account::FfiError;

// Recorder stands in for a foreign listener: it keeps each notice as one line of text, may run a
// hook, then answers success or a busy error. The tests drive it by two routes, through the
// facade's listener list and through the free emit and notify functions, then compare what was
// heard with the captured log. Each test gets its own facade, so ids and the rejected flag start
// fresh. Hooks and listeners must be in place before the notice is raised.
class Recorder final : public EngineListener {
 public:
  explicit Recorder(bool failing = false) : failing_(failing) {}
  tl::expected<void, FfiError> event(std::string_view name, const std::optional<std::string>& detail) override {
    // Name and detail are joined by one space, so "changed" with detail "x" is kept as "changed
    // x"; without a detail the name stands alone.
    return record(std::string(name) + (detail ? " " + *detail : ""));
  }
  tl::expected<void, FfiError> status_changed() override { return record("status_changed"); }
  std::vector<std::string> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::function<void()> inside;  // run inside each notice

 private:
  tl::expected<void, FfiError> record(std::string what) {
    {
      // The lock ends with this block, before the hook runs, so a hook may call heard() without
      // deadlocking on the non-recursive mutex.
      std::lock_guard lock(mutex_);
      heard_.push_back(std::move(what));
    }
    if (inside) inside();
    // A failing recorder has already stored the notice and run its hook, so heard() shows delivery
    // even when an error is returned.
    if (failing_) return tl::unexpected(FfiError{FfiError::Kind::busy, 3});
    return {};
  }
  bool failing_;
  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
};

class ListenersTest : public ::testing::Test {
 protected:
  client::Runtime runtime_{client::Runtime::Options{1, 1}};
  // Declared after the runtime it is built on, so the fixture releases the facade before the
  // runtime is destroyed. These tests need no engine, hence the null.
  std::shared_ptr<EngineFacade> facade_ = std::make_shared<EngineFacade>(runtime_, nullptr);
};

TEST_F(ListenersTest, ARejectedSessionReachesEveryListenerOnceEvenPastAFailingOne) {
  auto first = std::make_shared<Recorder>();
  // The failing listener sits in the middle, so the third one hearing the notice shows that an
  // error does not stop delivery.
  auto second = std::make_shared<Recorder>(true);
  auto third = std::make_shared<Recorder>();
  for (const auto& l : {first, second, third}) facade_->listeners().add(l);

  client::log::Capture capture;
  facade_->report_session_rejected();
  facade_->report_session_rejected();
  EXPECT_TRUE(facade_->session_rejected());
  for (const auto& l : {first, second, third}) EXPECT_EQ(l->heard(), std::vector<std::string>{"status_changed"});
  EXPECT_EQ(capture.texts("lockwren_ffi::events"),
            std::vector<std::string>{"de luisteraar gaf een fout what=status_changed kind=busy"});
  EXPECT_EQ(capture.texts("lockwren_ffi::engine"),
            std::vector<std::string>{"de server aanvaardt de sessie van dit apparaat niet meer"})
      << "the second report is silent";
}

TEST_F(ListenersTest, IdsAreNeverGivenTwiceAndRemovingKeepsTheOthersInOrder) {
  ListenerList list;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  auto c = std::make_shared<Recorder>();
  EXPECT_EQ(list.add(a), 1u);
  EXPECT_EQ(list.add(b), 2u);
  list.remove(1);
  // Removing an id a second time, or one never given such as 99 below, must leave the list
  // unchanged.
  list.remove(1);
  EXPECT_EQ(list.add(c), 3u) << "not 1 again";
  list.remove(99);
  const std::vector<std::shared_ptr<EngineListener>> expected{b, c};
  EXPECT_EQ(list.copy(), expected);
}

TEST_F(ListenersTest, AListenerMayUnsubscribeFromInsideItsOwnNotice) {
  auto listener = std::make_shared<Recorder>();
  const std::uint64_t id = facade_->listeners().add(listener);
  // The hook needs the id, so it can be set only after add. It captures no shared pointer to the
  // listener, which would make the listener own itself.
  listener->inside = [this, id] { facade_->listeners().remove(id); };
  facade_->report_session_rejected();
  EXPECT_EQ(listener->heard(), std::vector<std::string>{"status_changed"});
  EXPECT_TRUE(facade_->listeners().copy().empty());
}

TEST_F(ListenersTest, NoticesCarryTheUnitAsLowerCaseUuidTextAndFailuresAreOnlyLogged) {
  Recorder listener(true);
  sync::Uuid unit;
  // The bytes run from 0xA0 upwards, all different, so a swapped or dropped byte would show in the
  // expected text.
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(0xA0 + i);
  client::log::Capture capture;
  emit_event_for_unit("changed", listener, unit);
  emit_event("changed", listener);
  notify_status_changed("status_changed", listener);
  EXPECT_EQ(listener.heard(),
            (std::vector<std::string>{"changed a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", "changed", "status_changed"}));
  EXPECT_EQ(capture.texts("lockwren_ffi::events"),
            (std::vector<std::string>{"de luisteraar gaf een fout what=changed kind=busy",
                                      "de luisteraar gaf een fout what=changed kind=busy",
                                      "de luisteraar gaf een fout what=status_changed kind=busy"}));
}

TEST_F(ListenersTest, OnlyTheServersUnauthorizedEndsTheLoop) {
  using sync::SyncError;
  struct Case {
    SyncError error;
    bool ends;
    std::string logged;
  };
  // The unauthorized case must stay last: all cases share one facade, and its rejected flag would
  // make the EXPECT_FALSE of any later case fail. Two cases are Server errors, so the code inside
  // decides, not the error's type.
  const Case cases[] = {
      {SyncError::Server{"too_many_attempts", "Te vaak."}, false, "kind=rate_limited"},
      {SyncError::NotFound{}, false, "kind=not_found"},
      {SyncError::Offline{"weg"}, false, "kind=offline"},
      {SyncError::Server{"unauthorized", "Nee."}, true, ""},
  };
  client::log::set_level(client::log::Level::debug);
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    client::log::Capture capture;
    EXPECT_EQ(on_fetch_loop_error(*facade_, c.error), c.ends) << c.logged;
    const auto texts = capture.texts("lockwren_ffi::events");
    if (c.ends) {
      EXPECT_TRUE(texts.empty());
      EXPECT_TRUE(facade_->session_rejected());
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{"ophalen in de luisterlus overgeslagen " + c.logged});
      EXPECT_FALSE(facade_->session_rejected());
    }
  }
  // The level is not part of the fixture, so it is put back by hand; the checks above are EXPECTs,
  // which let a failing test still reach this line.
  client::log::set_level(client::log::Level::info);
}

}  // namespace
}  // namespace lockwren::ffi::listeners_test
