// Item records, listings with detached nodes and mount points on a real database.
#include <lockwren/sync/reads/item_records.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include "loaded_unit.hpp"

namespace lockwren::sync::item_records_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_node;
using test::OpSpec;

const Uuid kUnit = test::kLoadedUnit;
const Uuid kRoot = test::kLoadedRoot;
// The unit mounted at kPoint. Its own row and root node are added only by the test that walks
// mount points.
const Uuid kShared = id_of(0x11);

// The tree every case starts from: live folders and files under the root,
// and nodes whose way up is cut by a trashed folder, a file, a mount point,
// a missing folder or no parent at all.
const Uuid kFolder = id_of(0x21);
const Uuid kInFolder = id_of(0x22);
const Uuid kTrashed = id_of(0x23);
const Uuid kUnderTrash = id_of(0x24);
const Uuid kFile = id_of(0x25);
const Uuid kUnderFile = id_of(0x26);
const Uuid kPoint = id_of(0x27);
const Uuid kUnderPoint = id_of(0x28);
const Uuid kOrphan = id_of(0x29);
const Uuid kNoParent = id_of(0x2A);
const Uuid kTrashedOrphan = id_of(0x2B);

// Builds the tree afresh before each case, on top of the unit and root row the base fixture loads.
// Tests may therefore update rows or empty the outbox without undoing it.
class ItemRecordsTest : public test::LoadedUnitTest {
 protected:
  // The base SetUp has to come first: it opens the database and loads the unit whose root the rows
  // below name as their parent.
  void SetUp() override {
    test::LoadedUnitTest::SetUp();
    add(kFolder, kRoot, "Map", 2);
    add(kInFolder, kFolder, "binnen.txt", 1);
    add(kTrashed, kRoot, "weg", 2, true);
    add(kUnderTrash, kTrashed, "c-onder-prullenbak", 1);
    add(kFile, kRoot, "blad.txt", 1);
    add(kUnderFile, kFile, "D-onder-bestand", 1);
    add(kPoint, kRoot, "Gedeeld", 2, false, kShared);
    add(kUnderPoint, kPoint, "e-onder-koppelpunt", 1);
    // No row is ever inserted for 0x77, so this node names a parent that cannot be found.
    // kNoParent covers the other way to have no parent row, a null parent.
    add(kOrphan, id_of(0x77), "a-wees", 1);
    add(kNoParent, std::nullopt, "B-zonder-ouder", 2);
    // Trashed and orphaned at once, to show which of the two decides: the trashed flag wins, so
    // this node is neither detached nor listed.
    add(kTrashedOrphan, id_of(0x77), "weggegooid", 1, true);
  }

  // Inserts the node and then writes its name in a second step. The raw bytes and the sort key are
  // stored separately, and listings order by the key, so both must be set together. Kind 1 is a
  // file and 2 a folder. A failed ASSERT here leaves only this helper, and the calling test goes
  // on.
  void add(const Uuid& node, std::optional<Uuid> parent, const std::string& name, int kind, bool trashed = false,
           std::optional<Uuid> mount = {}, const Uuid& unit = kUnit) {
    insert_node(db(), unit, node, parent, kind, trashed, mount);
    const core::Bytes bytes(name.begin(), name.end());
    ASSERT_TRUE(db().execute("UPDATE nodes SET name = ?3, name_key = ?4 WHERE folder_id = ?1 AND node_id = ?2",
                             {unit, node, bytes, name_key(name)}));
  }

  // Reads the row again on each call, so a test sees updates it has just made. A failed read or an
  // absent row throws out of value() and fails the test.
  NodeRow row(const Uuid& node) { return get_node(db(), kUnit, node).value().value(); }

  // Keeps the order and any duplicates of the listing, so comparing the result checks both as well
  // as the members.
  static std::vector<Uuid> ids(const std::vector<ItemRecord>& items) {
    std::vector<Uuid> out;
    for (const auto& item : items) out.push_back(item.node_id);
    return out;
  }
};

