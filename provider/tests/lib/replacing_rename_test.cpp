// A rename onto a recorded file, through the model's rename callback and
// the watcher's report, with a real engine on the loopback server.
#include <lockwren/provider/replacing_rename.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/deletion_requests.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/round_postponed.hpp>
#include <lockwren/provider/unknown_placeholders.hpp>
#include <lockwren/provider/win/watcher.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

#include "local_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {
namespace {

using Tag = LocalChange::Tag;

class ReplacingRenameTest : public LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    if (HasFatalFailure()) return;
    b_ = remote_file(root_key_, "B.txt", "oud van B");
    show(b_, "", "oud van B");
  }
  // A.txt and C.txt beside B, shown as placeholders.
  void a_and_c_beside_b() {
    a_ = remote_file(root_key_, "A.txt", "van A");
    show(a_, "", "van A");
    c_ = remote_file(root_key_, "C.txt", "van C");
    show(c_, "", "van C");
  }
  // A and C beside B, the root connected, and A renamed onto B; when
  // recorded, the local pass has looked at B since.
  void rename_a_onto_b(bool recorded) {
    a_and_c_beside_b();
    connect(true);
    ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
    if (recorded) change(Tag::changed, "B.txt");
  }
  // After C was renamed onto B as well: B holds C's bytes, A and C are gone.
  void expect_b_ends_with_c() {
    EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(b_.key)->second), "van C");
    EXPECT_TRUE(facade_->item_view(a_.key).value()->trashed);
    EXPECT_TRUE(facade_->item_view(c_.key).value()->trashed);
    EXPECT_EQ(identity_at("B.txt")->key, b_.key);
  }
  // At the nth seam call `call` (any when empty) for path, whose access or
  // flags hold `access`, `from` is renamed over `to` there and then: a
  // user's rename at that very moment. The call then answers `answer` (none:
  // made as asked). renamed_ tells it came.
  void rename_at(std::string call, const std::string& path, std::string from, std::string to,
                 std::uint32_t access = 0, int nth = 1, std::optional<platform::cf::HResult> answer = {}) {
    renamed_ = false;
    faulty_->before = [this, call, full = abs(path), from, to, access, nth, answer, seen_calls = 0](
                          std::string_view seen, const std::string& at,
                          std::uint32_t arg) mutable -> std::optional<platform::cf::HResult> {
      if (renamed_ || !(call.empty() || seen == call) || at != full || (arg & access) != access) return std::nullopt;
      if (++seen_calls < nth) return std::nullopt;
      renamed_ = true;
      EXPECT_TRUE(shell_->rename(from, to, true));
      return answer;
    };
  }
  // The remote pass for B alone.
  void apply_b() {
    std::lock_guard lock(state_->apply_lock);
    HydrateList hydrate;
    apply_remote_item(*state_, b_.key, 0, hydrate);
  }
  ffi::ItemRecord a_, b_, c_;
  bool renamed_ = false;
};

TEST_F(ReplacingRenameTest, RenamingAOntoBModifiesBAndDeletesA) {
  const auto a = remote_file(root_key_, "A.txt", "nieuw van A");
  show(a, "", "nieuw van A");
  connect(true);
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  // Allowed before it happened, and nothing queued until the disk shows it.
  EXPECT_EQ(renames_, std::vector<std::optional<Refusal>>{std::nullopt});
  EXPECT_TRUE(open_work().empty());

  change(Tag::changed, "B.txt");
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kModifyOp, b_.key}, {kDeleteOp, a.key}}));
  EXPECT_FALSE(indexed(a.key));
  const auto record = indexed_record(*state_, b_.key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size, 11u);
  EXPECT_EQ(record->content_hash, facade_->hash_local_file((setup_.folder_root() / "bron-A.txt").string()).value());
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.queued_identity_keys; }),
            std::set<std::string>{b_.key});

  // The next round writes B's identity onto the file.
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  EXPECT_EQ(identity_at("B.txt"), (ItemIdentity{b_.key, b_.version}));
  EXPECT_TRUE(shell_->state("B.txt")->in_sync);
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.queued_identity_writes.empty(); }));
  EXPECT_EQ(open_work().size(), 2u);
  push_and_pull();
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(b_.key)->second), "nieuw van A");
  EXPECT_TRUE(facade_->item_view(a.key).value()->trashed);
}

