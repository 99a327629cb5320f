/*
 * Checks how a profile gets to disk and back, and how processes keep out of each other's way
 * meanwhile. A write goes to a temporary file with a random name and is then renamed over
 * profiel.json, so a reader meets one whole version; some tests pass in their own rename or
 * directory sync step to make it fail. The lock sits on a separate file, profiel.lock, and ends
 * with its handle or its process. Two child tests run as programs of their own, to be killed while
 * they hold the lock or write.
 */
#include <lockwren/client/account/profile_store.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lockwren/client/testing/log_capture.hpp>

#include "account/profile_fixture.hpp"
#include "test_child.hpp"

namespace lockwren::client::profile_store_test {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::test_kek;
using test::test_profile;
using test::test_secrets;

class ProfileStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "Lockwren"; }

  // Finds leftovers of a write by their extension. directory_iterator throws if the directory does
  // not exist, so call this only after something has made it.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::TempDir temp_;
};

TEST_F(ProfileStoreTest, ReadWithoutFileOrDirectoryIsNone) {
  // The result has two levels: the outer one tells whether reading worked, the inner one whether
  // there is a profile. A missing directory or file is no error.
  auto none = read_profile(dir());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::create_directories(dir());
  none = read_profile(dir());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ProfileStoreTest, WriteCreatesTheDirectoryAndRoundTripsByteForByte) {
  Profile p = test_profile();
  ASSERT_TRUE(write_profile(dir(), p, test_kek(), test_secrets()));
  const std::string text = read_file(dir() / "profiel.json");
  // write_profile puts the new seal into p itself, which is why p can be compared with the file
  // afterwards.
  EXPECT_EQ(text, write_profile_json(p)) << "the file is the profile with its new seal";
  EXPECT_EQ(text.back(), '}') << "no newline after the closing brace";

  auto read = read_profile(dir());
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, p);
  EXPECT_EQ(write_profile_json(**read), text);
  auto secrets = open_profile_secrets(**read, test_kek());
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->refresh_token, test_secrets().refresh_token);
  EXPECT_TRUE(temp_files().empty());
  // Mode 0600: nobody but the owner may read or write the file.
  EXPECT_EQ(fs::status(dir() / "profiel.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProfileStoreTest, UnknownMemberIsGoneAfterTheNextWrite) {
  Profile p = test_profile();
  ASSERT_TRUE(write_profile(dir(), p, test_kek(), test_secrets()));
  std::string text = read_file(dir() / "profiel.json");
  // Position 1 is just behind the opening brace, so the new member comes first and its comma leads
  // on to "server".
  text.insert(1, "\n  \"later\": 1,");
  test::write_file(dir() / "profiel.json", text);
  auto read = read_profile(dir());
  ASSERT_TRUE(read && *read);
  auto secrets = open_profile_secrets(**read, test_kek());
  ASSERT_TRUE(secrets);
  // The file is written anew from the Profile, which has no place for a member it does not know.
  ASSERT_TRUE(write_profile(dir(), **read, test_kek(), *secrets));
  EXPECT_EQ(read_file(dir() / "profiel.json").find("later"), std::string::npos);
}

TEST_F(ProfileStoreTest, HandEditedFileIsReportedDamaged) {
  Profile p = test_profile();
  ASSERT_TRUE(write_profile(dir(), p, test_kek(), test_secrets()));
  std::string text = read_file(dir() / "profiel.json");
  // The JSON stays valid, so only the seal can notice: the email is part of the associated data it
  // was made with.
  text.replace(text.find("ada@"), 4, "eve@");
  test::write_file(dir() / "profiel.json", text);
  auto read = read_profile(dir());
  ASSERT_TRUE(read && *read) << "the plain members still parse";
  auto opened = open_profile_secrets(**read, test_kek());
  ASSERT_FALSE(opened);
  EXPECT_TRUE((opened.error().get<ClientError::DamagedProfile>() != nullptr));

  // The extra brace is text after the object, so now reading itself fails, before any secrets are
  // opened.
  test::write_file(dir() / "profiel.json", text + "\n}");
  auto broken = read_profile(dir());
  ASSERT_FALSE(broken);
  EXPECT_TRUE((broken.error().get<ClientError::DamagedProfile>() != nullptr));
}

TEST_F(ProfileStoreTest, FailedRenameLeavesTheOldFileAndNoTemporaryFile) {
  Profile p = test_profile();
  ASSERT_TRUE(write_profile(dir(), p, test_kek(), test_secrets()));
  const std::string before = read_file(dir() / "profiel.json");
  fs::path renamed_from;
  // Stands in for the rename: it notes the temporary name and returns an error number without
  // moving anything. Zero would mean success.
  const detail::RenameStep failing = [&](const fs::path& from, const fs::path&) {
    renamed_from = from;
    return EXDEV;
  };
  // This layer writes the text as given and does not need a real profile, so "{}" will do.
  auto done = detail::write_profile_file(dir(), "{}", core::system_random(), failing);
  ASSERT_FALSE(done);
  EXPECT_EQ(client_error_text(done.error()), "Kon het profiel niet wegschrijven.");
  EXPECT_EQ(read_file(dir() / "profiel.json"), before);
  EXPECT_TRUE(temp_files().empty());
  const std::string name = renamed_from.filename().string();
  ASSERT_EQ(name.size(), std::string("profiel.json.0123456789abcdef.tmp").size()) << name;
  EXPECT_EQ(name.substr(0, 13), "profiel.json.");
  // The prefix takes 13 characters and the random part 16, so the first character that is not
  // lowercase hex must be the dot at 13 + 16 = 29.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), 29u) << name;
}

TEST_F(ProfileStoreTest, FailedDirectorySyncAfterTheRenameIsASuccessWithAWarning) {
  Profile p = test_profile();
  ASSERT_TRUE(write_profile(dir(), p, test_kek(), test_secrets()));
  // Has to exist before the write, or the warning would be missed.
  log::Capture log;
  const detail::RenameStep rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  // Fails only after the real rename above, when the new text is already in place. An error here
  // would wrongly tell the caller that the old profile still stands.
  const detail::SyncDirStep failing_sync = [](const fs::path&) { return EIO; };
  auto done = detail::write_profile_file(dir(), "{\"nieuw\":1}", core::system_random(), rename, failing_sync);
  ASSERT_TRUE(done) << client_error_text(done.error());
  EXPECT_EQ(read_file(dir() / "profiel.json"), "{\"nieuw\":1}");
  EXPECT_TRUE(temp_files().empty());
  const auto warned = log.texts(kProfileStoreTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("niet gesynchroniseerd"), std::string::npos) << warned[0];
}

// A file that hands its bytes out in pieces (a pipe here; some network file
// systems do the same) is read to its end, not to its first short read.
TEST_F(ProfileStoreTest, ShortReadsAreReadOnToTheEnd) {
  fs::create_directories(dir());
  const fs::path file = dir() / "profiel.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const std::string first(100, 'a');
  const std::string second(200, 'b');
  // Opening a FIFO blocks until the other end is opened too, so writer and reader need separate
  // threads.
  std::thread writer([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, first.data(), first.size());
    // Without the pause both pieces could arrive in one read of 300 bytes, and the short read
    // would not happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!::write(fd, second.data(), second.size());
    ::close(fd);
  });
  auto text = read_profile_text(dir());
  // Join before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(text);
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, first + second);
}