// Asks is_detached and item_record about the same row, since both must agree on what counts as cut
// off.
TEST_F(ItemRecordsTest, AnItemIsDetachedWhenItsWayUpToTheRootIsCut) {
  struct Case {
    const char* what;
    Uuid node;
    std::optional<Uuid> root;
    bool detached;
  };
  // The last two cases are not detached although their parent row is missing: a trashed node is
  // left to the trash, and without a known root there is nothing to be detached from.
  const Case cases[] = {
      {"child of the root", kFolder, kRoot, false},     {"below a live folder", kInFolder, kRoot, false},
      {"the root itself", kRoot, kRoot, false},         {"below a trashed folder", kUnderTrash, kRoot, true},
      {"below a file", kUnderFile, kRoot, true},        {"below a mount point", kUnderPoint, kRoot, true},
      {"parent without a row", kOrphan, kRoot, true},   {"no parent at all", kNoParent, kRoot, true},
      {"trashed itself", kTrashedOrphan, kRoot, false}, {"no root known", kOrphan, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_detached(db(), row(c.node), c.root).value(), c.detached) << c.what;
    auto item = item_record(db(), row(c.node), c.root, false).value();
    EXPECT_EQ(item.detached, c.detached) << c.what;
    // A detached record gives the root as its parent in place of the stored one. kUnderTrash, for
    // instance, has kTrashed in its row but is reported under kRoot, which is where the listing
    // shows it.
    if (c.detached) {
      EXPECT_EQ(item.parent, (std::pair{kUnit, kRoot})) << c.what;
    }
  }
  // A live parent is passed on as stored. The root has no parent, and a node without one stays so
  // when no root is known to put it under.
  EXPECT_EQ(item_record(db(), row(kInFolder), kRoot, false).value().parent, (std::pair{kUnit, kFolder}));
  EXPECT_FALSE(item_record(db(), row(kRoot), kRoot, false).value().parent);
  EXPECT_FALSE(item_record(db(), row(kNoParent), std::nullopt, false).value().parent);
}

// The walk up is bounded, so a very deep chain ends as detached although its rows are all in
// order. The limit lies somewhere between the two depths tried here.
TEST_F(ItemRecordsTest, AWayUpLongerThanTheWalkLimitIsDetached) {
  struct Case {
    int depth;
    bool detached;
  };
  for (const auto& c : {Case{1000, false}, Case{1030, true}}) {
    Uuid parent = kRoot;
    for (int i = 0; i < c.depth; ++i) {
      // Both chains live in the same database, so ids must differ between them and within each.
      // Bytes 13 and 14 hold the depth, 11 and 12 the index: for depth 1000 (0x3E8) byte 14 is 3
      // and byte 13 is 0xE8. One index byte alone would repeat after 256 nodes.
      Uuid next = id_of(0x80);
      next[14] = static_cast<std::uint8_t>(c.depth >> 8);
      next[13] = static_cast<std::uint8_t>(c.depth);
      next[12] = static_cast<std::uint8_t>(i >> 8);
      next[11] = static_cast<std::uint8_t>(i);
      // Relies on the defaults of insert_node giving a live folder. A file or a trashed node in
      // the chain would cut the way up and make the short chain detached too.
      insert_node(db(), kUnit, next, parent);
      parent = next;
    }
    // After the loop, parent is the deepest node, so the walk has to pass the whole chain before
    // it meets the root.
    EXPECT_EQ(is_detached(db(), row(parent), kRoot).value(), c.detached) << c.depth;
  }
}

