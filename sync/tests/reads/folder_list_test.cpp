// The folder-list merge and the unit listings on a real database.
#include <lockwren/sync/reads/folder_list.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::folder_list_test {
namespace {

using test::id_of;
namespace wire = client::wire;

// kMe is the account the merge runs for. Whether a listed root belongs to kMe or to kOther decides
// if it can become the account root.
const Uuid kMe = id_of(0x01);
const Uuid kOther = id_of(0x02);
// The log target the captures filter on, so that lines from other parts do not disturb the exact
// comparison of texts.
constexpr std::string_view kEngineTarget = "lockwren_sync::engine";

wire::FolderSummary listed(const Uuid& folder, bool is_root = false, const Uuid& owner = kMe) {
  wire::FolderSummary summary;
  summary.folder_id = folder;
  summary.is_root = is_root;
  summary.owner_id = owner;
  summary.role = "owner";
  return summary;
}

class FolderListTest : public test::LocalStateTest {
 protected:
  // Starts from the standard row of folder_row and changes just the status and the flag. The
  // known_seq of 7 and the ring blob that come with that row are what the merge test later expects
  // to find untouched.
  void add_unit(const Uuid& unit, std::int64_t status, bool unlisted) {
    FolderRow row = test::folder_row(unit);
    row.status = status;
    row.unlisted = unlisted;
    ASSERT_TRUE(upsert_folder(db(), row));
  }
  // Throws when the row is missing, because a helper that returns a value cannot use the ASSERT
  // macros.
  FolderRow row_of(const Uuid& unit) {
    auto row = get_folder(db(), unit);
    if (!row || !*row) throw std::runtime_error("no folder row");
    return **row;
  }
  std::optional<std::string> root() {
    auto value = db().query_one<std::string>("SELECT value FROM meta WHERE key = 'root_folder'");
    if (!value) return std::nullopt;
    return *value;
  }
};

TEST_F(FolderListTest, KnownUnitsFollowTheListWithoutLosingTheirRows) {
  struct Case {
    const char* name;
    std::int64_t status;
    bool unlisted;
    bool on_list;
    std::int64_t status_after;
    bool unlisted_after;
  };
  // Being on the list clears the unlisted flag and being absent sets it. The status follows its
  // own rule: 0 and 3 turn into 5 when the unit is gone, and 5 returns to 0 when it is back.
  // Statuses 10, 11 and 13 survive both ways where tested, so a block is not lost by a unit
  // dropping off the list. The unknown 42 is also kept as stored.
  const Case cases[] = {
      {"ok and listed", 0, false, true, 0, false},
      {"ok and gone", 0, false, false, 5, true},
      {"unavailable comes back", 5, true, true, 0, false},
      {"unavailable stays away", 5, true, false, 5, true},
      {"quota full and listed", 3, false, true, 3, false},
      {"quota full and gone", 3, false, false, 5, true},
      {"blocked and listed again", 10, true, true, 10, false},
      {"blocked and gone", 10, false, false, 10, true},
      {"key changed and gone", 11, false, false, 11, true},
      {"owner confirmation and gone", 13, false, false, 13, true},
      {"unknown number reads as blocked", 42, false, false, 42, true},
  };
  std::vector<wire::FolderSummary> list;
  // Cases get the ids 0x20, 0x21 and so on in table order. The second loop starts again at 0x20
  // and must walk the table in the same order to match rows to cases.
  std::uint8_t fill = 0x20;
  for (const auto& c : cases) {
    add_unit(id_of(fill), c.status, c.unlisted);
    if (c.on_list) list.push_back(listed(id_of(fill)));
    ++fill;
  }
  client::log::Capture capture;
  auto entries = merge_folder_list(store(), list, kMe, {});
  ASSERT_TRUE(entries) << sync_error_text(entries.error());
  EXPECT_EQ(entries->size(), std::size(cases));
  // Four cases are on the list. Seven are not, yet gone is 2: it counts the units that newly turn
  // to 5, here the ok one and the quota one, and not those that merely get the flag or were away
  // already.
  EXPECT_EQ(capture.texts(kEngineTarget),
            std::vector<std::string>{"mappenlijst samengevoegd listed=4 new=0 gone=2 denied=0"});
  fill = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = row_of(id_of(fill++));
    EXPECT_EQ(row.status, c.status_after);
    EXPECT_EQ(row.unlisted, c.unlisted_after);
    // Leaving the list must not cost a unit its local state: the pulled position and the key ring
    // blob stay for when it comes back.
    EXPECT_EQ(row.known_seq, 7u);
    EXPECT_EQ(row.ring_blob, (core::Bytes{1, 2, 3}));
  }
}

