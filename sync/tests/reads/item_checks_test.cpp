// Item policy, presence, release and the placement checks on a real database.
#include <lockwren/sync/reads/item_checks.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/sync/intake/queue_ops.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include "loaded_unit.hpp"

namespace lockwren::sync::item_checks_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_node;
using test::name_bytes;
using test::OpSpec;

const Uuid kUnit = test::kLoadedUnit;
const Uuid kRoot = test::kLoadedRoot;

class ItemChecksTest : public test::LoadedUnitTest {
 protected:
  // Writes the column directly, so that a case can also store NULL through nullopt and the outcome
  // does not depend on set_node_policy.
  void set_policy(const Uuid& unit, const Uuid& node, std::optional<int> policy) {
    ASSERT_TRUE(
        db().execute("UPDATE nodes SET policy = ?3 WHERE folder_id = ?1 AND node_id = ?2", {unit, node, policy}));
  }
};

TEST_F(ItemChecksTest, ThePolicyIsInheritedUpTheTreeAndThroughMounts) {
  const Uuid folder = id_of(0x21);
  const Uuid file = id_of(0x22);
  insert_node(db(), kUnit, folder, kRoot);
  insert_node(db(), kUnit, file, folder, 1);
  const Uuid shared = id_of(0x11);
  const Uuid shared_root = id_of(0x40);
  const Uuid shared_file = id_of(0x41);
  test::put_loaded_unit(db(), shared, shared_root);
  insert_node(db(), shared, shared_root);
  insert_node(db(), shared, shared_file, shared_root, 1);
  const Uuid point = id_of(0x23);
  insert_node(db(), kUnit, point, folder, 2, false, shared);

  struct Case {
    const char* name;
    // The policies stored on the file, its folder and the unit's root, nearest first. An empty one
    // means that the search goes on to the parent.
    std::optional<int> own, folder, root;
    Uuid unit, node;
    std::uint8_t default_policy, expected;
  };
  // A stored 1 reads as 0 and a stored 2 as 1, while the default is returned as given. For "own 2
  // wins over parents" the file's 2 gives 1, although the folder and the root would both give 0.
  // In the mount case nothing is stored in the shared unit, so the search leaves its root for the
  // mount point, reaches the folder that holds it and finds 2, which gives 1.
  const Case cases[] = {
      {"nothing stored: default 1", {}, {}, {}, kUnit, file, 1, 1},
      {"nothing stored: default 0", {}, {}, {}, kUnit, file, 0, 0},
      {"own 2 wins over parents", 2, 1, 1, kUnit, file, 0, 1},
      {"own 1 reads as 0", 1, {}, {}, kUnit, file, 1, 0},
      {"from the folder", {}, 2, 1, kUnit, file, 0, 1},
      {"from the root", {}, {}, 1, kUnit, file, 1, 0},
      {"through the mount point", {}, 2, {}, shared, shared_file, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are written for every case, empty ones included, so that no value is left over
    // from the case before.
    set_policy(kUnit, file, c.own);
    set_policy(kUnit, folder, c.folder);
    set_policy(kUnit, kRoot, c.root);
    EXPECT_EQ(read_effective_policy(store(), c.unit, c.node, c.default_policy), c.expected);
  }
  // An unknown item is an error and does not fall back to the default.
  EXPECT_EQ(read_effective_policy(store(), kUnit, id_of(0x99), 0).error(), SyncError(SyncError::NotFound{}));
}

TEST_F(ItemChecksTest, AnUnpulledCommitIsADoneOutcomeOfTheItemNewerThanItsRowThatTheUnitHasNotCaughtUpWith) {
  const Uuid file = id_of(0x22);
  const Uuid other = id_of(0x23);
  const Uuid missing = id_of(0x24);
  insert_node(db(), kUnit, file, kRoot, 1, false, std::nullopt, 3);
  insert_node(db(), kUnit, other, kRoot, 1, false, std::nullopt, 3);
  // A conflict copy names its item under "copy" and other outcomes under "node_id". A reader that
  // looks at one key alone would miss commits of the other kind.
  const auto outcome = [](std::string_view kind, const Uuid& node, std::uint64_t version) {
    const std::string item = kind == "conflict_copy" ? "copy" : "node_id";
    return std::string(R"({"folder_id":")") + client::wire::format_uuid(kUnit) + R"(","kind":")" + std::string(kind) +
           R"(",")" + item + R"(":")" + client::wire::format_uuid(node) + R"(","version":)" + std::to_string(version) +
           "}";
  };
  struct Case {
    const char* name;
    Uuid node;
    OpState state;
    std::string outcome;
    std::uint64_t known_seq;
    bool unpulled;
  };
  // A commit counts as unpulled when the op is done, its outcome names the item, and its version
  // is above both the item's row and the unit's known_seq. In the first case 9 is above 3 and
  // above 5. With known_seq 9 the unit has caught up. Version 3 against a row at 3 fails although
  // known_seq is 2, so the row is a condition of its own. Without a row, version 1 is compared
  // with 0.
  const Case cases[] = {
      {"done, newer than the row, not caught up", file, OpState::done, outcome("done", file, 9), 5, true},
      {"the unit caught up with it", file, OpState::done, outcome("done", file, 9), 9, false},
      {"no newer than the row", file, OpState::done, outcome("done", file, 3), 2, false},
      {"a conflict copy in the item's own place", file, OpState::done, outcome("conflict_copy", file, 9), 5, true},
      {"the outcome names another item", file, OpState::done, outcome("done", other, 9), 5, false},
      {"not done yet", file, OpState::committing, outcome("done", file, 9), 5, false},
      {"failed", file, OpState::failed, outcome("done", file, 9), 5, false},
      {"no row counts as version 0", missing, OpState::done, outcome("done", missing, 1), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One op at a time, or a commit of an earlier case could answer for this one.
    ASSERT_TRUE(db().execute("DELETE FROM outbox"));
    ASSERT_TRUE(db().execute("UPDATE folders SET known_seq = ?2 WHERE folder_id = ?1", {kUnit, c.known_seq}));
    add_op(db(), OpSpec{.unit = kUnit, .node = c.node, .kind = OpKind::Modify, .state = c.state, .outcome = c.outcome});
    EXPECT_EQ(has_unpulled_commit(db(), kUnit, c.node), c.unpulled);
    // The form for many items answers the same.
    EXPECT_EQ(nodes_with_unpulled_commits(db(), kUnit).value().contains(c.node), c.unpulled);
  }
}

TEST_F(ItemChecksTest, VersionsAndPresence) {
  const Uuid file = id_of(0x22);
  insert_node(db(), kUnit, file, kRoot, 1);
  // Stored as 4 and then 2 on purpose: the read has to return them by ascending seq and not in
  // order of insertion.
  ASSERT_TRUE(insert_version(db(), test::version_row(kUnit, file, 4)));
  ASSERT_TRUE(insert_version(db(), test::version_row(kUnit, file, 2)));
  auto versions = read_node_versions(store(), kUnit, file);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->second.size(), 2u);
  EXPECT_EQ(versions->second[0].seq, 2u);
  EXPECT_EQ(read_node_versions(store(), kUnit, id_of(0x99)).error(), SyncError(SyncError::NotFound{}));
  EXPECT_EQ(read_node_versions(store(), id_of(0x99), file).error(), SyncError(SyncError::NotFound{}));
  EXPECT_EQ(read_node_presence(store(), kUnit, file), Presence::present);
  // Presence treats an unknown node as a normal answer, absent, where the version read above gives
  // NotFound.
  EXPECT_EQ(read_node_presence(store(), kUnit, id_of(0x99)), Presence::absent);
}