// Checks the mapping between stored and reported policy in both directions, and that the other
// columns reach the record unchanged.
TEST_F(ItemRecordsTest, ARecordCarriesTheRowAndTheProvidersPolicyCode) {
  struct Case {
    const char* stored;
    std::uint8_t code;
  };
  // Only 1 and 2 are choices of their own. NULL, 0 and the unknown value 3 all read as inherited,
  // so an unexpected number in the column does not fail the read.
  const Case cases[] = {{"NULL", kPolicyInherited},
                        {"1", kPolicyOnlineOnly},
                        {"2", kPolicyKeptLocal},
                        {"0", kPolicyInherited},
                        {"3", kPolicyInherited}};
  for (const auto& c : cases) {
    // The value is spliced into the statement as SQL text so that NULL can be tried as a literal
    // beside the numbers.
    ASSERT_TRUE(db().execute(std::string("UPDATE nodes SET policy = ") + c.stored + " WHERE node_id = ?1", {kFile}));
    EXPECT_EQ(item_record(db(), row(kFile), kRoot, false).value().policy, c.code) << c.stored;
  }
  // The byte 0xFF never occurs in valid UTF-8, so this name cannot be shown as it is stored.
  const core::Bytes bad{'a', 0xFF, 'b'};
  ASSERT_TRUE(db().execute(
      "UPDATE nodes SET name = ?2, size = 7, modified_ms = 99, corrupt = 1, materialized = 1, meta_version = 4 "
      "WHERE node_id = ?1",
      {kFile, bad}));
  // This form is told by its last argument whether the item is busy, and the busy check below
  // rests on that true. item_record_with_activity takes no such argument.
  const auto item = item_record(db(), row(kFile), kRoot, true).value();
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, while name_bytes keeps the stored
  // bytes. The literal is split because a hex escape takes in all hex digits that follow, and the
  // letter b is one.
  EXPECT_EQ(item.name,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(item.name_bytes, bad);
  EXPECT_FALSE(item.is_folder);
  EXPECT_EQ(item.size, 7u);
  EXPECT_EQ(item.modified_ms, 99);
  EXPECT_EQ(item.meta_version, 4u);
  EXPECT_TRUE(item.corrupt && item.materialized && item.busy);
  EXPECT_EQ(item_record(db(), row(kPoint), kRoot, false).value().mount, kShared);
  // The way back into the column: inherited is written as NULL, not as a number, so clearing a
  // choice leaves nothing stored.
  EXPECT_EQ(stored_policy(kPolicyOnlineOnly), 1);
  EXPECT_EQ(stored_policy(kPolicyKeptLocal), 2);
  EXPECT_EQ(stored_policy(kPolicyInherited), std::nullopt);
}

// The root listing is where cut-off nodes stay reachable. Of the eleven nodes, three are its
// children and five are detached; the two trashed ones and kInFolder, which has a live folder
// above it, are left out.
TEST_F(ItemRecordsTest, ListingTheRootAddsEveryDetachedNodeOnceInNameOrder) {
  auto root = list_children(db(), kUnit, kRoot, kRoot);
  ASSERT_TRUE(root) << sync_error_text(root.error());
  // Children by name key first, then the detached nodes by name key.
  EXPECT_EQ(ids(*root),
            (std::vector<Uuid>{kFile, kPoint, kFolder, kOrphan, kNoParent, kUnderTrash, kUnderFile, kUnderPoint}));
  // The first three entries are the root's own children, so the detached part starts at index 3.
  for (std::size_t i = 3; i < root->size(); ++i) EXPECT_TRUE((*root)[i].detached);
  // Each the record of its whole row, the detached ones under the root.
  for (const auto& item : *root) {
    // Compares whole records, so a column the listing query leaves out or fills differently from
    // the single-item read shows up here. It also ties the listing's busy flag to the one found
    // for a single item.
    EXPECT_EQ(item, item_record_with_activity(db(), row(item.node_id), kRoot).value())
        << testing::PrintToString(item.node_id);
  }

  // Detached nodes are added to the root's listing alone. kUnderPoint is still a child of kPoint
  // when that is listed, and with no root known even the root's listing has just its own children.
  EXPECT_EQ(ids(list_children(db(), kUnit, kFolder, kRoot).value()), std::vector<Uuid>{kInFolder});
  EXPECT_EQ(ids(list_children(db(), kUnit, kPoint, kRoot).value()), std::vector<Uuid>{kUnderPoint});
  EXPECT_EQ(ids(list_children(db(), kUnit, kRoot, std::nullopt).value()), (std::vector<Uuid>{kFile, kPoint, kFolder}));
}

// An open op makes its item busy, and a failed one still does. A conflict does not, and neither do
// done or cancelled ops. The listing and the single-item read must agree.
TEST_F(ItemRecordsTest, FailedWorkMakesAnItemBusyAndAConflictDoesNot) {
  struct Case {
    const char* what;
    OpState state;
    bool by_effective_id;
    bool busy;
  };
  const Case cases[] = {
      {"queued", OpState::queued, false, true},        {"failed", OpState::failed, false, true},
      {"conflict", OpState::conflict, false, false},   {"done", OpState::done, false, false},
      {"cancelled", OpState::cancelled, false, false}, {"by effective id", OpState::committing, true, true},
  };
  for (const auto& c : cases) {
    // Leaves one op in the outbox for each case, so an op from an earlier case cannot make the
    // file busy.
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    // For the effective id case the op names the unrelated node 0x5F, so the file can be found
    // busy only through effective_node_id, which is set afterwards.
    const auto op = add_op(
        db(),
        OpSpec{
            .unit = kUnit, .node = c.by_effective_id ? id_of(0x5F) : kFile, .kind = OpKind::Modify, .state = c.state});
    if (c.by_effective_id) {
      ASSERT_TRUE(db().execute("UPDATE outbox SET effective_node_id = ?2 WHERE op_id = ?1", {op, kFile}));
    }
    const auto listed = list_children(db(), kUnit, kRoot, kRoot).value();
    // The file sorts first because its name key, from blad.txt, comes before those of Gedeeld and
    // Map. The checks by index below depend on that.
    EXPECT_EQ(listed[0].node_id, kFile);
    EXPECT_EQ(listed[0].busy, c.busy) << c.what;
    // The next entry, kPoint, has no op of its own, so the flag must not spread from one row to
    // another.
    EXPECT_FALSE(listed[1].busy) << c.what;
    EXPECT_EQ(item_record_with_activity(db(), row(kFile), kRoot).value().busy, c.busy) << c.what;
  }
}

// Five ops are added and two come back. The others drop out for one reason each: the node already
// has a row, the op is cancelled, or the parent is another folder.
TEST_F(ItemRecordsTest, PendingChildrenAreWaitingCreatesWithoutARow) {
  const Uuid fresh = id_of(0x51);
  const Uuid folder = id_of(0x52);
  // Kind and state are left at the OpSpec defaults, which here stand for a waiting file creation.
  add_op(db(), OpSpec{.unit = kUnit, .node = fresh, .parent = kRoot, .name = "nieuw.txt"});
  add_op(db(), OpSpec{.unit = kUnit,
                      .node = folder,
                      .kind = OpKind::CreateFolder,
                      .state = OpState::failed,
                      .parent = kRoot,
                      .name = "nieuwe map"});
  // kFile already has a row and shows in the normal listing, so returning it here as well would
  // show it twice.
  add_op(db(), OpSpec{.unit = kUnit, .node = kFile, .parent = kRoot, .name = "blad.txt"});
  add_op(db(),
         OpSpec{.unit = kUnit, .node = id_of(0x53), .state = OpState::cancelled, .parent = kRoot, .name = "gestopt"});
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x54), .parent = kFolder, .name = "elders"});
  const auto waiting = pending_children(db(), kUnit, kRoot);
  ASSERT_TRUE(waiting) << sync_error_text(waiting.error());
  // The order is that in which the ops were added. The failed folder creation is kept, so the
  // user's item does not vanish when its upload fails.
  ASSERT_EQ(ids(*waiting), (std::vector<Uuid>{fresh, folder}));
  EXPECT_EQ((*waiting)[0].name, "nieuw.txt");
  EXPECT_EQ((*waiting)[0].parent, (std::pair{kUnit, kRoot}));
  EXPECT_FALSE((*waiting)[0].is_folder);
  EXPECT_TRUE((*waiting)[1].is_folder);
  EXPECT_TRUE((*waiting)[1].busy);
  // The call succeeds but holds no entry: a Modify op creates nothing, so there is no item to
  // build from it, even for the same node.
  EXPECT_FALSE(pending_item_entry(db(), new_outbox_op(kUnit, fresh, OpKind::Modify, 0)).value());
}

