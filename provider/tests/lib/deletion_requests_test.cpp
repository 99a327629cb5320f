// The verdict on deletions Windows announces, over a real sync root
// (SimShell deletes through the provider's callback) and a real engine on
// the loopback server.
#include <lockwren/provider/deletion_requests.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "deletion_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeletionTarget = "lockwren_win_provider::local";

// The real decision is installed as the deletion rule, so a test can go two ways: shell_->remove()
// deletes on the model disk and passes through the callback, while ask() calls the decision
// directly and leaves the disk alone.
class DeletionRequestTest : public DeletionFixture {
 protected:
  void SetUp() override {
    DeletionFixture::SetUp();
    if (HasFatalFailure()) return;
    rules_->handle_delete_request = handle_delete_request;
    connect_deletions();
  }

  // An empty result means that the deletion may go ahead; otherwise it names the reason for
  // refusing.
  std::optional<Refusal> ask(const std::string& key, std::uint64_t version, const std::string& rel) {
    return handle_delete_request(*state_, identity_bytes(key, version), abs(rel));
  }

  bool refused_noted(const std::string& key) { return inner().refused_deletions.count(key) != 0; }

  // An item key in the unit that the engine has never heard of.
  std::string unknown_key() const { return unit_key() + "/0b7c4e2a-94c1-4a43-9d35-2f1e9f3d8c10"; }
};

TEST_F(DeletionRequestTest, AFileDeletedInTheFolderIsQueuedAndItsUnitHeld) {
  const auto a = remote_file(root_key_, "a.txt", "inhoud");
  show(a, "", "inhoud");
  client::log::Capture capture;
  ASSERT_TRUE(shell_->remove("a.txt"));
  EXPECT_FALSE(shell_->state("a.txt"));
  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{a.key}));
  // Allowing the deletion also takes the item out of the index, in the same request that queues it
  // and holds its unit.
  EXPECT_FALSE(indexed(a.key));
  EXPECT_EQ(current_holds(*state_), (std::set<std::string>{unit_key()}));
  EXPECT_TRUE(inner().refused_deletions.empty());
  const auto lines = capture.texts(kDeletionTarget);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("verwijderverzoek"), std::string::npos);
  // The request is logged even when it is allowed, with "geen" in the place of a refusal.
  EXPECT_NE(lines[0].find("weigering=geen"), std::string::npos) << lines[0];
}

TEST_F(DeletionRequestTest, AnIdentityThatDoesNotParseIsAllowedWithoutALogLine) {
  client::log::Capture capture;
  const std::string junk = "geen identiteit";
  // Without a key there is nothing to decide about, so the placeholder may go, and no line is
  // logged for it.
  EXPECT_EQ(handle_delete_request(*state_, bytes_of(junk), abs("x")), std::nullopt);
  EXPECT_TRUE(capture.texts(kDeletionTarget).empty());
}

TEST_F(DeletionRequestTest, WhatTheProviderDeletesItselfIsAllowedEvenUnknownToTheEngine) {
  const std::string key = unit_key() + "/5a0f2c1e-0000-4000-8000-000000000001";
  // Only the key is entered, and no item with that key was ever made, so the answer must come from
  // this set and not from the engine.
  state_->with_inner([&](ProviderInner& inner) { inner.own_deletions.insert(key); });
  EXPECT_EQ(ask(key, 3, "weg.txt"), std::nullopt);
}

TEST_F(DeletionRequestTest, AParkedPlaceholderIsAllowedOnlyAtItsParkedName) {
  const auto a = remote_file(root_key_, "a.txt", "a");
  state_->with_inner([&](ProviderInner& inner) { inner.parked_items[a.key] = {"~$a.txt", a.version}; });
  make_read_only();  // the full decision would refuse
  // The name differs from the parked one, so the request goes on to the full decision, and the
  // parked entry has to survive it.
  EXPECT_EQ(ask(a.key, a.version, "elders.txt"), Refusal::ReadOnly);
  EXPECT_EQ(inner().parked_items.count(a.key), 1U);
  // The parked name is "~$a.txt", so names are compared without regard to case. The match uses up
  // the entry, which is why it is gone afterwards.
  EXPECT_EQ(ask(a.key, a.version, "~$A.TXT"), std::nullopt);
  EXPECT_EQ(inner().parked_items.count(a.key), 0U);
}

