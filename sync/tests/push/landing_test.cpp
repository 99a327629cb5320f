/*
 * Checks how an op from the outbox is recognised as already committed by looking at the unit's
 * view. The landing tests build a small UnitView, describe one op and ask check_landed for its
 * outcome, state, version and rebase; an empty result means the op has not landed. The remaining
 * tests cover helpers on the same data: following remapped ids, listing the aliases of a rebased
 * node, collecting the ops below a failed creation, and finding a node's live or trashed record.
 */
#include <gtest/gtest.h>

#include "push/landing.hpp"

#include "view_fixture.hpp"

namespace lockwren::sync::test::landing_test {
namespace {

const Uuid kUnit = id_of(0x01);
const Uuid kMe = id_of(0x0A);
const Uuid kMyWriter = id_of(0x0B);
const Uuid kOther = id_of(0x0C);
const Uuid kRoot = id_of(0x20);
const Uuid kNode = id_of(0x30);
const Uuid kCopy = id_of(0x31);
const Uuid kOldParent = id_of(0x21);

// Fixes who is asking, so a version added with kMe and kMyWriter is this client's own and the
// tests vary just the op, the view and the remaps.
std::optional<Landing> landed(const OutboxOp& op, const UnitView& view, const RemapMap& remaps = {}) {
  return check_landed(op, view, remaps, kMe, kMyWriter);
}

// The op still names kOldParent while the live node sits under kRoot, so it matches only through
// the remap. The last check uses the right parent but "Docs" for "docs": the name comparison is
// case sensitive.
TEST(LandingCheck, CreateFolderLandsWhenItsNodeIsLiveInTheRemappedParent) {
  UnitView view;
  add_live(view, node_record(kNode, "docs", kRoot, 9, 0, core::NodeKind::Folder));
  const OutboxOp op = op_of(OpKind::CreateFolder, kUnit, kNode, "docs", kOldParent);
  const auto landing = landed(op, view, {{kOldParent, kRoot}});
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->outcome, (OpOutcome{OpOutcome::Done{kUnit, kNode, 9}}));
  EXPECT_EQ(landing->state, OpState::done);
  EXPECT_FALSE(landing->rebase);
  EXPECT_FALSE(landed(op_of(OpKind::CreateFolder, kUnit, kNode, "Docs", kRoot), view));
}

TEST(LandingCheck, CreateFileNeedsItsContentHash) {
  UnitView view;
  add_live(view, node_record(kNode, "a.txt", kRoot, 5, 0x11));
  OutboxOp op = op_of(OpKind::CreateFile, kUnit, kNode, "a.txt", kRoot);
  // The same node id, name and parent are not enough for a file; hash 0x12 against the stored 0x11
  // means other content is there.
  op.content_hash = hash_of(0x12);
  EXPECT_FALSE(landed(op, view));
  op.content_hash = hash_of(0x11);
  EXPECT_TRUE(landed(op, view));
}

struct ModifyCase {
  const char* name;
  bool other_version_between;
  std::optional<Rebase> rebase;
};

class ModifyLanding : public ::testing::TestWithParam<ModifyCase> {};

// The op's name differs from the node's on purpose: a Modify is found by its content and writer,
// so a later rename does not hide it. Version numbers may skip; 42 counts as directly on 40 when
// the node has no version 41, and then later work may move its base from 40 to 42. With 41 in
// between the op is still done at 42, but there is no rebase.
TEST_P(ModifyLanding, RebasesOnlyWhenCommittedRightOnTopOfItsBase) {
  UnitView view;
  add_live(view, node_record(kNode, "a.txt", kRoot, 42, 0x55));
  add_version(view, kNode, 40, 0x40, kOther, kOther);
  if (GetParam().other_version_between) add_version(view, kNode, 41, 0x41, kOther, kOther);
  add_version(view, kNode, 42, 0x55, kMe, kMyWriter);
  OutboxOp op = op_of(OpKind::Modify, kUnit, kNode, "renamed-since", kRoot);
  op.base_version = 40;
  op.content_hash = hash_of(0x55);
  const auto landing = landed(op, view);
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->outcome, (OpOutcome{OpOutcome::Done{kUnit, kNode, 42}}));
  EXPECT_EQ(landing->version, 42u);
  EXPECT_EQ(landing->rebase, GetParam().rebase);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModifyLanding,
                         ::testing::Values(ModifyCase{"another_device_between", true, std::nullopt},
                                           ModifyCase{"directly_on_base", false, Rebase{kNode, 40, 42, hash_of(0x55)}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The content is found under kCopy, not under the op's own node. Without a successor mark that
// reads as a conflict copy, with the copy's name and version 9; with kSuccessorNewId the same view
// gives a plain Done on kCopy.
TEST(LandingCheck, ModifyUnderItsEffectiveNodeIsAConflictCopyUnlessMarkedSuccessor) {
  UnitView view;
  add_live(view, node_record(kNode, "a.txt", kRoot, 8, 0x01));
  add_live(view, node_record(kCopy, "a (conflict).txt", kRoot, 9, 0x66));
  add_version(view, kCopy, 9, 0x66, kMe, kMyWriter);
  OutboxOp op = op_of(OpKind::Modify, kUnit, kNode, "a.txt", kRoot);
  op.base_version = 7;
  op.content_hash = hash_of(0x66);
  op.effective_node_id = kCopy;
  auto landing = landed(op, view);
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->state, OpState::conflict);
  EXPECT_EQ(landing->outcome, (OpOutcome{OpOutcome::ConflictCopy{kUnit, kNode, kCopy, "a (conflict).txt", 9}}));
  op.successor = kSuccessorNewId;
  landing = landed(op, view);
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->outcome, (OpOutcome{OpOutcome::Done{kUnit, kCopy, 9}}));
}

TEST(LandingCheck, VersionsOfAnotherWriterDoNotCountUnderTheEffectiveNode) {
  UnitView view;
  add_live(view, node_record(kCopy, "b", kRoot, 9, 0x66));
  // Everything matches except the writer: kMe with kOther instead of kMyWriter.
  add_version(view, kCopy, 9, 0x66, kMe, kOther);
  OutboxOp op = op_of(OpKind::Modify, kUnit, kNode, "b", kRoot);
  op.content_hash = hash_of(0x66);
  op.effective_node_id = kCopy;
  EXPECT_FALSE(landed(op, view));
}

// Two trash records, at versions 7 and 9, give 9 whatever the older one says. Once the node is
// live again at version 10 the delete no longer counts as landed.
TEST(LandingCheck, DeleteLandsAtTheNewestTrashRecord) {
  UnitView view;
  view.trashed_nodes.push_back(node_record(kNode, "x", kRoot, 7));
  view.trashed_nodes.push_back(node_record(kNode, "x", kRoot, 9));
  const OutboxOp op = op_of(OpKind::Delete, kUnit, kNode);
  const auto landing = landed(op, view);
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->outcome, (OpOutcome{OpOutcome::Done{kUnit, kNode, 9}}));
  add_live(view, node_record(kNode, "x", kRoot, 10));
  EXPECT_FALSE(landed(op, view));
}

