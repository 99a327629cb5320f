// The copy of the unsent local state: what is copied, where it goes, and
// what is left alone.
#include <lockwren/app/unsent_backup.hpp>

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <lockwren/client/testing/temp_dir.hpp>

namespace lockwren::app {
namespace {

namespace fs = std::filesystem;
using client::testing::read_file;
using client::testing::write_file;

// Gives each test its own data directory inside a temporary one, so the backups, which land beside
// the data directory, stay in the temporary tree too.
class UnsentBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = temp_.path() / "lockwren";
    fs::create_directories(data);
    // Only the paths are set; the database is not created. Each test writes just the files it
    // wants found.
    paths_ = AppPaths{data, data / "toestand.sqlite", data / "tmp", temp_.path() / "Lockwren"};
  }
  fs::path spool() const { return fs::path(paths_.database.string() + ".spool"); }
  fs::path backup(const std::string& name) const { return temp_.path() / name; }

  client::testing::TempDir temp_;
  AppPaths paths_;
};

TEST_F(UnsentBackupTest, NothingToCopyMakesNoFolder) {
  // Two layers: the outer result says whether the call succeeded, the inner one holds the folder
  // if one was made.
  auto made = back_up_unsent_work(paths_, "1700000000");
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  // The link leads to an existing directory, so code that followed it would find files to copy.
  fs::create_directory_symlink(temp_.path(), spool());
  made = back_up_unsent_work(paths_, "1700000000");
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "a spool that is a link is not copied";
  EXPECT_FALSE(fs::exists(backup("Lockwren-niet-verstuurd-1700000000")));
}

TEST_F(UnsentBackupTest, TheDatabaseFilesThatExistAreCopiedBesideTheDataDirectoryAndATakenNameGetsANumber) {
  write_file(paths_.database, "db");
  write_file(paths_.database.string() + "-wal", "wal");
  auto first = back_up_unsent_work(paths_, "1700000000");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, backup("Lockwren-niet-verstuurd-1700000000"));
  EXPECT_EQ(read_file(**first / "toestand.sqlite"), "db");
  EXPECT_EQ(read_file(**first / "toestand.sqlite-wal"), "wal");
  EXPECT_FALSE(fs::exists(**first / "toestand.sqlite-shm"));

  // The same stamp again: the name is taken by the first copy, which must not be overwritten, so
  // "-2" is added.
  auto second = back_up_unsent_work(paths_, "1700000000");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, backup("Lockwren-niet-verstuurd-1700000000-2"));
  EXPECT_TRUE(fs::exists(paths_.database)) << "the local state stays";
}

TEST_F(UnsentBackupTest, TheSpoolTreeIsCopiedWithoutItsLinks) {
  fs::create_directories(spool() / "a");
  write_file(spool() / "a" / "blok", "inhoud");
  write_file(spool() / "los", "los");
  // Points at the directory that contains the spool itself; following it would drag in unrelated
  // files.
  fs::create_directory_symlink(temp_.path(), spool() / "link");
  auto made = back_up_unsent_work(paths_, "5");
  ASSERT_TRUE(made && *made);
  const fs::path copy = **made / "toestand.sqlite.spool";
  EXPECT_EQ(read_file(copy / "a" / "blok"), "inhoud");
  EXPECT_EQ(read_file(copy / "los"), "los");
  // symlink_status looks at the entry itself, so a link copied as a link would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "link")));
  fs::remove(spool() / "los");
  EXPECT_EQ(read_file(copy / "los"), "los") << "removing the spool's file leaves the copy";
  // No database was written, so a spool alone is reason enough for a backup.
  EXPECT_FALSE(fs::exists(**made / "toestand.sqlite"));
}

TEST_F(UnsentBackupTest, TheCopyIsClosedToOtherUsersWhateverTheUmask) {
  write_file(paths_.database, "db");
  fs::create_directories(spool() / "a");
  write_file(spool() / "a" / "blok", "inhoud");
  // Under 022 a plainly made directory would be readable by others. The mask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t kept = ::umask(022);
  auto made = back_up_unsent_work(paths_, "6");
  ::umask(kept);
  ASSERT_TRUE(made && *made);
  for (const fs::path& dir : {**made, **made / "toestand.sqlite.spool", **made / "toestand.sqlite.spool" / "a"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

}  // namespace
}  // namespace lockwren::app