// The whole road: the rename callback, then the watcher's worker handing the
// target over to local change handling.
TEST_F(ReplacingRenameTest, TheWatcherShowsTheReplacementAndItIsQueuedOnce) {
  using namespace std::chrono_literals;
  const auto a = remote_file(root_key_, "A.txt", "van A");
  show(a, "", "van A");
  connect(true);
  auto watcher_side = std::make_shared<RecordingReconciliation>();
  std::atomic<bool> forward{false};
  watcher_side->on_change = [&](const LocalChange& change) {
    if (forward.load()) handle_local_changes(*state_, change);
  };
  auto first_sync = std::make_shared<win::FirstSyncSignal>();
  auto watcher = win::spawn_watcher_threads(*files_,
                                            win::WatchConfig{root_, 100ms, watcher_side, fs_, suppressed_, first_sync,
                                                             std::make_shared<win::WatchStats>(), 65536});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(first_sync->wait_for(10s));
  bool reading = false;  // a probe made before the first read is not recorded
  for (int i = 0; i < 40 && !reading; ++i) {
    ASSERT_TRUE(shell_->create_file("peiling-" + std::to_string(i) + ".txt", bytes_of("p")));
    reading = watcher_side->wait_until([&] { return !watcher_side->changes.empty(); }, 500ms);
  }
  ASSERT_TRUE(reading);
  forward.store(true);

  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  std::vector<QueuedWork> work;
  for (int i = 0; i < 100 && work.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    work = open_work();
  }
  EXPECT_EQ(work, (std::vector<QueuedWork>{{kModifyOp, b_.key}, {kDeleteOp, a.key}}));
  std::this_thread::sleep_for(1s);  // later reports of the same change queue nothing more
  EXPECT_EQ(open_work().size(), 2u);
}

// A second rename onto B before the first one settled is a rename of its
// own: the identity the first one left to write is not put over the second
// file, and a moved file the second rename destroyed before it was recorded
// goes as well. B ends with the last file put there. The parameter: whether
// the first rename was recorded before the second came.
class SecondRenameTest : public ReplacingRenameTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondRenameTest, ASecondRenameOntoBBeforeTheFirstSettledIsARenameOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(GetParam()));
  ASSERT_TRUE(shell_->rename("C.txt", "B.txt", true));
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  change(Tag::changed, "B.txt");
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  EXPECT_FALSE(indexed(a_.key));
  EXPECT_FALSE(indexed(c_.key));
  push_and_pull();
  expect_b_ends_with_c();
}

INSTANTIATE_TEST_SUITE_P(FirstRecorded, SecondRenameTest, ::testing::Bool());

// A moved on before its rename onto B was recorded, over C or to a free
// name: B was replaced and is gone with it, and the last name holds A's
// bytes.
class MovedOnTest : public ReplacingRenameTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MovedOnTest, AFileMovedOnBeforeItsRenameOntoBWasRecordedTakesBAlong) {
  const std::string to = GetParam();
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(false));
  ASSERT_TRUE(shell_->rename("B.txt", to, true));
  change(Tag::changed, to);
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  EXPECT_FALSE(indexed(b_.key));
  push_and_pull();
  const auto shown = identity_at(to);
  ASSERT_TRUE(shown);
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(shown->key)->second), "van A");
  EXPECT_TRUE(facade_->item_view(b_.key).value()->trashed);
  if (to == "C.txt") {
    EXPECT_FALSE(indexed(a_.key));
    EXPECT_TRUE(facade_->item_view(a_.key).value()->trashed);
    EXPECT_EQ(shown->key, c_.key);
  }
}

INSTANTIATE_TEST_SUITE_P(OverAnotherOrNot, MovedOnTest, ::testing::Values("C.txt", "D.txt"));

// The round may look at B after A's rename onto it was announced and
// before it happened, and A may move on over C before the round looks
// again: B, which A replaced, goes as well, though no later look at B
// was asked for.
TEST_F(ReplacingRenameTest, BReplacedByAFileThatMovedOnAfterAnEarlyLookGoesAsWell) {
  a_and_c_beside_b();
  connect(false);
  auto round = [&] {
    auto paths = state_->with_inner([](ProviderInner& inner) { return std::exchange(inner.retry_paths, {}); });
    for (const auto& path : paths) handle_local_change(*state_, path, false);
  };
  EXPECT_EQ(handle_rename(*state_, identity_bytes(a_.key, a_.version), root_, "B.txt"), std::nullopt);
  round();
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  EXPECT_EQ(handle_rename(*state_, identity_bytes(a_.key, a_.version), root_, "C.txt"), std::nullopt);
  ASSERT_TRUE(shell_->rename("B.txt", "C.txt", true));
  round();
  round();
  push_and_pull();
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(c_.key)->second), "van A");
  EXPECT_TRUE(facade_->item_view(a_.key).value()->trashed);
  EXPECT_TRUE(facade_->item_view(b_.key).value()->trashed);
  EXPECT_EQ(identity_at("C.txt")->key, c_.key);
}

