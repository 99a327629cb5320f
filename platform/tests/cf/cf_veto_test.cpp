/*
 * Tests how the provider gets a say over deletes and renames of its placeholders, and how its
 * verdict reaches the user as an error and an errno. The shell starts an operation, the model
 * calls the connected provider, and the provider answers from its verdict tables and logs the call
 * for the test to inspect. Plain items go through without a question, and without a connection
 * placeholders can be neither removed nor renamed. Further tests cover connecting and
 * disconnecting, the return of freed memory and the filling of folders on first listing.
 */
#include <lockwren/platform/cf/free_memory.hpp>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

class CfVeto : public CfFixture {};

TEST_F(CfVeto, VerdictStatusesGiveTheirErrors) {
  connect();
  struct Row {
    NtStatus verdict;
    HResult error;
    int errno_value;
  };
  const Row rows[] = {
      {kStatusSuccess, 0, 0},
      {kStatusCloudFileAccessDenied, kErrorCloudFileAccessDenied, EACCES},
      {kStatusCloudFileInUse, kErrorCloudFileInUse, EBUSY},
      {kStatusCloudFileUnsuccessful, kErrorCloudFileUnsuccessful, EIO},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string name = "f" + std::to_string(n++);
    place("", name, pattern(10));
    provider_.delete_verdicts[name] = row.verdict;
    provider_.rename_verdicts[name] = row.verdict;
    auto renamed = shell_->rename(name, name + ".nieuw");
    // An allowed rename has already moved the file, so the delete must use the new name; after a
    // refusal it is still under the old one.
    auto removed = shell_->remove(row.error == 0 ? name + ".nieuw" : name);
    if (row.error == 0) {
      EXPECT_TRUE(renamed);
      EXPECT_TRUE(removed);
      // The checks below read error(), which is there only for refused operations.
      continue;
    }
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), row.error);
    EXPECT_EQ(errno_of(renamed.error()), row.errno_value);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), row.error);
    EXPECT_TRUE(shell_->state(name));  // still there
  }
}

TEST_F(CfVeto, AnAllowedDeleteSendsItsCompletion) {
  connect();
  place_folder("", "map");
  ASSERT_TRUE(shell_->remove("map"));
  shell_->settle();
  const auto asked = provider_.of_type(kCfCallbackTypeNotifyDelete);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].flags, kCfCallbackDeleteFlagIsDirectory);
  EXPECT_EQ(asked[0].path, abs("map"));
  // The completion arrives separately from the delete's own result, so it is awaited before the
  // first entry is read.
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeNotifyDeleteCompletion, 1));
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeNotifyDeleteCompletion)[0].flags, kCfCallbackDeleteFlagIsDirectory);
  EXPECT_FALSE(shell_->state("map"));
}

TEST_F(CfVeto, ACallbackWithoutAnAnswerCountsAsFailed) {
  connect();
  // The provider still gets the callback but gives no verdict. Silence counts as a refusal, so the
  // file is not deleted.
  provider_.answer_verdicts = false;
  place("", "a", pattern(10));
  auto r = shell_->remove("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrorCloudFileUnsuccessful);
}

TEST_F(CfVeto, PlainItemsAreNotAsked) {
  connect();
  ASSERT_TRUE(shell_->create_file("plain.txt", bytes_of("x")));
  ASSERT_TRUE(shell_->rename("plain.txt", "b.txt"));
  ASSERT_TRUE(shell_->remove("b.txt"));
  // Comes before the checks on empty logs, so that a callback still under way would not be missed.
  shell_->settle();
  EXPECT_TRUE(provider_.of_type(kCfCallbackTypeNotifyDelete).empty());
  EXPECT_TRUE(provider_.of_type(kCfCallbackTypeNotifyRename).empty());
}

TEST_F(CfVeto, RenameCarriesScopeFlagsAndTheTarget) {
  connect();
  place_folder("", "map");
  place("", "a", pattern(10));
  ASSERT_TRUE(shell_->rename("a", "map/b"));
  const auto asked = provider_.of_type(kCfCallbackTypeNotifyRename);
  ASSERT_EQ(asked.size(), 1u);
  // Both ends lie inside the root, so both scope flags are set; the move out to base_ below leaves
  // the source flag alone.
  EXPECT_EQ(asked[0].flags, kCfCallbackRenameFlagSourceInScope | kCfCallbackRenameFlagTargetInScope);
  EXPECT_EQ(asked[0].path, abs("a"));
  EXPECT_EQ(asked[0].target, abs("map/b"));
  // Leaving the root: only the source is in scope.
  ASSERT_TRUE(shell_->move_out("map/b", base_));
  const auto out = provider_.of_type(kCfCallbackTypeNotifyRename);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].flags, kCfCallbackRenameFlagSourceInScope);
  // The 10 bytes of the placeholder have to be present at the destination outside the root.
  EXPECT_EQ(std::filesystem::file_size(base_ / "b"), 10u);
}

