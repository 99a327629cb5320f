// The user's answer to the question about a deleted shared folder's mount
// point, over a real sync root and a real engine on the loopback server.
#include <lockwren/provider/shared_folder_discard.hpp>

#include <gtest/gtest.h>

#include <lockwren/provider/deletion_requests.hpp>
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

  // The user deletes the mount point and the application takes the question.
  void ask_user() {
    ASSERT_FALSE(shell_->remove("Samen"));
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

TEST_F(SharedFolderDiscardTest, AnOwnedSharedFolderStopsSharingAndLeavesTheDisk) {
  const auto inside = file_in(shared_, "b.txt");
  show(inside, "Samen", "b.txt");
  ask_user();
  const auto start = fake_clock_->now();
  EXPECT_EQ(discard_shared_folder(*state_, shared_.point.key, true), std::nullopt);
  EXPECT_FALSE(shell_->state("Samen"));
  EXPECT_FALSE(indexed(shared_.point.key));
  EXPECT_FALSE(indexed(inside.key));
  EXPECT_EQ(queued_deletions(), (std::vector<std::string>{shared_.point.key}));
  const auto now = inner();
  EXPECT_EQ(now.notices, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(now.hold_entries,
            (std::vector<HoldEntry>{{HoldEntry::Kind::abandoned_unit, shared_.unit_key, start + 10s}}));
  EXPECT_TRUE(now.units_to_send.count(unit_key()));
  EXPECT_TRUE(now.refused_deletions.empty());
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