TEST_F(ProfileStoreTest, DirectoryThatCannotBeMadeIsRefused) {
  // A regular file in the place of a parent directory makes creation fail for root as well, which
  // missing permissions would not.
  test::write_file(temp_.path() / "bestand", "x");
  const fs::path under_a_file = temp_.path() / "bestand" / "Lockwren";
  auto lock = open_profile_lock(under_a_file);
  ASSERT_FALSE(lock);
  EXPECT_EQ(client_error_text(lock.error()), "Kon de thuismap niet aanmaken.");
  Profile p = test_profile();
  auto written = write_profile(under_a_file, p, test_kek(), test_secrets());
  ASSERT_FALSE(written);
  EXPECT_EQ(client_error_text(written.error()), "Kon de thuismap niet aanmaken.");
}

TEST_F(ProfileStoreTest, OpeningTheLockMakesTheDirectoryAndAnEmptyLockFile) {
  auto lock = open_profile_lock(dir());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::is_directory(dir()));
  // The lock needs a file that stays in place. Each write replaces profiel.json by a rename, so a
  // lock on that file would not stop someone who opens the new one.
  EXPECT_EQ(fs::file_size(dir() / "profiel.lock"), 0u);
}

TEST_F(ProfileStoreTest, LockExcludesOtherHandlesOfThisProcess) {
  auto first = try_lock_profile(dir());
  ASSERT_TRUE(first && *first);
  // Classic POSIX record locks belong to the process and would let this second handle through;
  // here the lock has to belong to the handle. Being refused is a good result with an empty inner
  // value, not an error.
  auto second = try_lock_profile(dir());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "another handle in the same process is refused";

  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto lock = lock_profile_blocking(dir());
    taken = lock.has_value() && lock->held();
  });
  // Gives the waiter time to reach the lock. If it starts late, `taken` is still false, so a slow
  // machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken) << "the blocking lock waits";
  (*first)->release();
  waiter.join();
  EXPECT_TRUE(taken);
  auto again = try_lock_profile(dir());
  ASSERT_TRUE(again && *again) << "the waiter's lock ended with its handle";
}

