// Whose synchronised folder it is: the owner marker in the data directory,
// a previous account's folder moved aside, and the registrations kept.
#include <lockwren/app/folder_owner.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <lockwren/client/testing/temp_dir.hpp>

namespace lockwren::app {
namespace {

namespace fs = std::filesystem;
namespace win = provider::win;
using client::testing::read_file;
using client::testing::TempDir;
using client::testing::write_file;

// Each test gets a fresh fixture, so the marker, the folder and the registrations all start out
// empty under its own temporary directory. The helpers only build paths; a test creates the
// directories it needs, or leaves that to the call it checks.
class FolderOwnerTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data" / "lockwren"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path root() const { return home() / "Lockwren"; }
  // Windows' form for a sync root id: provider, user SID and account joined by exclamation marks,
  // so "anna" ends in "!anna".
  std::string id(std::string_view account) const { return "Lockwren!" + sid_ + "!" + std::string(account); }
  // Each account gets a directory of its own to register. A failed ASSERT here returns from this
  // helper only, not from the test that called it.
  void register_root(std::string_view account) {
    fs::create_directories(dir_.path() / std::string(account));
    ASSERT_TRUE(
        win::register_sync_folder(place_, (dir_.path() / std::string(account)).string(), id(account), "L", "i"));
  }
  std::vector<std::string> registered() const { return *win::list_own_sync_roots(place_, "Lockwren"); }
  // The counter goes inside the bracket, after the date: " 2" on 7 March 2025 gives "Lockwren
  // (vorig account 2025-03-07 2)".
  std::string aside(std::string_view suffix = "") const {
    return "Lockwren (vorig account " + today_utc_date() + std::string(suffix) + ")";
  }

