// The provider's answers to deletions, renames and their completions, over a
// real sync root with the folder handler and the rules installed as hooks.
#include <lockwren/provider/callbacks.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <lockwren/client/testing/log_capture.hpp>
#include "engine_root_fixture.hpp"
#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;
using win::CallbackVerdict;

// Both rule hooks write down what they were asked in asked_ and answer with refusal_, so a test
// chooses the provider's answer by setting refusal_ before it sends a notice. Some tests call the
// free functions on state_ directly; others build handler_, whose work then reaches the state
// through bridge_ and pool_.
class ProviderCallbackTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp, so without this check the lines
    // below would run on a half-built state.
    if (HasFatalFailure()) return;
    bridge_ = std::make_shared<StateBridge>(state_);
    rules_->handle_delete_request = [this](ProviderState&, std::span<const std::uint8_t>, const std::string& path) {
      std::lock_guard lock(mu_);
      asked_.push_back(path);
      return refusal_;
    };
    rules_->handle_rename = [this](ProviderState&, std::span<const std::uint8_t>, const std::string& parent,
                                   const std::string& name) {
      std::lock_guard lock(mu_);
      // The target's parent and final name go into one string, so a rename can be told from a
      // deletion, which leaves a bare path.
      asked_.push_back(parent + "|" + name);
      return refusal_;
    };
    install();
  }

  void TearDown() override {
    // The order matters: workers are told to stop and given up to ten seconds to finish before the
    // handler, the bridge and at last the state they work on go away.
    win::signal_pool_stop(*pool_);
    (void)win::join_idle_workers(*pool_, 10s);
    handler_.reset();
    bridge_.reset();
    StateFixture::TearDown();
  }

  void install() {
    state_->with_inner([&](ProviderInner& inner) { inner.callback_rules = rules_; });
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Each notice carries the identity "u/n:1"; a test about another item overwrites the identity
  // afterwards. The two flags say whether source and target lie in the folder, and are not derived
  // from the paths.
  win::RenameNotice rename(const std::string& from, const std::string& to, bool source_in, bool target_in) {
    return win::RenameNotice{bytes_of("u/n:1"), from, to, std::nullopt, false, source_in, target_in};
  }

  std::mutex mu_;
  std::vector<std::string> asked_;
  // Empty means that the rules allow the request.
  std::optional<Refusal> refusal_;
  // The state gets this same object, so a hook set after install() still takes effect.
  std::shared_ptr<CallbackRules> rules_ = std::make_shared<CallbackRules>();
  std::shared_ptr<StateBridge> bridge_;
  std::shared_ptr<win::FetchPool> pool_ = std::make_shared<win::FetchPool>();
  std::shared_ptr<FolderHandler> handler_;
};

TEST_F(ProviderCallbackTest, EachRefusalIsLoggedAndAnsweredWithItsVerdict) {
  // Only TryLater gives busy and only MovingInBackground gives failed; the other five refusals
  // share the verdict refused.
  const std::vector<std::pair<Refusal, CallbackVerdict>> cases = {
      {Refusal::TryLater, CallbackVerdict::busy},
      {Refusal::MovingInBackground, CallbackVerdict::failed},
      {Refusal::ContainsOwnShare, CallbackVerdict::refused},
      {Refusal::AskFirst, CallbackVerdict::refused},
      {Refusal::ReadOnly, CallbackVerdict::refused},
      {Refusal::MoveNotPossible, CallbackVerdict::refused},
      {Refusal::InvalidName, CallbackVerdict::refused},
  };
  for (const auto& [refusal, verdict] : cases) {
    SCOPED_TRACE(std::string(refusal_name(refusal)));
    // A new capture for each case keeps the count of two below to this case's own deletion and
    // rename.
    client::log::Capture logs;
    refusal_ = refusal;
    EXPECT_EQ(notify_delete(*state_, win::DeleteNotice{{bytes_of("u/n:1"), abs("a.txt"), std::nullopt}, false}),
              verdict);
    EXPECT_EQ(notify_rename(*state_, rename(abs("a.txt"), abs("b.txt"), true, true)), verdict);
    const auto texts = logs.texts("lockwren_win_provider::win::bridge");
    // The checks below index both lines, so a wrong count has to end the test here.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("verwijderen geweigerd"), std::string::npos);
    EXPECT_NE(texts[1].find("hernoemen geweigerd"), std::string::npos);
    EXPECT_NE(texts[1].find(std::string(refusal_name(refusal))), std::string::npos);
  }
  refusal_.reset();
  // With the refusal taken away the same hook allows the deletion, even though this notice has an
  // empty identity.
  EXPECT_EQ(notify_delete(*state_, win::DeleteNotice{{{}, abs("a.txt"), std::nullopt}, false}), CallbackVerdict::allow);
}

