// Kept-local files handed over for fetching: to the application's callback,
// or hydrated by the provider itself through the real connection.
#include <lockwren/provider/kept_local.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/folder_handler.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include "recording_reconciliation.hpp"
#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

class KeptLocalTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Both placeholders start without local content. Their size of 5000 matches the pattern that
    // on_fetch serves, and u/een:1 is key u/een at version 1.
    place_file("", "een.txt", 5000, "u/een:1");
    place_file("", "twee.txt", 5000, "u/twee:1");
    content_ = pattern(5000, 4);
    // Stands in for the download: each fetch gets the same bytes, written whole from offset 0 and
    // then finished.
    served_->on_fetch = [this](std::span<const std::uint8_t>, const std::string&, HydrationSink& sink) {
      ASSERT_TRUE(sink.write(0, content_));
      ASSERT_TRUE(sink.finish());
    };
    // The workers run before the sync root is connected, so a fetch request finds them ready from
    // the first moment.
    ASSERT_TRUE(win::start_fetch_workers(pool_, 6));
    auto handler = std::make_shared<FolderHandler>(*files_, root_, served_, pool_, std::make_shared<FetchCounters>(),
                                                   true);
    auto connected = win::connect_sync_root(*files_, root_, handler);
    ASSERT_TRUE(connected);
    connection_ = std::move(*connected);
  }

  // The connection goes first so that no new requests come in, then the pool is told to stop and
  // its workers get up to 10 s to end. Only then does the base class take down what they used.
  void TearDown() override {
    (void)win::disconnect_sync_root(connection_);
    win::signal_pool_stop(*pool_);
    (void)win::join_idle_workers(*pool_, 10s);
    StateFixture::TearDown();
  }

  // Also false when the state cannot be read or there is none, so a false alone does not prove
  // that a placeholder is there.
  bool on_disk(const std::string& path) {
    auto info = fs_->read_placeholder_state(path);
    return info && *info && (*info)->local;
  }

  std::vector<std::uint8_t> content_;
  std::shared_ptr<RecordingReconciliation> served_ = std::make_shared<RecordingReconciliation>();
  std::shared_ptr<win::FetchPool> pool_ = std::make_shared<win::FetchPool>();
  win::SyncRootConnection connection_;
};

TEST_F(KeptLocalTest, WithoutACallbackEachFileIsHydratedAndAFailureDoesNotStopTheNext) {
  client::log::Capture logs;
  // Shows that the content was absent before, so that its presence afterwards comes from the call.
  ASSERT_FALSE(on_disk("twee.txt"));
  // The missing file stands first, so twee.txt is fetched only if the loop carries on after a
  // failure.
  hydrate_kept_local(*state_, {"ontbreekt.txt", "twee.txt"});
  EXPECT_TRUE(on_disk("twee.txt"));
  EXPECT_FALSE(on_disk("een.txt"));
  EXPECT_EQ(served_->fetched, (std::vector<std::pair<std::string, std::string>>{{"u/twee:1", "twee.txt"}}));
  const auto texts = logs.texts("lockwren_win_provider::remote");
  // One line for the missing file and none for the one that succeeded; the ASSERT also guards the
  // texts[0] reads below.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("ophalen voor altijd lokaal lukte nu niet"), std::string::npos);
  EXPECT_NE(texts[0].find("fout"), std::string::npos);
}

TEST_F(KeptLocalTest, TheApplicationsCallbackTakesTheWholeListAndTheProviderFetchesNothing) {
  std::vector<std::vector<std::string>> handed;
  state_->set_path_callback([&](const std::vector<std::string>& paths) { handed.push_back(paths); });
  // The repeated een.txt must arrive as given: the list is passed on in one call, in order and
  // with its duplicates.
  hydrate_kept_local(*state_, {"een.txt", "twee.txt", "een.txt"});
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"een.txt", "twee.txt", "een.txt"}}));
  // An empty list does not reach the callback, so the count stays at 1.
  hydrate_kept_local(*state_, {});
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_TRUE(served_->fetched.empty());
  EXPECT_FALSE(on_disk("een.txt"));
}

TEST_F(KeptLocalTest, AListHandedOverWhileTheProviderStopsFetchesNothing) {
  int calls = 0;
  // Set before either call, so both routes are tried while stopping: first hydration by the
  // provider, then, with a callback set, the handover.
  state_->stopping.store(true);
  hydrate_kept_local(*state_, {"een.txt"});
  state_->set_path_callback([&](const std::vector<std::string>&) { ++calls; });
  hydrate_kept_local(*state_, {"twee.txt"});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(served_->fetched.empty());
  EXPECT_FALSE(on_disk("een.txt"));
}

}  // namespace
}  // namespace lockwren::provider::test