  // Must stay declared before place_, whose initialiser already uses its path.
  TempDir dir_;
  win::RegistryPlace place_{dir_.path() / "config" / "syncroots.json"};
  std::string sid_ = *win::current_user_sid();
};

TEST_F(FolderOwnerTest, TheMarkerIsReadTrimmedAndLowerCased) {
  struct Row {
    std::string content;
    std::optional<std::string> owner;
  };
  // Blank, empty and non-UTF-8 content all read as no owner, the same answer as for a missing
  // marker below.
  const Row rows[] = {
      {"  Anna\n", "anna"},    {"anna@example.org\n", "anna@example.org"},
      {" \n\t", std::nullopt}, {"\xff\xfe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    fs::create_directories(data());
    write_file(data() / kFolderOwnerFile, row.content);
    EXPECT_EQ(read_folder_owner(data()), row.owner) << row.content;
  }
  fs::remove(data() / kFolderOwnerFile);
  EXPECT_EQ(read_folder_owner(data()), std::nullopt);
}

// A marker that names the account settles the matter. Without one the content decides: nothing but
// ignored names counts as absent, anything else as foreign.
TEST_F(FolderOwnerTest, OwnershipByMarkerAndContent) {
  struct Row {
    std::string name;
    std::optional<std::string> marker;
    std::vector<std::string> files;  // empty with make_root false: no root
    // Tells a missing folder from an empty one; each row that lists files sets it.
    bool make_root;
    FolderOwnership expected;
  };
  const Row rows[] = {
      {"marker names the account; folder not looked at", "  Anna\n", {"brief.txt"}, true, FolderOwnership::ours},
      {"no marker, no folder", std::nullopt, {}, false, FolderOwnership::absent},
      {"no marker, empty folder", std::nullopt, {}, true, FolderOwnership::absent},
      {"only ignored names", std::nullopt, {"desktop.ini", "thumbs.db"}, true, FolderOwnership::absent},
      {"another account's marker, one file", "bob\n", {"brief.txt"}, true, FolderOwnership::foreign},
      {"no marker, a file", std::nullopt, {"brief.txt"}, true, FolderOwnership::foreign},
      {"a name that is not text", std::nullopt, {"\xff"}, true, FolderOwnership::foreign},
  };
  for (const auto& row : rows) {
    // Both trees go before each row, or one row's marker or files would decide the next.
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(home());
    if (row.marker) {
      fs::create_directories(data());
      write_file(data() / kFolderOwnerFile, *row.marker);
    }
    if (row.make_root) fs::create_directories(root());
    for (const auto& f : row.files) write_file(root() / f, "x");
    // The account is passed with blanks and capitals, so it has to be normalised like the marker
    // to match "anna".
    EXPECT_EQ(folder_ownership(data(), root(), " ANNA "), row.expected) << row.name;
  }
  // A file where the folder should be cannot be listed: foreign.
  fs::remove_all(home());
  // The last row left no marker, so the answer has to come from the folder's place itself.
  fs::create_directories(home());
  write_file(root(), "geen map");
  EXPECT_EQ(folder_ownership(data(), root(), "anna"), FolderOwnership::foreign);
}

// A folder with only ignored names is taken over where it stands. The result has two layers: the
// call succeeded, and the empty optional inside means nothing was moved and there is no notice to
// show.
TEST_F(FolderOwnerTest, AnAbsentFolderIsTakenOverAndOtherRegistrationsGo) {
  register_root("anna");
  register_root("bob");
  fs::create_directories(root());
  write_file(root() / "desktop.ini", "[x]");
  auto parked = park_previous_account_folder(data(), root(), "Anna", id("anna"), place_);
  ASSERT_TRUE(parked);
  EXPECT_EQ(*parked, std::nullopt);
  EXPECT_EQ(read_file(data() / kFolderOwnerFile), "anna\n");
  EXPECT_TRUE(fs::exists(root() / "desktop.ini"));
  EXPECT_EQ(registered(), std::vector<std::string>{id("anna")});

  // A missing folder is created with the marker.
  fs::remove_all(root());
  // The first call left anna's marker, so here the marker matches while the folder is gone; it is
  // still created again.
  ASSERT_EQ(park_previous_account_folder(data(), root(), "anna", id("anna"), place_).value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root()));
}

// Each pass puts bob's marker and a filled folder back while the folders moved earlier stay, so
// the plain name is taken in the second pass and " 2" as well in the third.
TEST_F(FolderOwnerTest, AForeignFolderMovesAsideWithACounterAndTheNotice) {
  register_root("anna");
  register_root("bob");
  for (const auto* suffix : {"", " 2", " 3"}) {
    fs::create_directories(data());
    write_file(data() / kFolderOwnerFile, "bob\n");
    fs::create_directories(root());
    // The suffix doubles as content, which shows below that each folder went to its own name and
    // none was overwritten.
    write_file(root() / "brief.txt", suffix);
    auto parked = park_previous_account_folder(data(), root(), "anna", id("anna"), place_);
    ASSERT_TRUE(parked);
    const std::string name = aside(suffix);
    EXPECT_EQ(parked->value(),
              "Er stond nog een Lockwren-map van een ander account of een eerdere aanmelding op dit systeem. Die staat "
              "nu als \"" +
                  name + "\" in je gebruikersmap. Er is niets weggegooid, en niets daaruit gaat naar dit account.");
    EXPECT_EQ(read_file(home() / name / "brief.txt"), suffix);
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(fs::is_empty(root()));
    EXPECT_EQ(read_file(data() / kFolderOwnerFile), "anna\n");
    // Unlike a takeover, a move drops the account's own registration too.
    EXPECT_TRUE(registered().empty());
  }
}

TEST_F(FolderOwnerTest, AFileInThePlaceOfTheFolderIsMovedAside) {
  fs::create_directories(home());
  write_file(root(), "geen map");
  auto parked = park_previous_account_folder(data(), root(), "anna", id("anna"), place_);
  ASSERT_TRUE(parked && *parked);
  EXPECT_EQ(read_file(home() / aside()), "geen map");
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(FolderOwnerTest, PathsThatAreNotTextStayAsTheyAre) {
  // The bytes fc and e9 are not valid UTF-8 here, so the paths must never pass through a text
  // conversion.
  const fs::path odd_home = dir_.path() / "th\xfcis";
  const fs::path odd_data = dir_.path() / "d\xe9" / "lockwren";
  fs::create_directories(odd_home / "Lockwren");
  write_file(odd_home / "Lockwren" / "brief.txt", "x");
  auto parked = park_previous_account_folder(odd_data, odd_home / "Lockwren", "anna", id("anna"), place_);
  ASSERT_TRUE(parked && *parked);
  EXPECT_EQ(read_file(odd_home / aside() / "brief.txt"), "x");
  EXPECT_EQ(read_folder_owner(odd_data), "anna");
  // ef bf bd is U+FFFD, the replacement character: a folder of this name would mean the path had
  // been converted.
  EXPECT_FALSE(fs::exists(dir_.path() / "th\xef\xbf\xbdis"));
}

TEST_F(FolderOwnerTest, AFailedMoveLeavesTheFolderAndWritesNoMarker) {
  EXPECT_EQ(move_folder_aside(dir_.path() / "nergens" / "Lockwren", "2025-03-07").error(),
            client::account::ffi_storage_error("map_vorig_account"));
  // A bare relative name has no parent directory to move within, which is a different error from a
  // failed move.
  EXPECT_EQ(move_folder_aside("Lockwren", "2025-03-07").error(), client::account::ffi_storage_error("path"));
}

TEST_F(FolderOwnerTest, ANameThatCannotBeLookedAtEndsTheSearchForAFreeOne) {
  fs::create_directories(root());
  // Every candidate is longer than a file name may be, so none can be looked at.
  auto done = std::make_shared<std::promise<tl::expected<fs::path, client::account::FfiError>>>();
  auto result = done->get_future();
  // Detached, and holding its own copies of the promise and the path, so an endless search fails
  // the test after 20 seconds instead of blocking it in a join.
  std::thread([done, root = root()] { done->set_value(move_folder_aside(root, std::string(300, '9'))); }).detach();
  // Has to be an ASSERT: get() below would wait forever on a search that never ends.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the search never ends";
  EXPECT_EQ(result.get().error(), client::account::ffi_storage_error("map_vorig_account"));
  EXPECT_TRUE(fs::is_directory(root())) << "nothing moved";
}

TEST_F(FolderOwnerTest, RemovingTheMarkerTwiceSucceeds) {
  ASSERT_TRUE(write_folder_owner(data(), root(), "anna"));
  EXPECT_TRUE(remove_folder_owner(data()));
  EXPECT_FALSE(fs::exists(data() / kFolderOwnerFile));
  EXPECT_TRUE(remove_folder_owner(data()));
  // A marker that cannot be removed (a directory in its place) is storage "io".
  fs::create_directories(data() / kFolderOwnerFile / "x");
  // The entry "x" matters: an empty directory could simply be removed like a file.
  EXPECT_EQ(remove_folder_owner(data()).error(), client::account::ffi_storage_error("io"));
}

TEST(UtcDate, DaysSince1970AsYearMonthDay) {
  using namespace std::chrono;
  const std::pair<sys_days, std::string> rows[] = {
      {sys_days{2025y / March / 7}, "2025-03-07"},     {sys_days{2024y / February / 29}, "2024-02-29"},
      {sys_days{1970y / January / 1}, "1970-01-01"},   {sys_days{1969y / December / 31}, "1970-01-01"},
      {sys_days{2000y / December / 31}, "2000-12-31"},
  };
  // One minute before midnight still belongs to the same day. A day before 1970 is held at
  // 1970-01-01.
  for (const auto& [day, text] : rows) EXPECT_EQ(utc_date(day + 23h + 59min), text);
  // "/" has no last name to quote, so the notice falls back to the name without a date.
  EXPECT_EQ(
      previous_folder_notice("/"),
      "Er stond nog een Lockwren-map van een ander account of een eerdere aanmelding op dit systeem. Die staat nu "
      "als \"Lockwren (vorig account)\" in je gebruikersmap. Er is niets weggegooid, en niets daaruit gaat naar "
      "dit account.");
}

}  // namespace
}  // namespace lockwren::app