// Presence does not need a row: a waiting creation alone makes the item present. Once a move
// depends on that creation, the same item counts as in transit.
TEST_F(ItemRecordsTest, AnItemWithNothingPendingIsAbsentAndAWaitingMoveIsInTransit) {
  EXPECT_EQ(node_presence(db(), kUnit, kFile).value(), Presence::present);
  EXPECT_EQ(node_presence(db(), kUnit, id_of(0x99)).value(), Presence::absent);
  const Uuid copy = id_of(0x61);
  const auto create = add_op(db(), OpSpec{.unit = kUnit, .node = copy, .parent = kRoot, .name = "kopie"});
  EXPECT_EQ(node_presence(db(), kUnit, copy).value(), Presence::present);
  const auto move = insert_move(db(), kShared, id_of(0x62), kUnit, 500).value();
  // Links the creation to the move as the part that makes the copy. From here on the creation is
  // read as one step of a move, not as a new item.
  ASSERT_TRUE(insert_op_dep(db(), move, create, kCreateRole));
  EXPECT_EQ(node_presence(db(), kUnit, copy).value(), Presence::in_transit);
}

// Without a row, work on the item still to settle keeps it in transit: an op
// that names it as node, as effective node or as parent and is not finished,
// or a done one whose outcome the unit has not caught up with.
TEST_F(ItemRecordsTest, AnItemWithoutARowIsInTransitWhileWorkNamingItIsUnsettled) {
  enum class Names : std::uint8_t { node, effective, parent };
  struct Case {
    const char* what;
    Names names;
    OpState state;
    std::optional<std::uint64_t> settled_seq;  // a done outcome at that mark
    Presence presence;
  };
  // The two done cases sit on either side of the boundary. The fixture's unit knows sequence 7, so
  // an outcome settled at 6 is behind it and the item is absent, while one settled at 7 still
  // counts as not caught up.
  const Case cases[] = {
      {"queued modify", Names::node, OpState::queued, std::nullopt, Presence::in_transit},
      {"uploading modify", Names::node, OpState::uploading, std::nullopt, Presence::in_transit},
      {"committing rename", Names::node, OpState::committing, std::nullopt, Presence::in_transit},
      {"failed modify", Names::node, OpState::failed, std::nullopt, Presence::in_transit},
      {"queued, as effective node", Names::effective, OpState::queued, std::nullopt, Presence::in_transit},
      {"queued child", Names::parent, OpState::queued, std::nullopt, Presence::in_transit},
      {"failed child", Names::parent, OpState::failed, std::nullopt, Presence::in_transit},
      {"done, not caught up", Names::node, OpState::done, 7, Presence::in_transit},
      {"done, caught up", Names::node, OpState::done, 6, Presence::absent},
      {"cancelled modify", Names::node, OpState::cancelled, std::nullopt, Presence::absent},
  };
  // Each case takes two fresh ids, 0x80 to 0x93 over the ten cases. The outbox is not emptied in
  // between, so a reused id would be named by ops of earlier cases.
  std::uint8_t fill = 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid item = id_of(fill++);
    const Uuid other = id_of(fill++);
    OpSpec spec{.unit = kUnit, .node = item, .kind = OpKind::Modify, .state = c.state};
    if (c.names == Names::effective) spec.node = other;
    // The whole spec is replaced and not just its node, so the kind falls back to the default
    // creation. The item is then named only as the parent of another node.
    if (c.names == Names::parent) spec = OpSpec{.unit = kUnit, .node = other, .state = c.state, .parent = item};
    if (c.settled_seq) {
      spec.outcome = outcome_json(OpOutcome{OpOutcome::Done{kUnit, item, 9}}, *c.settled_seq, 0);
    }
    const auto op_id = add_op(db(), spec);
    if (c.names == Names::effective) {
      // The op was added under another node, so this update is the one place where it names the
      // item.
      ASSERT_TRUE(db().execute("UPDATE outbox SET effective_node_id = ?2 WHERE op_id = ?1", {op_id, item}));
    }
    EXPECT_EQ(node_presence(db(), kUnit, item).value(), c.presence);
  }
}

