/*
 * Kills a child process in the middle of a write or a hydration and checks what the store holds
 * when it is opened again, then covers content changed on disk while the store was closed, the
 * copy into the database file and the root's write time. The test binary starts itself as the
 * child, with two environment variables that choose the work. Parent and child share the base
 * directory, where the file voortgang carries the number of chunks done. The parent closes its
 * shell and files before the spawn and opens them again after the child has been reaped.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "cf/cf_fixture.hpp"

extern char** environ;

namespace lockwren::platform::cf::test {
namespace {

constexpr std::size_t kChunk = 65536;

class CfRecovery : public CfFixture {
 protected:
  // Runs this program's child case with the fixture's directories.
  pid_t spawn_child(const std::string& mode) {
    // Naming the disabled case in the filter and passing the flag for disabled tests makes the
    // child run that case alone; an ordinary run passes over it.
    std::string filter = "--gtest_filter=CfRecovery.DISABLED_Child";
    std::vector<std::string> env_text = {"LOCKWREN_CF_CHILD=" + mode, "LOCKWREN_CF_BASE=" + base_.string()};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    // Pointers are taken only once env_text is complete. Growing that vector can move its strings,
    // and a short string keeps its characters inside the object, so an earlier pointer would
    // dangle.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // The link gives the path of the running binary, whatever directory or name it was started
    // with.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    pid_t pid = 0;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // pid_t cannot do.
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
  }
  // Gives 0 as long as the child has not published a count, because a failed open or read leaves n
  // at zero.
  std::size_t progress() {
    std::ifstream in(base_ / "voortgang");
    std::size_t n = 0;
    in >> n;
    return n;
  }
  // Polls every 5 ms for at most 60 seconds, then kills the child. SIGKILL cannot be caught, so no
  // destructor or flush runs in it. The waitpid matters to the caller too: it opens the same store
  // next, and the child must be gone by then.
  void kill_when(std::size_t at_least, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (progress() < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(progress(), at_least) << "the child made no progress";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False when the child ended by itself, for instance after a failed assertion, so a run that
    // was not cut off does not count as a kill.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
};

// The child's side: what a killed process was doing.
TEST_F(CfRecovery, DISABLED_Child) {
  const char* mode = std::getenv("LOCKWREN_CF_CHILD");
  const char* base = std::getenv("LOCKWREN_CF_BASE");
  if (mode == nullptr || base == nullptr) GTEST_SKIP();
  // Points the fixture at the parent's directories before open_files, so that the child works on
  // the store the parent has just closed.
  base_ = base;
  root_ = (base_ / "Lockwren").string();
  provider_.source = base_ / "bron";
  open_files();
  if (std::string(mode) == "write") {
    const auto block = pattern(kChunk);
    // Has no end of its own; the parent's kill stops it. Chunk i lands at i * 65536, so chunk 2
    // starts at byte 131072.
    for (std::size_t i = 0;; ++i) {
      ASSERT_TRUE(shell_->write("groot.bin", static_cast<std::int64_t>(i * kChunk), block));
      // Published only after the write succeeded, so the count never runs ahead of the data. The
      // temporary stream closes at the end of the statement and the rename swaps the whole file
      // in, so a reader sees the old number or the new one, never half of one.
      std::ofstream(base_ / "voortgang.tmp") << i + 1;
      std::filesystem::rename(base_ / "voortgang.tmp", base_ / "voortgang");
    }
  }
  // Hydration served slowly; progress counts the served chunks.
  static std::atomic<std::size_t> served{0};
  // The callback in the table captures nothing and reaches the fixture through this static
  // pointer.
  static CfRecovery* self = this;
  static constexpr CallbackRegistration table[] = {
      {kCfCallbackTypeFetchData,
       [](const CallbackInfo& info, const CallbackParameters&) {
         std::ifstream in(self->base_ / "bron" / "traag.bin", std::ios::binary);
         std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         // Each transfer spans a full chunk, so the source's size has to be a multiple of kChunk.
         // The test places 64 * 65536 = 4194304 bytes.
         for (std::size_t at = 0; at < all.size(); at += kChunk) {
           OperationInfo op{kCfOperationTypeTransferData, info.connection_key, info.transfer_key, info.request_key};
           OperationParameters p = TransferDataParameters{0,
                                                          kStatusSuccess,
                                                          std::span<const std::uint8_t>(all.data() + at, kChunk),
                                                          static_cast<std::int64_t>(at),
                                                          static_cast<std::int64_t>(kChunk),
                                                          {}};
           (void)self->files_->execute(op, p);
           std::ofstream(self->base_ / "voortgang.tmp") << ++served;
           std::filesystem::rename(self->base_ / "voortgang.tmp", self->base_ / "voortgang");
           // With 64 chunks the pauses alone add up to 1.28 seconds, which leaves the parent,
           // waiting for the fifth, time to kill midway.
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       }},
      {kCfCallbackTypeNone, nullptr}};
  ASSERT_TRUE(files_->connect_sync_root(root_, table, nullptr, 0));
  (void)shell_->read("traag.bin");
  // Keeps the process alive if the read returns early, since the parent expects it to end by a
  // signal.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(CfRecovery, AWriterKilledMidWriteLosesNothingWritten) {
  place("", "groot.bin", pattern(kChunk, 3), true, "groot.bin");
  connect();
  ASSERT_TRUE(shell_->read("groot.bin"));  // hydrated and in sync
  ASSERT_TRUE(state("groot.bin").in_sync);
  shell_.reset();
  files_.reset();
  const pid_t child = spawn_child("write");
  kill_when(40, child);
  // Read after the child's death, so the number is final. One more write may have landed without
  // being counted, which is why the size below is compared with "at least": 40 counted chunks
  // demand 2621440 bytes or more.
  const std::size_t done = progress();
  open_files();
  const auto s = state("groot.bin");
  EXPECT_FALSE(s.in_sync);
  EXPECT_TRUE(s.hydrated);
  EXPECT_GE(s.size, static_cast<std::int64_t>(done * kChunk));
  auto content = shell_->read("groot.bin");
  ASSERT_TRUE(content);
  const auto block = pattern(kChunk);
  for (std::size_t i = 0; i < done; ++i) {
    ASSERT_TRUE(std::equal(block.begin(), block.end(), content->begin() + static_cast<long>(i * kChunk))) << i;
  }
}

TEST_F(CfRecovery, AHydrationKilledMidwayStartsAgainWhole) {
  const auto content = pattern(64 * kChunk, 11);
  place("", "traag.bin", content, true, "traag.bin");
  shell_.reset();
  files_.reset();
  const pid_t child = spawn_child("hydrate");
  kill_when(5, child);
  open_files();
  // A half-finished transfer falls back to a dehydrated placeholder: still in sync and still
  // showing its full size of 4194304, with an empty content file underneath.
  auto s = state("traag.bin");
  EXPECT_FALSE(s.hydrated);
  EXPECT_TRUE(s.in_sync);
  EXPECT_EQ(s.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(std::filesystem::file_size(content_file("traag.bin")), 0u);  // the partial content is gone
  connect();
  auto got = shell_->read("traag.bin");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == content);
}

TEST_F(CfRecovery, OpenRepairsWhatItFinds) {
  connect();
  place("", "stempel.bin", pattern(100));
  place("", "weg-in-sync.bin", pattern(100));
  ASSERT_TRUE(shell_->read("stempel.bin"));
  ASSERT_TRUE(shell_->read("weg-in-sync.bin"));
  ASSERT_TRUE(shell_->create_file("weg-lokaal.txt", bytes_of("lokaal")));
  const auto stamped = content_file("stempel.bin");
  const auto gone_in_sync = content_file("weg-in-sync.bin");
  const auto gone_local = content_file("weg-lokaal.txt");
  // The name is the item number in hexadecimal: 3e7 is 999, which returns below in the recovered
  // file's name, teruggevonden-999.
  const auto orphan = store_dir() / "inhoud" / "00000000000003e7";
  shell_.reset();
  files_.reset();
  // Behind the model's back: changed content, lost content, content without a row.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(stamped, std::ios::binary | std::ios::app) << "erbij";
  std::filesystem::remove(gone_in_sync);
  std::filesystem::remove(gone_local);
  std::ofstream(orphan, std::ios::binary) << "wees";
  open_files();
  // Each kind of damage has its own outcome. Longer content counts as a local change, 100 + 5
  // bytes and out of sync. Lost content of an in-sync placeholder makes it dehydrated again. A
  // local file has no other source, so it stays, empty and out of sync.
  EXPECT_FALSE(state("stempel.bin").in_sync);
  EXPECT_EQ(state("stempel.bin").size, 105);
  EXPECT_FALSE(state("weg-in-sync.bin").hydrated);
  EXPECT_TRUE(state("weg-in-sync.bin").in_sync);
  EXPECT_EQ(state("weg-lokaal.txt").size, 0);
  EXPECT_FALSE(state("weg-lokaal.txt").in_sync);
  auto recovered = shell_->read("teruggevonden-999");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, bytes_of("wees"));
  EXPECT_FALSE(state("teruggevonden-999").placeholder);
}

// A long run of changes reaches the database file itself on the store's
// own thread, while the changes go on: the WAL does not grow without end.
TEST_F(CfRecovery, ALongRunOfChangesIsCopiedBackIntoTheDatabaseFile) {
  const auto database = store_dir() / "plaatshouders.sqlite";
  const auto before = std::filesystem::file_size(database);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(shell_->create_file("rij-" + std::to_string(i) + ".txt", bytes_of("r")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The copying runs on another thread, so the file's size is polled, with a deadline to keep a
  // failure from hanging the test.
  while (std::filesystem::file_size(database) <= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(std::filesystem::file_size(database), before);
  // And nothing is lost by it.
  shell_.reset();
  files_.reset();
  open_files();
  // Samples seven of the 600 files, 0, 99 and so on up to 594, each holding the single byte "r".
  for (int i = 0; i < 600; i += 99) EXPECT_EQ(state("rij-" + std::to_string(i) + ".txt").size, 1) << i;
}

TEST_F(CfRecovery, TheRootKeepsTheTimeOfItsFirstOpening) {
  const auto root_write_time = [this] {
    auto root = files_->create_file(root_, kFileReadAttributes, kFileShareAll, kOpenExisting, kFileFlagBackupSemantics);
    EXPECT_TRUE(root);
    auto info = files_->basic_info(*root);
    EXPECT_TRUE(info);
    return info ? info->last_write_time : 0;
  };
  // FILETIME counts steps of 100 ns from 1601, and this many of them lie before 1970. Ten million
  // steps make a second, so a clock at 1 second gives 116444736010000000.
  constexpr std::int64_t kFiletimeOfUnixEpoch = 116444736000000000LL;
  const std::int64_t first = root_write_time();
  EXPECT_EQ(first, clock_.seconds.load() * 10'000'000 + kFiletimeOfUnixEpoch);
  // The clock moves an hour ahead before the second opening; an opening that stamped the root
  // again would show up as a later time.
  clock_.seconds += 3600;
  open_files();
  EXPECT_EQ(root_write_time(), first);
}

}  // namespace
}  // namespace lockwren::platform::cf::test