// The kept handle's lock excludes other handles while held, ends when let go
// (the handle stays open for the next one), and a handle reopened after the
// directory was made anew locks the new lock file.
TEST_F(ProfileStoreTest, KeptHandleLockIsTakenAndLetGoAgainAndAgain) {
  ProfileLockFile kept(dir());
  // One round would not show that the kept handle can lock again after letting go.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto mine = kept.try_lock();
    ASSERT_TRUE(mine && *mine);
    auto other = try_lock_profile(dir());
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other) << "another handle is refused while the kept one holds the lock";
    (*mine)->release();
    // Holds the lock to the end of the round, so the kept handle's next try must fail; leaving the
    // loop body frees it for the next round.
    auto free_now = try_lock_profile(dir());
    ASSERT_TRUE(free_now && *free_now) << "letting go unlocks";
    auto refused = kept.try_lock();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused) << "the kept handle is refused while another holds the lock";
  }

  // The kept handle still refers to the deleted lock file, and a lock on that would exclude nobody
  // who opens the new one by its path.
  fs::remove_all(dir());
  kept.reopen_next();
  auto fresh = kept.try_lock();
  ASSERT_TRUE(fresh && *fresh);
  auto other = try_lock_profile(dir());
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "the reopened handle locks the new lock file";
}

// Set by start_child for the child program. In a normal test run they are absent and both child
// tests skip themselves.
constexpr const char* kChildDir = "LOCKWREN_PROFILE_CHILD_DIR";
constexpr const char* kChildReadyFd = "LOCKWREN_PROFILE_CHILD_FD";

// The larger of the two profiles the killed writer below writes in turn.
Profile large_profile() {
  Profile p = test_profile();
  // About 266,700 base64url characters in the file against 142 for the 106 bytes of the small
  // profile, so the kill has a longer write to land in and the size tells the two apart.
  p.wrapped_account_secret = core::Bytes(200000, 0x5a);
  return p;
}

// The killed processes of the tests below: one takes the lock and says
// whether it got it, the other says it starts and rewrites the profile with
// the two profiles in turn.
TEST(ProfileHolderChild, HoldsTheLockUntilKilled) {
  const char* d = std::getenv(kChildDir);
  if (d == nullptr) GTEST_SKIP() << "runs as the killed holder only";
  auto lock = try_lock_profile(d);
  // A refusal is reported as well, so the parent does not wait for a byte that never comes.
  const char ok = (lock && *lock) ? 'y' : 'n';
  (void)!::write(std::atoi(std::getenv(kChildReadyFd)), &ok, 1);
  // pause() returns after a handled signal, hence the loop. The lock's destructor never runs, so
  // only the kernel can free the lock.
  for (;;) ::pause();
}

