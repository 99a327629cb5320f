#include <gtest/gtest.h>

#include <optional>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/provider/win/local_fetch.hpp>
#include <lockwren/provider/win/watcher.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "faulty_files.hpp"
#include "provider_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

class WatcherPairTest : public ProviderFixture {
 protected:
  win::WatchConfig config(std::string root) {
    fs = std::make_shared<win::WinFs>(*files_, root, suppressed);
    return win::WatchConfig{root, 100ms, provider, fs, suppressed, first_sync, stats, 65536};
  }
  void wait_ready(const std::string& probe = "peiling-") {
    ASSERT_TRUE(first_sync->wait_for(10s));
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {  // a probe made before the first read is not recorded
      ASSERT_TRUE(shell_->create_file(probe + std::to_string(i) + ".txt", bytes_of("p")));
      seen = provider->wait_until([&] { return !provider->changes.empty(); }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(seen);
  }
  std::shared_ptr<RecordingReconciliation> provider = std::make_shared<RecordingReconciliation>();
  std::shared_ptr<win::SuppressionSet> suppressed = std::make_shared<win::SuppressionSet>();
  std::shared_ptr<win::FirstSyncSignal> first_sync = std::make_shared<win::FirstSyncSignal>();
  std::shared_ptr<win::WatchStats> stats = std::make_shared<win::WatchStats>();
  std::shared_ptr<win::WinFs> fs;
};

TEST_F(WatcherPairTest, EveryKindOfLostReadBecomesOneFullScan) {
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  struct Row {
    platform::cf::HResult fault;
    int scans;
  };
  // Overflow (0 bytes), an enumeration request, then a failing read that
  // reopens the root after a pause.
  const Row rows[] = {{0, 1}, {platform::cf::hr(0x800703FE), 2}, {platform::cf::kErrorGenFailure, 3}};
  for (const auto& row : rows) {
    shell_->inject_watch_fault(row.fault);
    ASSERT_TRUE(provider->wait_until([&] { return provider->full_scans.load() >= row.scans; })) << row.scans;
    std::this_thread::sleep_for(2500ms);  // batches close; no second scan follows
    EXPECT_EQ(provider->full_scans.load(), row.scans);
  }
  // Reading goes on after the reopen.
  {
    std::lock_guard lock(provider->mu);
    provider->changes.clear();
  }
  ASSERT_TRUE(shell_->create_file("daarna.txt", bytes_of("d")));
  ASSERT_TRUE(provider->wait_until([&] { return !provider->changes.empty(); }));
  EXPECT_FALSE(stats->watcher_down.load());
}

// Handling a burst of changes allocates and frees much on several threads;
// once the burst has ended, the freed memory goes back to the system.
TEST_F(WatcherPairTest, EachEndedBurstReturnsFreedMemory) {
  const std::uint64_t at_start = platform::cf::free_memory_returns();
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  // Nothing signals a return: the count is looked at every 20 ms.
  const auto returned_since = [&](std::uint64_t count) {
    const auto above = [&] { return platform::cf::free_memory_returns() > count; };
    for (int i = 0; i < 1000 && !above(); ++i) provider->wait_until(above, 20ms);
    return above();
  };
  ASSERT_TRUE(returned_since(at_start));
  const std::uint64_t after_probes = platform::cf::free_memory_returns();
  std::size_t seen = 0;
  {
    std::lock_guard lock(provider->mu);
    seen = provider->changes.size();
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(shell_->create_file("golf-" + std::to_string(i), bytes_of("g")));
  ASSERT_TRUE(provider->wait_until([&] { return provider->changes.size() >= seen + 30; }));
  EXPECT_TRUE(returned_since(after_probes));
}

TEST_F(WatcherPairTest, FirstSyncIsRetriedUntilItSucceeds) {
  std::atomic<int> calls{0};
  provider->on_first_sync = [&]() -> tl::expected<void, ProviderError> {
    if (++calls < 3) return tl::unexpected(ProviderError::of(ProviderErrorKind::not_ready));
    return {};
  };
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(first_sync->wait_for(10s));
  EXPECT_EQ(calls.load(), 3);
}

// The first synchronisation compares everything: what was reported while
// it could not run yet is dropped, not handed over a second time.
TEST_F(WatcherPairTest, EventsQueuedBeforeTheFirstSyncAreDiscarded) {
  std::atomic<int> calls{0};
  provider->on_first_sync = [&]() -> tl::expected<void, ProviderError> {
    if (++calls == 1) {
      std::this_thread::sleep_for(300ms);  // the watcher's first read is under way
      EXPECT_TRUE(shell_->create_file("tijdens.txt", bytes_of("t")));
      std::this_thread::sleep_for(500ms);
      return tl::unexpected(ProviderError::of(ProviderErrorKind::not_ready));
    }
    return {};
  };
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(first_sync->wait_for(10s));
  EXPECT_EQ(calls.load(), 2);  // the second attempt saw the file
  ASSERT_TRUE(shell_->create_file("daarna.txt", bytes_of("d")));
  ASSERT_TRUE(provider->wait_until([&] { return !provider->changes.empty(); }));
  std::this_thread::sleep_for(1500ms);
  std::lock_guard lock(provider->mu);
  ASSERT_EQ(provider->changes.size(), 1u);
  EXPECT_EQ(provider->changes[0].path, "daarna.txt");
}

// The status counts a reported name as work from the moment it is read
// until the reconciliation has taken it (and queued what it means).
// Files made in one go reach the reconciliation together, each once and in
// the order they were made, so that it can queue them in few steps.
TEST_F(WatcherPairTest, ABurstOfNewFilesIsHandedOverTogetherInOrder) {
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  std::vector<LocalChange> made;
  {
    std::lock_guard lock(provider->mu);
    provider->changes.clear();
    provider->burst_sizes.clear();
  }
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "stoot-" + std::to_string(i) + ".txt";
    ASSERT_TRUE(shell_->create_file(name, bytes_of("s")));
    made.push_back({LocalChange::Tag::new_file, name});
  }
  ASSERT_TRUE(provider->wait_until([&] { return provider->changes.size() >= made.size(); }));
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->changes, made);
  // The watcher's batch may close between two creations, but not often.
  EXPECT_LE(provider->burst_sizes.size(), 3u);
}

// While the reconciliation takes one batch, the next gathers: changes that
// keep coming are handed over as soon as it is done, not a gathering later.
TEST_F(WatcherPairTest, TheNextBatchGathersWhileOneIsHandled) {
  using Clock = std::chrono::steady_clock;
  std::mutex times_lock;
  Clock::time_point slow_done{};
  std::optional<Clock::time_point> first_later;  // when the first file made meanwhile came
  std::atomic<bool> in_slow{false};
  provider->on_change = [&](const LocalChange& change) {
    if (change.path == "traag.txt") {
      in_slow = true;
      std::this_thread::sleep_for(3s);
      std::lock_guard lock(times_lock);
      slow_done = Clock::now();
      return;
    }
    std::lock_guard lock(times_lock);
    if (change.path.starts_with("stroom-") && !first_later) first_later = Clock::now();
  };
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  ASSERT_TRUE(shell_->create_file("traag.txt", bytes_of("t")));
  // Looked at until it holds: nothing is told while the handling sleeps.
  for (int i = 0; i < 1000 && !in_slow.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(in_slow.load());
  // One file each 100 ms, until well after the slow handling: a gathering
  // begun when it ends would last its whole two seconds.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(shell_->create_file("stroom-" + std::to_string(i) + ".txt", bytes_of("s")));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(provider->wait_until([&] {
    std::lock_guard lock(times_lock);
    return first_later.has_value();
  }));
  std::lock_guard lock(times_lock);
  ASSERT_NE(slow_done, Clock::time_point{});
  EXPECT_LT(*first_later - slow_done, 1s);
}