TEST_F(CfVeto, APlainSourceOverAPlaceholderAsksToDeleteTheTarget) {
  connect();
  place("", "doel", pattern(10));
  ASSERT_TRUE(shell_->create_file("nieuw", bytes_of("nieuw")));
  // Keyed by the target: replacing a placeholder deletes it, so the provider is asked about doel
  // although the source is a plain file.
  provider_.delete_verdicts["doel"] = kStatusCloudFileAccessDenied;
  auto refused = shell_->rename("nieuw", "doel", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrorCloudFileAccessDenied);
  provider_.delete_verdicts.clear();
  ASSERT_TRUE(shell_->rename("nieuw", "doel", true));
  // After the replacement the name belongs to the plain source, so the provider's item is gone
  // from it.
  EXPECT_FALSE(state("doel").placeholder);
  EXPECT_EQ(*shell_->read("doel"), bytes_of("nieuw"));
}

TEST_F(CfVeto, WithoutAProviderPlaceholdersStay) {
  // There is no connect() here: nobody can be asked, so both operations fail with the error for a
  // provider that is not running.
  place("", "a", pattern(10));
  auto r = shell_->remove("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrorCloudFileProviderNotRunning);
  auto m = shell_->rename("a", "b");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), kErrorCloudFileProviderNotRunning);
}

TEST_F(CfVeto, ReadOnlyAndNonEmptyFoldersAreRefusedBeforeAsking) {
  connect();
  place("", "a", pattern(10));
  ASSERT_TRUE(shell_->set_readonly("a", true));
  auto ro = shell_->remove("a");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), kErrorAccessDenied);
  place_folder("", "map");
  place("map", "kind", pattern(10));
  auto full = shell_->remove("map");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kErrorDirNotEmpty);
  EXPECT_EQ(errno_of(full.error()), ENOTEMPTY);
  // Both refusals were decided locally. A question sent to the provider first would have left an
  // entry here.
  EXPECT_TRUE(provider_.of_type(kCfCallbackTypeNotifyDelete).empty());
}

TEST_F(CfVeto, ASecondConnectIsRefusedAndADisconnectEndsCallbacks) {
  connect();
  // Refused while the first connection stands, even with the same table and context. After the
  // disconnect the root can be connected again, as the end of the test shows.
  auto again = files_->connect_sync_root(root_, EchoProvider::kTable, &provider_, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrorCloudFileAlreadyConnected);
  ASSERT_TRUE(files_->disconnect_sync_root(provider_.key));
  place("", "a", pattern(10));
  // A disconnected root behaves like one that was never connected: the placeholder stays and the
  // provider is not waited for.
  EXPECT_EQ(shell_->remove("a").error(), kErrorCloudFileProviderNotRunning);
  connect();
  EXPECT_TRUE(shell_->remove("a"));
}

// What the connection's files took stays allocated in the C library's arenas
// unless it is handed back: at the disconnect, and once the model is gone.
TEST_F(CfVeto, TheDisconnectAndTheCloseReturnFreedMemory) {
  connect();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(shell_->create_file("n" + std::to_string(i), pattern(4096)));
  // A running count of returns, so each step is compared with the value just before it: the
  // disconnect must raise it, and closing the model must raise it again.
  const std::uint64_t before = free_memory_returns();
  ASSERT_TRUE(files_->disconnect_sync_root(provider_.key));
  const std::uint64_t disconnected = free_memory_returns();
  EXPECT_GT(disconnected, before);
  shell_.reset();
  files_.reset();
  EXPECT_GT(free_memory_returns(), disconnected);
}

// A cache asked to drop what it holds unused each time, while its handle lives.
TEST(FreeMemory, ARegisteredCacheIsAskedAtEachReturnUntilItsHandleEnds) {
  int asked = 0;
  auto handle = on_return_free_memory([&] { ++asked; });
  EXPECT_TRUE(return_free_memory());
  EXPECT_TRUE(return_free_memory());
  EXPECT_EQ(asked, 2);
  // The argument is a minimum time since the last return. That was a moment ago, so the call does
  // nothing, gives false and leaves the cache unasked.
  EXPECT_FALSE(return_free_memory(std::chrono::hours(1)));
  EXPECT_EQ(asked, 2);
  // Ends the registration. The next return still succeeds, but the count stays at 2; the callback
  // refers to a local variable, so it must not outlive the handle.
  handle.reset();
  EXPECT_TRUE(return_free_memory());
  EXPECT_EQ(asked, 2);
}

TEST_F(CfVeto, UnpopulatedFoldersAreFilledBeforeListing) {
  connect();
  // The last argument makes a folder whose children are not yet known.
  place_folder("", "lui", false);
  PlaceholderCreateInfo child;
  child.relative_file_name = "binnen.txt";
  child.fs_metadata.file_size = 3;
  child.file_identity = bytes_of("binnen");
  provider_.populate_with = {child};
  EXPECT_EQ(*shell_->list("lui"), std::vector<std::string>{"binnen.txt"});
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeFetchPlaceholders).size(), 1u);
  EXPECT_TRUE(state("lui").is_dir);
  // Answered from what the first listing stored, so the number of fetches stays at 1.
  EXPECT_EQ(*shell_->list("lui"), std::vector<std::string>{"binnen.txt"});
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeFetchPlaceholders).size(), 1u);
}

}  // namespace
}  // namespace lockwren::platform::cf::test
