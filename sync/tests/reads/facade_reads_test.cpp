// The facade's item, listing and unit reads on a real database.
#include <lockwren/sync/reads/facade_reads.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>
#include "loaded_unit.hpp"

namespace lockwren::sync::facade_reads_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_node;
using test::OpSpec;

// The unit and root node that the LoadedUnitTest fixture supplies. Tests hang their own nodes
// under kRoot without creating it first, and read_unit_rows below finds one node in the unit
// before anything else is inserted.
const Uuid kUnit = test::kLoadedUnit;
const Uuid kRoot = test::kLoadedRoot;
// The unit used as a mount target. It does not count as loaded until a test calls put_loaded_unit
// for it, and the listing test relies on that gap to see the Unavailable error.
const Uuid kShared = id_of(0x11);
const Uuid kSharedRoot = id_of(0x40);

class FacadeReadsTest : public test::LoadedUnitTest {
 protected:
  // Builds the outcome JSON of a finished op by hand. Its version 10 equals the known_seq that the
  // first test sets, so the unit has already reached the commit and the op has nothing left to say
  // about the item.
  std::string done_outcome(const Uuid& node) {
    return R"({"folder_id":")" + client::wire::format_uuid(kUnit) + R"(","kind":"done","node_id":")" +
           client::wire::format_uuid(node) + R"(","settled_pull":0,"settled_seq":9,"version":10})";
  }
};

TEST_F(FacadeReadsTest, DescribingAnItemUsesItsRowOrItsCreateOp) {
  const Uuid file = id_of(0x21);
  insert_node(db(), kUnit, file, kRoot, 1);
  // A failed op still counts as active, which is why active_ops is expected to be true. The item
  // is nevertheless described from its row, because a row takes precedence over an op.
  add_op(db(), OpSpec{.unit = kUnit, .node = file, .kind = OpKind::Modify, .state = OpState::failed});
  const Uuid queued = id_of(0x22);
  // This item has no nodes row, so the answer can only come from the op itself. The op id is kept
  // to prove that it is this op that comes back.
  const auto create = add_op(db(), OpSpec{.unit = kUnit, .node = queued, .parent = kRoot});
  const Uuid settled = id_of(0x23);
  add_op(db(), OpSpec{.unit = kUnit, .node = settled, .state = OpState::done, .outcome = done_outcome(settled)});
  ASSERT_TRUE(db().execute("UPDATE folders SET known_seq = 10 WHERE folder_id = ?1", {kUnit}));

  // The result has three layers: the read may fail, the item may be absent, and a found item is
  // either its rows or its op. Hence the double check before the variant is opened.
  auto by_row = describe_item(store(), kUnit, file);
  ASSERT_TRUE(by_row && *by_row);
  const auto& rows = std::get<NodeItemRows>(**by_row);
  EXPECT_EQ(rows.node.node_id, file);
  EXPECT_EQ(rows.root_node, kRoot);
  EXPECT_TRUE(rows.active_ops);
  auto by_op = describe_item(store(), kUnit, queued);
  ASSERT_TRUE(by_op && *by_op);
  EXPECT_EQ(std::get<OutboxOp>(**by_op).op_id, create);
  // A read that succeeds and finds nothing. The settled op does not stand in for a missing row, so
  // its item is as absent as an id that was never used.
  EXPECT_FALSE(describe_item(store(), kUnit, settled).value());
  EXPECT_FALSE(describe_item(store(), kUnit, id_of(0x99)).value());
}

// Walks the stored root through three states in order: unset, unreadable and valid. The first two
// give an empty answer instead of an error, so a caller has to handle a root that is not there
// yet.
TEST_F(FacadeReadsTest, TheRootItemComesFromTheStoredRootFolder) {
  EXPECT_FALSE(describe_root_item(store()).value());
  ASSERT_TRUE(set_meta(db(), "root_folder", "geen uuid"));
  EXPECT_FALSE(describe_root_item(store()).value());
  ASSERT_TRUE(set_meta(db(), "root_folder", client::wire::format_uuid(kUnit)));
  auto root = describe_root_item(store());
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->node.node_id, kRoot);
  EXPECT_FALSE((*root)->active_ops);
}

TEST_F(FacadeReadsTest, AMountedRootIsKnownByItsMountPoint) {
  test::put_loaded_unit(db(), kShared, kSharedRoot);
  EXPECT_EQ(resolve_parent_key(store(), kShared, kSharedRoot), (std::pair{kShared, kSharedRoot}));
  const Uuid point = id_of(0x30);
  // The last argument makes this node the mount point of kShared, and false keeps it out of the
  // trash. From here on the shared root has a second identity inside kUnit.
  insert_node(db(), kUnit, point, kRoot, 2, false, kShared);
  // The same call as before the insert now answers with the mount point. Only the root of the
  // mounted unit is translated; a deeper node such as 0x41 keeps its own unit and id, even without
  // a row.
  EXPECT_EQ(resolve_parent_key(store(), kShared, kSharedRoot), (std::pair{kUnit, point}));
  EXPECT_EQ(resolve_parent_key(store(), kShared, id_of(0x41)), (std::pair{kShared, id_of(0x41)}));
}