// A unit reaches the root unit when a chain of live mount points leads up to it. The walk must
// also end when units are mounted in each other.
TEST_F(ItemRecordsTest, MountPointsCountWhenTheirUnitIsReachedFromTheRootUnit) {
  const Uuid nested = id_of(0x12);
  const Uuid loop_a = id_of(0x13);
  const Uuid loop_b = id_of(0x14);
  for (const auto& unit : {kShared, nested, loop_a, loop_b}) test::put_loaded_unit(db(), unit, id_of(0x3F));
  // Puts nested inside kShared, which is itself mounted at kPoint in the root unit, so nested is
  // reached in two steps.
  add(id_of(0x31), std::nullopt, "in gedeeld", 2, false, nested, kShared);
  // The two loop units are mounted in each other. The one mount point that would join them to the
  // root unit is trashed and does not count.
  add(id_of(0x32), std::nullopt, "lus a", 2, false, loop_b, loop_a);
  add(id_of(0x33), std::nullopt, "lus b", 2, false, loop_a, loop_b);
  // A second live mount point for kShared, but in a unit that is not reached. It must not appear
  // among the points found below.
  add(id_of(0x34), std::nullopt, "gedeeld in lus", 2, false, kShared, loop_a);
  add(id_of(0x35), kRoot, "weggegooid punt", 2, true, loop_a);

  // Before a root unit is recorded nothing reaches it, not even kUnit. A value that is no uuid
  // gives the same answer and not an error.
  for (const auto& unit : {kUnit, kShared, nested, loop_a}) EXPECT_FALSE(reaches_root_unit(db(), unit).value());
  ASSERT_TRUE(set_meta(db(), "root_folder", "geen uuid"));
  EXPECT_FALSE(reaches_root_unit(db(), kUnit).value());
  ASSERT_TRUE(set_meta(db(), "root_folder", client::wire::format_uuid(kUnit)));
  struct Case {
    Uuid unit;
    bool reaches;
  };
  for (const auto& c :
       {Case{kUnit, true}, Case{kShared, true}, Case{nested, true}, Case{loop_a, false}, Case{loop_b, false}}) {
    EXPECT_EQ(reaches_root_unit(db(), c.unit).value(), c.reaches);
  }
  // kShared has two live mount points, but the one in loop_a lies outside the root unit's tree, so
  // kPoint alone is returned.
  const auto points = mounts_in_root_tree(db(), kShared).value();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].node_id, kPoint);
  EXPECT_TRUE(mounts_in_root_tree(db(), loop_a).value().empty());
  EXPECT_EQ(unit_root_node(db(), kUnit).value(), kRoot);
  // A unit without a row gives an empty answer, not a NotFound error.
  EXPECT_EQ(unit_root_node(db(), id_of(0x99)).value(), std::nullopt);
}