TEST_F(DeletionRequestTest, ItemsNeedingNoServerWorkAreAllowed) {
  const auto trashed = remote_file(root_key_, "oud.txt", "o");
  const auto pending = remote_file(root_key_, "dubbel.txt", "d");
  // Queued before the request, so that asking again meets an item whose deletion is already
  // waiting.
  ASSERT_TRUE(facade_->queue_delete_tree(pending.key, pending.version));
  // Marked in the store directly, because going through the facade would queue an operation and
  // spoil the check of the queue below.
  auto done = sync::with_write_tx(*engine_->store, [&](sync::Transaction& tx) {
    auto ids = ffi::parse_item_key(trashed.key);
    return tx.db().execute("UPDATE nodes SET trashed = 1 WHERE folder_id = ?1 AND node_id = ?2",
                           {ids->first, ids->second});
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(ask(unknown_key(), 1, "nooit.txt"), std::nullopt);
  EXPECT_EQ(ask(trashed.key, trashed.version, "oud.txt"), std::nullopt);
  EXPECT_EQ(ask(pending.key, pending.version, "dubbel.txt"), std::nullopt);
  // Still a single entry: the second request for the same item added nothing, and the unknown and
  // trashed items queued nothing.
  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{pending.key}));
}

TEST_F(DeletionRequestTest, RequestsThatCannotBeSettledNowAreTriedLater) {
  const auto committed = remote_file(root_key_, "a.txt", "a");
  struct Row {
    std::string label;
    std::string key;
    std::uint64_t version;
  };
  // Version 0 stands for an item that was never sent. This one was committed and has no record to
  // explain the 0, so no version is known to base the deletion on.
  const std::vector<Row> rows = {
      {"a unit's root has no parent", root_key_, 1},
      {"version 0 without a record has no base", committed.key, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ask(row.key, row.version, "x"), Refusal::TryLater);
    // The key is also remembered as refused, not just answered, so that what was refused can be
    // restored later.
    EXPECT_TRUE(refused_noted(row.key));
  }
  EXPECT_TRUE(queued_deletions().empty());
}

TEST_F(DeletionRequestTest, AReadOnlyUnitRefuses) {
  const auto a = remote_file(root_key_, "a.txt", "a");
  make_read_only();
  EXPECT_EQ(ask(a.key, a.version, "a.txt"), Refusal::ReadOnly);
  EXPECT_TRUE(refused_noted(a.key));
}

TEST_F(DeletionRequestTest, DeletingAMountPointIsRefusedWithOneQuestion) {
  const auto shared = mounted_unit("Samen");
  const auto inside = file_in(shared, "b.txt");
  show(shared.point, "");
  EXPECT_FALSE(shell_->remove("Samen"));
  // The second attempt is refused as well but must not add another question; the list below holds
  // exactly one.
  EXPECT_FALSE(shell_->remove("Samen"));
  EXPECT_TRUE(shell_->state("Samen"));
  const auto now = inner();
  // The refusal leaves three traces: a question for the user, the folder among the refused
  // folders, and its key among the refused deletions.
  EXPECT_EQ(now.discard_questions, (std::vector<DiscardQuestion>{{shared.point.key, "Samen", true}}));
  EXPECT_EQ(now.refused_folders, (std::set<std::string>{shared.point.key}));
  EXPECT_TRUE(now.refused_deletions.count(shared.point.key));
  EXPECT_TRUE(queued_deletions().empty());

  // For ten seconds a deletion inside the shared folder is refused too.
  EXPECT_EQ(ask(inside.key, inside.version, "Samen/b.txt"), Refusal::ContainsOwnShare);
  // Exactly ten seconds is already enough: the refusal no longer applies at its end point.
  fake_clock_->advance(10s);
  EXPECT_EQ(ask(inside.key, inside.version, "Samen/b.txt"), std::nullopt);
  EXPECT_TRUE(inner().hold_entries.empty());
}