// C renamed over B just after A was, while the round records A's rename:
// the round saw A's file at B before C's rename, and C's old place empty
// after it. C is the file at B now, not one replaced in turn: it stays,
// and B ends with C's bytes.
TEST_F(ReplacingRenameTest, AFileRenamedOverBWhileTheFirstIsRecordedIsNotTakenForReplacedInTurn) {
  a_and_c_beside_b();
  connect(false);
  EXPECT_EQ(handle_rename(*state_, identity_bytes(a_.key, a_.version), root_, "B.txt"), std::nullopt);
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  EXPECT_EQ(handle_rename(*state_, identity_bytes(c_.key, c_.version), root_, "B.txt"), std::nullopt);
  rename_at("", "C.txt", "C.txt", "B.txt");
  change(Tag::changed, "B.txt");
  ASSERT_TRUE(renamed_);
  faulty_->before = nullptr;
  for (int round = 0; round < 2; ++round) {
    for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  }
  push_and_pull();
  expect_b_ends_with_c();
  EXPECT_EQ(shell_->read("B.txt").value(), bytes_of("van C"));
}

// The first rename onto B lands while a second one, not recorded yet, has
// put C there: B's new version must not be put over C's file, or C's move
// is lost and B keeps the first file's bytes on the server.
TEST_F(ReplacingRenameTest, BsLandedVersionWaitsForASecondRenameNotRecordedYet) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(true));
  ASSERT_TRUE(shell_->rename("C.txt", "B.txt", true));
  push_and_pull();
  apply_b();
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  push_and_pull();
  apply_b();
  expect_b_ends_with_c();
  EXPECT_EQ(shell_->read("B.txt").value(), bytes_of("van C"));
}

// The same second rename, made just as B's landed version is written onto
// the file, after the look that found B's own file there: C's file keeps its
// identity and bytes, and is recorded as the replacement it is.
TEST_F(ReplacingRenameTest, BsLandedVersionIsNotWrittenOverAFileRenamedThereJustThen) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(true));
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  ASSERT_EQ(identity_at("B.txt")->key, b_.key);
  push_and_pull();
  rename_at("open_with_oplock", "B.txt", "C.txt", "B.txt");
  apply_b();
  ASSERT_TRUE(renamed_);
  faulty_->before = nullptr;
  EXPECT_EQ(identity_at("B.txt")->key, c_.key);
  change(Tag::changed, "B.txt");
  push_and_pull();
  apply_b();
  expect_b_ends_with_c();
  EXPECT_EQ(shell_->read("B.txt").value(), bytes_of("van C"));
}

// B removed elsewhere, and C renamed over B.txt just as B's file is
// removed here: C's file stays, and is recorded as the rename it is.
TEST_F(ReplacingRenameTest, BsRemovalElsewhereLeavesAFileRenamedThereJustThen) {
  c_ = remote_file(root_key_, "C.txt", "van C");
  show(c_, "", "van C");
  connect(true);
  ASSERT_TRUE(facade_->queue_delete_tree(b_.key, b_.version));
  push_and_pull();
  rename_at("create_file", "B.txt", "C.txt", "B.txt", platform::cf::kDelete);
  apply_b();
  ASSERT_TRUE(renamed_);
  faulty_->before = nullptr;
  ASSERT_TRUE(shell_->read("B.txt"));
  EXPECT_EQ(identity_at("B.txt")->key, c_.key);
  for (int round = 0; round < 3; ++round) {
    apply_b();
    for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  }
  push_and_pull();
  const auto c = facade_->item_view(c_.key).value();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->trashed);
  EXPECT_EQ(c->name, "B.txt");
  EXPECT_EQ(shell_->read("B.txt").value(), bytes_of("van C"));
}

// The same second rename, made while the round reads the file it left B's
// identity for: the read finds that file gone and nothing yet in its place.
// Nothing is written then, and C's file keeps its identity.
TEST_F(ReplacingRenameTest, AnIdentityLeftToWriteIsNotPutOnAFileRenamedThereDuringTheRead) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(true));
  // The round's first read of B.txt sees A's file; the second is the write's.
  rename_at("basic_info", "B.txt", "C.txt", "B.txt", 0, 2, platform::cf::kErrorFileNotFound);
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  ASSERT_TRUE(renamed_);
  faulty_->before = nullptr;
  EXPECT_EQ(identity_at("B.txt")->key, c_.key);
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  change(Tag::changed, "B.txt");
  push_and_pull();
  apply_b();
  expect_b_ends_with_c();
}

