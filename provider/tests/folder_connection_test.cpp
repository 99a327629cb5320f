/*
 * Drives a folder connection on the fixture's sync root, with a recorder in the provider's place,
 * and checks which disk changes and fetches reach it and how a connection starts, stops and fails.
 * A test usually connects, changes the disk through shell_, and waits on the recorder until
 * something arrives. The recorder is filled from other threads, so its change list is read under
 * its mutex. A fixed sleep after a successful wait gives an unwanted extra event time to show up,
 * which gives the exact counts their meaning. Fetch handlers capture test locals by reference, so
 * a test that blocks one waits for it to finish before returning.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/win/paths.hpp>

#include "provider_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

class FolderConnectionTest : public ProviderFixture {
 protected:
  FolderOptions options() {
    FolderOptions o;
    o.sync_root = root_;
    o.temp_dir = base_ / "tmp";
    o.sync_root_id = "Lockwren!S-1-5-21-1-2-3-1000!test";
    o.icon_resource = "lockwren,0";
    o.registry = win::RegistryPlace{registry_file()};
    o.watch_retry_delay = 200ms;
    return o;
  }
  // Returns with the watcher known to be reading and the recorder's change list empty, so whatever
  // a test finds there later comes from its own actions.
  void connect(FolderOptions o) {
    auto made = connect_sync_folder(
        *files_, [this](auto, const ProviderConfig&) { return provider; }, std::move(o));
    ASSERT_TRUE(made) << made.error().name();
    folder = std::move(*made);
    ASSERT_TRUE(folder->first_sync().wait_for(10s));
    // Records exist from the watcher's first read on: wait until a probe arrives.
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {  // a probe made before the first read is not recorded
      // Each try uses a new name, so each is a fresh creation. With 40 tries of at most 500 ms the
      // probing gives up after about 20 seconds.
      ASSERT_TRUE(shell_->create_file("peiling-" + std::to_string(i) + ".txt", bytes_of("p")));
      seen = provider->wait_until([&] { return !provider->changes.empty(); }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(seen);
    // More than one probe may have been recorded. Let the late ones land before clearing, or they
    // would be counted as changes of the test itself.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(provider->mu);
    provider->changes.clear();
  }
  void connect() { connect(options()); }
  // The connection was made on files_, so it is stopped and destroyed before the base fixture
  // takes its own parts down. A test may already have stopped it or reset the pointer; both are
  // fine here.
  void TearDown() override {
    if (folder) (void)folder->stop();
    folder.reset();
    ProviderFixture::TearDown();
  }
  // Shared between the test and the connection: the factory returns this same instance, so it can
  // still be inspected after the connection is gone.
  std::shared_ptr<RecordingReconciliation> provider = std::make_shared<RecordingReconciliation>();
  std::unique_ptr<FolderConnection> folder;
};

TEST_F(FolderConnectionTest, ARescanAfterAFullRecordBufferReachesTheProviderOnce) {
  connect();
  std::vector<win::PlaceholderSpec> specs;
  for (int i = 0; i < 400; ++i) {
    // The names are 101 to 103 characters long, 41090 characters for the 400 together. At two
    // bytes a character that is about 80 KB of names alone.
    specs.push_back(win::PlaceholderSpec{std::string(100, 'a') + std::to_string(i), bytes_of("n" + std::to_string(i)),
                                         10, 0, false, true});
  }
  // One batch of about 85 KB of ADDED records: the watcher's buffer overflows.
  ASSERT_TRUE(folder->fs().create_placeholders_in("", specs));
  ASSERT_TRUE(provider->wait_until([&] { return provider->full_scans.load() >= 1; }));
  // Long enough for a second rescan to start, if the overflow wrongly caused one.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(provider->full_scans.load(), 1);
  EXPECT_EQ(folder->stats().full_scans.load(), 1u);
  std::lock_guard lock(provider->mu);
  // The rescan takes the place of the lost records: none of the 400 items is also reported as a
  // single change.
  EXPECT_TRUE(provider->changes.empty());
}

// Nothing on disk changes after the path is released, so the change that then arrives can only be
// the one held back earlier. It must come exactly once and still as a new file.
TEST_F(FolderConnectionTest, ASuppressedPathIsHeldBackAndHandledOnTheNextPass) {
  connect();
  // Suppression takes the absolute path, while the shell and the reported change use the path
  // relative to the root.
  const std::string full = abs("eigen.txt");
  folder->fs().suppress_path(full);
  ASSERT_TRUE(shell_->create_file("eigen.txt", bytes_of("x")));
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(provider->mu);
    EXPECT_TRUE(provider->changes.empty());
  }
  folder->fs().unsuppress_path(full);
  ASSERT_TRUE(provider->wait_until([&] { return !provider->changes.empty(); }));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(provider->mu);
  ASSERT_EQ(provider->changes.size(), 1u);
  EXPECT_EQ(provider->changes[0], (LocalChange{LocalChange::Tag::new_file, "eigen.txt"}));
}

// The read-only attribute is off for one call only, and the watcher is told.
TEST_F(FolderConnectionTest, MarkingAReadOnlyPlaceholderIsNoUserChange) {
  // Placed and made read-only before connecting, so neither step can show up as a change.
  place_file("", "alleen.txt", 0, "r", false);
  ASSERT_TRUE(shell_->set_readonly("alleen.txt", true));
  connect();
  auto marked = folder->fs().set_in_sync("alleen.txt", win::InSyncMode{win::InSyncMode::Tag::in_sync});
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_TRUE(*marked);
  // The attribute must be back after the call, although marking had to lift it.
  EXPECT_NE(shell_->state("alleen.txt")->attributes & platform::cf::kFileAttributeReadonly, 0u);
  ASSERT_TRUE(shell_->create_file("daarna.txt", bytes_of("x")));  // a user change after it, as a marker
  ASSERT_TRUE(provider->wait_until([&] { return !provider->changes.empty(); }));
  std::this_thread::sleep_for(2500ms);
  std::lock_guard lock(provider->mu);
  // The marker is the only change, so marking gave none. The scan count below rules out that a
  // full scan swallowed it.
  ASSERT_EQ(provider->changes.size(), 1u);
  EXPECT_EQ(provider->changes[0].path, "daarna.txt");
  EXPECT_EQ(provider->full_scans.load(), 0);
}

// The two ignored files are created first and the ordinary one last. Once the last is reported,
// the earlier ones have had their chance, and the extra wait covers late arrivals.
TEST_F(FolderConnectionTest, IgnoredNamesNeverReachTheProvider) {
  connect();
  ASSERT_TRUE(shell_->create_file("~$brief.docx", bytes_of("x")));
  ASSERT_TRUE(shell_->create_file("desktop.ini", bytes_of("x")));
  ASSERT_TRUE(shell_->create_file("Brief.docx", bytes_of("x")));
  ASSERT_TRUE(provider->wait_until([&] { return !provider->changes.empty(); })) << provider->full_scans.load();
  std::this_thread::sleep_for(2500ms);
  std::lock_guard lock(provider->mu);
  ASSERT_EQ(provider->changes.size(), 1u);
  EXPECT_EQ(provider->changes[0].path, "Brief.docx");
}

// Two fetches that ignore cancelling keep the workers busy for ten seconds. The stop must wait its
// 2 seconds for them, then give up and still disconnect, all within 4 seconds.
TEST_F(FolderConnectionTest, StopWithTenSecondJobsReturnsWithinItsBoundsAndDisconnects) {
  place_file("", "a.bin", 8192, "a");
  place_file("", "b.bin", 8192, "b");
  std::atomic<int> ended{0};
  // Set before connecting, because a worker may call it as soon as the callbacks are connected.
  provider->on_fetch = [&](auto, const std::string&, HydrationSink&) {
    std::this_thread::sleep_for(10s);  // deaf to the cancel flag
    ++ended;
    provider->notify();
  };
  connect();
  std::thread reader_a([&] { (void)shell_->read("a.bin"); });
  std::thread reader_b([&] { (void)shell_->read("b.bin"); });
  // Both jobs must be running inside the handler before the stop. A job still in the queue would
  // not test the waiting for workers.
  ASSERT_TRUE(provider->wait_until([&] { return provider->fetched.size() == 2; }));
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  {
    std::lock_guard lock(folder->pool().pending_lock);
    // Copies the shared pointers, so the flags can be read after the stop whatever became of the
    // pending entries.
    for (auto& [id, entry] : folder->pool().pending) flags.push_back(entry.cancel);
  }
  ASSERT_EQ(flags.size(), 2u);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(folder->stop());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 4s);
  EXPECT_GE(took, 2s);  // the workers were given their 2 seconds
  for (const auto& flag : flags) EXPECT_TRUE(flag->load());
  EXPECT_TRUE(provider->stop_requested.load());
  // Disconnected: the root takes a new connection.
  auto again = files_->connect_sync_root(root_, {}, nullptr, 0);
  ASSERT_TRUE(again) << std::hex << again.error();
  (void)files_->disconnect_sync_root(*again);
  // The handlers write to a counter on this stack, so both must be done before the test returns.
  // The 20 seconds cover what is left of their ten-second sleeps.
  ASSERT_TRUE(provider->wait_until([&] { return ended.load() == 2; }, 20s));
  reader_a.join();
  reader_b.join();
  std::this_thread::sleep_for(200ms);  // the workers end after their jobs
}

// A stop called on a worker cannot wait for the workers, since it would wait for itself. It has to
// return at once and leave the rest to another thread, which is why the test polls for the
// disconnect.
TEST_F(FolderConnectionTest, AStopAskedInsideAHydrationJobMovesToItsOwnThread) {
  place_file("", "c.bin", 4096, "c");
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::duration took{};
  provider->on_fetch = [&](auto, const std::string&, HydrationSink&) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(folder->stop());
    took = std::chrono::steady_clock::now() - began;
    // Set after the duration is stored. The test reads the duration only after seeing this atomic,
    // so that plain write is visible to it.
    returned = true;
  };
  connect();
  (void)shell_->read("c.bin");
  ASSERT_TRUE(returned.load());
  // Well under the 2 seconds a stop from outside gives the workers, so no such wait took place.
  EXPECT_LT(took, 500ms);
  bool reconnected = false;
  // The disconnect happens in the background: try to take over the root for up to 200 times 50 ms,
  // ten seconds.
  for (int i = 0; i < 200 && !reconnected; ++i) {
    auto again = files_->connect_sync_root(root_, {}, nullptr, 0);
    if (again) {
      reconnected = true;
      (void)files_->disconnect_sync_root(*again);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(reconnected);
  EXPECT_TRUE(provider->stop_requested.load());
}

// A round and a hydration job still running after the stop (which gave up
// waiting for them) find the seam closed, so the model may go at once.
TEST_F(FolderConnectionTest, WhatOutlivesTheStopFindsTheSeamClosedSoTheModelMayGo) {
  place_file("", "a.bin", 8192, "a");
  std::shared_ptr<win::WinFs> round_fs;  // what a round still running holds
  std::mutex gate;
  std::condition_variable opened;
  bool go_on = false;
  std::optional<ProviderError> written;
  std::atomic<bool> job_ended{false};
  provider->loop_ends = false;  // the round outlives the loop's wait
  provider->on_fetch = [&](auto, const std::string&, HydrationSink& sink) {
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return go_on; });  // deaf to the cancel flag
    const std::vector<std::uint8_t> bytes(4096, 7);
    auto wrote = sink.write(0, bytes);
    if (!wrote) written = wrote.error();
    job_ended = true;
    provider->notify();
  };
  // Connects directly instead of through connect(), because the factory must also keep the WinFs
  // it is handed.
  auto made = connect_sync_folder(
      *files_,
      [&](std::shared_ptr<win::WinFs> fs, const ProviderConfig&) {
        round_fs = std::move(fs);
        return provider;
      },
      options());
  ASSERT_TRUE(made) << made.error().name();
  folder = std::move(*made);
  ASSERT_TRUE(folder->first_sync().wait_for(10s));
  std::thread reader([&] { (void)shell_->read("a.bin"); });
  ASSERT_TRUE(provider->wait_until([&] { return provider->fetched.size() == 1; }));

  client::log::Capture log;
  EXPECT_FALSE(folder->stop());
  const auto texts = log.texts("lockwren_win_provider::win");
  // This line shows that the wait for the round ran out, so the round really counts as outliving
  // the stop.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "stoppen: de achtergrondronde liep nog"), texts.end());
  reader.join();  // the disconnect failed the read
  // From here only round_fs and the blocked job are left of the connection. The reader uses
  // shell_, so it was joined first.
  folder.reset();
  shell_.reset();
  files_.reset();

  // The call must fail with an error of its own, without reaching for the model that was just
  // destroyed.
  auto looked = round_fs->read_placeholder_state("a.bin");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), ProviderError::file("niet verbonden"));
  {
    std::lock_guard lock(gate);
    // Changed under the mutex the job waits with, so the wake-up cannot fall between its check and
    // its wait.
    go_on = true;
  }
  opened.notify_all();
  ASSERT_TRUE(provider->wait_until([&] { return job_ended.load(); }));
  // The job's late write was refused too. It stored the error before setting job_ended, so reading
  // it here is ordered.
  EXPECT_TRUE(written);
  std::this_thread::sleep_for(200ms);  // the worker ends after its job
}

TEST_F(FolderConnectionTest, StopIsIdempotent) {
  connect();
  // An idle connection gives false as well, so this result does not tell whether jobs outlived the
  // stop.
  EXPECT_FALSE(folder->stop());
  EXPECT_FALSE(folder->stop());
}

TEST_F(FolderConnectionTest, ATempFolderInsideTheRootIsRefusedBeforeRegistering) {
  // The root itself, a folder in it, and the root with a trailing slash plus an upper-case name:
  // the check must not depend on how the path is spelled.
  for (auto temp : {std::filesystem::path(root_), std::filesystem::path(root_) / "tmp",
                    std::filesystem::path(root_ + "/") / "TMP"}) {
    auto o = options();
    o.temp_dir = temp;
    // An id no other connect here uses, so finding it in the registry afterwards would prove that
    // a refused attempt had registered.
    o.sync_root_id = "Lockwren!S-1-5-21-1-2-3-1000!ander";
    auto made = connect_sync_folder(
        *files_, [this](auto, const ProviderConfig&) { return provider; }, o);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().name(), "tijdelijke_map");
  }
  platform::cf::SyncRootRegistry registry(registry_file());
  auto roots = registry.current_sync_roots();
  ASSERT_TRUE(roots);
  for (const auto& r : *roots) EXPECT_NE(r.id, "Lockwren!S-1-5-21-1-2-3-1000!ander");
}

TEST_F(FolderConnectionTest, ARootThatIsAFileIsRefused) {
  auto o = options();
  // The temporary stream closes at the end of this statement, so the file is there before the
  // connect looks at it.
  std::ofstream(base_ / "bestand") << "x";
  o.sync_root = base_ / "bestand";
  auto made = connect_sync_folder(
      *files_, [this](auto, const ProviderConfig&) { return provider; }, o);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().name(), "wortel");
}

// A failed connect must not leave its workers and its local-fetch thread running.
TEST_F(FolderConnectionTest, AFailedConnectLeavesNoThreadsBehind) {
  // Linux lists one entry in this directory for each thread of the process.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Another connection holds the root: the callbacks cannot connect.
  auto other = files_->connect_sync_root(root_, {}, nullptr, 0);
  ASSERT_TRUE(other);
  // Counted after the other connection was made, so threads belonging to that one are in both
  // counts.
  const std::size_t before = threads();
  auto made = connect_sync_folder(
      *files_, [this](auto, const ProviderConfig&) { return provider; }, options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().name(), "verbinden");
  EXPECT_EQ(made.error().error->kind, win::CfErrorKind::already_connected);
  // Equal right after the return: the failed connect has to have joined its threads, not merely
  // told them to end.
  EXPECT_EQ(threads(), before);
  (void)files_->disconnect_sync_root(*other);
}

}  // namespace
}  // namespace lockwren::provider::test
