// The provider state's accessors over a real sync root.
#include <lockwren/provider/provider_state.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using Kind = FfiError::Kind;

// Works on the state's accessors directly, with no round running, so what a test finds in the sets
// is what its own calls put there.
class ProviderStateTest : public StateFixture {
 protected:
  ProviderInner snapshot() {
    return state_->with_inner([](ProviderInner& inner) { return inner; });
  }
};

TEST_F(ProviderStateTest, PathFailuresAreFiledByTheEngineKind) {
  struct Case {
    Kind kind;
    bool waiting;
    bool retry;
    std::vector<std::uint8_t> notices;
  };
  // Three outcomes: a notice alone, with the path kept nowhere; a place among the waiting paths;
  // or a place among the retry paths, which is the only one that wakes the loop.
  const std::vector<Case> cases = {
      {Kind::read_only, false, false, {0}},
      {Kind::invalid_name, false, false, {9}},
      {Kind::too_large, false, false, {11}},
      {Kind::quota_full, true, false, {}},
      {Kind::needs_confirmation, true, false, {}},
      {Kind::offline, false, true, {}},
      {Kind::storage, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(client::account::ffi_error_kind_name(c.kind)));
    // Notices, paths and the wake permit all outlive a call, so each row has to start from an
    // empty state and a spent permit.
    state_->with_inner([](ProviderInner& inner) { inner = ProviderInner{}; });
    state_->wake.take();
    state_->note_path_failure(FfiError{c.kind}, "a.txt");
    // A second path with the same failure is filed beside the first, but the notice is not
    // repeated: read_only gives {0}, not {0, 0}.
    state_->note_path_failure(FfiError{c.kind}, "b.txt");
    const auto inner = snapshot();
    EXPECT_EQ(inner.waiting_paths.size(), c.waiting ? 2U : 0U);
    EXPECT_EQ(inner.retry_paths.size(), c.retry ? 2U : 0U);
    EXPECT_EQ(inner.notices, c.notices);
    EXPECT_EQ(state_->wake.has_permit(), c.retry);
  }
}

TEST_F(ProviderStateTest, ARevokedDeviceIsRememberedAndItsPathWaits) {
  state_->note_path_failure(FfiError{Kind::device_revoked}, "x.txt");
  // A later, milder error must not clear the flag that the revocation set.
  state_->note_engine_error(FfiError{Kind::offline});
  const auto inner = snapshot();
  EXPECT_TRUE(inner.device_revoked);
  EXPECT_EQ(inner.waiting_paths, (std::set<std::string>{"x.txt"}));
}

TEST_F(ProviderStateTest, ADeniedPathWaitsWithNoticeThirteenWithoutWaking) {
  // The refusal is noted first, because add_retry_path looks at it: a refused path is turned aside
  // to the waiting set, and asking twice still gives one notice.
  fs_->note_in_sync_refused("geheim.txt", true);
  state_->add_retry_path("geheim.txt");
  state_->add_retry_path("geheim.txt");
  const auto inner = snapshot();
  EXPECT_EQ(inner.waiting_paths, (std::set<std::string>{"geheim.txt"}));
  EXPECT_TRUE(inner.retry_paths.empty());
  EXPECT_EQ(inner.notices, (std::vector<std::uint8_t>{13}));
  EXPECT_FALSE(state_->wake.has_permit());
  // A path without a refusal takes the ordinary way and does wake, so the missing permit above was
  // due to the refusal.
  state_->add_retry_path("open.txt");
  EXPECT_TRUE(state_->wake.has_permit());
}

TEST_F(ProviderStateTest, DiscardQuestionsAreTakenOnceAndNeverAskedTwice) {
  state_->ask_discard_question("u/m", "Gedeeld", true);
  state_->ask_discard_question("u/m", "Gedeeld", true);
  const auto taken = state_->take_discard_questions();
  ASSERT_EQ(taken, (std::vector<DiscardQuestion>{{"u/m", "Gedeeld", true}}));
  EXPECT_TRUE(state_->take_discard_questions().empty());
  // Taking empties the list of open questions but not asked_questions, which remembers the key; so
  // the same question is dropped both before and after it was taken.
  state_->ask_discard_question("u/m", "Gedeeld", true);
  EXPECT_TRUE(state_->take_discard_questions().empty());
  EXPECT_EQ(snapshot().asked_questions, (std::map<std::string, bool>{{"u/m", true}}));
}

TEST_F(ProviderStateTest, TemporaryNamesCountUpUnderTheProcessId) {
  const std::string stem = "provider-" + std::to_string(::getpid()) + "-";
  // The counter starts at 0 with each state and goes up per call; the process id keeps the names
  // of two processes apart.
  EXPECT_EQ(state_->next_temp_path(), base_ / "tmp" / (stem + "0.tmp"));
  EXPECT_EQ(state_->next_temp_path(), base_ / "tmp" / (stem + "1.tmp"));
}

TEST_F(ProviderStateTest, OwnDeletionsAndMovesAreMarkedOnlyForTheCall) {
  ASSERT_TRUE(shell_->create_file("a.txt", platform_testing::bytes_of("a")));
  auto moved = state_->move_local("u/a", "a.txt", "b.txt");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(shell_->state("b.txt"));
  // There is no weg.txt, so this deletion fails on purpose: the mark in own_deletions must be
  // lifted on the error path too, just as the move's is after success.
  auto removed = state_->delete_local("u/a", "weg.txt");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ProviderErrorKind::missing);
  const auto inner = snapshot();
  EXPECT_TRUE(inner.own_moves.empty());
  EXPECT_TRUE(inner.own_deletions.empty());
}

TEST_F(ProviderStateTest, ThePathCallbackIsReplacedAndCopied) {
  // Until one is set the callback is empty, so a caller has to test it before calling.
  EXPECT_FALSE(state_->path_callback());
  std::vector<std::string> heard;
  state_->set_path_callback([&](const std::vector<std::string>& paths) { heard = paths; });
  state_->path_callback()({"a"});
  EXPECT_EQ(heard, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace lockwren::provider::test
