/*
 * Tests the list of registered sync roots, kept in a JSON file, along with the bookmark that
 * follows a registration, the refusal to connect an unregistered folder, and the making of a user
 * SID from a machine id. The registry cases work in a fresh temporary tree with the folders a, a/b
 * and c, which gives them nested and separate paths to register. Errors are compared as exact
 * codes, since callers tell the cases apart by them.
 */
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/cf/user_identity.hpp>

#include <fstream>
#include <iterator>
#include <regex>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

class CfRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs going on at the same time apart; the remove_all clears what an
    // earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("lockwren-reg-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "a" / "b");
    std::filesystem::create_directories(dir_ / "c");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  SyncRootRecord record(std::string id, const std::filesystem::path& path) {
    SyncRootRecord r;
    r.id = std::move(id);
    r.path = path.string();
    r.display_name = "Lockwren";
    r.context_hex = "00ff";
    return r;
  }
  std::filesystem::path dir_;
};

TEST_F(CfRegistry, RegistersReplacesAndRefusesOverlaps) {
  SyncRootRegistry reg(dir_ / "cfg" / "syncroots.json");
  ASSERT_TRUE(reg.register_root(record("one", dir_ / "a")));
  auto same = record("one", dir_ / "a");
  same.display_name = "Nieuw";
  ASSERT_TRUE(reg.register_root(same));  // the same id replaces its record
  auto roots = reg.current_sync_roots();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].display_name, "Nieuw");
  // Another id is refused on the registered folder itself, on a folder inside it and on the folder
  // that contains it. The sibling c, tried next, overlaps with nothing and is accepted.
  for (auto path : {dir_ / "a", dir_ / "a" / "b", dir_}) {
    auto r = reg.register_root(record("two", path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), kErrorCloudFileOverlappingRegistration);
  }
  EXPECT_TRUE(reg.register_root(record("two", dir_ / "c")));
  // The folder has to exist when it is registered; this one was never made.
  auto missing = reg.register_root(record("three", dir_ / "geen"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kErrorFileNotFound);
}

// The folder shows in the file managers' sidebar while it is registered,
// as Windows lists a sync root in Explorer's navigation pane.
TEST_F(CfRegistry, ARegisteredRootIsABookmarkOfTheFileManagersUntilItIsUnregistered) {
  // The registry gets no path to this file. It lies in gtk-3.0, next to the cfg folder that holds
  // syncroots.json.
  const std::filesystem::path bookmarks = dir_ / "gtk-3.0" / "bookmarks";
  std::filesystem::create_directories(bookmarks.parent_path());
  std::ofstream(bookmarks) << "file:///srv/foto%27s Foto's\nsftp://nas/\n";
  std::filesystem::create_directories(dir_ / "Lock wren");
  SyncRootRegistry reg(dir_ / "cfg" / "syncroots.json");
  const auto text = [&] {
    std::ifstream in(bookmarks);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The space becomes %20, and the slash that ends the first registration's path is dropped, so
  // both spellings give this one line.
  const std::string ours = "file://" + dir_.string() + "/Lock%20wren";
  ASSERT_TRUE(reg.register_root(record("one", dir_ / "Lock wren/")));
  ASSERT_TRUE(reg.register_root(record("one", dir_ / "Lock wren")));  // once, however often
  // Lines of others stay byte for byte as they were, labels and other schemes included; ours goes
  // at the end, and unregistering takes out that line alone.
  EXPECT_EQ(text(), "file:///srv/foto%27s Foto's\nsftp://nas/\n" + ours + "\n");
  ASSERT_TRUE(reg.unregister_root("one"));
  EXPECT_EQ(text(), "file:///srv/foto%27s Foto's\nsftp://nas/\n");
}

TEST_F(CfRegistry, UnregisterOfAnUnknownIdIsNotFound) {
  SyncRootRegistry reg(dir_ / "cfg" / "syncroots.json");
  ASSERT_TRUE(reg.register_root(record("one", dir_ / "a")));
  EXPECT_TRUE(reg.unregister_root("one"));
  auto again = reg.unregister_root("one");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrorNotFound);
}

TEST_F(CfRegistry, UnreadableRecordsAreSkippedAndAnUnreadableFileFails) {
  const auto file = dir_ / "cfg" / "syncroots.json";
  SyncRootRegistry reg(file);
  ASSERT_TRUE(reg.register_root(record("one", dir_ / "a")));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Replaces the 10 characters of "roots": [ by the same text plus a record whose id is a number.
  // The JSON stays valid, so just that record is unusable and the real one after it is still
  // returned.
  text.replace(text.find("\"roots\": ["), 10, "\"roots\": [{\"id\": 5},");
  std::ofstream(file) << text;
  auto roots = reg.current_sync_roots();
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 1u);
  // The same registry object reports the damage at its next call, so it reads the file again and
  // does not answer from memory.
  std::ofstream(file) << "{not json";
  auto broken = reg.current_sync_roots();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kErrorInvalidData);
}

TEST_F(CfRegistry, ConnectNeedsARegisteredRoot) {
  CloudFilesOptions o;
  o.registry_file = dir_ / "cfg" / "syncroots.json";
  o.data_dir = dir_ / "data";
  auto files = open_cloud_files(o);
  ASSERT_TRUE(files);
  // The folder c exists but was never registered, so the error is about the registration and not
  // about a missing path.
  auto key = (*files)->connect_sync_root((dir_ / "c").string(), {}, nullptr, 0);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), kErrorNotACloudSyncRoot);
}

TEST(UserSid, ComesFromTheMachineIdAndTheUid) {
  const auto file = std::filesystem::temp_directory_path() / ("lockwren-mid-" + std::to_string(::getpid()));
  std::ofstream(file) << "0100000002000000ffffffff00000000\n";
  // The first three groups of eight hex digits are read as little-endian 32-bit numbers: 01000000
  // is 1, 02000000 is 2, ffffffff is 4294967295. The uid closes the SID.
  EXPECT_EQ(user_sid_from(file, 1000), "S-1-5-21-1-2-4294967295-1000");
  std::filesystem::remove(file);
  // Without a readable machine id the three numbers are 0, while the uid still tells users apart.
  EXPECT_EQ(user_sid_from(file, 7), "S-1-5-21-0-0-0-7");
  // The real machine id differs per machine, so only the form can be checked.
  EXPECT_TRUE(std::regex_match(user_sid(), std::regex("S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+")));
}

}  // namespace
}  // namespace lockwren::platform::cf::test