TEST_F(ProviderCallbackTest, WithoutTheRulesDeletionsAndRenamesFail) {
  // The hooks are gone from the state, not merely silent: a missing rule set must give failed and
  // never pass for an allowed request.
  state_->with_inner([](ProviderInner& inner) { inner.callback_rules.reset(); });
  EXPECT_EQ(delete_verdict(*state_, {}, abs("a.txt")), CallbackVerdict::failed);
  EXPECT_EQ(notify_rename(*state_, rename(abs("a.txt"), abs("b.txt"), true, true)), CallbackVerdict::failed);
}

TEST_F(ProviderCallbackTest, RenamesInsideAskTheRulesAndFromOutsideAreAllowed) {
  place_folder("", "Map");
  EXPECT_EQ(notify_rename(*state_, rename(abs("a.txt"), abs("Map/b.txt"), true, true)), CallbackVerdict::allow);
  EXPECT_EQ(notify_rename(*state_, rename("/elders/c.txt", abs("c.txt"), false, true)), CallbackVerdict::allow);
  // Two renames were allowed but only one was asked about: the move from outside never reached the
  // rules. What the rules see is the target, split into parent and name, not the source.
  EXPECT_EQ(asked(), std::vector<std::string>{abs("Map") + "|b.txt"});
}

TEST_F(ProviderCallbackTest, ATargetWithoutAUsableFinalNameIsDeniedWithoutAskingTheRules) {
  // The root path has no final name, ".." and "." are not names of their own, and the byte 0xff
  // cannot occur in valid UTF-8.
  for (const std::string& target : {std::string("/"), abs("Map/.."), abs("Map/."), abs("fout\xff.txt")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(notify_rename(*state_, rename(abs("a.txt"), target, true, true)), CallbackVerdict::refused);
  }
  // refusal_ is empty, so the hook would have allowed these; the refusal has to come from the
  // check of the name before it.
  EXPECT_TRUE(asked().empty());
}

TEST_F(ProviderCallbackTest, AnAllowedMoveOutOfTheFolderIsReviewedThreeSecondsLater) {
  place_file("", "weg.txt", 10, "u/weg:1");
  place_file("", "blijf.txt", 10, "u/blijf:1");
  handler_ = std::make_shared<FolderHandler>(*files_, root_, bridge_, pool_, std::make_shared<FetchCounters>(), true);
  // Taken before the notice is sent, so the time measured below cannot come out shorter than the
  // real delay.
  const auto started = std::chrono::steady_clock::now();
  auto out = rename(abs("weg.txt"), "/elders/weg.txt", true, false);
  out.identity = bytes_of("u/weg:1");
  EXPECT_EQ(handler_->notify_rename(out), CallbackVerdict::allow);
  // Set between the two moves, so the first is allowed and the second refused; only the first may
  // lead to a review.
  refusal_ = Refusal::AskFirst;
  auto refused = rename(abs("blijf.txt"), "/elders/blijf.txt", true, false);
  refused.identity = bytes_of("u/blijf:1");
  EXPECT_EQ(handler_->notify_rename(refused), CallbackVerdict::refused);
  // Bare paths without a bar show that a move out of the folder is put to the deletion rule, with
  // the source path, and not to the rename rule.
  EXPECT_EQ(asked(), (std::vector<std::string>{abs("weg.txt"), abs("blijf.txt")}));

  ASSERT_TRUE(bridge_->wait_until([&] { return !bridge_->revoked.empty(); }));
  // The bound sits 100 ms below the three seconds to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  // A mistaken review of blijf.txt would fall due just after that of weg.txt, since both notices
  // were sent close together. The extra half second gives it time to show up before the list is
  // compared.
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(bridge_->mu);
  EXPECT_EQ(bridge_->revoked, (std::vector<std::pair<std::string, std::string>>{{"u/weg:1", abs("weg.txt")}}));
}

TEST_F(ProviderCallbackTest, DeleteCompletionsRecordRefusedKeysAndReviewWhatStayed) {
  place_file("", "nog.txt", 10, "u/nog:1");
  handler_ = std::make_shared<FolderHandler>(*files_, root_, bridge_, pool_, std::make_shared<FetchCounters>(), true);
  const auto completion = [&](std::string identity, std::string path, bool refused, bool gone) {
    return win::DeleteCompletion{bytes_of(identity), abs(path), false, refused, gone};
  };
  handler_->notify_delete_completion(completion("u/gone:1", "weg.txt", false, true));
  // The deletion was not refused and the file is gone, so nothing is left to do and no wake is
  // set.
  EXPECT_FALSE(state_->wake.take());
  handler_->notify_delete_completion(completion("onherkenbaar", "x.txt", true, true));
  // The identity cannot be split into key and version, so there is no key to record, yet a refused
  // deletion still wakes the provider.
  EXPECT_TRUE(state_->wake.take());
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.refused_deletions.empty(); }));
  handler_->notify_delete_completion(completion("u/geweigerd:4", "y.txt", true, true));
  EXPECT_TRUE(state_->wake.take());
  // The key is recorded without its version: "u/geweigerd:4" becomes "u/geweigerd".
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.refused_deletions; }),
            std::set<std::string>{"u/geweigerd"});

  // Not refused, but the file is still there: this is the case that gets reviewed, and the review
  // takes the deletion back through the bridge.
  handler_->notify_delete_completion(completion("u/nog:1", "nog.txt", false, false));
  ASSERT_TRUE(bridge_->wait_until([&] { return !bridge_->revoked.empty(); }));
  std::lock_guard lock(bridge_->mu);
  EXPECT_EQ(bridge_->revoked, (std::vector<std::pair<std::string, std::string>>{{"u/nog:1", abs("nog.txt")}}));
}

