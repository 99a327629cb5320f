/*
 * Checks how sync folders are registered: how an id is built and recognised, what the registry
 * file records, and what becomes of a folder's store once its registration goes. Each fixture test
 * works in its own temporary tree, where one place object names both the registry file and the
 * data directory. Files written through the simulated shell live in the store, and the folder on
 * disk stays empty until removing a registration or releasing a store puts them there. The order
 * of register, write and remove is therefore what the later tests are about.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <lockwren/platform/cf/store_release.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/testing/sim_shell.hpp>
#include <lockwren/platform/testing/test_bytes.hpp>
#include <lockwren/provider/win/registration.hpp>

namespace lockwren::provider::win {
namespace {

TEST(SyncRootId, RuleTable) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  std::string wide;
  // Makes 128 characters that take 256 bytes in UTF-8. That this is accepted while 129 plain
  // letters are refused shows the limit counts characters, not bytes.
  for (int i = 0; i < 128; ++i) wide += "é";
  struct Row {
    std::string provider, sid, account;
    std::string_view refused;  // empty: accepted
  };
  // Each refused row breaks one part and expects that part's name in the error. An account may not
  // hold "!", which separates the parts, nor a slash, backslash or control character. A sid needs
  // a capital S and at least one number after "S-1-"; the long one is 4 + 181 = 185 characters.
  const Row rows[] = {
      {"Lockwren", sid, "anna", ""},
      {"Lockwren", sid, std::string(129, 'a'), "account"},
      {"Lockwren", sid, "an/na", "account"},
      {"Lockwren", sid, "an!na", "account"},
      {"Lockwren", sid, "an\\na", "account"},
      {"Lockwren", sid, "an\tna", "account"},
      {"Lockwren", sid, "", "account"},
      {"Lockwren", sid, wide, ""},
      {"Lockwren", "S-1-", "anna", "sid"},
      {"Lockwren", "S-1-5", "anna", ""},
      {"Lockwren", "S-1-5-x", "anna", "sid"},
      {"Lockwren", "s-1-5", "anna", "sid"},
      {"Lockwren", "S-1-" + std::string(181, '1'), "anna", "sid"},
      {"", sid, "anna", "provider"},
      {"Lock-wren", sid, "anna", "provider"},
      {std::string(65, 'L'), sid, "anna", "provider"},
  };
  for (const auto& row : rows) {
    auto id = format_sync_root_id(row.provider, row.sid, row.account);
    if (row.refused.empty()) {
      ASSERT_TRUE(id) << row.account;
      EXPECT_EQ(*id, row.provider + "!" + row.sid + "!" + row.account);
    } else {
      ASSERT_FALSE(id) << row.provider << " " << row.sid << " " << row.account;
      EXPECT_EQ(id.error(), CfError::invalid(row.refused));
    }
  }
  EXPECT_EQ(*format_sync_root_id("Lockwren", sid, "anna"), "Lockwren!S-1-5-21-1-2-3-1001!anna");
}

// An id needs all three parts. Ownership compares provider, with case, and sid, but not the
// account: bob's id counts as own just as anna's would.
TEST(SyncRootId, ParsingAndOwnership) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  EXPECT_FALSE(parse_sync_root_id("Lockwren!" + sid));
  EXPECT_EQ(*parse_sync_root_id("Lockwren!" + sid + "!anna"), "Lockwren!" + sid + "!anna");
  EXPECT_TRUE(is_own_sync_root_id("Lockwren!" + sid + "!bob", "Lockwren", sid));
  EXPECT_FALSE(is_own_sync_root_id("lockwren!" + sid + "!anna", "Lockwren", sid));
  EXPECT_FALSE(is_own_sync_root_id("Lockwren!S-1-5-21-9!anna", "Lockwren", sid));
  EXPECT_FALSE(is_own_sync_root_id("Lockwren", "Lockwren", sid));
  auto own = current_user_sid();
  ASSERT_TRUE(own);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(own->rfind("S-1-", 0), 0u);
  EXPECT_TRUE(sync_root_id_for("Lockwren", "anna"));
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // tree.
    base = std::filesystem::temp_directory_path() / ("lockwren-reg-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "a");
    std::filesystem::create_directories(base / "b");
    std::filesystem::create_directories(base / "c");
    // Neither the config nor the data directory is created here, so registering has to work
    // without them.
    place.file = base / "config" / "syncroots.json";
    place.data_dir = base / "data";
    sid = *current_user_sid();
  }
  void TearDown() override { std::filesystem::remove_all(base); }
  std::filesystem::path base;
  RegistryPlace place;
  std::string sid;

  // A file written into a registered root's store, as the mounted folder does.
  void write_in_store(const std::filesystem::path& root, std::string_view name, std::string_view text) {
    platform::cf::CloudFilesOptions options;
    options.data_dir = place.data_dir;
    options.registry_file = place.file;
    auto files = platform::cf::open_cloud_files(options);
    // A fatal assertion in a helper only leaves the helper. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_TRUE(files);
    platform::testing::SimShell shell(**files, root.string());
    ASSERT_TRUE(shell.create_file(name, platform_testing::bytes_of(text)));
  }
  static std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(RegistrationTest, RegisterListAndUnregisterTwice) {
  const std::string id = "Lockwren!" + sid + "!anna";
  ASSERT_TRUE(register_sync_folder(place, (base / "a").string(), id, "Lockwren", "lockwren,0"));
  // A separate registry object over the same file, so the checks below see what was really stored.
  platform::cf::SyncRootRegistry registry(place.file);
  auto records = registry.current_sync_roots();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].hydration_policy, 2u);
  EXPECT_EQ((*records)[0].population_policy, 2u);
  EXPECT_EQ((*records)[0].in_sync_policy, 0x311u);
  EXPECT_EQ((*records)[0].version, "0.1.0");
  EXPECT_TRUE((*records)[0].allow_pinning);
  auto listed = list_own_sync_roots(place, "Lockwren");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{id});
  EXPECT_TRUE(unregister_sync_folder(place, id));
  // Removing an id that is no longer registered also succeeds, so callers can repeat the removal.
  EXPECT_TRUE(unregister_sync_folder(place, id));
  EXPECT_TRUE(list_own_sync_roots(place, "Lockwren")->empty());
}

// Of four records one remains: the others have another provider, another user's sid, or an id
// without three parts. Registering accepts that last id, so the listing must skip ids it cannot
// parse.
TEST_F(RegistrationTest, ListingKeepsOnlyThisProviderAndUser) {
  ASSERT_TRUE(register_sync_folder(place, (base / "a").string(), "Lockwren!" + sid + "!anna", "Lockwren", "i"));
  ASSERT_TRUE(register_sync_folder(place, (base / "b").string(), "Ander!" + sid + "!anna", "Ander", "i"));
  ASSERT_TRUE(register_sync_folder(place, (base / "c").string(), "Lockwren!S-1-5-21-9-9-9-42!anna", "L", "i"));
  std::filesystem::create_directories(base / "d");
  ASSERT_TRUE(register_sync_folder(place, (base / "d").string(), "geen-drie-delen", "L", "i"));
  auto listed = list_own_sync_roots(place, "Lockwren");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"Lockwren!" + sid + "!anna"});
}

// The folder must exist beforehand; a refusal leaves no record behind.
TEST_F(RegistrationTest, AMissingFolderIsNotRegistered) {
  auto done = register_sync_folder(place, (base / "weg").string(), "Lockwren!" + sid + "!anna", "L", "i");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, CfErrorKind::not_found);
  EXPECT_TRUE(list_own_sync_roots(place, "Lockwren")->empty());
  EXPECT_EQ(register_sync_folder(place, std::string("/a\0b", 4), "x", "L", "i").error(), CfError::invalid("pad"));
}

// With anna's id to keep, bob's goes because it has the same provider and sid. The "Ander" record
// stays, since cleaning up is limited to the provider in the id.
TEST_F(RegistrationTest, RemovingOldRegistrationsKeepsTheCurrentOne) {
  ASSERT_TRUE(register_sync_folder(place, (base / "a").string(), "Lockwren!" + sid + "!anna", "L", "i"));
  ASSERT_TRUE(register_sync_folder(place, (base / "b").string(), "Lockwren!" + sid + "!bob", "L", "i"));
  ASSERT_TRUE(register_sync_folder(place, (base / "c").string(), "Ander!" + sid + "!bob", "L", "i"));
  remove_old_registrations(place, "Lockwren!" + sid + "!anna");
  EXPECT_EQ(*list_own_sync_roots(place, "Lockwren"), std::vector<std::string>{"Lockwren!" + sid + "!anna"});
  EXPECT_EQ(list_sync_roots(place, "Ander", sid)->size(), 1u);
}

TEST_F(RegistrationTest, ARemovedRegistrationLeavesItsFilesInTheFolderAndNoStore) {
  const std::string anna = "Lockwren!" + sid + "!anna";
  ASSERT_TRUE(register_sync_folder(place, (base / "a").string(), anna, "L", "i"));
  ASSERT_NO_FATAL_FAILURE(write_in_store(base / "a", "brief.txt", "beste Anna\n"));
  // The file exists only in the store so far, so finding it in the folder below can only come from
  // the removal.
  ASSERT_TRUE(std::filesystem::is_empty(base / "a"));
  // With no id to keep, every registration of its own goes, including this one.
  remove_old_registrations(place, std::nullopt);
  EXPECT_EQ(text_of(base / "a" / "brief.txt"), "beste Anna\n");
  EXPECT_TRUE(platform::cf::stores_on_disk(place.data_dir).empty());
}

// Three stores, three outcomes: anna is still registered and stays untouched, bob has lost his
// record and is released, and carla has lost hers too but is spared because her id is the one
// being connected.
TEST_F(RegistrationTest, AStoreWhoseRegistrationWentAloneIsReleasedIntoTheFolderAndARegisteredOneStays) {
  const std::string anna = "Lockwren!" + sid + "!anna";
  const std::string bob = "Lockwren!" + sid + "!bob";
  ASSERT_TRUE(register_sync_folder(place, (base / "a").string(), anna, "L", "i"));
  ASSERT_NO_FATAL_FAILURE(write_in_store(base / "a", "brief.txt", "beste Anna\n"));
  ASSERT_TRUE(register_sync_folder(place, (base / "b").string(), bob, "L", "i"));
  ASSERT_NO_FATAL_FAILURE(write_in_store(base / "b", "notitie.txt", "van Bob\n"));
  const std::string carla = "Lockwren!" + sid + "!carla";
  std::filesystem::create_directories(base / "d");
  ASSERT_TRUE(register_sync_folder(place, (base / "d").string(), carla, "L", "i"));
  ASSERT_NO_FATAL_FAILURE(write_in_store(base / "d", "plan.txt", "van Carla\n"));
  // A run that ended between the registration's removal and the release;
  // and the registration of the folder being connected, lost on its own.
  ASSERT_TRUE(platform::cf::SyncRootRegistry(place.file).unregister_root(bob));
  // Going straight to the registry removes only the record; the store stays on disk, which is the
  // state the release has to deal with.
  ASSERT_TRUE(platform::cf::SyncRootRegistry(place.file).unregister_root(carla));
  release_unregistered_stores(place, base / "c", carla);
  // Bob's file lands in the folder passed to the release, c, and not in b, where he was
  // registered.
  EXPECT_EQ(text_of(base / "c" / "notitie.txt"), "van Bob\n");
  std::vector<std::string> kept;
  for (const auto& store : platform::cf::stores_on_disk(place.data_dir)) kept.push_back(store.sync_root_id);
  // Sorted so that the comparison does not depend on the order in which stores are found on disk.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{anna, carla}));
  EXPECT_TRUE(std::filesystem::is_empty(base / "a"));
  EXPECT_FALSE(std::filesystem::exists(base / "c" / "plan.txt"));
}

}  // namespace
}  // namespace lockwren::provider::win