TEST(ProfileWriterChild, WritesUntilKilled) {
  const char* d = std::getenv(kChildDir);
  if (d == nullptr) GTEST_SKIP() << "runs as the killed writer only";
  Profile a = test_profile();
  ProfileSecrets sa = test_secrets();
  Profile b = large_profile();
  const char started = 's';
  (void)!::write(std::atoi(std::getenv(kChildReadyFd)), &started, 1);
  // Even rounds write the small profile, odd ones the large. Results are ignored, because the
  // parent judges the file that is left.
  for (int i = 0;; ++i) {
    Profile& p = i % 2 ? b : a;
    (void)write_profile(d, p, test_kek(), sa);
  }
}

// Starts one of the children above on `dir` and returns its pid and its
// first byte ('\0' if it ended without one). A new program, not a fork: a
// forked child would wait for ever on a lock another thread held.
std::pair<pid_t, char> start_child(const std::string& filter, const fs::path& dir) {
  int ready[2];
  if (!platform::test::pipe_to_child(ready, 1)) return {-1, '\0'};
  const pid_t pid = platform::test::start_test_child(
      filter, {{kChildDir, dir.string()}, {kChildReadyFd, std::to_string(ready[1])}});
  ::close(ready[1]);  // the child's end alone: a child that dies unheard gives end of file
  // The read below blocks until the child has sent its byte or ended, so on return the child has
  // reached its own report.
  char first = '\0';
  if (pid > 0 && ::read(ready[0], &first, 1) != 1) first = '\0';
  ::close(ready[0]);
  return {pid, first};
}

TEST_F(ProfileStoreTest, KilledHoldersLockIsFreeAtOnce) {
  const auto [child, ok] = start_child("ProfileHolderChild.*", dir());
  ASSERT_GT(child, 0);
  // Clean up before the assertion: ASSERT_EQ would return and leave a child that never ends by
  // itself.
  if (ok != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(ok, 'y');
  auto refused = try_lock_profile(dir());
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the next try must succeed without
  // waiting.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked only now, since a failure before the kill would leave the holder running.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "another process holds it";

  auto taken = try_lock_profile(dir());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken) << "the kernel released the dead holder's lock";
}

TEST_F(ProfileStoreTest, KillDuringWritesLeavesTheOldOrTheNewFileNeverATornOne) {
  // Two profiles of clearly different size; a child rewrites the file with
  // them in turn until it is killed at a random moment after it starts.
  Profile a = test_profile();
  ProfileSecrets sa = test_secrets();
  Profile b = large_profile();
  // Puts a whole profile in place first, so that a child killed before its first rename still
  // leaves something to read.
  ASSERT_TRUE(write_profile(dir(), a, test_kek(), sa));
  for (int round = 0; round < 12; ++round) {
    const auto [child, started] = start_child("ProfileWriterChild.*", dir());
    ASSERT_GT(child, 0);
    EXPECT_EQ(started, 's') << "round " << round;
    // The delay grows from 3000 microseconds in round 0 to 3000 + 11 * 2371 = 29081 in round 11,
    // to stop the writer at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + round * 2371));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto read = read_profile(dir());
    ASSERT_TRUE(read) << "round " << round;
    ASSERT_TRUE(*read);
    const auto size = (*read)->wrapped_account_secret.size();
    EXPECT_TRUE(size == a.wrapped_account_secret.size() || size == b.wrapped_account_secret.size());
    // Opening proves more than parsing: the plain members and the seal must come from the same
    // write.
    EXPECT_TRUE(open_profile_secrets(**read, test_kek())) << "round " << round;
  }
}

}  // namespace
}  // namespace lockwren::client::profile_store_test
