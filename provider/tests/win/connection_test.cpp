/*
 * Exercises the layer that turns sync root callbacks into handler calls and carries the handler's
 * verdict back. CallbackTest calls the entries of the callback table by hand with a context it
 * owns, so notice, stored verdict and completion can be looked at one by one. The tests on
 * ProviderFixture connect a sync root and mostly check the lifetime of that connection. ReviewTest
 * runs review_deletion alone, against a recording provider and a pool whose pending fetches it
 * sets itself. Delete verdicts wait in the context under verdicts_lock, keyed by file id, from the
 * notice until the completion takes them out.
 */
#include <gtest/gtest.h>

#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include <lockwren/provider/win/seam_gate.hpp>

#include "provider_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

// A handler that records what the callbacks hand over.
struct RecordingHandler final : win::CloudFilesHandler {
  void fetch_data(win::FetchInfo info, win::FetchRequest request) override {
    // The request is moved into the failure, so it is answered at once and no test has to keep it.
    fetches.push_back(info);
    (void)win::fail_fetch(std::move(request), win::FetchFailure::failed);
  }
  win::CallbackVerdict notify_delete(const win::DeleteNotice&) override { return verdict; }
  void notify_delete_completion(const win::DeleteCompletion& c) override { completions.push_back(c); }
  win::CallbackVerdict notify_rename(const win::RenameNotice&) override { return verdict; }
  void cancel_fetch_data(const win::CancelFetch&) override {}
  std::vector<win::FetchInfo> fetches;
  std::vector<win::DeleteCompletion> completions;
  win::CallbackVerdict verdict = win::CallbackVerdict::allow;
};

TEST(FetchRange, ClampsToTheFile) {
  struct Row {
    std::int64_t size, offset, length;
    std::uint64_t start, end;
  };
  // The bounds are clamped one after the other. Length -1 runs to the end of the file, so offset
  // 8192 of 10000 gives 8192 to 10000. An offset past the end gives the empty range 10000 to
  // 10000, and a negative size counts as 0. A negative offset becomes 0 before the length is
  // added: -10 with length 100 gives 0 to 100, not 0 to 90.
  const Row rows[] = {
      {10000, 8192, -1, 8192, 10000},
      {10000, 20000, 4096, 10000, 10000},
      {-5, 0, 4096, 0, 0},
      {10000, -10, 100, 0, 100},
  };
  for (const auto& r : rows) {
    const auto [start, end] = win::clamp_fetch_range(r.size, r.offset, r.length);
    EXPECT_EQ(start, r.start) << r.offset;
    EXPECT_EQ(end, r.end) << r.offset;
  }
}

class CallbackTest : public ProviderFixture {
 protected:
  win::CallbackContext context;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::vector<platform::cf::CallbackRegistration> table = win::callback_table();

  void SetUp() override {
    ProviderFixture::SetUp();
    context.files = win::unowned_seam(*files_);
    context.handler = handler;
  }
  // Looks the callback up by type instead of by position. The tests call the result directly, so
  // the type asked for has to be in the table.
  platform::cf::CallbackFunction of(std::uint32_t type) {
    for (const auto& entry : table) {
      if (entry.type == type) return entry.callback;
    }
    return nullptr;
  }
  platform::cf::CallbackInfo info(platform::cf::FileId id, std::string_view path) {
    platform::cf::CallbackInfo i;
    // The callbacks find their handler and the stored verdicts through this pointer, so it has to
    // lead to the fixture's own context.
    i.callback_context = &context;
    i.file_id = id;
    i.normalized_path = path;
    return i;
  }
};

TEST_F(CallbackTest, TableIsRegisteredInOrderAndEnded) {
  // Six callbacks and an end entry, type 0xFFFFFFFF with a null function. The size is asserted
  // first, because the loop below indexes the expected types with the table's length.
  ASSERT_EQ(table.size(), 7u);
  const std::uint32_t types[] = {0, 2, 3, 9, 10, 11, 0xFFFFFFFF};
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].type, types[i]);
  EXPECT_EQ(table.back().callback, nullptr);
}

TEST_F(CallbackTest, FetchDataHandsOverTheClampedRange) {
  auto i = info(4, "/x/a");
  i.file_size = 10000;
  of(platform::cf::kCfCallbackTypeFetchData)(i, platform::cf::FetchDataParameters{0, 8192, -1, 0, 0});
  ASSERT_EQ(handler->fetches.size(), 1u);
  EXPECT_EQ(handler->fetches[0].offset, 8192u);
  // Length -1 from offset 8192 in a file of 10000 bytes arrives as 10000 - 8192 = 1808, so the
  // handler never sees the open length.
  EXPECT_EQ(handler->fetches[0].length, 1808u);
  // The mark for being inside a callback has to be gone as soon as the callback has returned.
  EXPECT_FALSE(win::in_cf_callback());
}