TEST_F(WatcherPairTest, AReportedChangeCountsAsUnhandledUntilTheReconciliationHasTakenIt) {
  std::mutex gate_mutex;
  std::condition_variable gate_open;
  bool open = false;
  std::atomic<std::uint64_t> seen_while_handling{0};
  // Neither the counter nor a blocked handler wakes anybody: each is
  // looked at until it holds.
  const auto eventually = [](auto holds) {
    for (int i = 0; i < 2000; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const auto settles_at = [&](std::uint64_t wanted) {
    return eventually([&] { return stats->unhandled.load() == wanted; });
  };
  provider->on_change = [&](const LocalChange& change) {
    if (change.path != "groot.bin") return;
    seen_while_handling = stats->unhandled.load();
    std::unique_lock lock(gate_mutex);
    gate_open.wait(lock, [&] { return open; });
  };
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  ASSERT_TRUE(settles_at(0));
  const auto let_through = [&] {
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_open.notify_all();
  };
  // Also when a check fails, so that the watcher pair can stop.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{let_through};
  ASSERT_TRUE(shell_->create_file("groot.bin", bytes_of("veel")));
  ASSERT_TRUE(eventually([&] { return seen_while_handling.load() != 0; }));
  EXPECT_GE(stats->unhandled.load(), 1u);
  let_through();
  EXPECT_TRUE(settles_at(0));
}

TEST_F(WatcherPairTest, AFaultWhileClassifyingMakesTheNextPassAFullScan) {
  FaultyFiles faulty(*files_);
  std::atomic<bool> armed{true};
  faulty.before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (armed.load() && path.ends_with("stuk.txt") && call != "read") {
      armed = false;
      throw std::runtime_error("stuk");
    }
    return std::nullopt;
  };
  client::log::Capture logs;
  auto handle = win::spawn_watcher_threads(faulty, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  const int scans_before = provider->full_scans.load();
  ASSERT_TRUE(shell_->create_file("stuk.txt", bytes_of("s")));
  // No further event: the scan comes by itself.
  ASSERT_TRUE(provider->wait_until([&] { return provider->full_scans.load() == scans_before + 1; }));
  EXPECT_FALSE(armed.load());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(provider->full_scans.load(), scans_before + 1);
  const auto lines = logs.texts("lockwren_win_provider::win::watch");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "bewaker: paniek opgevangen, volgende ronde een volledige scan"),
            lines.end());
  handle->stop();
}