TEST_F(ProviderCallbackTest, ARefusedDeletionIsRestoredAfterTheRetryDelay) {
  std::atomic<int> restores{0};
  rules_->restore_refused = [&](ProviderState& state) {
    // The refused key is still recorded when the restore runs, so the hook can see what it has to
    // put back.
    EXPECT_EQ(state.with_inner([](ProviderInner& inner) { return inner.refused_deletions.size(); }), 1u);
    restores.fetch_add(1);
  };
  note_refused_deletion(*state_, "u/n");
  // The delay is five seconds on the test's clock: four must not set it off, and one more must.
  // The short real sleep gives a premature alarm the chance to run and be caught.
  clock_->advance(4s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restores.load(), 0);
  clock_->advance(1s);
  // The restore runs on another thread, so the test polls in real time, for at most 200 times 10
  // ms, or about two seconds.
  for (int i = 0; i < 200 && restores.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restores.load(), 1);
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.restore_alarms.empty(); }));
}

TEST_F(ProviderCallbackTest, ACancelStopsEveryOverlappingRequestOfItsTransferOnly) {
  handler_ = std::make_shared<FolderHandler>(*files_, root_, bridge_, pool_, std::make_shared<FetchCounters>(), true);
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  // The last three numbers are the transfer and its range: three entries belong to transfer 9 and
  // one to transfer 8.
  const std::vector<win::PendingFetch> entries = {{{}, nullptr, 9, 0, 8192},
                                                  {{}, nullptr, 9, 4096, 16384},
                                                  {{}, nullptr, 9, 16384, 20480},
                                                  {{}, nullptr, 8, 0, 8192}};
  {
    // The block gives the lock back before the cancel, which has to go through the same pending
    // entries.
    std::lock_guard lock(pool_->pending_lock);
    std::uint64_t id = 0;
    // Each entry is copied to receive a flag of its own; flags shares that pointer, so the test
    // can read what the cancel set.
    for (auto entry : entries) {
      entry.cancel = flags.emplace_back(std::make_shared<std::atomic<bool>>(false));
      pool_->pending[id++] = entry;
    }
  }
  // Overlaps the first two; touches the third only at its start.
  handler_->cancel_fetch_data(win::CancelFetch{{}, 9, 4096, 12288});
  EXPECT_TRUE(flags[0]->load());
  EXPECT_TRUE(flags[1]->load());
  // The cancel starts at 4096 and is 12288 long, so it ends at 16384, exactly where this entry
  // begins. Meeting at an edge is not an overlap.
  EXPECT_FALSE(flags[2]->load());
  // The range 0 to 8192 does overlap, but it belongs to transfer 8.
  EXPECT_FALSE(flags[3]->load());
  std::lock_guard lock(pool_->pending_lock);
  // These entries were put in by hand and have no worker behind them that would remove them.
  pool_->pending.clear();
}