// These calls take the store and not an open database handle. Each is followed by a separate read,
// which shows that the write was kept.
TEST_F(ItemRecordsTest, TheProvidersWritesAndKeepLocalReadRunInTheirOwnTransaction) {
  ASSERT_TRUE(set_node_policy_store(store(), kUnit, kFolder, kPolicyKeptLocal));
  EXPECT_EQ(row(kFolder).policy, 2);
  // The file has no choice of its own, so it follows its folder, and the folder's choice wins over
  // the default passed last. With online only stored, the answer is false even for a default of
  // true.
  EXPECT_TRUE(effective_policy_read(store(), kUnit, kInFolder, false).value());
  ASSERT_TRUE(set_node_policy_store(store(), kUnit, kFolder, kPolicyOnlineOnly));
  EXPECT_FALSE(effective_policy_read(store(), kUnit, kInFolder, true).value());
  // Clears the column to NULL. The default of true, overruled a moment ago, then decides again.
  ASSERT_TRUE(set_node_policy_store(store(), kUnit, kFolder, kPolicyInherited));
  EXPECT_EQ(row(kFolder).policy, std::nullopt);
  EXPECT_TRUE(effective_policy_read(store(), kUnit, kInFolder, true).value());
  ASSERT_TRUE(set_node_materialized_store(store(), kUnit, kFile, true));
  EXPECT_TRUE(row(kFile).materialized);
  // An unknown node is reported as NotFound. An update that matches no row would otherwise pass
  // for a success.
  EXPECT_EQ(set_node_materialized_store(store(), kUnit, id_of(0x99), true).error(), SyncError(SyncError::NotFound{}));
  EXPECT_EQ(set_node_policy_store(store(), kUnit, id_of(0x99), kPolicyKeptLocal).error(),
            SyncError(SyncError::NotFound{}));
}