TEST_F(CallbackTest, WithoutAHandlerADeleteIsRefusedAndItsCompletionCallsNothing) {
  // Takes the handler away while the context lives on. A delete notice that comes in after that
  // still needs an answer, and it is a refusal.
  context.empty_handler();
  of(platform::cf::kCfCallbackTypeNotifyDelete)(info(7, "/x/a"), platform::cf::NotifyDeleteParameters{});
  {
    // The lock is let go before the completion below, which removes the entry from this same map.
    std::lock_guard lock(context.verdicts_lock);
    ASSERT_EQ(context.delete_verdicts.count(7), 1u);
    EXPECT_TRUE(context.delete_verdicts[7].refused);
  }
  of(platform::cf::kCfCallbackTypeNotifyDeleteCompletion)(info(7, "/x/a"),
                                                          platform::cf::NotifyDeleteCompletionParameters{});
  // The completion clears the verdict for id 7 even though there is no handler left to tell.
  EXPECT_TRUE(context.delete_verdicts.empty());
  EXPECT_TRUE(handler->completions.empty());
}

TEST_F(CallbackTest, ACompletionWithoutNoticeIsNeitherRefusedNorADirectory) {
  // No notice left a verdict for id 9, so refused and is_directory come out false. The test placed
  // nothing at that path, so gone is true.
  of(platform::cf::kCfCallbackTypeNotifyDeleteCompletion)(info(9, "/nergens/a"),
                                                          platform::cf::NotifyDeleteCompletionParameters{});
  ASSERT_EQ(handler->completions.size(), 1u);
  EXPECT_FALSE(handler->completions[0].refused);
  EXPECT_FALSE(handler->completions[0].is_directory);
  EXPECT_TRUE(handler->completions[0].gone);
}

TEST_F(CallbackTest, VerdictsWithoutCompletionDoNotPileUp) {
  context.verdict_lifetime = 0ms;
  of(platform::cf::kCfCallbackTypeNotifyDelete)(info(1, "/x/a"), platform::cf::NotifyDeleteParameters{});
  // With a lifetime of 0 ms the verdict for id 1 has expired after this sleep. The notice for id 2
  // then drops it, which keeps the map from growing when completions stay away.
  std::this_thread::sleep_for(5ms);
  of(platform::cf::kCfCallbackTypeNotifyDelete)(info(2, "/x/b"), platform::cf::NotifyDeleteParameters{});
  {
    std::lock_guard lock(context.verdicts_lock);
    EXPECT_EQ(context.delete_verdicts.size(), 1u);
    EXPECT_EQ(context.delete_verdicts.count(2), 1u);
  }
  context.empty_handler();  // the disconnect drops the rest
  EXPECT_TRUE(context.delete_verdicts.empty());
}

TEST_F(ProviderFixture, ConnectingAPathWithNulFailsWithPad) {
  // The explicit length 4 keeps the NUL in the string; a plain literal would end at "/a" and the
  // case would not be tested.
  auto c = win::connect_sync_root(*files_, std::string("/a\0b", 4), std::make_shared<RecordingHandler>());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), win::CfError::invalid("pad"));
}

TEST_F(ProviderFixture, DisconnectTwiceSucceedsAndAReleasedConnectionDisconnects) {
  {
    auto c = win::connect_sync_root(*files_, root_, std::make_shared<RecordingHandler>());
    ASSERT_TRUE(c);
    EXPECT_TRUE(win::disconnect_sync_root(*c));
    EXPECT_TRUE(win::disconnect_sync_root(*c));
  }
  {
    // Nothing disconnects this connection explicitly. While it lives, a second connect to the same
    // root is refused; the connect after the block succeeds only if leaving the scope has released
    // the root.
    auto c = win::connect_sync_root(*files_, root_, std::make_shared<RecordingHandler>());
    ASSERT_TRUE(c);
    auto second = win::connect_sync_root(*files_, root_, std::make_shared<RecordingHandler>());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, win::CfErrorKind::already_connected);
  }
  EXPECT_TRUE(win::connect_sync_root(*files_, root_, std::make_shared<RecordingHandler>()));
}

