/*
 * Checks the single-instance lock, the control channel beside it and the choice of their
 * directory. The lock tests that need another process start this test program again as a holder,
 * which takes the lock, listens, and reports over a pipe. The parent waits for the byte 'r' before
 * it tests the lock or sends messages, then reads one byte per message. Other tests use lock and
 * channel within one process, and the last points XDG_RUNTIME_DIR at prepared directories.
 */
#include <lockwren/platform/instance.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_child.hpp"

namespace lockwren::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceDir {
 public:
  InstanceDir() {
    std::string pattern = (fs::temp_directory_path() / "lockwren-instance-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~InstanceDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// These variables carry the directory and pipe end to the holder; without the first, the holder
// test skips itself in an ordinary run.
constexpr const char* kHolderDir = "LOCKWREN_INSTANCE_HOLDER_DIR";
constexpr const char* kHolderReportFd = "LOCKWREN_INSTANCE_HOLDER_FD";

// The holder's own process: takes the lock, listens, and writes each message
// it gets as one byte ('t' or 's') to the pipe; "stop" also ends it.
TEST(InstanceHolderChild, HoldsTheLockAndReportsWhatItHears) {
  const char* dir = std::getenv(kHolderDir);
  if (dir == nullptr) GTEST_SKIP() << "runs as the holder only";
  const int report_fd = std::atoi(std::getenv(kHolderReportFd));
  auto lock = InstanceLock::try_acquire(dir);
  // _exit leaves at once, without running the rest of the test program. Codes 3 and 4 tell a
  // failed lock from a failed listener, and in both cases 'r' is never sent.
  if (!lock) ::_exit(3);
  // The byte is written before _exit, so the parent can read 's' even though the holder is already
  // gone.
  auto channel = ControlChannel::listen(dir, [report_fd](ControlMessage message) {
    const char byte = message == ControlMessage::toon ? 't' : 's';
    (void)!::write(report_fd, &byte, 1);
    if (message == ControlMessage::stop) ::_exit(0);
  });
  if (!channel) ::_exit(4);
  // Sent only once the lock is held and the channel listens, so the parent can rely on both after
  // reading it.
  const char ready = 'r';
  (void)!::write(report_fd, &ready, 1);
  // pause returns after a handled signal, hence the loop; the process ends through the stop
  // message or a fatal signal.
  for (;;) ::pause();
}

// Started as a new program, not forked: this process may have threads, and
// a forked child would take locks they held.
pid_t start_holder(const fs::path& dir, int report_fd) {
  return test::start_test_child("InstanceHolderChild.*",
                                {{kHolderDir, dir.string()}, {kHolderReportFd, std::to_string(report_fd)}});
}

// Blocks until a byte arrives. End of file and errors both give '\0', which the holder never
// sends, so a dead holder fails the comparison instead of hanging the test.
char read_byte(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : '\0';
}

TEST(InstanceLockTest, ChildHoldsLockAndHearsToonAndStop) {
  InstanceDir dir;
  int report[2];
  ASSERT_TRUE(test::pipe_to_child(report, 1));
  const pid_t child = start_holder(dir.path(), report[1]);
  ::close(report[1]);  // the holder's end alone: a holder that dies unheard gives end of file
  ASSERT_GT(child, 0);
  ASSERT_EQ(read_byte(report[0]), 'r');

  EXPECT_TRUE(InstanceLock::held_elsewhere(dir.path()));
  auto second = InstanceLock::try_acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceError::Kind::busy);

  ASSERT_TRUE(send_control(dir.path(), ControlMessage::toon));
  EXPECT_EQ(read_byte(report[0]), 't');
  ASSERT_TRUE(send_control(dir.path(), ControlMessage::stop));
  EXPECT_EQ(read_byte(report[0]), 's');

  int status = 0;
  // Waiting for the exit comes before the checks below, since the lock is expected to be free only
  // once the holder has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(InstanceLock::held_elsewhere(dir.path()));
  EXPECT_TRUE(InstanceLock::try_acquire(dir.path()));
  ::close(report[0]);
}

TEST(InstanceLockTest, KilledHolderFreesTheLock) {
  InstanceDir dir;
  int report[2];
  ASSERT_TRUE(test::pipe_to_child(report, 1));
  const pid_t child = start_holder(dir.path(), report[1]);
  ::close(report[1]);
  ASSERT_EQ(read_byte(report[0]), 'r');
  // Shows that the holder really has the lock before it is killed; without this, the later success
  // would prove nothing.
  ASSERT_FALSE(InstanceLock::try_acquire(dir.path()));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL lets the holder run no clean-up of its own, so the lock must become free through the
  // process's end alone.
  EXPECT_FALSE(InstanceLock::held_elsewhere(dir.path()));
  auto lock = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(lock);
  // The dead holder's socket file is replaced by the new listener.
  int heard = 0;
  auto channel = ControlChannel::listen(dir.path(), [&heard](ControlMessage) { ++heard; });
  ASSERT_TRUE(channel);
  ASSERT_TRUE(send_control(dir.path(), ControlMessage::toon));
  for (int i = 0; i < 50 && heard == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(heard, 1);
  ::close(report[0]);
}

TEST(InstanceLockTest, SecondLockInOneProcessIsBusyUntilTheFirstEnds) {
  InstanceDir dir;
  {
    auto first = InstanceLock::try_acquire(dir.path());
    ASSERT_TRUE(first);
    // Classic POSIX record locks belong to the process and would let it in a second time; the lock
    // must refuse here as well.
    EXPECT_FALSE(InstanceLock::try_acquire(dir.path()));
  }
  EXPECT_TRUE(InstanceLock::try_acquire(dir.path()));
}

TEST(InstanceLockTest, SendWithoutListenerReportsNoReader) {
  InstanceDir dir;
  auto sent = send_control(dir.path(), ControlMessage::stop, 2, 1ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, InstanceError::Kind::no_reader);
}

TEST(InstanceLockTest, ClosedChannelRemovesItsSocket) {
  InstanceDir dir;
  // Declared before channel and so destroyed after it, because the callback keeps a reference to
  // it.
  int heard = 0;
  auto channel = ControlChannel::listen(dir.path(), [&heard](ControlMessage) { ++heard; });
  ASSERT_TRUE(channel);
  ASSERT_TRUE(send_control(dir.path(), ControlMessage::toon));
  for (int i = 0; i < 50 && heard == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(heard, 1);
  // Destroys the channel while the result object lives on, so the socket must vanish through the
  // channel's own destructor.
  channel.value().reset();
  EXPECT_FALSE(fs::exists(dir.path() / "bediening.sock"));
}

// prepare fills an empty runtime directory before instance_dir looks at it; accepted says whether
// the outcome should be a path or unsafe_dir.
struct DirCase {
  const char* name;
  void (*prepare)(const fs::path& runtime);
  bool accepted;
};

TEST(InstanceDirTest, RuntimeDirMustBeOursAndClosed) {
  const DirCase cases[] = {
      {"missing is created", [](const fs::path&) {}, true},
      {"open to others",
       [](const fs::path& r) {
         // The mode given at creation is cut by the umask, so chmod sets exactly 0755. Read and
         // search rights for others are already enough for refusal.
         fs::create_directory(r / "lockwren");
         ::chmod((r / "lockwren").c_str(), 0755);
       },
       false},
      {"a link",
       [](const fs::path& r) {
         // The link's target is itself a directory of ours with mode 0700, so the link alone can
         // be the reason for refusal.
         fs::create_directory(r / "elders");
         ::chmod((r / "elders").c_str(), 0700);
         fs::create_directory_symlink(r / "elders", r / "lockwren");
       },
       false},
      {"a file",
       [](const fs::path& r) {
         std::FILE* f = std::fopen((r / "lockwren").c_str(), "w");
         std::fclose(f);
       },
       false},
  };
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // A copy, because setenv may invalidate the pointer from getenv. Afterwards saved only tells
  // whether the variable was set, which keeps unset apart from empty.
  const std::string kept = saved != nullptr ? saved : "";
  for (const DirCase& c : cases) {
    InstanceDir runtime;
    c.prepare(runtime.path());
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto dir = instance_dir();
    // EXPECT carries on after a failure, so the loop reaches the remaining cases and the variable
    // is still restored below.
    EXPECT_EQ(dir.has_value(), c.accepted) << c.name;
    if (dir) {
      EXPECT_EQ(*dir, runtime.path() / "lockwren") << c.name;
    } else {
      EXPECT_EQ(dir.error().kind, InstanceError::Kind::unsafe_dir) << c.name;
    }
  }
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace lockwren::platform