// The local copy may go when three things hold together: it is there, no op on the node is open,
// and the node is not kept local by its own choice or by the default.
TEST_F(ItemRecordsTest, ALocalCopyMayGoOnlyWhenMaterializedSettledAndNotKept) {
  struct Case {
    const char* name;
    bool materialized;
    std::optional<int> own_policy;
    std::vector<OpState> ops;
    bool always_local;
    bool may_go;
  };
  // Conflict blocks removal here although it does not make an item busy in a listing. An own
  // choice of 1 frees the copy even when the default is to keep everything.
  const Case cases[] = {
      {"not materialized", false, {}, {}, false, false},
      {"materialized, settled, online only by default", true, {}, {}, false, true},
      {"kept local by default", true, {}, {}, true, false},
      {"kept local by its own policy", true, 2, {}, false, false},
      {"online only by its own policy over the default", true, 1, {}, true, true},
      {"done and cancelled ops are settled", true, {}, {OpState::done, OpState::cancelled}, false, true},
      {"a queued op", true, {}, {OpState::queued}, false, false},
      {"an op being committed", true, {}, {OpState::committing}, false, false},
      {"a failed op", true, {}, {OpState::failed}, false, false},
      {"an op in conflict", true, {}, {OpState::conflict}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    // An empty own_policy is bound as NULL, which also clears the choice the previous case left on
    // the same row.
    ASSERT_TRUE(db().execute("UPDATE nodes SET materialized = ?3, policy = ?4 WHERE folder_id = ?1 AND node_id = ?2",
                             {kUnit, kFile, c.materialized ? 1 : 0, c.own_policy}));
    for (OpState state : c.ops) {
      add_op(db(), OpSpec{.unit = kUnit, .node = kFile, .kind = OpKind::Modify, .state = state});
    }
    EXPECT_EQ(node_state_read(store(), kUnit, kFile, c.always_local), c.may_go);
  }
  EXPECT_EQ(node_state_read(store(), kUnit, id_of(0x99), false).error(), SyncError(SyncError::NotFound{}));
}

}  // namespace
}  // namespace lockwren::sync::item_records_test

