// The setting aside of an earlier data directory before a recovery completes.
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace lockwren::client::account::recovery_steps_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorts the names because directory_iterator gives entries in no fixed order, and the tests
// compare the result with literal lists. The listing is not recursive, so the contents of a
// subdirectory need a call of their own.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the move with a fixed time string, so the expected names can be written out. The first
// candidate carries no number and the count starts at 2: with the bare name and "-2" both present,
// the data directory has to end up as "-3".
TEST(RecoverySteps, ADataDirectoryIsSetAsideUnderTheFirstFreeName) {
  const struct {
    const char* what;
    std::vector<std::string> taken;  // beside "lockwren" before
    std::string expected;
  } cases[] = {
      {"free name", {}, "Lockwren-opzij-1700000000"},
      {"taken by a directory with content", {"Lockwren-opzij-1700000000"}, "Lockwren-opzij-1700000000-2"},
      {"two taken", {"Lockwren-opzij-1700000000", "Lockwren-opzij-1700000000-2"}, "Lockwren-opzij-1700000000-3"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    // The name is the product's, whatever the data directory is called.
    const fs::path dir = temp.path() / "lockwren";
    fs::create_directories(dir);
    // This file marks the content. It is read back from the returned path below, which shows that
    // the directory was moved with what it held and not just created anew.
    write_file(dir / "profiel.json", "{}");
    // Each name already in use gets a file that holds the case's own text, so the directory is not
    // empty and a later read can tell whether it was touched.
    for (const auto& name : c.taken) {
      fs::create_directories(temp.path() / name);
      write_file(temp.path() / name / "eerder", c.what);
    }
    auto moved = set_aside_data_dir(dir, "1700000000");
    ASSERT_TRUE(moved) << c.what;
    EXPECT_EQ(*moved, temp.path() / c.expected) << c.what;
    // The old path has to exist again straight after the move, holding an empty "tmp" and nothing
    // else.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"tmp"}) << c.what << ": a fresh data directory";
    EXPECT_TRUE(names_in(dir / "tmp").empty()) << c.what;
    EXPECT_EQ(read_file(*moved / "profiel.json"), "{}") << c.what;
    for (const auto& name : c.taken) EXPECT_EQ(read_file(temp.path() / name / "eerder"), c.what) << c.what;
  }
}

// POSIX rename lets a directory take the place of an empty one, so a plain rename to
// "Lockwren-opzij-5" would succeed and swallow it. The test demands "-2" instead, so an empty
// directory counts as taken too.
TEST(RecoverySteps, AnEmptyDirectoryOfTheSameNameIsNotReplaced) {
  TempDir temp;
  const fs::path dir = temp.path() / "Lockwren";
  fs::create_directories(dir);
  fs::create_directories(temp.path() / "Lockwren-opzij-5");
  // Appending an empty component leaves a trailing separator, which makes the path's own
  // filename() empty. The directory must still be moved beside itself, not into itself.
  auto moved = set_aside_data_dir(dir / "", "5");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, temp.path() / "Lockwren-opzij-5-2");
  EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"Lockwren", "Lockwren-opzij-5", "Lockwren-opzij-5-2"}));
}

TEST(RecoverySteps, AMissingDataDirectoryCannotBeSetAside) {
  TempDir temp;
  EXPECT_EQ(set_aside_data_dir(temp.path() / "Lockwren", "5"),
            tl::unexpected(FfiError{FfiError::Kind::storage, 0, "io"}));
}

// A leftover key, check or device file counts as an unfinished sign-up only while no profile
// stands next to it. A database alone is not enough, and the last case shows that a profile
// overrides the key file.
TEST(RecoverySteps, OnlyAnUnfinishedSignUpsLeftoversAreSetAside) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    bool set_aside;
  } cases[] = {
      {"nothing there", {}, false},
      {"only a database", {"toestand.sqlite"}, false},
      {"key file", {"kek.dpapi"}, true},
      {"recovery check", {"herstelcontrole.dpapi"}, true},
      {"device file", {"apparaat.dpapi"}, true},
      {"a profile with its key file", {"profiel.json", "kek.dpapi"}, false},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path dir = temp.path() / "Lockwren";
    fs::create_directories(dir);
    for (const auto& name : c.files) write_file(dir / name, "x");
    auto done = set_aside_unfinished_signup(dir);
    ASSERT_TRUE(done) << c.what;
    // Finding nothing to set aside is a success that carries false, not an error, hence the
    // separate check of the result before its value.
    EXPECT_EQ(*done, c.set_aside) << c.what;
    EXPECT_TRUE(fs::is_directory(dir / "tmp") || !c.set_aside) << c.what;
    // Two entries are the fresh directory and the one set aside; one entry means the directory
    // stayed where it was.
    EXPECT_EQ(names_in(temp.path()).size(), c.set_aside ? 2u : 1u) << c.what;
  }
}

TEST(RecoverySteps, ProfileAndPathChecks) {
  TempDir temp;
  EXPECT_FALSE(profile_exists(temp.path() / "nergens"));
  fs::create_directories(temp.path() / "map" / "profiel.json");
  EXPECT_FALSE(profile_exists(temp.path() / "map")) << "a directory of that name is no profile";
  fs::create_directory_symlink(temp.path() / "map" / "profiel.json", temp.path() / "profiel.json");
  EXPECT_FALSE(profile_exists(temp.path())) << "nor a link to a directory";
  // The link has to go first: write_file on the same path would otherwise follow it to a
  // directory.
  fs::remove(temp.path() / "profiel.json");
  write_file(temp.path() / "profiel.json", "{}");
  EXPECT_TRUE(profile_exists(temp.path()));
  EXPECT_EQ(require_absolute_path("Lockwren"), tl::unexpected(FfiError{FfiError::Kind::storage, 0, "path"}));
  EXPECT_EQ(require_absolute_path("/data/Lockwren"), fs::path("/data/Lockwren"));
  const std::string now = unix_time_string();
  // Checked separately because find_first_not_of also returns npos for an empty string, so the
  // digits check below would let one through.
  EXPECT_FALSE(now.empty());
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
  EXPECT_GT(std::stoll(now), 1'700'000'000);
}

}  // namespace
}  // namespace lockwren::client::account::recovery_steps_test