// Counts the ranges a request fails.
struct FailureCount final : win::TransferChannel {
  // The counter lives in the test and is held by reference, because the request owns the channel
  // and the count is read after the request has been handed over.
  explicit FailureCount(std::atomic<int>& n) : failures(n) {}
  win::CfOutcome<void> transfer_data(std::int64_t, std::span<const std::uint8_t>) override { return {}; }
  win::CfOutcome<void> transfer_failure(std::int64_t, std::int64_t, win::FetchFailure) override {
    ++failures;
    return {};
  }
  win::CfOutcome<void> report_progress(std::int64_t, std::int64_t) override { return {}; }
  std::atomic<int>& failures;
};

TEST_F(ProviderCallbackTest, AFetchWhileThePoolStopsFailsAtOnceAndLeavesNoPendingEntry) {
  handler_ = std::make_shared<FolderHandler>(*files_, root_, bridge_, pool_, std::make_shared<FetchCounters>(), true);
  win::signal_pool_stop(*pool_);
  std::atomic<int> failures{0};
  handler_->fetch_data(win::FetchInfo{{bytes_of("u/n:1"), abs("a.bin"), std::nullopt}, 4, 8192, 0, 8192},
                       win::FetchRequest(std::make_unique<FailureCount>(failures), 4, 8192, 0, 8192));
  // Read without any waiting, so the failure must have been reported before fetch_data returned,
  // and as one range for the whole 8192 bytes.
  EXPECT_EQ(failures.load(), 1);
  EXPECT_TRUE(bridge_->fetched.empty());
  std::lock_guard lock(pool_->pending_lock);
  EXPECT_TRUE(pool_->pending.empty());
}

TEST_F(ProviderCallbackTest, PathsBelowTheFolderAreFoundWhateverTheirCase) {
  std::string upper = root_;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
  // through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The root itself gives an empty path, which differs from no path at all. A path with ".." is
  // turned down even where it would end up inside the folder, and root_ followed by "Extra" is a
  // sibling that merely starts with the same text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {abs("Map/a.txt"), "Map/a.txt"},
      {upper + "/Map/a.txt", "Map/a.txt"},
      {root_, ""},
      {root_ + "/", ""},
      {abs("Map/../a.txt"), std::nullopt},
      {root_ + "Extra/a.txt", std::nullopt},
      {"/elders/a.txt", std::nullopt},
      {"Map/a.txt", "Map/a.txt"},
      {"../a.txt", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(relative_to_root(*state_, path), expected);
  }
}

}  // namespace
}  // namespace lockwren::provider::test