TEST_F(FacadeReadsTest, ListingsFollowMountsAndPendingFolders) {
  const Uuid child = id_of(0x21);
  insert_node(db(), kUnit, child, kRoot, 1);
  const Uuid waiting_folder = id_of(0x22);
  // The folder exists only as a queued CreateFolder op, and the next item is queued inside it.
  // Listing must therefore work for a parent that has no row.
  add_op(db(), OpSpec{.unit = kUnit, .node = waiting_folder, .kind = OpKind::CreateFolder, .parent = kRoot});
  const Uuid inside = id_of(0x23);
  add_op(db(), OpSpec{.unit = kUnit, .node = inside, .parent = waiting_folder});
  const Uuid point = id_of(0x30);
  insert_node(db(), kUnit, point, kRoot, 2, false, kShared);

  auto root = list_children(store(), kUnit, kRoot);
  ASSERT_TRUE(root) << sync_error_text(root.error());
  // The two nodes are the child and the mount point. The waiting folder is reported under pending,
  // so the same item does not appear twice.
  EXPECT_EQ(root->nodes.size(), 2u);
  ASSERT_EQ(root->pending.size(), 1u);
  EXPECT_EQ(root->pending[0].node_id, waiting_folder);

  auto pending = list_children(store(), kUnit, waiting_folder);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->nodes.empty());
  ASSERT_EQ(pending->pending.size(), 1u);
  EXPECT_EQ(pending->pending[0].node_id, inside);

  // This has to run before kShared is loaded. The error carries the id of the mounted unit, not
  // that of the unit that was asked for.
  EXPECT_EQ(list_children(store(), kUnit, point).error(), SyncError(SyncError::Unavailable{kShared}));
  test::put_loaded_unit(db(), kShared, kSharedRoot);
  insert_node(db(), kShared, kSharedRoot);
  insert_node(db(), kShared, id_of(0x41), kSharedRoot, 1);
  auto mounted = list_children(store(), kUnit, point);
  ASSERT_TRUE(mounted);
  // The listing reports the unit the children live in, so their ids must be combined with kShared
  // and not with kUnit. The shared root itself is not among its children, which leaves one node.
  EXPECT_EQ(mounted->unit, kShared);
  ASSERT_EQ(mounted->nodes.size(), 1u);
  EXPECT_EQ(mounted->nodes[0].node_id, id_of(0x41));

  EXPECT_EQ(list_children(store(), kUnit, id_of(0x99)).error(), SyncError(SyncError::NotFound{}));
  // An item that is queued but is not a folder gives NotFound, the same as an unknown id, and not
  // an empty listing.
  EXPECT_EQ(list_children(store(), kUnit, inside).error(), SyncError(SyncError::NotFound{}));
}

TEST_F(FacadeReadsTest, OpenOpsCarryTheirUploadProgress) {
  const auto a = add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x21), .state = OpState::uploading});
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x22), .state = OpState::done});
  add_op(db(), OpSpec{.unit = kShared, .node = id_of(0x23), .state = OpState::failed});
  // Two chunks of one op, of which index 0 is confirmed and index 1 is not, so the op must report
  // 1 confirmed out of a total of 2.
  ASSERT_TRUE(
      db().execute("INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES "
                   "(?1, 0, zeroblob(32), 5, 1), (?1, 1, zeroblob(32), 5, 0)",
                   {a}));
  // Without a unit the listing spans all units. Of the three ops the done one drops out while the
  // failed one stays, which gives 2; narrowing to kUnit leaves just the uploading op.
  auto all = list_open_ops_with_progress(store(), std::nullopt);
  ASSERT_TRUE(all) << sync_error_text(all.error());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].op.op_id, a);
  EXPECT_EQ((*all)[0].confirmed, 1u);
  EXPECT_EQ((*all)[0].total, 2u);
  EXPECT_EQ(list_open_ops_with_progress(store(), kUnit)->size(), 1u);
}

TEST_F(FacadeReadsTest, UnitRowsOnlyForALoadedUnit) {
  ASSERT_TRUE(insert_version(db(), test::version_row(kUnit, kRoot, 3)));
  auto rows = read_unit_rows(store(), kUnit);
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->nodes.size(), 1u);
  EXPECT_EQ((*rows)->versions.at(kRoot).size(), 1u);
  // A known_seq of 0 makes the unit count as not loaded, although its node and version rows are
  // still there. The answer is then empty without an error, the same as for an unknown unit.
  ASSERT_TRUE(db().execute("UPDATE folders SET known_seq = 0"));
  EXPECT_FALSE(*read_unit_rows(store(), kUnit));
  EXPECT_FALSE(*read_unit_rows(store(), id_of(0x99)));
  EXPECT_TRUE(read_pins(store())->empty());
}

}  // namespace
}  // namespace lockwren::sync::facade_reads_test
