/*
 * Follows file content from a read to the provider and back. A worker of the pool runs a job, the
 * job calls the provider with a sink, and what the sink receives answers the waiting request. The
 * first tests take the pool and the job apart, with a gate that holds workers and a channel that
 * counts failures. FetchThroughModel joins connection, FolderHandler and pool, so that shell reads
 * start the fetches, and LocalFetchThread adds the thread that works through a queue of pinned
 * items. The pool's pending list and its outstanding count are shared between threads, each under
 * its own lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/folder_handler.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/fetch_pool.hpp>
#include <lockwren/provider/win/hydration_job.hpp>
#include <lockwren/provider/win/local_fetch.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "provider_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

struct LambdaJob final : win::FetchJob {
  explicit LambdaJob(std::function<void(bool)> f) : body(std::move(f)) {}
  // Hands the stopping flag on to the body, so a test can see whether the pool ran the job in the
  // normal way or after a stop.
  void run(bool stopping) override { body(stopping); }
  std::function<void(bool)> body;
};

// Holds every job that enters until release, and records how many were inside at the same time.
// Once open it stays open, so jobs that come later walk straight through.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most = 0;
  void enter() {
    std::unique_lock lock(mu);
    // Counted before the wait, so most also covers jobs that are held. The wait gives mu up while
    // it blocks; otherwise a second job could not enter.
    most = std::max(most, ++running);
    cv.wait(lock, [&] { return open; });
    --running;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(FetchPool, SixWorkersRunAtMostSixJobsAndCountTheRest) {
  auto pool = std::make_shared<win::FetchPool>();
  ASSERT_TRUE(win::start_fetch_workers(pool, 6));
  Gate gate;
  // The jobs refer to the gate on this stack, so the workers have to be joined before the test
  // returns.
  for (int i = 0; i < 10; ++i) win::submit_fetch_job(*pool, std::make_unique<LambdaJob>([&](bool) { gate.enter(); }));
  // The gate's lock is let go between looks, or the workers could not enter.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(gate.mu);
      if (gate.running == 6) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(pool->outstanding_lock);
    // Outstanding covers queued jobs as well as running ones: six in the gate and four waiting
    // make ten.
    EXPECT_EQ(pool->outstanding, 10u);
  }
  // Opened before the join, since held workers would not become idle and the join would run out
  // its ten seconds.
  gate.release();
  win::signal_pool_stop(*pool);
  ASSERT_TRUE(win::join_idle_workers(*pool, 10s));
  // All ten jobs have run by now, yet never more than six at once: the last four took the places
  // of jobs that had ended.
  EXPECT_EQ(gate.most, 6);
  EXPECT_EQ(pool->outstanding, 0u);
}

TEST(FetchPool, JobAfterStopRunsWithStoppingAndFaultsKeepTheWorker) {
  auto pool = std::make_shared<win::FetchPool>();
  ASSERT_TRUE(win::start_fetch_workers(pool, 1));
  Gate gate;
  std::atomic<int> stopping_seen{0};
  // Thrown on the only worker. The next job can reach the gate only if that worker outlives the
  // exception.
  win::submit_fetch_job(*pool, std::make_unique<LambdaJob>([](bool) { throw std::runtime_error("fout"); }));
  win::submit_fetch_job(*pool, std::make_unique<LambdaJob>([&](bool) { gate.enter(); }));
  for (int i = 0; i < 200 && gate.running == 0; ++i) std::this_thread::sleep_for(10ms);
  win::signal_pool_stop(*pool);
  // Submitted after the stop while the worker is still held. The job is not dropped but run with
  // stopping set, which gives a real fetch job the chance to fail its request.
  win::submit_fetch_job(*pool, std::make_unique<LambdaJob>([&](bool stopping) { stopping_seen += stopping ? 1 : 0; }));
  gate.release();
  ASSERT_TRUE(win::join_idle_workers(*pool, 10s));
  EXPECT_EQ(stopping_seen.load(), 1);
  // The job that threw is counted off like the others; otherwise the count would stay at one.
  EXPECT_EQ(pool->outstanding, 0u);
}

// A channel for a job built by hand.
struct CountingChannel final : win::TransferChannel {
  // Keeps a reference to the fixture's counter, so the channel must not outlive the fixture.
  explicit CountingChannel(std::atomic<int>& f) : failures(f) {}
  win::CfOutcome<void> transfer_data(std::int64_t, std::span<const std::uint8_t>) override { return {}; }
  win::CfOutcome<void> transfer_failure(std::int64_t, std::int64_t, win::FetchFailure) override {
    ++failures;
    return {};
  }
  win::CfOutcome<void> report_progress(std::int64_t, std::int64_t) override { return {}; }
  std::atomic<int>& failures;
};

class HydrationJobTest : public ::testing::Test {
 protected:
  // Builds a job as if a callback had queued it, including the entry in the pending list that run
  // has to remove. Job and entry share one cancel flag. No workers are started on this pool, so
  // the map is filled without its lock.
  std::unique_ptr<win::HydrationJob> job() {
    auto j = std::make_unique<win::HydrationJob>();
    j->request = win::FetchRequest(std::make_unique<CountingChannel>(failures), 3, 8192, 0, 8192);
    j->identity = bytes_of("id-1");
    j->relative_path = "a/b.txt";
    j->cancel = std::make_shared<std::atomic<bool>>(false);
    j->counters = counters;
    j->provider = provider;
    j->pool = pool;
    j->request_id = 41;
    pool->pending[41] = win::PendingFetch{j->identity, j->cancel, 3, 0, 8192};
    return j;
  }
  std::atomic<int> failures{0};
  std::shared_ptr<FetchCounters> counters = std::make_shared<FetchCounters>();
  std::shared_ptr<RecordingReconciliation> provider = std::make_shared<RecordingReconciliation>();
  std::shared_ptr<win::FetchPool> pool = std::make_shared<win::FetchPool>();
};

TEST_F(HydrationJobTest, StoppingNeverCallsFetchFileAndLeavesNoPendingEntry) {
  auto j = job();
  // A copy of its own, so the flag can still be read whatever run does with the job's pointer.
  auto cancel = j->cancel;
  j->run(true);
  EXPECT_TRUE(provider->fetched.empty());
  EXPECT_TRUE(cancel->load());
  // A job that is turned away by the stop still counts as a fetch job, and its request is still
  // answered, with one failure.
  EXPECT_EQ(counters->fetch_jobs.load(), 1u);
  EXPECT_TRUE(pool->pending.empty());
  EXPECT_EQ(failures.load(), 1);
  EXPECT_FALSE(win::in_callback_work());
}

TEST_F(HydrationJobTest, FaultInFetchFileIsLoggedAndTheRangeFailed) {
  client::log::Capture logs;
  provider->on_fetch = [](auto, const std::string&, HydrationSink&) { throw std::runtime_error("stuk"); };
  bool marked = false;
  provider->on_fetch = [&](auto, const std::string&, HydrationSink&) {
    // Read while the provider is at work. The check after the run shows that the mark is also
    // taken off when the provider throws.
    marked = win::in_callback_work();
    throw std::runtime_error("stuk");
  };
  job()->run(false);
  EXPECT_TRUE(marked);
  EXPECT_FALSE(win::in_callback_work());
  EXPECT_TRUE(pool->pending.empty());
  // The exception must not leave the reader waiting: the request is failed, and exactly once.
  EXPECT_EQ(failures.load(), 1);
  ASSERT_EQ(provider->fetched.size(), 1u);
  EXPECT_EQ(provider->fetched[0], std::make_pair(std::string("id-1"), std::string("a/b.txt")));
  const auto texts = logs.texts("lockwren_win_provider::win::bridge");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("ophalen: paniek opgevangen"), std::string::npos);
}

TEST_F(HydrationJobTest, AnsweredRequestReleasesNothingFurther) {
  provider->on_fetch = [](auto, const std::string&, HydrationSink& sink) {
    // The full 8192 bytes of the request are written and finished, so destroying the job
    // afterwards must not send a failure on top.
    ASSERT_TRUE(sink.write(0, std::vector<std::uint8_t>(8192, 1)));
    ASSERT_TRUE(sink.finish());
  };
  job()->run(false);
  EXPECT_EQ(failures.load(), 0);
}

// The connection over the model, the handler and the pool.
class FetchThroughModel : public ProviderFixture {
 protected:
  void connect() {
    // The workers start before the connect, so that the first fetch callback already finds someone
    // to run its job.
    ASSERT_TRUE(win::start_fetch_workers(pool, 6));
    handler = std::make_shared<FolderHandler>(*files_, root_, provider, pool, counters, true);
    auto c = win::connect_sync_root(*files_, root_, handler);
    ASSERT_TRUE(c) << static_cast<int>(c.error().kind);
    connection = std::move(*c);
  }
  void TearDown() override {
    (void)win::disconnect_sync_root(connection);
    // Comes after the disconnect, so that no new fetches arrive while the pool winds down. The
    // join then waits for jobs that still use the handler and provider, before the base fixture is
    // taken down.
    win::signal_pool_stop(*pool);
    (void)win::join_idle_workers(*pool, 30s);
    ProviderFixture::TearDown();
  }
  std::shared_ptr<RecordingReconciliation> provider = std::make_shared<RecordingReconciliation>();
  std::shared_ptr<win::FetchPool> pool = std::make_shared<win::FetchPool>();
  std::shared_ptr<FetchCounters> counters = std::make_shared<FetchCounters>();
  std::shared_ptr<FolderHandler> handler;
  win::SyncRootConnection connection;
};

TEST_F(FetchThroughModel, TenMebibytesArriveInTenPiecesAndFinish) {
  constexpr std::size_t kSize = 10u << 20;
  const auto content = pattern(kSize, 11);
  place_file("", "groot.bin", kSize, "node-7:v3");
  std::atomic<int> pieces{0};
  std::atomic<bool> finished{false};
  provider->on_fetch = [&](std::span<const std::uint8_t>, const std::string&, HydrationSink& sink) {
    // Ten mebibytes in steps of one make ten pieces, each written at its own offset.
    for (std::size_t at = 0; at < kSize; at += 1u << 20) {
      sink.progress(10);  // before the piece: after the last one the transfer is over
      ASSERT_TRUE(sink.write(at, std::span(content).subspan(at, 1u << 20)));
      ++pieces;
    }
    finished = sink.finish().has_value();
  };
  connect();
  auto read = shell_->read("groot.bin");
  ASSERT_TRUE(read) << std::hex << read.error();
  EXPECT_TRUE(*read == content);
  // The read ends with the last piece; the job leaves the pending list only
  // once the callback has returned.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(pool->pending_lock);
      // The provider callback writes to variables on this stack and sets finished after the last
      // piece. Waiting for the empty list keeps the checks below from running ahead of it.
      if (pool->pending.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job did not end";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pieces.load(), 10);
  EXPECT_TRUE(finished.load());
  ASSERT_EQ(provider->fetched.size(), 1u);
  EXPECT_EQ(provider->fetched[0].first, "node-7:v3");
  EXPECT_EQ(provider->fetched[0].second, "groot.bin");
  EXPECT_EQ(counters->fetch_jobs.load(), 1u);
  EXPECT_EQ(counters->progress_reports.load(), 10u);
}

TEST_F(FetchThroughModel, ARequestNobodyAnswersFailsTheReader) {
  place_file("", "leeg.bin", 10000, "node-1:v1");
  connect();
  // No on_fetch is set, so the provider records the call and leaves the sink unanswered. The
  // request has to be failed when the job ends, or this read would not return.
  auto read = shell_->read("leeg.bin");
  EXPECT_FALSE(read);
  EXPECT_EQ(provider->fetched.size(), 1u);
}

TEST_F(FetchThroughModel, CancelSetsTheFlagOfOverlappingPendingFetches) {
  connect();
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(pool->pending_lock);
    pool->pending[1] = win::PendingFetch{{}, a, 5, 0, 4096};
    pool->pending[2] = win::PendingFetch{{}, b, 5, 8192, 12288};
  }
  // The cancelled range runs from 4000 to 4100. It shares 96 bytes with the first fetch, 0 to
  // 4096, and none with the second, which starts at 8192. A partial overlap is enough to cancel,
  // even though both fetches belong to file id 5.
  handler->cancel_fetch_data(win::CancelFetch{{}, 5, 4000, 100});
  EXPECT_TRUE(a->load());
  EXPECT_FALSE(b->load());
  EXPECT_EQ(counters->cancel_requests.load(), 1u);
  std::lock_guard lock(pool->pending_lock);
  // These entries were put in by hand and no job will remove them.
  pool->pending.clear();
}

TEST_F(FetchThroughModel, FetchWhileStoppingFailsAtOnce) {
  place_file("", "x.bin", 100, "node-2:v1");
  connect();
  // Stopped after the connect, so the callback still arrives. It must fail the read without asking
  // the provider.
  win::signal_pool_stop(*pool);
  EXPECT_FALSE(shell_->read("x.bin"));
  EXPECT_TRUE(provider->fetched.empty());
}

// The thread that keeps pinned items local, over the model and the pool.
class LocalFetchThread : public FetchThroughModel {
 protected:
  void start() {
    // Connected first, because the hydrations this thread starts come back as fetch callbacks
    // through the connection and the pool.
    connect();
    auto fs = std::make_shared<win::WinFs>(*files_, root_, std::make_shared<win::SuppressionSet>());
    auto spawned = win::spawn_local_fetch_thread(queue, fs, provider);
    ASSERT_TRUE(spawned);
    thread = std::move(*spawned);
  }
  void TearDown() override {
    // The thread is stopped and joined before the connection and the pool go, since a running
    // hydration still needs both. The joinable check covers a start that failed before the thread
    // existed.
    win::stop_local_fetch(*queue);
    if (thread.joinable()) thread.join();
    FetchThroughModel::TearDown();
  }
  // Answers each fetch with the file's bytes, or fails the one named `failing`.
  void serve(std::string failing = {}) {
    // The name is captured by value, because the callback stays in use long after serve has
    // returned.
    provider->on_fetch = [failing](std::span<const std::uint8_t>, const std::string& path, HydrationSink& sink) {
      if (path == failing) return sink.fail(1);
      // Four bytes, the size with which the tests below place their files, so a single write
      // completes the hydration.
      const auto bytes = bytes_of("abcd");
      ASSERT_TRUE(sink.write(0, bytes));
      ASSERT_TRUE(sink.finish());
    };
  }
  std::size_t fetches_of(const std::string& path) {
    // Fetches are recorded on the pool's workers while the test thread counts them.
    std::lock_guard lock(provider->mu);
    return std::count_if(provider->fetched.begin(), provider->fetched.end(),
                         [&](const auto& fetched) { return fetched.second == path; });
  }
  std::shared_ptr<win::LocalFetchQueue> queue = win::new_local_fetch_queue();
  std::thread thread;
};

TEST_F(LocalFetchThread, AStopWaitsForTheRunningHydrationAndFetchesNothingMore) {
  place_file("", "a.bin", 4, "node-a:v1");
  place_file("", "b.bin", 4, "node-b:v1");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  provider->on_fetch = [&](std::span<const std::uint8_t>, const std::string&, HydrationSink& sink) {
    // Tells the test that a.bin is being fetched. A promise takes one value, so a second fetch
    // would throw here; b.bin is expected not to get this far.
    entered.set_value();
    released.wait();
    ASSERT_TRUE(sink.write(0, bytes_of("abcd")));
    ASSERT_TRUE(sink.finish());
  };
  start();
  win::queue_local_fetches(*queue, {"a.bin", "b.bin"});
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  // The stop comes while a.bin is held in the provider and b.bin is still queued. It does not
  // break off the running hydration, so the short wait below has to run out.
  win::stop_local_fetch(*queue);
  EXPECT_FALSE(win::wait_local_fetch_finished(*queue, 300ms));  // the hydration is still running
  release.set_value();
  EXPECT_TRUE(win::wait_local_fetch_finished(*queue, 20s));
  EXPECT_EQ(fetches_of("a.bin"), 1u);
  EXPECT_EQ(fetches_of("b.bin"), 0u);
  // The hydration that was under way is completed in spite of the stop, so no half-filled file
  // stays behind.
  EXPECT_TRUE(shell_->state("a.bin")->hydrated);
}

TEST_F(LocalFetchThread, AFailedHydrationIsLoggedOnceAndNotTriedAgain) {
  place_file("", "kapot.bin", 4, "node-k:v1");
  place_file("", "goed.bin", 4, "node-g:v1");
  serve("kapot.bin");
  client::log::Capture log;
  start();
  win::queue_local_fetches(*queue, {"kapot.bin", "goed.bin"});
  // goed.bin is queued after kapot.bin, so once it is hydrated the failure lies behind it. The
  // loop waits at most 400 times 50 ms, 20 seconds.
  for (int i = 0; i < 400 && !shell_->state("goed.bin")->hydrated; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(shell_->state("goed.bin")->hydrated);
  // Leaves time for a second attempt to show itself before the fetches are counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fetches_of("kapot.bin"), 1u);
  EXPECT_FALSE(shell_->state("kapot.bin")->hydrated);
  const auto texts = log.texts("lockwren_win_provider::win::hydrate");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ophalen voor altijd lokaal lukte nu niet"), 1);
}

}  // namespace
}  // namespace lockwren::provider::test
