// Taking back a queued deletion whose item is still on disk, over a real
// sync root and a real engine on the loopback server.
#include <lockwren/provider/deletion_revocation.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include "deletion_fixture.hpp"

namespace lockwren::provider::test {
namespace {

constexpr std::string_view kRevokeTarget = "lockwren_win_provider::binding";

// Every test starts with a.txt known to the engine and shown on disk. queue_a() then puts its
// deletion in the queue without touching the disk, which gives the situation that a revocation has
// to undo.
class DeletionRevocationTest : public DeletionFixture {
 protected:
  void SetUp() override {
    DeletionFixture::SetUp();
    if (HasFatalFailure()) return;
    connect_deletions();
    a_ = remote_file(root_key_, "a.txt", "aaa");
    show(a_, "", "aaa");
  }
  void queue_a() { ASSERT_TRUE(facade_->queue_delete_tree(a_.key, a_.version)); }
  void revoke(const std::string& key, std::uint64_t version, const std::string& path) {
    revoke_deletion(*state_, identity_bytes(key, version), path);
  }
  ffi::ItemRecord a_;
};

TEST_F(DeletionRevocationTest, ADeletionOfAnItemStillStandingIsTakenBackWhateverItsVersion) {
  queue_a();
  client::log::Capture capture;
  // The version is deliberately wrong: the item at the path is recognised by its key alone.
  revoke(a_.key, a_.version + 7, abs("a.txt"));
  EXPECT_TRUE(queued_deletions().empty());
  EXPECT_EQ(capture.texts(kRevokeTarget),
            (std::vector<std::string>{"verwijdering ingetrokken: ging op schijf niet door"}));
}

TEST_F(DeletionRevocationTest, TheFoldersPartOfThePathMayDifferInLetterCase) {
  queue_a();
  std::string path = abs("a.txt");
  // The last occurrence is taken, since a folder higher up may carry the same text. The 8 below is
  // the length of "Lockwren".
  const auto at = path.rfind("Lockwren");
  ASSERT_NE(at, std::string::npos);
  path.replace(at, 8, "LOCKWREN");
  revoke(a_.key, a_.version, path);
  EXPECT_TRUE(queued_deletions().empty());
}

TEST_F(DeletionRevocationTest, NothingIsTakenBackWhenThePathOrThePlaceholderDoesNotMatch) {
  const auto b = remote_file(root_key_, "b.txt", "b");
  show(b, "", "b");
  queue_a();
  struct Row {
    std::string label;
    std::vector<std::uint8_t> identity;
    std::string path;
  };
  // Each row breaks one condition and keeps the others right. The last one matters most: a file
  // does stand at the path, but its placeholder belongs to b.txt, so it says nothing about a.txt.
  const std::vector<Row> rows = {
      {"an identity that does not parse", bytes_of("rommel"), abs("a.txt")},
      {"a path with ..", identity_bytes(a_.key, a_.version), abs("x/../a.txt")},
      {"a path outside the folder", identity_bytes(a_.key, a_.version), "/elders/a.txt"},
      {"nothing at the path", identity_bytes(a_.key, a_.version), abs("weg.txt")},
      {"another item at the path", identity_bytes(a_.key, a_.version), abs("b.txt")},
  };
  client::log::Capture capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    revoke_deletion(*state_, row.identity, row.path);
    // Checked after every row, because a deletion wrongly taken back by one row would otherwise be
    // noticed only at the end.
    EXPECT_EQ(queued_deletions(), (std::vector<std::string>{a_.key}));
  }
  EXPECT_TRUE(capture.texts(kRevokeTarget).empty());
}

TEST_F(DeletionRevocationTest, WithNothingQueuedTheItemIsStillHandedToTheLocalChanges) {
  // The content changes while no deletion is queued, so there is nothing to take back but there is
  // a local change to find.
  ASSERT_TRUE(shell_->write("a.txt", 0, bytes_of("nieuw")));
  client::log::Capture capture;
  revoke(a_.key, a_.version, abs("a.txt"));
  // The line about a withdrawn deletion is logged only when one was really withdrawn.
  EXPECT_TRUE(capture.texts(kRevokeTarget).empty());
  const auto work = open_work();
  ASSERT_EQ(work.size(), 1U);
  // The revocation passed the file on to the local changes, which queued the new content as a
  // Modify of the same item and not as a new file.
  EXPECT_EQ(static_cast<sync::OpKind>(work[0].kind), sync::OpKind::Modify);
  EXPECT_EQ(work[0].item_key, a_.key);
}

}  // namespace
}  // namespace lockwren::provider::test