namespace lockwren::sync {
namespace {

using test::add_op;
using test::id_of;
using test::OpSpec;

// Looks at single outbox ops turned into items, for creations that are waiting, failed, done or
// cancelled.
class PendingItemEntryTest : public test::LoadedUnitTest {
 protected:
  // Reads the op back from the database before building the item. An error is recorded as a test
  // failure and then returned as no entry, so a check that expects no entry cannot hide it.
  std::optional<ItemRecord> entry(std::int64_t op_id) {
    auto op = get_op(db(), op_id).value().value();
    auto item = pending_item_entry(db(), op);
    EXPECT_TRUE(item) << sync_error_text(item.error());
    return item.value_or(std::nullopt);
  }
  // Makes the outcome settle one sequence below the version, so version 9 settles at 8. The
  // version must be at least 1, as the subtraction is unsigned.
  static std::string done_at(const Uuid& node, std::uint64_t version) {
    return outcome_json(OpOutcome{OpOutcome::Done{test::kLoadedUnit, node, version}}, version - 1, 0);
  }
};

// With no row to read, the time comes from the op itself: created_ms 4321 becomes modified_ms. The
// item counts as materialized because its content starts out here.
TEST_F(PendingItemEntryTest, AWaitingCreationIsTheLocalItemAtItsOwnTime) {
  const Uuid folder = id_of(0x81);
  const auto op = add_op(db(), OpSpec{.unit = test::kLoadedUnit,
                                      .node = folder,
                                      .kind = OpKind::CreateFolder,
                                      .parent = test::kLoadedRoot,
                                      .created_ms = 4321,
                                      .name = "nieuw"});
  const auto item = entry(op);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->modified_ms, 4321);
  EXPECT_EQ(item->size, 0U);
  EXPECT_TRUE(item->is_folder);
  EXPECT_TRUE(item->materialized);
  EXPECT_TRUE(item->busy);
  EXPECT_EQ(item->policy, kPolicyInherited);
}

TEST_F(PendingItemEntryTest, AFailedCreationAndOneWithoutNameOrParentStillShow) {
  const auto failed = add_op(db(), OpSpec{.unit = test::kLoadedUnit,
                                          .node = id_of(0x82),
                                          .state = OpState::failed,
                                          .parent = test::kLoadedRoot,
                                          .name = "mislukt.txt"});
  // Neither name nor parent is set. The entry must still be built, with an empty name and no
  // parent, and not end in an error.
  const auto bare = add_op(db(), OpSpec{.unit = test::kLoadedUnit, .node = id_of(0x83)});
  ASSERT_TRUE(entry(failed));
  EXPECT_TRUE(entry(failed)->busy);
  const auto item = entry(bare);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "");
  EXPECT_FALSE(item->parent);
}

TEST_F(PendingItemEntryTest, ADoneCreationShowsUntilItsUnitCatchesUpWithoutContentHere) {
  // The fixture's unit knows sequence 7.
  const Uuid waiting = id_of(0x84);
  const Uuid landed = id_of(0x85);
  // Version 9 settles at 8, past the 7 the unit knows, so the op must still stand in for the row
  // that has yet to arrive.
  const auto unsettled = add_op(db(), OpSpec{.unit = test::kLoadedUnit,
                                             .node = waiting,
                                             .state = OpState::done,
                                             .parent = test::kLoadedRoot,
                                             .outcome = done_at(waiting, 9),
                                             .name = "a"});
  // Version 5 settles at 4, which the unit has already passed. From then on the unit's own rows
  // decide, and the op gives no entry.
  const auto settled = add_op(db(), OpSpec{.unit = test::kLoadedUnit,
                                           .node = landed,
                                           .state = OpState::done,
                                           .parent = test::kLoadedRoot,
                                           .outcome = done_at(landed, 5),
                                           .name = "b"});
  const auto cancelled = add_op(db(), OpSpec{.unit = test::kLoadedUnit,
                                             .node = id_of(0x86),
                                             .state = OpState::cancelled,
                                             .parent = test::kLoadedRoot,
                                             .name = "c"});
  const auto item = entry(unsettled);
  ASSERT_TRUE(item);
  // Unlike a waiting creation, a done one does not claim local content, though it stays busy until
  // the unit catches up.
  EXPECT_FALSE(item->materialized);
  EXPECT_TRUE(item->busy);
  EXPECT_FALSE(entry(settled));
  EXPECT_FALSE(entry(cancelled));
}

}  // namespace
}  // namespace lockwren::sync