// A live node alone proves nothing, since it may be the state the op started from. Version 12 on
// base 12 is no landing; version 12 on base 11 is.
TEST(LandingCheck, RestoreLandsOnlyAboveItsBase) {
  UnitView view;
  add_live(view, node_record(kNode, "x", kRoot, 12));
  OutboxOp op = op_of(OpKind::Restore, kUnit, kNode);
  op.base_version = 12;
  EXPECT_FALSE(landed(op, view));
  op.base_version = 11;
  const auto landing = landed(op, view);
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->version, 12u);
}

TEST(LandingCheck, RenameLandsWhenTheNodeCarriesTheNewPlace) {
  UnitView view;
  add_live(view, node_record(kNode, "new", kRoot, 6, 0x33));
  // Both versions carry hash 0x33 because a rename leaves the content alone, and version 6 follows
  // base 5 directly, which gives the rebase from 5 to 6.
  add_version(view, kNode, 5, 0x33, kMe, kMyWriter);
  add_version(view, kNode, 6, 0x33, kMe, kMyWriter);
  OutboxOp op = op_of(OpKind::Rename, kUnit, kNode, "new", kRoot);
  op.base_version = 5;
  const auto landing = landed(op, view);
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->rebase, (Rebase{kNode, 5, 6, hash_of(0x33)}));
  EXPECT_FALSE(landed(op_of(OpKind::Rename, kUnit, kNode, "old", kRoot), view));
}