TEST_F(FolderListTest, NewUnitsAndUnitsOnlyAMountPointNamesGetRows) {
  const Uuid host = id_of(0x20);
  add_unit(host, 0, false);
  // Three mount points in one host, each naming a unit without a row. They differ in whether the
  // mount is in the trash and whether its unit is on the list, and that decides if a row is made
  // and with which status.
  test::insert_node(db(), host, id_of(0x30), std::nullopt, 1, false, id_of(0x40));  // denied
  test::insert_node(db(), host, id_of(0x31), std::nullopt, 1, true, id_of(0x41));   // in the trash
  test::insert_node(db(), host, id_of(0x32), std::nullopt, 1, false, id_of(0x42));  // listed

  client::log::Capture capture;
  auto entries = merge_folder_list(store(), std::vector{listed(host), listed(id_of(0x42)), listed(id_of(0x43), true)},
                                   kMe, {});
  ASSERT_TRUE(entries) << sync_error_text(entries.error());
  // New counts the listed units that had no row, 0x42 and 0x43. Denied counts 0x40, which is known
  // from a live mount point but is not on the list.
  EXPECT_EQ(capture.texts(kEngineTarget),
            std::vector<std::string>{"mappenlijst samengevoegd listed=3 new=2 gone=0 denied=1"});
  ASSERT_EQ(entries->size(), 4u);  // no row for the trashed mount's unit
  // The entries come in order of id here: 0x20, 0x40, 0x42 and 0x43. The denied unit gets an entry
  // as well, waiting as unavailable and read-only, so that its mount point has something to refer
  // to.
  EXPECT_EQ((*entries)[1].folder_id, id_of(0x40));
  EXPECT_EQ((*entries)[1].status, (FolderStatus{FolderStatus::Waiting{WaitKind::unavailable}}));
  EXPECT_TRUE((*entries)[1].read_only);

  const auto denied = row_of(id_of(0x40));
  EXPECT_TRUE(denied.unlisted);
  EXPECT_FALSE(denied.is_root);
  EXPECT_EQ(denied.status, 5);
  // A newly listed unit starts with status 0, empty info and known_seq 0, the value that marks a
  // unit as not loaded yet.
  const auto fresh = row_of(id_of(0x43));
  EXPECT_TRUE(fresh.is_root);
  EXPECT_FALSE(fresh.unlisted);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.info_json, "{}");
  EXPECT_EQ(fresh.known_seq, 0u);
  EXPECT_EQ(row_of(id_of(0x42)).status, 0);
  // The root that came with the list is recorded in the same merge that creates its row.
  EXPECT_EQ(root(), wire::format_uuid(id_of(0x43)));
}

TEST_F(FolderListTest, TheAccountRootIsRecordedButNeverRePointed) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<wire::FolderSummary> list;
    std::optional<std::string> after;
  };
  const std::string a = wire::format_uuid(id_of(0x20));
  const std::string b = wire::format_uuid(id_of(0x21));
  // A root is recorded when it is marked as root, belongs to kMe and no readable root is stored.
  // With a stored, a list that names b leaves a in place; with unreadable text stored, the same
  // list does write b. A root of kOther or a folder without the mark leaves the key unset.
  const Case cases[] = {
      {"unset takes the own root", std::nullopt, {listed(id_of(0x20), true)}, a},
      {"the same root is written again", a, {listed(id_of(0x20), true)}, a},
      {"another own root cannot re-point it", a, {listed(id_of(0x21), true)}, a},
      {"unreadable stored text counts as unset", std::string("geen"), {listed(id_of(0x21), true)}, b},
      {"another owner's root is no account root", std::nullopt, {listed(id_of(0x20), true, kOther)}, std::nullopt},
      {"a shared folder is no root", std::nullopt, {listed(id_of(0x20))}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the meta key is reset between cases. The folder rows of earlier cases stay, so a root
    // that was seen before must not find its way back into the key.
    ASSERT_TRUE(db().execute("DELETE FROM meta WHERE key = 'root_folder'"));
    if (c.stored) {
      ASSERT_TRUE(set_meta(db(), "root_folder", *c.stored));
    }
    ASSERT_TRUE(merge_folder_list(store(), c.list, kMe, {}));
    EXPECT_EQ(root(), c.after);
  }
}

TEST_F(FolderListTest, WithoutAListOnlyTheEntriesAreBuilt) {
  const Uuid unit = id_of(0x20);
  const Uuid root_node = id_of(0x30);
  FolderRow row = test::folder_row(unit);
  // The snapshot makes kMe a writer, which is why this entry is not read-only. The second unit has
  // the plain standard row and does come out read-only.
  row.snapshot = encode_snapshot(test::state_with_members(unit, {{kMe, core::Role::Writer}}), root_node, false, {}, {},
                                 {});
  row.status = 5;
  ASSERT_TRUE(upsert_folder(db(), row));
  ASSERT_TRUE(upsert_folder(db(), test::folder_row(id_of(0x21))));
  test::insert_node(db(), unit, root_node, std::nullopt, 1);
  // The bytes spell "Map" followed by 0xff, which is not valid UTF-8. The entry must show U+FFFD
  // in its place, the bytes EF BF BD, instead of failing or passing the raw byte on.
  ASSERT_TRUE(db().execute("UPDATE nodes SET name = x'4d6170ff' WHERE node_id = ?1", {root_node}));

  client::log::Capture capture;
  // No list is something else than an empty list. An empty one would mark the units as gone, while
  // nullopt leaves the rows alone: no merge line is logged and status 5 is still there afterwards.
  auto entries = merge_folder_list(store(), std::nullopt, kMe, {{id_of(0x21), "ander@voorbeeld.nl"}});
  ASSERT_TRUE(entries) << sync_error_text(entries.error());
  EXPECT_TRUE(capture.texts(kEngineTarget).empty());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0],
            (FolderListEntry{"Map\xEF\xBF\xBD", std::nullopt,
                             FolderStatus{FolderStatus::Waiting{WaitKind::unavailable}}, unit, 7, false, false}));
  // This unit has no root node row to take a name from, so the name is empty. The owner's address
  // comes from the map passed to the merge.
  EXPECT_EQ((*entries)[1].name, "");
  EXPECT_EQ((*entries)[1].owner_email, "ander@voorbeeld.nl");
  EXPECT_TRUE((*entries)[1].read_only);
  EXPECT_EQ(row_of(unit).status, 5);

  ASSERT_EQ(read_all_folders(store())->size(), 2u);
  EXPECT_TRUE(read_unfinished_splits(store())->empty());
}

}  // namespace
}  // namespace lockwren::sync::folder_list_test
