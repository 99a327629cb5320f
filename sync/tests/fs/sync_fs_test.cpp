/*
 * Exercises the confined file system interface against real files in a temporary directory. The
 * fixture makes two roots and an "outside" directory that belongs to neither, and repeats its
 * tests for both ways of walking a path. Most tests prepare the tree with plain std::filesystem
 * calls, send paths through fs_, and then look at the disk again without fs_, so an answer is
 * checked against what really happened. Tables of cases pair each call with the error kind it must
 * give, and an empty optional stands for success. Where a link leads outside, the last check is
 * that the outside directory is still empty or its file unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include <lockwren/sync/fs/sync_fs.hpp>
#include "fs/sync_fs_walk.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::sync_fs_test {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Builds the expected error, so tests compare whole SyncError values and not just their kinds.
SyncError io(IoErrorKind kind) { return io_error_from_kind(kind); }

// The part of a temporary name between the leading "." and marker, when the
// name has the shape "." + stem + marker + 16 hex digits + ".tmp".
std::optional<std::string> temp_stem(const std::string& name, const std::string& marker) {
  // Length of the fixed end of the name: marker, 16 digits and the four characters of ".tmp". For
  // ".lockwren-" that is 10 + 16 + 4 = 30.
  const std::size_t tail = marker.size() + 16 + 4;
  // The length test must come first: the positions below are counted back from the end with
  // unsigned arithmetic and would wrap around on a shorter name.
  if (name.size() < tail || name.substr(name.size() - 4) != ".tmp") return std::nullopt;
  const std::string digits = name.substr(name.size() - 20, 16);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  if (name.substr(name.size() - tail, marker.size()) != marker) return std::nullopt;
  // The case marker brings its own leading dot and has no stem, so the name must be exactly the
  // tail, 15 + 16 + 4 = 35 characters. The answer is then an empty string, which is distinct from
  // nullopt, the answer for a wrong shape.
  if (marker == ".lockwren-case-") return name.size() == tail ? std::optional<std::string>("") : std::nullopt;
  // One more character than the tail is needed for the leading dot. The stem itself may be empty.
  if (name.size() < tail + 1 || name[0] != '.') return std::nullopt;
  // Drops the dot in front and the tail behind. With the stem "report.pdf" the name has 1 + 10 +
  // 30 = 41 characters, so 41 - 30 - 1 = 10 are taken from position 1.
  return name.substr(1, name.size() - tail - 1);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A call on names in a directory and its answer for each name.
struct NamesCase {
  const char* what;
  fs::path dir;
  // answers[i] belongs to names[i], so a case must give both lists the same length; expect_answers
  // indexes them together.
  std::vector<std::string> names;
  std::vector<std::optional<IoErrorKind>> answers;  // none: done
};

// Compares the answers by position. The size check guards the indexing below it. A failed ASSERT
// leaves only this helper, not the test that called it, so the remaining cases of a table still
// run.
void expect_answers(const NamesCase& c, const std::vector<FsResult<void>>& answers) {
  ASSERT_EQ(answers.size(), c.answers.size()) << c.what;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (c.answers[i]) {
      ASSERT_FALSE(answers[i]) << c.what << " " << c.names[i];
      EXPECT_EQ(answers[i].error(), io(*c.answers[i])) << c.what << " " << c.names[i];
    } else {
      EXPECT_TRUE(answers[i]) << c.what << " " << c.names[i];
    }
  }
}

// Runs every test twice: with openat2, and with the O_NOFOLLOW walk that
// kernels without it get.
class SyncFsTest : public ::testing::TestWithParam<bool> {
 protected:
  // The walk is chosen before the file system is made, so everything fs_ does in the test runs
  // under the chosen setting. Both roots have to exist by then, because new_sync_fs answers
  // NotFound for a missing one. The outside directory is created next to them but not passed on,
  // which makes it the place no call may reach.
  void SetUp() override {
    detail::allow_openat2(GetParam());
    fs::create_directories(root());
    fs::create_directories(outside());
    fs::create_directories(tmp_.path() / "data");
    fs_ = new_sync_fs({root(), tmp_.path() / "data"}).value();
  }
  // The switch is set through a free function and not on fs_, so it is put back for tests that run
  // afterwards without this fixture.
  void TearDown() override { detail::allow_openat2(true); }

  fs::path root() const { return tmp_.path() / "sync"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  // Serves only tests that leave the outside directory empty themselves. Those that put a file
  // there read it back instead.
  bool outside_is_empty() const { return fs::is_empty(outside()); }

  // Declared before fs_, so on destruction the fixture gives up its hold on the file system first
  // and the directory object goes last.
  test::TempDir tmp_;
  std::shared_ptr<SyncFs> fs_;
};

// The generator gives each run a readable suffix in place of an index, for example
// Walks/SyncFsTest.CopiesOnlyToANewTarget/nofollow_walk. GoogleTest needs these suffixes to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Walks, SyncFsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "nofollow_walk"; });

TEST_P(SyncFsTest, ARootItselfIsAcceptedForReadsAndRefusedWhereAnInnerPathIsNeeded) {
  write_file(root() / "f", "x");
  struct Case {
    const char* what;
    std::function<FsResult<void>()> call;
    std::optional<IoErrorKind> refused;
  };
  // Throws away the value and keeps the error, so calls with different result types fit in one
  // table of FsResult<void>.
  auto drop = [](auto result) -> FsResult<void> {
    if (!result) return tl::unexpected(result.error());
    return {};
  };
  // The line runs between working on a directory and changing its entry in the parent. Reading the
  // root, creating inside it and setting its time are accepted; moving, replacing or removing it
  // is refused with PermissionDenied, even where the other path is valid.
  const std::vector<Case> cases = {
      {"stat", [&] { return drop(fs_->stat(root())); }, std::nullopt},
      {"list", [&] { return drop(fs_->list(root())); }, std::nullopt},
      {"create_temp", [&] { return drop(fs_->create_temp(root(), "a")); }, std::nullopt},
      {"create_dir_all", [&] { return fs_->create_dir_all(root()); }, std::nullopt},
      {"set_mtime", [&] { return fs_->set_mtime(root(), 1000); }, std::nullopt},
      {"rename from", [&] { return fs_->rename(root(), root() / "g"); }, IoErrorKind::PermissionDenied},
      {"rename onto", [&] { return fs_->rename(root() / "f", root()); }, IoErrorKind::PermissionDenied},
      {"move_path", [&] { return fs_->move_path(root(), root() / "g"); }, IoErrorKind::PermissionDenied},
      {"remove", [&] { return fs_->remove(root()); }, IoErrorKind::PermissionDenied},
      {"remove_dir", [&] { return fs_->remove_dir(root()); }, IoErrorKind::PermissionDenied},
      {"copy_new onto", [&] { return fs_->copy_new(root() / "f", root()); }, IoErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    if (c.refused) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), io(*c.refused)) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << sync_error_text(result.error());
    }
  }
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_P(SyncFsTest, PathsAreConfinedAndCheckedComponentByComponent) {
  fs::create_directories(root() / "dir");
  write_file(root() / "dir" / "f", "12345");
  write_file(root() / "file", "x");
  write_file(outside() / "secret", "s");
  fs::create_directory_symlink(outside(), root() / "link");
  // A case has three possible outcomes: refused with an error, accepted with nothing there, or
  // accepted with an entry of a given kind. Leaving both optionals empty therefore means that stat
  // succeeds and reports that nothing exists.
  struct Case {
    const char* what;
    fs::path path;
    std::optional<IoErrorKind> refused;
    std::optional<FsKind> kind;  // when accepted: what stat sees (none: nothing)
  };
  // Confinement is judged by components, not by text or by where the path would end up.
  // "dir/../file" names an existing file inside the root and is still refused for its "..", and a
  // root ending in "sync" does not cover a sibling ending in "syncx". A missing component gives an
  // empty answer, while a file or link in the middle gives NotADirectory. The explicit length 4
  // keeps the NUL and the "b" in the string; without it the literal would end at "/a".
  const std::vector<Case> cases = {
      {"a file", root() / "dir" / "f", std::nullopt, FsKind::file},
      {"dot components", root() / "." / "dir" / "." / "f", std::nullopt, FsKind::file},
      {"a trailing separator", root() / "dir" / "", std::nullopt, FsKind::directory},
      {"the link itself", root() / "link", std::nullopt, FsKind::link},
      {"missing", root() / "nope", std::nullopt, std::nullopt},
      {"missing in a missing dir", root() / "nope" / "deeper", std::nullopt, std::nullopt},
      {"below a file", root() / "file" / "f", IoErrorKind::NotADirectory, std::nullopt},
      {"through a link", root() / "link" / "secret", IoErrorKind::NotADirectory, std::nullopt},
      {"dot-dot back inside", root() / "dir" / ".." / "file", IoErrorKind::PermissionDenied, std::nullopt},
      {"dot-dot out", root() / ".." / "outside" / "secret", IoErrorKind::PermissionDenied, std::nullopt},
      {"outside every root", outside() / "secret", IoErrorKind::PermissionDenied, std::nullopt},
      {"a sibling sharing the prefix", fs::path(root().string() + "x") / "f", IoErrorKind::PermissionDenied,
       std::nullopt},
      {"empty", fs::path(), IoErrorKind::PermissionDenied, std::nullopt},
      {"a NUL byte", fs::path(root().string() + std::string("/a\0b", 4)), IoErrorKind::InvalidInput, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = fs_->stat(c.path);
    if (c.refused) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), io(*c.refused)) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << sync_error_text(result.error());
    // The outer result says whether the path was accepted, the inner optional whether something is
    // there. The inner one has to match before it is dereferenced below.
    ASSERT_EQ(result->has_value(), c.kind.has_value()) << c.what;
    if (c.kind) {
      EXPECT_EQ((*result)->kind, *c.kind) << c.what;
    }
  }
  EXPECT_EQ(fs_->stat(root() / "dir" / "f").value()->size, 5U);
  // A directory reports size 0 whatever the operating system gives for it, while the file above
  // reports its 5 bytes.
  EXPECT_EQ(fs_->stat(root() / "dir").value()->size, 0U);
}

// A link given as the root itself is resolved, unlike a link met below a root. The file system
// opened through "alias" then accepts a path that starts with the alias as well as one that starts
// with the directory it points to.
TEST_P(SyncFsTest, ARootIsMatchedInItsGivenAndCanonicalForms) {
  fs::create_directory_symlink(root(), tmp_.path() / "alias");
  auto aliased = new_sync_fs({tmp_.path() / "alias"}).value();
  write_file(root() / "f", "x");
  EXPECT_TRUE(aliased->stat(tmp_.path() / "alias" / "f").value().has_value());
  EXPECT_TRUE(aliased->stat(root() / "f").value().has_value());

  struct Case {
    const char* what;
    fs::path root;
    IoErrorKind refused;
  };
  const std::vector<Case> cases = {
      {"empty", fs::path(), IoErrorKind::InvalidInput},
      {"missing", tmp_.path() / "nope", IoErrorKind::NotFound},
      {"a file", root() / "f", IoErrorKind::NotADirectory},
  };
  // A bad root makes the construction fail with an error; no file system object comes back that
  // would refuse calls later.
  for (const auto& c : cases) {
    const auto made = new_sync_fs({c.root});
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error(), io(c.refused)) << c.what;
  }
}

TEST_P(SyncFsTest, ListsEntriesByNameBytesWithoutFollowingLinks) {
  write_file(root() / "b", "bb");
  fs::create_directory(root() / "a");
  fs::create_directory_symlink(outside(), root() / "c");
  write_file(root() / "Z", "");
  // The byte 0xFF cannot occur in UTF-8. The listing reports it as the replacement character
  // U+FFFD, bytes EF BF BD, so the name returned is not the name on disk.
  write_file(root() / std::string("\xff"
                                  "x"),
             "");
  const auto entries = fs_->list(root()).value();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Byte order puts "Z" (0x5A) before "a" (0x61), where an order that ignores case would put it
  // last. The replaced name comes after the ASCII names because its first byte is above 0x7F. The
  // checks by index below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "c",
                                             "\xEF\xBF\xBD"
                                             "x"}));
  EXPECT_EQ(entries[1].stat.kind, FsKind::directory);
  EXPECT_EQ(entries[2].stat.size, 2U);
  EXPECT_EQ(entries[3].stat.kind, FsKind::link);

  // Unlike stat, which answers a missing path with an empty value, list treats it as an error. The
  // link "c" is refused although it points to a directory.
  EXPECT_EQ(fs_->list(root() / "nope").error(), io(IoErrorKind::NotFound));
  EXPECT_EQ(fs_->list(root() / "b").error(), io(IoErrorKind::NotADirectory));
  EXPECT_EQ(fs_->list(root() / "c").error(), io(IoErrorKind::NotADirectory));
}

TEST_P(SyncFsTest, FlushesDirectoriesAndTheRootButNothingElse) {
  fs::create_directories(root() / "a" / "b");
  write_file(root() / "f", "");
  // The link leads to a directory inside the same root, so its refusal below comes from being a
  // link and not from where it points.
  fs::create_directory_symlink(root() / "a", root() / "l");
  struct Case {
    const char* what;
    fs::path dir;
    std::optional<IoErrorKind> refused;
  };
  const std::vector<Case> cases{
      {"root", root(), std::nullopt},
      {"nested directory", root() / "a" / "b", std::nullopt},
      {"missing", root() / "nope", IoErrorKind::NotFound},
      {"file", root() / "f", IoErrorKind::NotADirectory},
      {"link to a directory", root() / "l", IoErrorKind::NotADirectory},
      {"outside every root", outside(), IoErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    const auto flushed = fs_->flush_dir(c.dir);
    if (c.refused) {
      ASSERT_FALSE(flushed) << c.what;
      EXPECT_EQ(flushed.error(), io(*c.refused)) << c.what;
    } else {
      EXPECT_TRUE(flushed) << c.what;
    }
  }
}

TEST_P(SyncFsTest, ReadsOnlyRegularFiles) {
  write_file(root() / "f", "hello");
  fs::create_directory(root() / "d");
  fs::create_symlink(root() / "f", root() / "l");
  // Nothing opens the other end of this pipe. A plain blocking open for reading would wait for a
  // writer and hang the test, so the refusal must come without such a wait.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);

  auto reader = fs_->open_read(root() / "f").value();
  std::vector<std::uint8_t> buffer(16);
  // The buffer is larger than the file, so the first read returns the 5 bytes there are and the
  // next one returns 0 for the end of the file.
  const auto n = reader->read(buffer).value();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(n)), "hello");
  EXPECT_EQ(reader->read(buffer).value(), 0U);

  struct Case {
    const char* what;
    fs::path path;
    IoErrorKind refused;
  };
  // The link points to the regular file "f" in the same root and is refused all the same:
  // open_read does not look through it. Directories, the root among them, have their own error
  // kind, while link and fifo share InvalidInput.
  for (const auto& c : std::vector<Case>{{"directory", root() / "d", IoErrorKind::IsADirectory},
                                         {"link", root() / "l", IoErrorKind::InvalidInput},
                                         {"fifo", root() / "pipe", IoErrorKind::InvalidInput},
                                         {"missing", root() / "nope", IoErrorKind::NotFound},
                                         {"root", root(), IoErrorKind::IsADirectory}}) {
    const auto opened = fs_->open_read(c.path);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), io(c.refused)) << c.what;
  }
}

TEST_P(SyncFsTest, TempFilesAreCreatedExclusivelyUnderATemporaryName) {
  auto temp = fs_->create_temp(root(), "report.pdf").value();
  EXPECT_EQ(temp.path.parent_path(), root());
  EXPECT_EQ(temp_stem(temp.path.filename().string(), ".lockwren-"), "report.pdf");
  ASSERT_TRUE(temp.writer->write(bytes_of("data")));
  ASSERT_TRUE(temp.writer->sync());
  // Releasing the writer leaves the file in place under its temporary name, as the read below
  // shows. A writer from create_unnamed that is dropped before its rename leaves nothing.
  temp.writer.reset();
  EXPECT_EQ(read_file(temp.path), "data");

  write_file(root() / "file", "");
  EXPECT_EQ(fs_->create_temp(root() / "nope", "a").error(), io(IoErrorKind::NotFound));
  EXPECT_EQ(fs_->create_temp(root() / "file", "a").error(), io(IoErrorKind::NotADirectory));
}

TEST_P(SyncFsTest, ATempFileIsRenamedInItsOwnDirectoryOnlyToAPlainName) {
  fs::create_directory(root() / "d");
  write_file(root() / "d" / "final", "old");
  auto temp = fs_->create_temp(root() / "d", "final").value();
  ASSERT_TRUE(temp.writer->write(bytes_of("new")));
  // A name that is empty, a dot entry or a path is not an error here: the call succeeds and
  // answers false. Callers therefore have to check the value as well as the result. The temporary
  // file stays where it was, so the later rename can still use it.
  for (const char* name : {"", ".", "..", "x/final"}) {
    auto refused = temp.writer->rename_in_dir(name);
    ASSERT_TRUE(refused) << name;
    EXPECT_FALSE(*refused) << name;
  }
  EXPECT_TRUE(fs::exists(temp.path));
  auto renamed = temp.writer->rename_in_dir("final");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  temp.writer.reset();
  EXPECT_FALSE(fs::exists(temp.path));
  // The rename replaced the existing "final", whose content was "old".
  EXPECT_EQ(read_file(root() / "d" / "final"), "new");
}

// An unnamed temporary file shows only under the name it is renamed to: a
// new name, one it replaces (through its temporary name, gone after), or
// its temporary name when the caller is to rename it by path. Dropped
// before, it leaves nothing.
TEST_P(SyncFsTest, AnUnnamedTempFileShowsOnlyUnderTheNameItIsGiven) {
  fs::create_directory(root() / "d");
  write_file(root() / "d" / "taken", "old");
  // Reads the directory without going through fs_, and sorts because directory_iterator gives
  // entries in no particular order.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "d")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // The enclosing block ends the writer's life before the directory is listed. Data has been
    // written, but the file was never given a name, so only "taken" may show.
    auto dropped = fs_->create_unnamed(root() / "d", "never").value();
    ASSERT_TRUE(dropped.writer->write(bytes_of("x")));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  struct Case {
    const char* name;
    bool renamed;
  };
  // The three cases are a free name, a name in use and a name that is no plain name. Each writes
  // its own name as content, so after the second case "taken" must read "taken" and no longer
  // "old".
  for (const Case c : {Case{"new", true}, Case{"taken", true}, Case{"x/y", false}}) {
    auto temp = fs_->create_unnamed(root() / "d", "final").value();
    EXPECT_EQ(temp.path.parent_path(), root() / "d") << c.name;
    ASSERT_TRUE(temp.writer->write(bytes_of(c.name)));
    ASSERT_TRUE(temp.writer->sync());
    auto renamed = temp.writer->rename_in_dir(c.name);
    ASSERT_TRUE(renamed) << c.name;
    EXPECT_EQ(*renamed, c.renamed) << c.name;
    temp.writer.reset();
    if (c.renamed) {
      EXPECT_EQ(read_file(root() / "d" / c.name), c.name);
      EXPECT_FALSE(fs::exists(temp.path)) << c.name;
    } else {
      // After a refused name the data can be found at temp.path, ready for the caller to rename by
      // path. The test removes it, so that the listing after the loop holds only the two names
      // that were given.
      EXPECT_EQ(read_file(temp.path), c.name);
      fs::remove(temp.path);
    }
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"new", "taken"}));
  EXPECT_EQ(fs_->create_unnamed(root() / "nope", "a").error(), io(IoErrorKind::NotFound));
}

TEST_P(SyncFsTest, ALargeTempFileWrittenInPiecesArrivesWhole) {
  auto temp = fs_->create_temp(root(), "groot").value();
  // Nine pieces of a little over 1 MiB: one write-out step of 8 MiB starts
  // inside the eighth piece's write, and a tail is left for the flush.
  std::string expected;
  for (int i = 0; i < 9; ++i) {
    // Each piece has its own letter and length, so a lost, repeated or swapped piece changes the
    // result. After eight pieces 8 MiB + 28 bytes are written, and after nine 9 MiB + 36, which
    // leaves 1 MiB + 36 bytes past the 8 MiB step.
    const std::string piece(1024 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
    ASSERT_TRUE(temp.writer->write(bytes_of(piece)));
    expected += piece;
  }
  ASSERT_TRUE(temp.writer->sync());
  ASSERT_TRUE(temp.writer->rename_in_dir("groot").value());
  temp.writer.reset();
  EXPECT_EQ(read_file(root() / "groot"), expected);
}

TEST(TempName, KeepsAtMost200BytesOfTheSanitizedNameAndEndsInRandomDigits) {
  std::string long_name;
  // 300 characters of two bytes each make 600 bytes. The limit of 200 counts bytes, so 100
  // characters remain.
  for (int i = 0; i < 300; ++i) long_name += "\xC3\xA9";  // é
  const auto stem = temp_stem(temp_name(long_name), ".lockwren-");
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->size(), 200U);
  EXPECT_EQ(stem->substr(0, 4), "\xC3\xA9\xC3\xA9");
  // Two names for the same input must differ, which only the random digits can bring about. Below,
  // the slash in "a/b" comes out as an underscore, so a file name cannot turn into a path.
  EXPECT_NE(temp_name("a"), temp_name("a"));
  EXPECT_EQ(temp_stem(temp_name("a/b"), ".lockwren-"), "a_b");
  EXPECT_EQ(temp_stem(case_probe_name(), ".lockwren-case-"), "");
}

TEST_P(SyncFsTest, CopiesOnlyToANewTarget) {
  write_file(root() / "src", std::string(20000, 'q'));
  write_file(root() / "existing", "keep");
  fs::create_directory(root() / "d");
  fs::create_symlink(root() / "src", root() / "l");
  ASSERT_TRUE(fs_->copy_new(root() / "src", root() / "d" / "copy"));
  EXPECT_EQ(read_file(root() / "d" / "copy"), std::string(20000, 'q'));
  EXPECT_TRUE(fs::exists(root() / "src"));

  struct Case {
    const char* what;
    fs::path source;
    fs::path target;
    IoErrorKind refused;
  };
  // The target link points to "src", and an existing link counts as an existing target, so the
  // copy is not written through it. For sources, a link is refused even when the file behind it
  // could be read.
  for (const auto& c : std::vector<Case>{
           {"existing target", root() / "src", root() / "existing", IoErrorKind::AlreadyExists},
           {"target is a link", root() / "src", root() / "l", IoErrorKind::AlreadyExists},
           {"directory source", root() / "d", root() / "x", IoErrorKind::IsADirectory},
           {"link source", root() / "l", root() / "x", IoErrorKind::InvalidInput},
           {"missing source", root() / "nope", root() / "x", IoErrorKind::NotFound},
           {"target outside", root() / "src", outside() / "x", IoErrorKind::PermissionDenied},
       }) {
    const auto copied = fs_->copy_new(c.source, c.target);
    ASSERT_FALSE(copied) << c.what;
    EXPECT_EQ(copied.error(), io(c.refused)) << c.what;
  }
  EXPECT_EQ(read_file(root() / "existing"), "keep");
  // Three of the refused cases name "x" as their target, so a refusal because of the source must
  // not leave a started target behind.
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_TRUE(outside_is_empty());
}

TEST_P(SyncFsTest, AnUnflushedCopyIsWholeAndRefusedWhereAFlushedOneIs) {
  write_file(root() / "src", std::string(70000, 'u'));
  write_file(root() / "existing", "keep");
  fs::create_symlink(root() / "src", root() / "l");
  // Receives the stat the copy hands to its caller and raises no objection. An error returned here
  // would be the caller's way to decline.
  auto accept = [](const FsStat&) -> FsResult<void> { return {}; };
  auto copied = fs_->copy_new_open_unflushed(root() / "src", root() / "copy", 5000, accept);
  ASSERT_TRUE(copied) << sync_error_text(copied.error());
  std::string back(70000, '\0');
  std::size_t got = 0;
  for (;;) {
    // A read may return less than was asked for, so each one continues where the last ended. The
    // returned reader starts at the first byte of the copy; the caller need not rewind it.
    auto n = copied->copy->read(std::span(reinterpret_cast<std::uint8_t*>(back.data()) + got, back.size() - got));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 70000u);
  EXPECT_EQ(back, std::string(70000, 'u'));
  // The third argument of the copy call is the modification time in milliseconds that the copy
  // receives.
  EXPECT_EQ(fs_->stat(root() / "copy").value()->modified_ms, 5000);
  for (const auto& [source, target, refused] :
       std::vector<std::tuple<fs::path, fs::path, IoErrorKind>>{
           {root() / "src", root() / "existing", IoErrorKind::AlreadyExists},
           {root() / "l", root() / "x", IoErrorKind::InvalidInput},
           {root() / "src", outside() / "x", IoErrorKind::PermissionDenied}}) {
    const auto refused_copy = fs_->copy_new_open_unflushed(source, target, 0, accept);
    ASSERT_FALSE(refused_copy) << target;
    EXPECT_EQ(refused_copy.error(), io(refused)) << target;
  }
  EXPECT_EQ(read_file(root() / "existing"), "keep");
  EXPECT_TRUE(outside_is_empty());
}

TEST_P(SyncFsTest, AFedCopyHandsOnEveryByteOfALargeSourceOnceInOrder) {
  std::string large((9u << 20) + 5, '\0');
  // The pattern repeats every 253 bytes, and the second term shifts it by one at each 64 KiB
  // boundary, so swapped or repeated blocks show up. Byte 0 is 0, and byte 65536 is (458752 + 1) %
  // 253 = 64.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 65536) % 253);
  write_file(root() / "large", large);
  write_file(root() / "small", "klein");
  auto accept = [](const FsStat&) -> FsResult<void> { return {}; };
  // Flushing must make no difference to what is fed or written. Each round has its own target,
  // since a copy onto an existing one is refused.
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush);
    std::string fed;
    const CopyFeed feed = [&](std::span<const std::uint8_t> piece) {
      fed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    };
    const fs::path copy = root() / (flush ? "large-flushed" : "large-unflushed");
    auto copied = fs_->copy_new_fed(root() / "large", copy, 6000, accept, feed, flush);
    ASSERT_TRUE(copied) << sync_error_text(copied.error());
    // Fed through memory: no reader to hash the copy again.
    EXPECT_EQ(copied->copy, nullptr);
    EXPECT_EQ(copied->source.size, large.size());
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print both
    // strings of more than 9 MiB.
    EXPECT_TRUE(fed == large);
    EXPECT_TRUE(read_file(copy) == large);
    EXPECT_EQ(fs_->stat(copy).value()->modified_ms, 6000);
  }
  // A small source is copied by the kernel and comes back readable.
  std::size_t fed_small = 0;
  const CopyFeed count = [&](std::span<const std::uint8_t> piece) { fed_small += piece.size(); };
  auto small = fs_->copy_new_fed(root() / "small", root() / "small-copy", 6000, accept, count, false);
  ASSERT_TRUE(small) << sync_error_text(small.error());
  ASSERT_NE(small->copy, nullptr);
  // The feed is not called at all for this source. A caller that hashes the data has to look at
  // copy: null means the feed saw every byte, otherwise the bytes have to be read from the
  // returned reader.
  EXPECT_EQ(fed_small, 0u);
  EXPECT_EQ(read_file(root() / "small-copy"), "klein");
  const auto refused = fs_->copy_new_fed(root() / "large", root() / "small-copy", 0, accept, count, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), io(IoErrorKind::AlreadyExists));
}

TEST_P(SyncFsTest, SyncFilesInAnswersEachNameAndFlushesOnlyRegularFiles) {
  fs::create_directories(root() / "d" / "sub");
  write_file(root() / "d" / "f", "F");
  write_file(root() / "d" / "g", "G");
  write_file(root() / "d" / "sub" / "h", "H");
  write_file(outside() / "keep", "k");
  fs::create_symlink(root() / "d" / "f", root() / "d" / "l");
  fs::create_directory_symlink(outside(), root() / "dirlink");
  // Each name has its own answer, and one failure does not stop the names after it: "g" is still
  // flushed after three refusals. If the directory itself cannot be used, its error is repeated
  // for each name, and with no names nothing is reported, even for a missing directory. "sub/h"
  // exists but is refused, because this call takes plain names only, unlike rename_files_in and
  // remove_files_in.
  const std::vector<NamesCase> cases{
      {"files, missing, directory, link",
       root() / "d",
       {"f", "nope", "sub", "l", "g"},
       {std::nullopt, IoErrorKind::NotFound, IoErrorKind::IsADirectory, IoErrorKind::InvalidInput, std::nullopt}},
      {"a name that is a path", root() / "d", {"sub/h", ".."}, {IoErrorKind::InvalidInput, IoErrorKind::InvalidInput}},
      {"files of a root", root(), {"d"}, {IoErrorKind::IsADirectory}},
      {"missing directory", root() / "weg", {"a", "b"}, {IoErrorKind::NotFound, IoErrorKind::NotFound}},
      {"directory through a link", root() / "dirlink", {"keep"}, {IoErrorKind::NotADirectory}},
      {"directory outside every root", outside(), {"keep"}, {IoErrorKind::PermissionDenied}},
      {"no names", root() / "weg", {}, {}},
  };
  for (const auto& c : cases) expect_answers(c, fs_->sync_files_in(c.dir, c.names));
  EXPECT_EQ(read_file(root() / "d" / "f"), "F");
}

TEST_P(SyncFsTest, ACopyLeftUnflushedIsKeptOpenForItsFlush) {
  write_file(root() / "src", "inhoud");
  auto accept = [](const FsStat&) -> FsResult<void> { return {}; };
  auto flushed = fs_->copy_new_open(root() / "src", root() / "flushed", 6000, accept);
  ASSERT_TRUE(flushed) << sync_error_text(flushed.error());
  // copy_new_open has already flushed the copy, so there is nothing to hand back for a later
  // flush. The unflushed variant below returns a handle in the same field.
  EXPECT_EQ(flushed->unflushed, nullptr);
  auto kept = fs_->copy_new_open_unflushed(root() / "src", root() / "kept", 6000, accept);
  ASSERT_TRUE(kept) << sync_error_text(kept.error());
  ASSERT_NE(kept->unflushed, nullptr);
  ASSERT_NE(kept->copy, nullptr);
  std::string read(16, '\0');
  // The buffer of 16 bytes is larger than the 6 bytes of content, so the count returned decides
  // how much of it is compared.
  auto n = read_full(*kept->copy, std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(read.substr(0, *n), "inhoud");
  // Under its name it is gone; the copy kept open is flushed all the same.
  fs::rename(root() / "kept", root() / "elders");
  // The same name is passed twice, once with the open copy and once with null. The first is
  // flushed through its handle although the name no longer exists; the second has only the name to
  // go by and gets NotFound. Copies and names are matched by position.
  const auto answers = fs_->sync_copies_in(root(), {"kept", "kept"}, {kept->unflushed, nullptr});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0]);
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error(), io(IoErrorKind::NotFound));
}

TEST_P(SyncFsTest, RenameReplacesAndMovePathDoesNot) {
  write_file(root() / "a", "A");
  write_file(root() / "b", "B");
  write_file(root() / "c", "C");
  // The refused move must leave both files as they were: "b" is read right after, and "a" is moved
  // successfully further down.
  EXPECT_EQ(fs_->move_path(root() / "a", root() / "b").error(), io(IoErrorKind::AlreadyExists));
  EXPECT_EQ(read_file(root() / "b"), "B");
  EXPECT_EQ(fs_->move_path(root() / "nope", root() / "z").error(), io(IoErrorKind::NotFound));
  ASSERT_TRUE(fs_->move_path(root() / "a", root() / "moved"));
  EXPECT_EQ(read_file(root() / "moved"), "A");
  ASSERT_TRUE(fs_->rename(root() / "c", root() / "b"));
  EXPECT_EQ(read_file(root() / "b"), "C");
  EXPECT_FALSE(fs::exists(root() / "c"));
}

TEST_P(SyncFsTest, RenameFileRenamesOnlyAFileAndAnswersFalseForAnythingElse) {
  fs::create_directory(root() / "d");
  write_file(root() / "d" / "f", "F");
  write_file(root() / "d" / "t", "old");
  fs::create_directory(root() / "d" / "dir");
  fs::create_symlink(root() / "d" / "f", root() / "d" / "l");
  struct Case {
    const char* what;
    fs::path source;
    bool renamed;
  };
  // False means there was no regular file to rename, which includes a missing directory, and is
  // not an error. The successful case stands last because it consumes "f" and replaces "t", which
  // the checks after the loop depend on.
  for (const auto& c : std::vector<Case>{
           {"missing", root() / "d" / "nope", false},
           {"missing directory", root() / "gone" / "f", false},
           {"directory", root() / "d" / "dir", false},
           {"link", root() / "d" / "l", false},
           {"file onto an existing target", root() / "d" / "f", true},
       }) {
    const auto answer = fs_->rename_file(c.source, root() / "d" / "t");
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(*answer, c.renamed) << c.what;
  }
  EXPECT_EQ(read_file(root() / "d" / "t"), "F");
  EXPECT_FALSE(fs::exists(root() / "d" / "f"));
  EXPECT_TRUE(fs::is_directory(root() / "d" / "dir"));
  EXPECT_TRUE(fs::is_symlink(root() / "d" / "l"));
  // Confinement is still an error and not false, so a caller can tell a forbidden target from a
  // source that is no file.
  EXPECT_EQ(fs_->rename_file(root() / "d" / "t", outside() / "x").error(), io(IoErrorKind::PermissionDenied));
}

TEST_P(SyncFsTest, RenameFilesInAnswersEachPairAsRenameFileDoes) {
  fs::create_directories(root() / "d" / "sub");
  write_file(root() / "d" / "f", "F");
  write_file(root() / "d" / "g", "G");
  write_file(root() / "d" / "sub" / "h", "H");
  fs::create_directory(root() / "d" / "dir");
  fs::create_symlink(root() / "d" / "f", root() / "d" / "l");
  struct Case {
    const char* what;
    std::pair<std::string, std::string> names;
    bool renamed;
  };
  // The order of the pairs matters: "f" becomes "f2" first and "g" then replaces it, so "f2" has
  // to hold "G" at the end. Taken the other way round it would hold "F".
  const std::vector<Case> cases{
      {"file", {"f", "f2"}, true},
      {"missing", {"nope", "x"}, false},
      {"directory", {"dir", "dir2"}, false},
      {"link", {"l", "l2"}, false},
      {"file onto an existing target", {"g", "f2"}, true},
  };
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& c : cases) names.push_back(c.names);
  const auto answers = fs_->rename_files_in(root() / "d", names);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(answers[i]) << cases[i].what;
    EXPECT_EQ(*answers[i], cases[i].renamed) << cases[i].what;
  }
  EXPECT_EQ(read_file(root() / "d" / "f2"), "G");
  EXPECT_TRUE(fs::is_directory(root() / "d" / "dir"));
  EXPECT_TRUE(fs::is_symlink(root() / "d" / "l"));
  // A name with a separator is taken as a path below the directory.
  const auto nested = fs_->rename_files_in(root() / "d", {{"sub/h", "sub/h2"}});
  ASSERT_EQ(nested.size(), 1u);
  ASSERT_TRUE(nested[0]);
  EXPECT_TRUE(*nested[0]);
  EXPECT_EQ(read_file(root() / "d" / "sub" / "h2"), "H");
  const auto gone = fs_->rename_files_in(root() / "weg", {{"a", "b"}, {"c", "d"}});
  ASSERT_EQ(gone.size(), 2u);
  // A missing directory gives each pair a successful result holding false, just as rename_file
  // does, where sync_files_in and remove_files_in answer NotFound.
  for (const auto& answer : gone) EXPECT_EQ(answer, FsResult<bool>(false));
}

TEST_P(SyncFsTest, RemoveFilesInAnswersEachNameAsRemoveDoes) {
  fs::create_directories(root() / "d" / "sub");
  fs::create_directory(root() / "d" / "dir");
  write_file(root() / "d" / "f", "F");
  write_file(root() / "d" / "sub" / "h", "H");
  write_file(outside() / "keep", "k");
  fs::create_directory_symlink(outside(), root() / "d" / "l");
  fs::create_directory_symlink(outside(), root() / "dirlink");
  // Removing a link counts as success and takes away only the link, so "l" has no error although
  // it points to a directory. The same kind of link used as the directory to work in is refused,
  // and "keep" behind it must survive.
  const std::vector<NamesCase> cases{
      {"file, missing, directory, link",
       root() / "d",
       {"f", "nope", "dir", "l"},
       {std::nullopt, IoErrorKind::NotFound, IoErrorKind::IsADirectory, std::nullopt}},
      {"a name with a separator is a path below the directory", root() / "d", {"sub/h"}, {std::nullopt}},
      {"missing directory", root() / "weg", {"a", "b"}, {IoErrorKind::NotFound, IoErrorKind::NotFound}},
      {"directory through a link", root() / "dirlink", {"keep"}, {IoErrorKind::NotADirectory}},
      {"directory outside every root", outside(), {"keep"}, {IoErrorKind::PermissionDenied}},
  };
  for (const auto& c : cases) expect_answers(c, fs_->remove_files_in(c.dir, c.names));
  // symlink_status looks at the entry itself. A plain exists follows links, so it would report on
  // the target and not on the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "d" / "f")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "d" / "l")));
  EXPECT_FALSE(fs::exists(root() / "d" / "sub" / "h"));
  EXPECT_TRUE(fs::is_directory(root() / "d" / "dir"));
  EXPECT_EQ(read_file(outside() / "keep"), "k");
}

TEST_P(SyncFsTest, RemovesLinksNeverTheirTargets) {
  write_file(outside() / "keep", "k");
  fs::create_directory_symlink(outside(), root() / "dirlink");
  fs::create_directories(root() / "full" / "child");
  fs::create_directory(root() / "empty");
  write_file(root() / "f", "");
  ASSERT_TRUE(fs_->remove(root() / "dirlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "dirlink")));
  EXPECT_EQ(read_file(outside() / "keep"), "k");
  // The two calls do not stand in for each other: remove_dir takes only empty directories and
  // remove refuses directories, even empty ones. Both refusals leave the entry in place, as the
  // successful removals below show.
  EXPECT_EQ(fs_->remove_dir(root() / "full").error(), io(IoErrorKind::DirectoryNotEmpty));
  EXPECT_EQ(fs_->remove_dir(root() / "f").error(), io(IoErrorKind::NotADirectory));
  EXPECT_EQ(fs_->remove(root() / "empty").error(), io(IoErrorKind::IsADirectory));
  ASSERT_TRUE(fs_->remove_dir(root() / "empty"));
  ASSERT_TRUE(fs_->remove(root() / "f"));
  EXPECT_EQ(fs_->remove(root() / "f").error(), io(IoErrorKind::NotFound));
}

TEST_P(SyncFsTest, CreatesDirectoriesButNotThroughLinksOrFiles) {
  ASSERT_TRUE(fs_->create_dir_all(root() / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b" / "c"));
  // A directory that already exists is accepted, so the call can be repeated without harm.
  ASSERT_TRUE(fs_->create_dir_all(root() / "a" / "b"));
  fs::create_directory_symlink(outside(), root() / "link");
  write_file(root() / "file", "");
  EXPECT_EQ(fs_->create_dir_all(root() / "link" / "x").error(), io(IoErrorKind::NotADirectory));
  EXPECT_EQ(fs_->create_dir_all(root() / "file" / "x").error(), io(IoErrorKind::NotADirectory));
  EXPECT_TRUE(outside_is_empty());
}

TEST_P(SyncFsTest, SetsModificationTimesBefore1970AndRefusesLinks) {
  write_file(root() / "f", "");
  fs::create_symlink(root() / "f", root() / "l");
  // Times before 1970 have to round down: -1 ms is second -1 plus 999,000,000 nanoseconds, since
  // the nanosecond part may not be negative. The value with 123 ms stands last because the check
  // after the loop expects its whole seconds, 1'700'000'000, on disk.
  for (const std::int64_t ms : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1'700'000'000'123}}) {
    ASSERT_TRUE(fs_->set_mtime(root() / "f", ms));
    EXPECT_EQ(fs_->stat(root() / "f").value()->modified_ms, ms);
  }
  struct stat st {};
  ASSERT_EQ(::stat((root() / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(fs_->set_mtime(root() / "l", 5).error(), io(IoErrorKind::InvalidInput));
  EXPECT_EQ(fs_->set_mtime(root() / "nope", 5).error(), io(IoErrorKind::NotFound));
  // Nothing may be created or removed in the root between this call and the stat below, since that
  // would set the directory's time anew.
  ASSERT_TRUE(fs_->set_mtime(root(), -1));
  EXPECT_EQ(fs_->stat(root()).value()->modified_ms, -1);
}

TEST_P(SyncFsTest, CaseProbeLeavesNoFileAndIsAnsweredFromTheCacheAfterwards) {
  fs::create_directory(root() / "d");
  const bool answer = fs_->case_insensitive(root() / "d").value();
  EXPECT_FALSE(answer);  // ordinary Linux directories tell case apart
  EXPECT_TRUE(fs::is_empty(root() / "d"));
  // With the directory gone a new probe would be impossible, so the answer below can only come
  // from what was remembered. A directory that was never asked about, such as "nope", still gives
  // NotFound.
  fs::remove(root() / "d");
  EXPECT_EQ(fs_->case_insensitive(root() / "d").value(), answer);
  EXPECT_EQ(fs_->case_insensitive(root() / "nope").error(), io(IoErrorKind::NotFound));
  write_file(root() / "f", "");
  EXPECT_EQ(fs_->case_insensitive(root() / "f").error(), io(IoErrorKind::NotADirectory));
}

// The directory "sub" is replaced by a link to a directory outside the root
// after a first call went through it: no later call may write there.
TEST_P(SyncFsTest, ADirectorySwappedForALinkBetweenCallsNeverLetsAWriteOut) {
  fs::create_directory(root() / "sub");
  write_file(root() / "src", "payload");
  ASSERT_TRUE(fs_->create_temp(root() / "sub", "a"));
  ASSERT_TRUE(fs_->copy_new(root() / "src", root() / "sub" / "copy"));
  // The name has to be free before the link can take it. The temporary file and the copy made
  // above go with the directory.
  fs::remove_all(root() / "sub");
  fs::create_directory_symlink(outside(), root() / "sub");

  struct Case {
    const char* what;
    std::function<FsResult<void>()> call;
  };
  auto drop = [](auto result) -> FsResult<void> {
    if (!result) return tl::unexpected(result.error());
    return {};
  };
  // The source file exists and the link's target is a real directory, so a call that followed the
  // link would mostly succeed. The same NotADirectory from each call shows that it stopped at the
  // link.
  const std::vector<Case> cases = {
      {"create_temp", [&] { return drop(fs_->create_temp(root() / "sub", "a")); }},
      {"copy_new", [&] { return fs_->copy_new(root() / "src", root() / "sub" / "copy"); }},
      {"rename", [&] { return fs_->rename(root() / "src", root() / "sub" / "r"); }},
      {"move_path", [&] { return fs_->move_path(root() / "src", root() / "sub" / "m"); }},
      {"create_dir_all", [&] { return fs_->create_dir_all(root() / "sub" / "x" / "y"); }},
      {"case_insensitive", [&] { return drop(fs_->case_insensitive(root() / "sub")); }},
      {"set_mtime", [&] { return fs_->set_mtime(root() / "sub" / "f", 0); }},
      {"list", [&] { return drop(fs_->list(root() / "sub")); }},
      {"flush_dir", [&] { return fs_->flush_dir(root() / "sub"); }},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), io(IoErrorKind::NotADirectory)) << c.what;
  }
  EXPECT_TRUE(outside_is_empty());
  // The refused rename and move_path must not have taken their source away.
  EXPECT_EQ(read_file(root() / "src"), "payload");
}

// The same swap made over and over while writes run: a write either lands in
// the real directory or is refused, never outside.
TEST_P(SyncFsTest, ADirectorySwappedForALinkDuringCallsNeverLetsAWriteOut) {
  write_file(root() / "src", "payload");
  fs::create_directory(root() / "sub");
  std::atomic<bool> stop{false};
  // The thread uses stop and the fixture by reference and must be joined before the test returns.
  // For that reason no ASSERT may stand between here and the join: its early return would destroy
  // a running thread object, which ends the program.
  std::thread swapper([&] {
    const fs::path sub = root() / "sub";
    const fs::path link = root() / "sub-link";
    const fs::path parked = root() / "sub-dir";
    // With an error_code a rename that fails is passed over. The throwing overloads would let an
    // exception leave the thread, which calls std::terminate.
    std::error_code ignored;
    fs::create_directory_symlink(outside(), link, ignored);
    while (!stop.load()) {
      // Swap the directory out for the link and back, each with one atomic rename.
      fs::rename(sub, parked, ignored);
      fs::rename(link, sub, ignored);
      std::this_thread::yield();
      fs::rename(sub, link, ignored);
      fs::rename(parked, sub, ignored);
    }
  });
  int landed = 0;
  // At least 200 rounds; on a busy machine the swapper can keep the link in
  // place for all of them, so the rounds go on until one write has landed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 200 || (landed == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
    // The round number makes the names new each time, because copy_new refuses an existing target.
    // set_mtime can land only when the copy of the same round did and the directory is in place
    // again at that moment.
    const std::string n = std::to_string(i);
    landed += fs_->create_temp(root() / "sub", n).has_value();
    landed += fs_->copy_new(root() / "src", root() / "sub" / ("c" + n)).has_value();
    landed += fs_->create_dir_all(root() / "sub" / ("d" + n)).has_value();
    landed += fs_->set_mtime(root() / "sub" / ("c" + n), 0).has_value();
  }
  // The swapper is stopped and joined before the results are checked, so nothing moves while the
  // outside directory is inspected.
  stop = true;
  swapper.join();
  EXPECT_TRUE(outside_is_empty());
  // If each write had been refused, the empty outside directory would prove nothing, so at least
  // one must have reached the real directory.
  EXPECT_GT(landed, 0);
}

TEST(ExtendedPath, IsTheAbsolutePathAndRefusesNulAndEmpty) {
  EXPECT_EQ(extended_path("/a/b").value(), fs::path("/a/b"));
  EXPECT_TRUE(extended_path("rel").value().is_absolute());
  EXPECT_EQ(extended_path("").error(), io_error_from_kind(IoErrorKind::InvalidInput));
  // The length 4 carries the NUL into the path; without it the literal would read as "/a" and be
  // accepted.
  EXPECT_EQ(extended_path(fs::path(std::string("/a\0b", 4))).error(), io_error_from_kind(IoErrorKind::InvalidInput));
}

}  // namespace
}  // namespace lockwren::sync::sync_fs_test