// A second rename onto B that happens just as the identity the first one
// left is written (after it was looked at): that file keeps its own
// identity and is recorded as a replacement of its own.
TEST_F(ReplacingRenameTest, AnIdentityLeftToWriteIsNotPutOnAFileRenamedThereMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(true));
  rename_at("open_with_oplock", "B.txt", "C.txt", "B.txt");
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  ASSERT_TRUE(renamed_);
  faulty_->before = nullptr;
  change(Tag::changed, "B.txt");
  push_and_pull();
  expect_b_ends_with_c();
}

// A file moved over B and removed at once: the removal's callback may carry
// the moved file's identity, read before the round wrote B's onto the file.
// The file removed is B's next version, and B goes as well.
TEST_F(ReplacingRenameTest, ARemovalAskedWithTheMovedIdentityAfterBsWasWrittenRemovesB) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(true));
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  ASSERT_EQ(identity_at("B.txt")->key, b_.key);
  auto rules = std::make_shared<CallbackRules>();
  rules->handle_delete_request = handle_delete_request;
  state_->with_inner([&](ProviderInner& inner) { inner.callback_rules = rules; });
  const win::DeleteNotice read_before{{identity_bytes(a_.key, a_.version), abs("B.txt"), std::nullopt}};
  EXPECT_EQ(notify_delete(*state_, read_before), win::CallbackVerdict::allow);
  push_and_pull();
  EXPECT_TRUE(facade_->item_view(a_.key).value()->trashed);
  EXPECT_TRUE(facade_->item_view(b_.key).value()->trashed);
}

// The same removal before the round wrote B's identity, and then a look at
// the file that read the moved identity: the moved file, forgotten and its
// deletion on its way, is not taken back with a rename after its deletion.
TEST_F(ReplacingRenameTest, ALookWithTheMovedIdentityAfterBsRemovalQueuesNoRename) {
  hooks_->unindexed_placeholder = handle_unindexed_placeholder;
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(true));
  auto rules = std::make_shared<CallbackRules>();
  rules->handle_delete_request = handle_delete_request;
  state_->with_inner([&](ProviderInner& inner) { inner.callback_rules = rules; });
  const win::DeleteNotice removal{{identity_bytes(a_.key, a_.version), abs("B.txt"), std::nullopt}};
  EXPECT_EQ(notify_delete(*state_, removal), win::CallbackVerdict::allow);
  handle_local_change(*state_, "B.txt", false);
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kModifyOp, b_.key}, {kDeleteOp, a_.key}, {kDeleteOp, b_.key}}));
  EXPECT_FALSE(indexed(a_.key));
}

// The removal's callback may come while the round is settling the same
// move (callbacks do not wait for the round), and cannot read the file
// then: it still acts on B, and B goes as well.
TEST_F(ReplacingRenameTest, ARemovalAskedWhileTheRoundSettlesTheMoveRemovesB) {
  ASSERT_NO_FATAL_FAILURE(rename_a_onto_b(false));
  auto rules = std::make_shared<CallbackRules>();
  rules->handle_delete_request = handle_delete_request;
  state_->with_inner([&](ProviderInner& inner) { inner.callback_rules = rules; });
  std::atomic<bool> asked{false};
  const auto round = std::this_thread::get_id();
  std::future<win::CallbackVerdict> removal;
  faulty_->before = [&](std::string_view call, const std::string& path,
                        std::uint32_t) -> std::optional<platform::cf::HResult> {
    if (call != "read" || path != abs("B.txt")) return std::nullopt;
    if (std::this_thread::get_id() != round) return platform::cf::kErrorSharingViolation;
    if (!asked.exchange(true)) {
      removal = std::async(std::launch::async, [&] {
        return notify_delete(*state_, {{identity_bytes(a_.key, a_.version), abs("B.txt"), std::nullopt}});
      });
      (void)removal.wait_for(std::chrono::seconds(1));
    }
    return std::nullopt;
  };
  change(Tag::changed, "B.txt");
  ASSERT_TRUE(asked);
  EXPECT_EQ(removal.get(), win::CallbackVerdict::allow);
  faulty_->before = nullptr;
  push_and_pull();
  EXPECT_TRUE(facade_->item_view(a_.key).value()->trashed);
  EXPECT_TRUE(facade_->item_view(b_.key).value()->trashed);
}

