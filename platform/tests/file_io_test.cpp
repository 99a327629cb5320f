/*
 * Checks the file helpers against real files: full writes and reads at the current position or an
 * offset, descriptor ownership, atomic replacement, unnamed files and directory sync. Each test
 * that needs the disk makes its own FileIoTempDir, writes through the helper, and reads back with
 * contents_of and names_in, which use only the standard library. Failures are provoked with
 * descriptor -1, missing directories, taken names or a replaced rename step, and are compared by
 * errno value.
 */
#include <lockwren/platform/file_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lockwren::platform {
namespace {

namespace fs = std::filesystem;

class FileIoTempDir {
 public:
  FileIoTempDir() {
    std::string pattern = (fs::temp_directory_path() / "lockwren-file-io-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~FileIoTempDir() {
    // An error while removing must not throw: an exception leaving a destructor ends the whole
    // test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory order is unspecified, so callers compare a single name or the count, not a longer
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// The span only points into text. A temporary made from a literal, as in bytes_of("nieuw"), lives
// until the end of the full expression, which covers the call it is passed to.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(FileIoTest, WriteAllWritesALargeBufferWhole) {
  FileIoTempDir dir;
  std::string big(9u << 20, '\0');
  // i * 31 alone repeats its low byte every 256 bytes, so all pages would look alike. Adding i /
  // 4096 shifts each page by one: byte 0 is 0 and byte 4096 is 1. A page written twice or in its
  // neighbour's place therefore shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  const fs::path file = dir.path() / "groot";
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(write_all(fd.get(), bytes_of(big)));
  EXPECT_EQ(fd.close(), 0);
  // After close the object holds no descriptor, so its destructor cannot close a number that has
  // since been given to another file.
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(contents_of(file), big);
}

TEST(FileIoTest, WriteAllToAClosedDescriptorGivesItsErrno) {
  auto written = write_all(-1, std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EBADF);
}

TEST(FileIoTest, PwriteAllWritesEveryByteAtItsOffsetAndLeavesThePosition) {
  FileIoTempDir dir;
  const fs::path file = dir.path() / "plek";
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(write_all(fd.get(), std::string_view("abcdef")));
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // Offset 3 lies inside the six bytes already there: "abc" stays, "def" is overwritten and the
  // file grows to 3 bytes plus 3 MiB. The position must still be 6, where write_all left it.
  ASSERT_TRUE(pwrite_all(fd.get(), bytes_of(big), 3));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 6);
  EXPECT_EQ(contents_of(file), "abc" + big);
  auto written = pwrite_all(-1, bytes_of(big), 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EBADF);
}

TEST(FileIoTest, PreadFullFillsFromItsOffsetUntilTheFileEndsAndLeavesThePosition) {
  FileIoTempDir dir;
  const fs::path file = dir.path() / "lees";
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 5 + i / 4096);
  {
    Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_all(out.get(), bytes_of(big)));
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // One read: where it starts, how much room the buffer has, and how many bytes should arrive.
  struct Case {
    off_t offset;
    std::size_t want;
    std::size_t got;  // short where the file ends
  };
  // The third case asks for 64 bytes with 10 left and gets 10; the last starts exactly at the end
  // and gets 0. Both count as success, so callers must compare the count with what they wanted.
  for (const Case& c : {Case{0, big.size(), big.size()}, Case{7, 1000, 1000}, Case{off_t(big.size()) - 10, 64, 10},
                        Case{off_t(big.size()), 8, 0}}) {
    std::string out(c.want, 'x');
    auto read = pread_full(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), c.offset);
    ASSERT_TRUE(read) << c.offset;
    ASSERT_EQ(*read, c.got) << c.offset;
    EXPECT_EQ(out.substr(0, c.got), big.substr(static_cast<std::size_t>(c.offset), c.got)) << c.offset;
  }
  // The descriptor was never read by position, so any value but 0 would mean that pread_full moved
  // it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  std::uint8_t one = 0;
  auto failed = pread_full(-1, std::span(&one, 1), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EBADF);
}

TEST(FileIoTest, ReadAllReadsToTheEndWithinItsLimit) {
  FileIoTempDir dir;
  const fs::path file = dir.path() / "geheel";
  std::string text(40000, '\0');  // more than one read
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  {
    Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_all(out.get(), bytes_of(text)));
  }
  // A limit and the errno it should lead to.
  struct Case {
    std::size_t limit;
    int error;  // 0: the whole text
  };
  // The limit is inclusive: 40000 bytes pass with a limit of 40000, while 39999 gives EFBIG rather
  // than a shortened text.
  for (const Case& c : {Case{SIZE_MAX, 0}, Case{text.size(), 0}, Case{text.size() - 1, EFBIG}}) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_all(fd.get(), c.limit);
    if (c.error == 0) {
      ASSERT_TRUE(read) << c.limit;
      EXPECT_EQ(*read, text);
    } else {
      ASSERT_FALSE(read) << c.limit;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  auto failed = read_all(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EBADF);
}