// A handler that disconnects its own connection from inside a callback.
struct SelfDisconnecting final : win::CloudFilesHandler {
  void fetch_data(win::FetchInfo, win::FetchRequest) override {}
  win::CallbackVerdict notify_delete(const win::DeleteNotice&) override {
    const auto began = std::chrono::steady_clock::now();
    // A disconnect that waited here for running callbacks to end would wait for the very callback
    // it is called from. The time taken is kept so that the test can tell the two apart.
    result = win::disconnect_sync_root(*connection).has_value();
    took = std::chrono::steady_clock::now() - began;
    return win::CallbackVerdict::refused;
  }
  void notify_delete_completion(const win::DeleteCompletion&) override {}
  win::CallbackVerdict notify_rename(const win::RenameNotice&) override { return win::CallbackVerdict::allow; }
  void cancel_fetch_data(const win::CancelFetch&) override {}
  // Set by the test after the connect and before the delete, because notify_delete follows it
  // without a check.
  win::SyncRootConnection* connection = nullptr;
  bool result = false;
  std::chrono::steady_clock::duration took{};
};

TEST_F(ProviderFixture, DisconnectFromInsideACallbackReturnsAtOnce) {
  place_file("", "a.txt", 10, "a");
  auto handler = std::make_shared<SelfDisconnecting>();
  auto c = win::connect_sync_root(*files_, root_, handler);
  ASSERT_TRUE(c);
  handler->connection = &*c;
  // The callback answers refused, so the removal has to fail although the connection was given up
  // during the call.
  EXPECT_FALSE(shell_->remove("a.txt"));
  EXPECT_TRUE(handler->result);
  EXPECT_LT(handler->took, 1s);
  // The disconnecting thread finishes once the callback has returned.
  bool reconnected = false;
  for (int i = 0; i < 100 && !reconnected; ++i) {
    // Connecting with an empty table serves as a probe: it succeeds once the old connection is
    // gone. The loop allows 100 tries 20 ms apart, about two seconds, and the probe is
    // disconnected again at once.
    auto again = files_->connect_sync_root(root_, {}, nullptr, 0);
    if (again) {
      reconnected = true;
      (void)files_->disconnect_sync_root(*again);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(reconnected);
}

class ReviewTest : public ProviderFixture {
 protected:
  win::DeletionReview review(std::string_view identity) {
    win::DeletionReview r;
    r.files = win::unowned_seam(*files_);
    r.identity = bytes_of(identity);
    r.path = abs("blijft.txt");
    // With no delay the check starts directly; pending_limit then bounds how long it waits for a
    // pending fetch of the same identity.
    r.delay = 0ms;
    r.pending_limit = 300ms;
    r.pool = pool;
    r.provider = provider;
    return r;
  }
  std::shared_ptr<win::FetchPool> pool = std::make_shared<win::FetchPool>();
  std::shared_ptr<RecordingReconciliation> provider = std::make_shared<RecordingReconciliation>();
};

TEST_F(ReviewTest, AnItemStillCarryingTheIdentityIsRevokedWithTheCallbacksOwnPath) {
  place_file("", "blijft.txt", 10, "node-3:v1");
  {
    std::lock_guard lock(pool->pending_lock);
    // No job belongs to this entry, so it stays pending. The check has to use up its whole limit
    // of 300 ms and then look at the file anyway.
    pool->pending[1] = win::PendingFetch{bytes_of("node-3:v1"), std::make_shared<std::atomic<bool>>(false), 1, 0, 10};
  }
  const auto began = std::chrono::steady_clock::now();
  win::review_deletion(review("node-3:v1"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);  // waited for the pending fetch, then looked
  ASSERT_EQ(provider->revoked.size(), 1u);
  EXPECT_EQ(provider->revoked[0].first, "node-3:v1");
  EXPECT_EQ(provider->revoked[0].second, abs("blijft.txt"));
}

TEST_F(ReviewTest, AnotherIdentityAtThePathRevokesNothing) {
  // Another item now sits at the deleted item's path. Revoking on the path alone would bring back
  // node-3 because of node-4.
  place_file("", "blijft.txt", 10, "node-4:v1");
  win::review_deletion(review("node-3:v1"));
  EXPECT_TRUE(provider->revoked.empty());
}

TEST_F(ReviewTest, AStoppingPoolEndsTheReview) {
  place_file("", "blijft.txt", 10, "node-3:v1");
  win::signal_pool_stop(*pool);
  auto r = review("node-3:v1");
  // The delay gives the check a wait in which to notice the stop. The file still carries the
  // identity, so without the stop this case would revoke.
  r.delay = 200ms;
  win::review_deletion(std::move(r));
  EXPECT_TRUE(provider->revoked.empty());
}

}  // namespace
}  // namespace lockwren::provider::test