// A root whose reads keep failing right after each open is reopened after a
// pause, not in a tight loop.
TEST_F(WatcherPairTest, AReadThatKeepsFailingReopensTheRootAfterAPause) {
  FaultyFiles faulty(*files_);
  std::atomic<bool> failing{false};
  std::atomic<int> opens{0};
  faulty.before = [&](std::string_view call, const std::string&, std::uint32_t access) -> std::optional<cf::HResult> {
    if (!failing.load()) return std::nullopt;
    if (call == "create_file" && access == cf::kFileListDirectory) ++opens;
    if (call == "read_directory_changes") return cf::kErrorGenFailure;
    return std::nullopt;
  };
  auto handle = win::spawn_watcher_threads(faulty, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  failing = true;
  // The read under way ends with this change; every later one fails.
  ASSERT_TRUE(shell_->create_file("wekker.txt", bytes_of("w")));
  std::this_thread::sleep_for(2500ms);
  failing = false;
  EXPECT_GE(opens.load(), 1);
  EXPECT_LE(opens.load(), 3);
  {
    std::lock_guard lock(provider->mu);
    provider->changes.clear();
  }
  wait_ready("na-heropenen-");  // reading goes on after the reopen
  handle->stop();
}

TEST_F(WatcherPairTest, StoppingWhileTheRootCannotBeOpenedEndsAtOnce) {
  auto handle = win::spawn_watcher_threads(*files_, config(base_.string() + "/nergens"));
  ASSERT_TRUE(handle);
  for (int i = 0; i < 100 && !stats->watcher_down.load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stats->watcher_down.load());
  const auto began = std::chrono::steady_clock::now();
  handle->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
}

TEST_F(WatcherPairTest, StoppingCancelsAPendingRead) {
  auto handle = win::spawn_watcher_threads(*files_, config(root_));
  ASSERT_TRUE(handle);
  wait_ready();
  const auto began = std::chrono::steady_clock::now();
  handle->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
  EXPECT_FALSE(handle->running());
}

TEST_F(WatcherPairTest, LocalFetchLogsAFailedHydrationOnceAndNeverKeepsTheProviderAlive) {
  client::log::Capture logs;
  place_file("", "vast.bin", 100, "v");  // no provider connected: the hydration fails
  fs = std::make_shared<win::WinFs>(*files_, root_, suppressed);
  auto queue = win::new_local_fetch_queue();
  std::weak_ptr<Reconciliation> gone;
  {
    auto temporary = std::make_shared<RecordingReconciliation>();
    gone = temporary;
  }
  auto thread = win::spawn_local_fetch_thread(queue, fs, gone);
  ASSERT_TRUE(thread);
  win::queue_local_fetches(*queue, {"vast.bin"});
  {
    std::lock_guard lock(queue->lock);
    queue->overflow = true;  // a full pass, with the provider gone
  }
  queue->wake.notify_all();
  std::this_thread::sleep_for(1500ms);
  win::stop_local_fetch(*queue);
  EXPECT_TRUE(win::wait_local_fetch_finished(*queue, 2s));
  thread->join();
  const auto texts = logs.texts("lockwren_win_provider::win::hydrate");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "ophalen voor altijd lokaal lukte nu niet");
}

}  // namespace
}  // namespace lockwren::provider::test