TEST(FileIoTest, FdClosesWhatItOwnsAndNeverWhatItBorrows) {
  FileIoTempDir dir;
  // O_CLOEXEC makes F_GETFD a handy probe: it returns FD_CLOEXEC while raw is open, and -1 with
  // EBADF once it is closed.
  const int raw = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { const Fd borrowed = Fd::borrow(raw); }
  EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  Fd moved;
  {
    Fd owned(raw);
    // The move must empty owned; otherwise its destructor at the end of this block would close raw
    // while moved still holds it.
    moved = std::move(owned);
    EXPECT_EQ(owned.get(), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  moved.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileIoTest, AtomicWriteReplacesTheTargetAndLeavesNoTemporaryFile) {
  FileIoTempDir dir;
  const fs::path target = dir.path() / "doel";
  const fs::path temp = dir.path() / "doel.tmp";
  { std::ofstream(target) << "oud"; }
  AtomicWrite how;
  // With O_EXCL the write fails if the temporary name already exists, instead of reusing that
  // file.
  how.flags = O_EXCL;
  ASSERT_TRUE(write_file_atomically(temp, target, bytes_of("nieuw"), how));
  EXPECT_EQ(contents_of(target), "nieuw");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doel"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // how sets no mode, and the old target was made by ofstream with ordinary permissions, so 0600
  // belongs to the new file and is not copied from the one it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileIoTest, AtomicWriteWithDataSyncWritesAnEmptyFile) {
  FileIoTempDir dir;
  const fs::path target = dir.path() / "leeg";
  AtomicWrite how;
  how.flags = O_TRUNC | O_DSYNC;
  // Empty data is still a full write: the target must appear with size 0, not be skipped.
  ASSERT_TRUE(write_file_atomically(dir.path() / "leeg.tmp", target, {}, how));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"leeg"});
}

TEST(FileIoTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  FileIoTempDir dir;
  const fs::path target = dir.path() / "doel";
  { std::ofstream(target) << "oud"; }
  AtomicWrite how;
  // Takes the place of the real rename and returns an errno value, which comes back in the error
  // together with the step that failed. This reaches the clean-up after a fully written temporary
  // file without needing a second file system.
  how.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
  auto written = write_file_atomically(dir.path() / "doel.tmp", target, bytes_of("nieuw"), how);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteError::Step::rename);
  EXPECT_EQ(written.error().error, EXDEV);
  EXPECT_EQ(contents_of(target), "oud");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doel"});
}

TEST(FileIoTest, AtomicWriteNeverRemovesATemporaryNameItDidNotCreate) {
  FileIoTempDir dir;
  const fs::path temp = dir.path() / "bezet.tmp";
  { std::ofstream(temp) << "van een ander"; }
  AtomicWrite how;
  how.flags = O_EXCL;
  auto written = write_file_atomically(temp, dir.path() / "doel", bytes_of("nieuw"), how);
  ASSERT_FALSE(written);
  // Failing at open means this call did not create the file, so clean-up must leave the name and
  // its contents to their owner.
  EXPECT_EQ(written.error().step, AtomicWriteError::Step::open);
  EXPECT_EQ(written.error().error, EEXIST);
  EXPECT_EQ(contents_of(temp), "van een ander");
  EXPECT_FALSE(fs::exists(dir.path() / "doel"));
}

TEST(FileIoTest, AtomicWriteIntoAMissingDirectoryFails) {
  FileIoTempDir dir;
  const fs::path missing = dir.path() / "weg";
  auto written = write_file_atomically(missing / "doel.tmp", missing / "doel", bytes_of("nieuw"));
  ASSERT_FALSE(written);
  // The missing parent is noticed when the temporary file is opened, and it is not created along
  // the way.
  EXPECT_EQ(written.error().step, AtomicWriteError::Step::open);
  EXPECT_EQ(written.error().error, ENOENT);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FileIoTest, AnUnnamedFileAppearsOnlyWhenLinkedAndNeverOverAName) {
  FileIoTempDir dir;
  const Fd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir_fd.get(), 0);
  auto file = create_unnamed(dir_fd.get(), 0, 0600);
  // Unnamed files depend on the file system. Only EOPNOTSUPP skips the test; any other error fails
  // the assertion below.
  if (!file && file.error() == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all(file->get(), std::string_view("nieuw")));
  // The data is written but has no name yet, so a listing of the directory stays empty until
  // link_unnamed gives it one.
  EXPECT_TRUE(names_in(dir.path()).empty());
  ASSERT_TRUE(link_unnamed(file->get(), dir_fd.get(), "doel"));
  EXPECT_EQ(contents_of(dir.path() / "doel"), "nieuw");

  // A taken name is left as it is.
  auto other = create_unnamed(dir_fd.get(), 0, 0600);
  ASSERT_TRUE(other);
  ASSERT_TRUE(write_all(other->get(), std::string_view("ander")));
  // Unlike a rename, linking does not replace: a taken name gives EEXIST.
  auto linked = link_unnamed(other->get(), dir_fd.get(), "doel");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), EEXIST);
  // The file never got a name, so closing its descriptor discards it and leaves doel as the sole
  // entry.
  other->reset();
  EXPECT_EQ(contents_of(dir.path() / "doel"), "nieuw");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(FileIoTest, SyncDirOfAMissingDirectoryGivesEnoent) {
  FileIoTempDir dir;
  EXPECT_TRUE(sync_dir(dir.path()));
  auto synced = sync_dir(dir.path() / "weg");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), ENOENT);
}

}  // namespace
}  // namespace lockwren::platform