TEST_F(ItemChecksTest, MovesWithinAUnitAreCheckedForLoopsMountsAndPlaces) {
  const Uuid folder = id_of(0x21);
  const Uuid sub = id_of(0x22);
  const Uuid file = id_of(0x23);
  const Uuid trashed = id_of(0x24);
  const Uuid point = id_of(0x25);
  const Uuid waiting = id_of(0x26);
  insert_node(db(), kUnit, folder, kRoot);
  insert_node(db(), kUnit, sub, folder);
  insert_node(db(), kUnit, file, kRoot, 1);
  insert_node(db(), kUnit, trashed, kRoot, 2, true);
  // This mount point is in the trash, yet moving into it is refused with the text for shared
  // folders and not with NotFound. The mount check therefore has to come before the trash check.
  insert_node(db(), kUnit, point, kRoot, 2, true, id_of(0x11));
  // This folder is known just from its op. The walk up from it has to go through the op's parent
  // to sub and then to folder, where it meets the item being moved.
  add_op(db(), OpSpec{.unit = kUnit, .node = waiting, .kind = OpKind::CreateFolder, .parent = sub});
  const Uuid loop_a = id_of(0x27);
  const Uuid loop_b = id_of(0x28);
  // Two folders that are each other's parent, a tree that never reaches the root. The walk must
  // still end, and it answers as if the item were moved into itself.
  insert_node(db(), kUnit, loop_a, loop_b);
  insert_node(db(), kUnit, loop_b, loop_a);

  struct Case {
    const char* name;
    Uuid parent;
    std::optional<SyncError> error;
  };
  // Shared by the four cases where walking up from the target does not come out at the root
  // without meeting the moved folder or a loop.
  const SyncError itself = SyncError::InvalidName{std::string(kMoveIntoItselfText)};
  const Case cases[] = {
      {"into the root", kRoot, std::nullopt},
      {"into itself", folder, itself},
      {"into a subfolder", sub, itself},
      {"into a waiting subfolder", waiting, itself},
      {"into a mount point in the trash", point, SyncError::InvalidName{std::string(kMoveIntoSharedText)}},
      {"into a file", file, SyncError::NotFound{}},
      {"into the trash", trashed, SyncError::NotFound{}},
      {"into a damaged loop", loop_a, itself},
      {"into a parent with no trace", id_of(0x99), SyncError::NotFound{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case moves the same folder, so the target parent alone decides the answer. On success
    // the parent comes back together with the item's row, which saves the caller a second read.
    auto checked = check_move_within_unit(store(), kUnit, folder, c.parent);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      ASSERT_TRUE(checked) << sync_error_text(checked.error());
      EXPECT_EQ(checked->parent, c.parent);
      EXPECT_TRUE(checked->item.node);
    }
  }
}

// The tree can change between an earlier check and the moment an op is queued, so the writes
// repeat the walk themselves. Both ways in are covered: queueing a new op, and altering one that
// is already queued.
TEST_F(ItemChecksTest, TheWriteThatQueuesARenameWalksTheParentsAgain) {
  auto fs = new_sync_fs({dir_.path()});
  ASSERT_TRUE(fs);
  const Uuid folder = id_of(0x21);
  const Uuid sub = id_of(0x22);
  insert_node(db(), kUnit, folder, kRoot);
  insert_node(db(), kUnit, sub, folder);
  // The rename is built directly, without check_move_within_unit, so that the refusal can only
  // come from the insert. It would place folder under sub, its own child.
  OutboxOp rename = new_outbox_op(kUnit, folder, OpKind::Rename, 1);
  rename.parent_id = sub;
  rename.name = name_bytes("x");
  auto refused = insert_op_with_spool_copy(store(), kUnit, folder, rename, std::nullopt, store().spool_dir(), **fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError(SyncError::InvalidName{std::string(kMoveIntoItselfText)}));

  const Uuid created = id_of(0x30);
  const auto create = add_op(db(),
                             OpSpec{.unit = kUnit, .node = created, .kind = OpKind::CreateFolder, .parent = kRoot});
  // Neither folder has a row here: 0x31 waits inside created, which waits as well. Moving the
  // first create op under 0x31 would leave two ops that wait for each other, and the walk has to
  // find that from the outbox alone.
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x31), .kind = OpKind::CreateFolder, .parent = created});
  auto looped = rename_queued_op(store(), create, id_of(0x31), name_bytes("y"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), SyncErrorKind::invalid_name);
  // The ordinary case next to the refusals: a plain parent that is no mount point resolves to its
  // own unit and its own id.
  auto target = resolve_parent_target(store(), kUnit, kRoot);
  ASSERT_TRUE(target) << sync_error_text(target.error());
  EXPECT_EQ(target->first.folder_id, kUnit);
  EXPECT_EQ(target->second, kRoot);
}

}  // namespace
}  // namespace lockwren::sync::item_checks_test
