// The mount lifecycle over a tiny read-only file system: mount and serve,
// unmount on stop (also while a reader holds a file), the workers of a burst
// let go once it is served, a killed host's stale
// mount cleared, a refused mount reported, the rule for machines without
// FUSE, and the start of the host in a child process.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cf/fuse_mount.hpp"
#include "cf/fuse_test_support.hpp"

namespace lockwren::platform::cf {
namespace {

namespace fs = std::filesystem;
using test::run_tool;

constexpr fuse_ino_t kHelloIno = 2;
constexpr std::string_view kHelloText = "hallo vanuit de koppeling\n";

void fill_attr(fuse_ino_t ino, struct stat& st) {
  std::memset(&st, 0, sizeof(st));
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(kHelloText.size());
  }
}

void hello_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::string_view(name) != "hallo") {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kHelloIno;
  fill_attr(kHelloIno, entry.attr);
  fuse_reply_entry(req, &entry);
}

void hello_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  fill_attr(ino, st);
  fuse_reply_attr(req, &st, 0);
}

void hello_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  const auto begin = std::min<std::size_t>(static_cast<std::size_t>(offset), kHelloText.size());
  const std::string_view part = kHelloText.substr(begin, size);
  fuse_reply_buf(req, part.data(), part.size());
}

fuse_lowlevel_ops hello_ops() {
  fuse_lowlevel_ops ops{};
  ops.lookup = hello_lookup;
  ops.getattr = hello_getattr;
  ops.read = hello_read;
  return ops;
}

// Reads wait until the test lets them go, so that a burst of requests is
// served at once: each open reads past the page cache, as the kernel would
// otherwise let one read fill the pages for all.
std::mutex waiting_mutex;
std::condition_variable waiting_changed;
int waiting = 0;
bool let_go = false;

void direct_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void waiting_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  {
    std::unique_lock lock(waiting_mutex);
    ++waiting;
    waiting_changed.notify_all();
    waiting_changed.wait(lock, [] { return let_go; });
  }
  hello_read(req, ino, size, offset, fi);
}

// The threads of this process with that name (a new thread takes its
// creator's name, so libfuse's workers carry the loop's).
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++count;
  }
  return count;
}

class FuseMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOCKWREN_REQUIRE_FUSE();
    dir_ = fs::temp_directory_path() / ("lockwren-fuse-mount-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "map");
    fs::create_directories(dir_ / "mijn map");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      (void)clear_stale_mount(dir_ / "map");
      (void)clear_stale_mount(dir_ / "mijn map");
      fs::remove_all(dir_);
    }
  }
  fs::path dir_;
  fuse_lowlevel_ops ops_ = hello_ops();
};

TEST_F(FuseMountTest, ServesToolsAndUnmountsOnStop) {
  auto mount = FuseMount::start({.mount_point = dir_ / "map"}, ops_, nullptr);
  if (!mount && mount.error() == kFuseUnavailable) LOCKWREN_FUSE_UNAVAILABLE();
  ASSERT_TRUE(mount);
  EXPECT_TRUE(test::mounted_at(dir_ / "map"));
  const auto cat = run_tool({"cat", (dir_ / "map" / "hallo").string()});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, kHelloText);
  (*mount)->stop();
  EXPECT_FALSE(test::mounted_at(dir_ / "map"));
  EXPECT_FALSE(fs::exists(dir_ / "map" / "hallo"));
}

// The mount table writes the space in "mijn map" as an escape; the stop must
// still find the connection to end.
TEST_F(FuseMountTest, StopEndsAConnectionThatAReaderStillHolds) {
  auto mount = FuseMount::start({.mount_point = dir_ / "mijn map", .drain_limit = std::chrono::milliseconds(300)}, ops_,
                                nullptr);
  if (!mount && mount.error() == kFuseUnavailable) LOCKWREN_FUSE_UNAVAILABLE();
  ASSERT_TRUE(mount);
  const pid_t holder = test::start_tool(
      {"sh", "-c", "exec 3<\"$0\" && echo open && sleep 30", (dir_ / "mijn map" / "hallo").string()},
      dir_ / "holder.out");
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(dir_ / "holder.out");
    std::string line;
    return std::getline(in, line) && line == "open";
  }));
  EXPECT_TRUE(is_mount_point(dir_ / "mijn map"));
  EXPECT_FALSE(is_mount_point(dir_));
  const auto before = std::chrono::steady_clock::now();
  (*mount)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_FALSE(test::mounted_at(dir_ / "mijn map"));
  ::kill(holder, SIGKILL);
  test::wait_child(holder);
}

TEST_F(FuseMountTest, WorkersOfABurstEndOnceItIsServed) {
  fuse_lowlevel_ops ops = hello_ops();
  ops.open = direct_open;
  ops.read = waiting_read;
  const FuseMountOptions options{.mount_point = dir_ / "map"};
  auto mount = FuseMount::start(options, ops, nullptr);
  if (!mount && mount.error() == kFuseUnavailable) LOCKWREN_FUSE_UNAVAILABLE();
  ASSERT_TRUE(mount);
  constexpr int kBurst = 12;
  std::vector<pid_t> tools;
  for (int i = 0; i < kBurst; ++i) {
    tools.push_back(test::start_tool({"cat", (dir_ / "map" / "hallo").string()}, dir_ / ("cat-" + std::to_string(i))));
  }
  bool all_waited = false;
  {
    std::unique_lock lock(waiting_mutex);
    all_waited = waiting_changed.wait_for(lock, std::chrono::seconds(20), [] { return waiting >= kBurst; });
    let_go = true;
  }
  waiting_changed.notify_all();
  for (const pid_t tool : tools) test::wait_child(tool);
  EXPECT_TRUE(all_waited) << waiting;
  // The loop's own thread, and the workers kept waiting.
  EXPECT_TRUE(test::eventually([&] { return threads_named("fuse-lus") <= 1 + options.max_idle_threads; }))
      << threads_named("fuse-lus");
  (*mount)->stop();
}