TEST_F(DeletionRequestTest, AFolderHoldingAnOwnSharedFolderIsRefusedAndWhatWaitsUnderItWithdrawn) {
  const auto docs = remote_folder(root_key_, "Docs");
  const auto a = remote_file(docs.key, "a.txt", "a");
  const auto shared = mounted_unit("Samen", docs.key);
  // Queued while Docs was not yet refused, so the refusal has something below the folder to
  // withdraw.
  ASSERT_TRUE(facade_->queue_delete_tree(a.key, a.version));
  EXPECT_EQ(ask(docs.key, docs.version, "Docs"), Refusal::ContainsOwnShare);
  // Refusing the folder also takes back the deletion of Docs/a.txt, which otherwise would still go
  // to the server although its folder stays.
  EXPECT_TRUE(queued_deletions().empty());
  const auto now = inner();
  EXPECT_EQ(now.notices, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(now.refused_folders, (std::set<std::string>{docs.key}));
  // For ten seconds every deletion under the folder is refused.
  EXPECT_EQ(ask(a.key, a.version, "Docs/a.txt"), Refusal::ContainsOwnShare);
  fake_clock_->advance(10s);
  // After the wait the same request is decided on its own merits and allowed.
  EXPECT_EQ(ask(a.key, a.version, "Docs/a.txt"), std::nullopt);
}

TEST_F(DeletionRequestTest, ANeverSentFileWaitsForItsHeldUnit) {
  const auto source = setup_.folder_root() / "bron-nieuw.txt";
  client::testing::write_file(source, "nieuw");
  auto created = facade_->queue_new_file(root_key_, "nieuw.txt", source.string(), false);
  ASSERT_TRUE(created);
  // The record is what makes version 0 acceptable here: it shows that the file is known but was
  // never sent.
  ASSERT_TRUE(insert_record(*state_, record_from_item(created->item, root_key_, "nieuw.txt")));
  // The only difference from the next test: with the unit held the file is not pushed first, so
  // the deletion is set aside together with the unit it waits for.
  hold_unit(*state_, unit_key());
  EXPECT_EQ(ask(created->item.key, 0, "nieuw.txt"), std::nullopt);
  EXPECT_EQ(inner().deferred_deletions, (std::vector<DeferredDeletion>{{created->item.key, unit_key()}}));
  // Allowed on disk, but nothing is queued yet; the request lives only in deferred_deletions.
  EXPECT_TRUE(queued_deletions().empty());
}

TEST_F(DeletionRequestTest, ANeverSentFileIsPushedFirstWhenItsUnitIsNotHeld) {
  const auto source = setup_.folder_root() / "bron-nieuw.txt";
  client::testing::write_file(source, "nieuw");
  auto created = facade_->queue_new_file(root_key_, "nieuw.txt", source.string(), false);
  ASSERT_TRUE(created);
  ASSERT_TRUE(insert_record(*state_, record_from_item(created->item, root_key_, "nieuw.txt")));
  // The request itself waits for the push, so by the time it returns the file has been sent and
  // its deletion can be queued.
  EXPECT_EQ(ask(created->item.key, 0, "nieuw.txt"), std::nullopt);
  auto landed = facade_->item_view(created->item.key);
  // Two checks: the first for a failed read, the second for an item that was not found.
  ASSERT_TRUE(landed && *landed);
  // A version other than 0 proves that the server has accepted the file, which gives the deletion
  // a version to build on.
  EXPECT_NE((*landed)->version, 0U);
  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{created->item.key}));
}

class HurriedDeletionRequestTest : public DeletionRequestTest {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, where the fixture builds its
  // state.
  HurriedDeletionRequestTest() { send_wait_limit_ = 50ms; }
};

TEST_F(HurriedDeletionRequestTest, ANeverSentFileWhosePushDoesNotEndInTimeIsTriedLater) {
  const auto source = setup_.folder_root() / "bron-nieuw.txt";
  client::testing::write_file(source, "nieuw");
  auto created = facade_->queue_new_file(root_key_, "nieuw.txt", source.string(), false);
  ASSERT_TRUE(created);
  ASSERT_TRUE(insert_record(*state_, record_from_item(created->item, root_key_, "nieuw.txt")));
  // Every block upload takes a second longer, far beyond the 50 ms limit, so the wait for the push
  // is sure to run out.
  setup_.server().driver().control(
      "/_test/faults",
      {{"method", "PUT"}, {"path", "/api/v1/folders/*/blocks/*"}, {"action", "delay_ms"}, {"delay_ms", 1000}});
  EXPECT_EQ(ask(created->item.key, 0, "nieuw.txt"), Refusal::TryLater);
  EXPECT_TRUE(refused_noted(created->item.key));
  // Giving up on the wait must not leave a deletion behind for a file whose push is still under
  // way.
  EXPECT_TRUE(queued_deletions().empty());
  // Longer than the delay of one second, so the push is not still running when the fixture is
  // taken down.
  std::this_thread::sleep_for(1500ms);  // the push ends in the background
}

}  // namespace
}  // namespace lockwren::provider::test
