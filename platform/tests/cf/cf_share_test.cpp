/*
 * Checks which opens of one file may exist side by side: ordinary opens with their access and
 * share modes, an oplock next to an editor, a copy next to a user's write or delete, and the
 * read-only attribute. The shell plays the user's programs and files_ the sync client, and both
 * meet in the same sharing rules. Each test holds one handle and looks at what a second open gets.
 */
#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

class CfShare : public CfFixture {};

TEST_F(CfShare, ShareModesOfExistingAndNewOpens) {
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("abc")));
  constexpr std::uint32_t R = kFileGenericRead, W = kFileGenericWrite, D = kDelete, A = kFileReadAttributes;
  constexpr std::uint32_t SR = kFileShareRead, SW = kFileShareWrite, SD = kFileShareDelete, SALL = kFileShareAll;
  struct Row {
    std::uint32_t held_access, held_share, new_access, new_share;
    bool ok;
  };
  // Sharing is checked in both directions: the new access must fit the held share, and the held
  // access must fit the new share. In the fourth row the held open shares everything, yet the new
  // reader does not share writing while a writer is there, so it fails. An open for attributes
  // alone takes no part, even with share 0 on both sides.
  const Row rows[] = {
      {R, SR, R, SR, true},        {R, SR, W, SALL, false},
      {R, SALL, W, SALL, true},    {W, SALL, R, SR, false},
      {W, SALL, R, SR | SW, true}, {R, SR, D, SALL, false},
      {R, SR | SD, D, SALL, true}, {R, 0, A, 0, true},
      {A, 0, R, 0, true},          {R | W, SR | SW | SD, R | W, 0, false},
  };
  for (const auto& row : rows) {
    // Held for one pass of the loop, so a row does not meet the handles of the row before.
    auto held = shell_->hold_open("a.txt", row.held_access, row.held_share);
    ASSERT_TRUE(held);
    auto second = files_->create_file(abs("a.txt"), row.new_access, row.new_share, kOpenExisting, 0);
    EXPECT_EQ(second.has_value(), row.ok)
        << std::hex << row.held_access << "/" << row.held_share << " then " << row.new_access << "/" << row.new_share;
    if (!row.ok && !second) {
      EXPECT_EQ(second.error(), kErrorSharingViolation);
      EXPECT_EQ(errno_of(second.error()), EBUSY);
    }
  }
}

TEST_F(CfShare, AnOplockIsRefusedWhileAnotherOpenHasDataAccess) {
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("abc")));
  {
    // Lives until the end of the inner block; the same oplock request is granted once this handle
    // has closed.
    auto editor = shell_->hold_open("a.txt", kFileGenericRead, kFileShareAll);
    ASSERT_TRUE(editor);
    auto oplock = files_->open_with_oplock(abs("a.txt"), kCfOpenFileFlagExclusive | kCfOpenFileFlagWriteAccess);
    ASSERT_FALSE(oplock);
    EXPECT_EQ(oplock.error(), kErrorOplockNotGranted);
  }
  auto oplock = files_->open_with_oplock(abs("a.txt"), kCfOpenFileFlagExclusive | kCfOpenFileFlagWriteAccess);
  ASSERT_TRUE(oplock);
  // The oplock handle itself blocks no user open.
  EXPECT_TRUE(shell_->hold_open("a.txt", kFileGenericRead, kFileShareAll));
}

TEST_F(CfShare, ACopyInProgressMakesAUserWriteFail) {
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("abc")));
  // Shares reading and deleting but not writing, which decides the two outcomes below.
  auto copy = files_->create_file(abs("a.txt"), kFileGenericRead, kFileShareRead | kFileShareDelete, kOpenExisting, 0);
  ASSERT_TRUE(copy);
  auto w = shell_->write("a.txt", 0, bytes_of("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kErrorSharingViolation);
  // A delete is shared, so the file may go while the copy reads it.
  EXPECT_TRUE(shell_->remove("a.txt"));
}

TEST_F(CfShare, ReadOnlyRefusesWriteOpensEvenForRoot) {
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("abc")));
  ASSERT_TRUE(shell_->set_readonly("a.txt", true));
  // Everything is shared here, so the refusal comes from the attribute and is an access error, not
  // a sharing violation.
  auto w = files_->create_file(abs("a.txt"), kFileGenericWrite, kFileShareAll, kOpenExisting, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kErrorAccessDenied);
  EXPECT_EQ(errno_of(w.error()), EACCES);
  EXPECT_TRUE(files_->create_file(abs("a.txt"), kFileGenericRead, kFileShareAll, kOpenExisting, 0));
}

}  // namespace
}  // namespace lockwren::platform::cf::test