// The moved file's deletion may be turned away for now (here: its node is
// held by a move being sent): the round queues it once it can.
TEST_F(ReplacingRenameTest, AMovedFilesDeletionTurnedAwayIsQueuedLater) {
  const auto a = remote_file(root_key_, "A.txt", "van A");
  show(a, "", "van A");
  ASSERT_TRUE(facade_->queue_rename(a.key, a.version, std::nullopt, "A2.txt"));
  const sync::Uuid node = ffi::parse_item_key(a.key)->second;
  auto held = [&](bool on) {
    auto done = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) {
      auto& db = tx.db();
      if (!on) return db.execute("DELETE FROM op_deps");
      return db.execute("INSERT INTO op_deps (move_id, op_id, role) SELECT 1, op_id, ?2 FROM outbox WHERE node_id = ?1",
                        {node, std::string(sync::kDeleteRole)});
    });
    auto state = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) {
      return tx.db().execute("UPDATE outbox SET state = ?2 WHERE node_id = ?1", {node, on ? 2 : 7});
    });
    return done && state;
  };
  ASSERT_TRUE(held(true));
  auto deletions_of_a = [&] {
    const auto work = open_work();
    return std::count(work.begin(), work.end(), QueuedWork{kDeleteOp, a.key});
  };
  connect(true);
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  change(Tag::changed, "B.txt");
  EXPECT_FALSE(indexed(a.key));
  EXPECT_EQ(deletions_of_a(), 0);
  ASSERT_TRUE(held(false));
  work_deferred_deletions(*state_, {});
  EXPECT_EQ(deletions_of_a(), 1);
  push_and_pull();
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(b_.key)->second), "van A");
  EXPECT_TRUE(facade_->item_view(a.key).value()->trashed);
}

// An announced rename may still fail: nothing may reach the server before
// the disk shows it.
TEST_F(ReplacingRenameTest, AnAnnouncedReplacementThatDidNotHappenQueuesNothing) {
  const auto a = remote_file(root_key_, "A.txt", "A");
  show(a, "", "A");
  EXPECT_EQ(handle_rename(*state_, identity_bytes(a.key, a.version), root_, "B.txt"), std::nullopt);
  EXPECT_TRUE(open_work().empty());
  EXPECT_TRUE(indexed(a.key));
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  EXPECT_TRUE(open_work().empty());
  EXPECT_EQ(identity_at("B.txt"), (ItemIdentity{b_.key, b_.version}));
}

TEST_F(ReplacingRenameTest, ANewFileRenamedOntoBWithdrawsItsCreation) {
  ASSERT_TRUE(shell_->create_file("A.txt", bytes_of("vers")));
  change(Tag::new_file, "A.txt");
  const auto created = open_work();
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(created[0].kind, kCreateFileOp);
  connect(true);
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  change(Tag::changed, "B.txt");
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kModifyOp, b_.key}}));
  EXPECT_FALSE(indexed(created[0].item_key));
}

TEST_F(ReplacingRenameTest, AParkedOccupantIsModifiedOnItsParkedVersion) {
  const auto a = remote_file(root_key_, "A.txt", "A");
  show(a, "", "A");
  state_->with_inner([&](ProviderInner& inner) { inner.parked_items[b_.key] = {"~$B.txt", b_.version}; });
  connect(true);
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  change(Tag::changed, "B.txt");
  EXPECT_EQ(open_work().front(), (QueuedWork{kModifyOp, b_.key}));
  EXPECT_EQ(indexed_record(*state_, b_.key)->version, b_.version);
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.queued_identity_keys.empty(); }));
}

TEST_F(ReplacingRenameTest, AnOccupantInAFolderThisAccountMayOnlyReadIsRefused) {
  const auto a = remote_file(root_key_, "A.txt", "A");
  show(a, "", "A");
  connect(false);
  ASSERT_TRUE(shell_->rename("A.txt", "B.txt", true));
  make_read_only();
  ItemRecord moved = *indexed_record(*state_, a.key);
  ItemRecord occupant = *indexed_record(*state_, b_.key);
  EXPECT_EQ(replace_by_rename(*state_, moved, occupant, "", "B.txt"), Refusal::ReadOnly);
  EXPECT_TRUE(open_work().empty());
}

}  // namespace
}  // namespace lockwren::provider::test
