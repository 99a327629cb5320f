// The user's answer to the question about a deleted shared folder's mount
// point, over a real sync root and a real engine on the loopback server.
#include <lockwren/provider/shared_folder_discard.hpp>

#include <gtest/gtest.h>

#include <lockwren/provider/deletion_requests.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include "deletion_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

class SharedFolderDiscardTest : public DeletionFixture {
 protected:
  void SetUp() override {
    DeletionFixture::SetUp();
    if (HasFatalFailure()) return;
    rules_->handle_delete_request = handle_delete_request;
    connect_deletions();
    shared_ = mounted_unit("Samen");
    show(shared_.point, "");
  }

  // Windows asks to delete the mount point; the application takes the
  // question.
  void ask_user() {
    ASSERT_EQ(handle_delete_request(*state_, identity_bytes(shared_.point.key, shared_.point.version), abs("Samen")),
              Refusal::AskFirst);
    ASSERT_EQ(state_->take_discard_questions().size(), 1U);
  }

  Mounted shared_;
};

TEST_F(SharedFolderDiscardTest, ADeclinedQuestionIsOnlyForgotten) {
  ask_user();
  EXPECT_EQ(discard_shared_folder(*state_, shared_.point.key, false), std::nullopt);
  const auto now = inner();
  EXPECT_TRUE(now.asked_questions.empty());
  EXPECT_TRUE(now.discard_questions.empty());
  EXPECT_TRUE(shell_->state("Samen"));
  EXPECT_TRUE(queued_deletions().empty());
}

TEST_F(SharedFolderDiscardTest, AnOwnershipThatChangedSinceTheQuestionAsksAgain) {
  ask_user();
  state_->with_inner([&](ProviderInner& inner) { inner.asked_questions[shared_.point.key] = false; });
  EXPECT_EQ(discard_shared_folder(*state_, shared_.point.key, true), Refusal::AskFirst);
  const auto now = inner();
  EXPECT_EQ(now.discard_questions, (std::vector<DiscardQuestion>{{shared_.point.key, "Samen", true}}));
  EXPECT_TRUE(now.asked_questions.empty());
  EXPECT_TRUE(shell_->state("Samen"));
  EXPECT_TRUE(queued_deletions().empty());
}

TEST_F(SharedFolderDiscardTest, AnItemWithoutAMountOrUnknownNeedsNothing) {
  const auto plain = remote_folder(root_key_, "Gewoon");
  EXPECT_EQ(discard_shared_folder(*state_, plain.key, true), std::nullopt);
  EXPECT_EQ(discard_shared_folder(*state_, unit_key() + "/7d1e0c2b-0000-4000-8000-0000000000ff", true), std::nullopt);
  EXPECT_TRUE(queued_deletions().empty());
  EXPECT_TRUE(inner().notices.empty());
}

TEST_F(SharedFolderDiscardTest, WhenTheSharingCannotBeStoppedTheFolderStaysAndTheUserIsTold) {
  // This account's only folders are units of its own without a root folder
  // of the account, so the engine refuses to stop the sharing.
  ask_user();
  EXPECT_EQ(discard_shared_folder(*state_, shared_.point.key, true), Refusal::TryLater);
  EXPECT_TRUE(shell_->state("Samen"));
  EXPECT_TRUE(indexed(shared_.point.key));
  EXPECT_TRUE(queued_deletions().empty());
  const auto now = inner();
  EXPECT_EQ(now.notices, (std::vector<std::uint8_t>{4}));
  EXPECT_TRUE(now.asked_questions.empty());
  EXPECT_EQ(now.hold_entries.size(), 1U);  // only the refused mount point's own
}

TEST_F(SharedFolderDiscardTest, AFolderSharedByAnotherAccountGoesOnlyHere) {
  // Bob's unit, shared with this account and shown as "Van Bob".
  sync::test::OtherDevice bob = sync::test::other_account(setup_, "bob@voorbeeld.nl");
  const sync::Uuid bobs = sync::test::make_unit(runtime_, bob, "Van Bob");
  sync::test::add_member(runtime_, bob, sync::test::account_keys_of(engine_->trust.value.account), "",
                         core::Role::Writer);
  ASSERT_TRUE(sync::test::run_task(runtime_, sync::refresh_folder_list(engine_)));
  // This device has not confirmed Bob's keys yet: the pull leaves the unit
  // waiting for that, and its owner is still known to be another account.
  ASSERT_TRUE(sync::test::run_task(runtime_, sync::pull_unit(engine_, bobs, sync::PullOptions{true, false, false})));
  const auto row = facade_->get_folder_row(ffi::format_unit_key(bobs));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->reason, "needs_owner_confirmation");
  const auto point = mount_point(root_key_, "Van Bob", bobs);
  show(point, "");
  ASSERT_EQ(handle_delete_request(*state_, identity_bytes(point.key, point.version), abs("Van Bob")), Refusal::AskFirst);
  EXPECT_EQ(state_->take_discard_questions(), (std::vector<DiscardQuestion>{{point.key, "Van Bob", false}}));

  EXPECT_EQ(discard_shared_folder(*state_, point.key, true), std::nullopt);
  EXPECT_FALSE(shell_->state("Van Bob"));
  EXPECT_FALSE(indexed(point.key));
  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{point.key}));
  const auto now = inner();
  EXPECT_EQ(now.notices, (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(now.asked_questions.empty());
  EXPECT_EQ(now.units_to_send.count(unit_key()), 1U);
  // Bob keeps the folder: nothing of his unit is queued here.
  EXPECT_TRUE(facade_->list_upload_progress(ffi::format_unit_key(bobs)).value().empty());
}

TEST_F(SharedFolderDiscardTest, AnItemWhoseRemovalIsRefusedStaysIndexed) {
  const auto docs = remote_folder(root_key_, "Docs");
  const auto a = remote_file(docs.key, "a.txt", "a");
  show(docs, "");
  show(a, "Docs", "a");
  ASSERT_TRUE(shell_->create_file("Docs/~$eigen.docx", bytes_of("alleen hier")));
  remove_discarded_item(*state_, docs.key);
  EXPECT_FALSE(shell_->state("Docs/a.txt"));
  EXPECT_FALSE(indexed(a.key));
  EXPECT_TRUE(shell_->state("Docs"));
  EXPECT_TRUE(indexed(docs.key));
}

}  // namespace
}  // namespace lockwren::provider::test
