/*
 * Pins down what sets and clears the in-sync bit of items and their folders. User operations go
 * through shell_ and provider calls through files_, and state() is read after both. In the table,
 * a change to content or last-write time clears the item's bit, while a shell change to the names
 * in a folder clears the folder's bit. The remaining tests cover the calls that set the bit
 * directly and the attributes placeholders report.
 */
#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

class CfInSync : public CfFixture {};

// Each row: an operation on map/a (a hydrated in-sync placeholder in the
// in-sync placeholder folder map, beside the in-sync folder other), then the
// in-sync bits of the item, its folder and the other folder.
TEST_F(CfInSync, WhichOperationsClearTheBit) {
  connect();
  struct Row {
    const char* what;
    // An ASSERT in here returns from the lambda and not from the test, so after a failed operation
    // the checks of that row still run.
    std::function<void(CfInSync&)> act;
    const char* item;  // where the item is afterwards
    bool item_in_sync, folder_in_sync, other_in_sync;
  };
  // A move across changes two listings and clears both folder bits, while the item keeps its own
  // because its content is the same. Creating a file through the shell clears the folder's bit,
  // but a placeholder made by the provider does not, since the provider already knows of it.
  const std::vector<Row> rows = {
      {"write", [](CfInSync& t) { ASSERT_TRUE(t.shell_->write("map/a", 0, bytes_of("x"))); }, "map/a", false, true,
       true},
      {"truncate", [](CfInSync& t) { ASSERT_TRUE(t.shell_->truncate("map/a", 1)); }, "map/a", false, true, true},
      {"last-write time", [](CfInSync& t) { ASSERT_TRUE(t.shell_->set_times("map/a", 5)); }, "map/a", false, true,
       true},
      {"create beside", [](CfInSync& t) { ASSERT_TRUE(t.shell_->create_file("map/b")); }, "map/a", true, false, true},
      {"rename within", [](CfInSync& t) { ASSERT_TRUE(t.shell_->rename("map/a", "map/c")); }, "map/c", true, false,
       true},
      {"move across", [](CfInSync& t) { ASSERT_TRUE(t.shell_->rename("map/a", "other/a")); }, "other/a", true, false,
       false},
      {"read-only", [](CfInSync& t) { ASSERT_TRUE(t.shell_->set_readonly("map/a", true)); }, "map/a", true, true, true},
      {"pin", [](CfInSync& t) { ASSERT_TRUE(t.shell_->pin("map/a")); }, "map/a", true, true, true},
      {"read (hydrate)", [](CfInSync& t) { ASSERT_TRUE(t.shell_->read("map/a")); }, "map/a", true, true, true},
      {"placeholder created beside", [](CfInSync& t) { t.place("map", "nieuw", pattern(3)); }, "map/a", true, true,
       true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(n++);
    place_folder("", "map");
    place_folder("", "other");
    // The last argument differs per row, a0, a1 and so on, although the path map/a is the same
    // every time.
    place("map", "a", pattern(10), true, "a" + tag);
    row.act(*this);
    EXPECT_EQ(state(row.item).in_sync, row.item_in_sync);
    EXPECT_EQ(state("map").in_sync, row.folder_in_sync);
    EXPECT_EQ(state("other").in_sync, row.other_in_sync);
    // Reset: every item goes (the provider allows).
    ASSERT_TRUE(shell_->set_readonly(row.item, false));
    ASSERT_TRUE(shell_->clear_pin(row.item));
    // Deleting whole trees also removes what a row added or moved, such as map/b or other/a, so
    // the next row can place the same names again.
    ASSERT_TRUE(shell_->delete_tree("map", testing::TreeOrder::children_first));
    ASSERT_TRUE(shell_->delete_tree("other", testing::TreeOrder::children_first));
  }
}

TEST_F(CfInSync, CfCallsSetTheBitAsTheirFlagsSay) {
  ASSERT_TRUE(shell_->create_file("plain.txt", bytes_of("abc")));
  auto h = open_attr("plain.txt");
  // Flags 0 make the file a placeholder without marking it in sync; that takes the separate call
  // below.
  ASSERT_TRUE(files_->convert_to_placeholder(h, bytes_of("id"), 0));
  EXPECT_FALSE(state("plain.txt").in_sync);
  EXPECT_TRUE(state("plain.txt").placeholder);
  ASSERT_TRUE(files_->set_in_sync_state(h, kCfInSyncStateInSync, 0));
  EXPECT_TRUE(state("plain.txt").in_sync);
  // Verify is checked against the state before the call, so it passes on the bit just set, and
  // then the clear takes effect.
  ASSERT_TRUE(files_->update_placeholder(h, nullptr, {}, kCfUpdateFlagVerifyInSync | kCfUpdateFlagClearInSync));
  EXPECT_FALSE(state("plain.txt").in_sync);
  auto info = files_->get_placeholder_info(h);
  ASSERT_TRUE(info);
  // The update above passed an empty identity, which leaves the stored one as it was.
  EXPECT_EQ(info->file_identity, bytes_of("id"));
  EXPECT_EQ(info->in_sync_state, kCfInSyncStateNotInSync);
  ASSERT_TRUE(shell_->set_readonly("plain.txt", true));
  // The handle was opened before the file became read-only, so the attribute is checked at the
  // call and not at the open.
  auto ro = files_->set_in_sync_state(h, kCfInSyncStateInSync, 0);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), kErrorAccessDenied);
}

TEST_F(CfInSync, PlaceholdersReportTheirWindowsAttributes) {
  place("", "a", pattern(10));
  place_folder("", "map");
  ASSERT_TRUE(shell_->create_file("plain"));
  const auto a = files_->file_attributes(abs("a"));
  // Whole masks are compared, so an extra bit fails the test too. The file has the recall bit
  // because its content is absent; the folder has none.
  EXPECT_EQ(*a, kFileAttributeReparsePoint | kFileAttributeRecallOnDataAccess);
  EXPECT_EQ(*files_->file_attributes(abs("map")), kFileAttributeDirectory | kFileAttributeReparsePoint);
  EXPECT_EQ(*files_->file_attributes(abs("plain")), kFileAttributeNormal);
  ASSERT_TRUE(shell_->pin("a"));
  EXPECT_TRUE(*files_->file_attributes(abs("a")) & kFileAttributePinned);
  auto listed = files_->list_directory(root_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Entry 0 is a, as the listing is ordered by name: a, map, plain. Its size is 10 though no
  // content is stored.
  EXPECT_EQ((*listed)[0].reparse_tag, kIoReparseTagCloud);
  EXPECT_EQ((*listed)[0].file_size, 10);
}

}  // namespace
}  // namespace lockwren::platform::cf::test