TEST_F(FuseMountTest, RefusedMountIsReportedAsUnavailable) {
  auto mount = FuseMount::start({.mount_point = dir_ / "ontbreekt"}, ops_, nullptr);
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error(), kFuseUnavailable);
}

TEST_F(FuseMountTest, KilledHostLeavesAStaleMountThatIsCleared) {
  const pid_t host = test::start_test_child("FuseMountHost.ServesUntilKilled",
                                            {{"LOCKWREN_FUSE_MOUNT_HOST", (dir_ / "map").string()}}, dir_ / "host.out");
  ASSERT_GT(host, 0);
  ASSERT_TRUE(test::eventually([&] { return test::mounted_at(dir_ / "map"); }));
  ASSERT_TRUE(test::eventually([&] { return run_tool({"cat", (dir_ / "map" / "hallo").string()}).status == 0; }));
  ::kill(host, SIGKILL);
  EXPECT_EQ(test::wait_child(host), 128 + SIGKILL);
  EXPECT_TRUE(is_stale_mount(dir_ / "map"));
  const auto cat = run_tool({"cat", (dir_ / "map" / "hallo").string()});
  EXPECT_NE(cat.status, 0);
  EXPECT_NE(cat.err.find("Transport endpoint is not connected"), std::string::npos) << cat.err;
  const auto cleared = clear_stale_mount(dir_ / "map");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(is_stale_mount(dir_ / "map"));
  EXPECT_TRUE(fs::is_directory(dir_ / "map"));
  EXPECT_EQ(clear_stale_mount(dir_ / "map"), false);
}

// The host of the test above, run only as its child.
TEST(FuseMountHost, ServesUntilKilled) {
  const char* point = std::getenv("LOCKWREN_FUSE_MOUNT_HOST");
  if (point == nullptr) GTEST_SKIP() << "runs as the killed host only";
  const fuse_lowlevel_ops ops = hello_ops();
  auto mount = FuseMount::start({.mount_point = point}, ops, nullptr);
  ASSERT_TRUE(mount);
  ::pause();
}

// A lock that another thread holds when a child is forked stays held in the
// child for good: ASan's allocator has such locks, and setenv before the
// exec allocates. The atfork handler takes one such lock, so a child that
// went through fork hangs before its exec while one started as a spawn runs.
std::mutex held_elsewhere;
std::atomic<bool> holding{false};

TEST(TestChildStart, ReachesItsProgramWhileAnotherThreadHoldsALock) {
  if (std::getenv("LOCKWREN_FUSE_MOUNT_HOST") != nullptr) GTEST_SKIP() << "runs as the parent only";
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
    if (holding) held_elsewhere.lock();
  });
  ASSERT_EQ(registered, 0);
  std::promise<void> taken, release;
  std::thread holder([&] {
    std::lock_guard lock(held_elsewhere);
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  holding = true;
  const fs::path out = fs::temp_directory_path() / ("lockwren-child-start-" + std::to_string(::getpid()));
  const pid_t child = test::start_test_child("FuseMountHost.ServesUntilKilled", {}, out);
  holding = false;
  release.set_value();
  holder.join();
  ASSERT_GT(child, 0);
  int status = -1;
  const bool ended = test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::seconds(60));
  if (!ended) {
    ::kill(child, SIGKILL);
    test::wait_child(child);
  }
  EXPECT_TRUE(ended) << "the child never reached its program";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("runs as the killed host only"), std::string::npos) << text;
  fs::remove(out);
}

TEST(FuseUnavailableRule, FailsWithItsTextOrSkipsWhenAllowed) {
  if (std::getenv("LOCKWREN_FUSE_TEST_DEVICE") != nullptr) GTEST_SKIP() << "runs as the parent only";
  const fs::path out = fs::temp_directory_path() / ("lockwren-fuse-rule-" + std::to_string(::getpid()));
  struct Case {
    const char* skip;
    bool passes;
    const char* verdict;
  };
  for (const Case& c : {Case{"skip", true, "[  SKIPPED ]"}, Case{"", false, "[  FAILED  ]"}}) {
    const pid_t child = test::start_test_child(
        "FuseMountTest.ServesToolsAndUnmountsOnStop",
        {{"LOCKWREN_FUSE_TEST_DEVICE", "/nonexistent/fuse"}, {"LOCKWREN_FUSE_TESTS", c.skip}}, out);
    ASSERT_GT(child, 0);
    const int status = test::wait_child(child);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status == 0, c.passes) << text;
    EXPECT_NE(text.find(test::kFuseMissingText), std::string::npos) << text;
    EXPECT_NE(text.find(c.verdict), std::string::npos) << text;
    EXPECT_EQ(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  }
  fs::remove(out);
}

}  // namespace
}  // namespace lockwren::platform::cf