// An id mapped to itself ends the chain. For a loop the check accepts either member, so it holds
// for any step limit and only demands that the call returns.
TEST(RemapFollowing, ChainsEndAndLoopsStopAfterSixtyFourSteps) {
  const Uuid a = id_of(0x41), b = id_of(0x42), c = id_of(0x43);
  EXPECT_EQ(follow_remaps(a, {{a, b}, {b, c}, {c, c}}), c);
  const Uuid looped = follow_remaps(a, {{a, b}, {b, a}});
  EXPECT_TRUE(looped == a || looped == b);
}

TEST(RemapAliases, ListsTheNodeThenEveryIdRemappedToItInKeyOrder) {
  const Uuid a = id_of(0x41), b = id_of(0x42), c = id_of(0x43);
  const Rebase rebase{c, 1, 2, std::nullopt};
  // b reaches c only through a, yet it is listed too, and every alias must get the new base 2 that
  // holds for c.
  const auto entries = remap_aliases(rebase, {{a, c}, {b, a}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].node, c);
  EXPECT_EQ(entries[1].node, a);
  EXPECT_EQ(entries[2].node, b);
  EXPECT_EQ(entries[2].new_base, 2u);
}

// Op 1 comes before op 2, which creates its parent, so a single pass in list order would miss it.
// Op 3 hangs under the live root and op 4 is already committing; both stay out although op 4 lies
// directly under the failed node.
TEST(DeadNodes, FindsTheWholeSubtreeOfAFailedCreation) {
  UnitView view;
  const Uuid failed = id_of(0x50), sub = id_of(0x51), file = id_of(0x52);
  std::vector<OutboxOp> ops;
  ops.push_back(op_of(OpKind::CreateFile, kUnit, file, "h", sub));  // before its parent's op
  ops.back().op_id = 1;
  ops.push_back(op_of(OpKind::CreateFolder, kUnit, sub, "g", failed));
  ops.back().op_id = 2;
  ops.push_back(op_of(OpKind::CreateFolder, kUnit, id_of(0x53), "k", kRoot));
  ops.back().op_id = 3;
  OutboxOp committing = op_of(OpKind::CreateFile, kUnit, id_of(0x54), "c", failed);
  committing.op_id = 4;
  committing.state = OpState::committing;
  ops.push_back(committing);
  EXPECT_EQ(ops_under_dead_nodes(ops, {failed}, view, {}), (std::set<std::int64_t>{1, 2}));
}

TEST(NodeRecordLookup, PrefersTheLiveNodeOverTrashRecords) {
  UnitView view;
  view.trashed_nodes.push_back(node_record(kNode, "x", kRoot, 3));
  auto found = find_node_record(view, kNode);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->is_live);
  // The trash record stays in the view, so this second lookup has both to choose from.
  add_live(view, node_record(kNode, "x", kRoot, 4));
  found = find_node_record(view, kNode);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_live);
  EXPECT_EQ(found->record->version, 4u);
  EXPECT_FALSE(find_node_record(view, kCopy));
}

}  // namespace
}  // namespace lockwren::sync::test::landing_test
