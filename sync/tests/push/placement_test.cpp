/*
 * Checks the decisions a push makes when it places an op in a folder tree: the parent it ends up
 * under, a name that is free there, the opening of its node key, and the texts reported when the
 * server's state wins. The placement tests build a small in-memory tree and pass it to the
 * functions directly, with no database or server. The parent and name tests run from tables, so a
 * new rule is usually one more row. The key test seals with real random keys, because it depends
 * on a seal failing under the wrong node id.
 */
#include <gtest/gtest.h>

#include <lockwren/core/envelope.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/push/placement.hpp>

#include "view_fixture.hpp"

namespace lockwren::sync::test::placement_test {
namespace {

const Uuid kUnit = id_of(0x01);
const Uuid kRoot = id_of(0x20);
const Uuid kFolder = id_of(0x21);
const Uuid kFile = id_of(0x22);
const Uuid kTrashedFolder = id_of(0x23);
const Uuid kNew = id_of(0x24);
const Uuid kGone = id_of(0x25);
const Uuid kOldName = id_of(0x26);

// The root holds Docs, Docs holds a.txt, and a second folder sits in the trashed list instead of
// among the live nodes. kNew, kOldName and kGone are left out, so a test that names them depends
// on its own sets or on the id being unknown.
client::tree::UnitView placed_view() {
  client::tree::UnitView view;
  view.root_node = kRoot;
  add_live(view, node_record(kRoot, "", std::nullopt, 1, 0, core::NodeKind::Folder));
  add_live(view, node_record(kFolder, "Docs", kRoot, 2, 0, core::NodeKind::Folder));
  add_live(view, node_record(kFile, "a.txt", kFolder, 3));
  view.trashed_nodes.push_back(node_record(kTrashedFolder, "old", kRoot, 4, 0, core::NodeKind::Folder));
  return view;
}

struct ParentCase {
  const char* name;
  std::optional<Uuid> parent;
  std::optional<Uuid> expected;
};

class EffectiveParent : public ::testing::TestWithParam<ParentCase> {};

TEST_P(EffectiveParent, GoesToTheRootUnlessTheParentIsAUsableFolder) {
  // The three inputs overrule the view: kNew is accepted as a parent although the view lacks it,
  // because this batch creates it, and kFolder is refused although the view still has it live,
  // because this batch removes it.
  const IdSet created{kNew};
  const IdSet removed{kFolder};
  const RemapMap remaps{{kOldName, kNew}};
  auto view = placed_view();
  EXPECT_EQ(effective_parent(view, remaps, created, removed, GetParam().parent), GetParam().expected);
}

// The first row needs two steps: kOldName is remapped to kNew, and kNew is then found among the
// created ids. The rows for a removed folder, a file, a trashed folder, an unknown id and no
// parent at all fall back to the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveParent,
    ::testing::Values(ParentCase{"remapped_to_created", kOldName, kNew}, ParentCase{"removed_by_batch", kFolder, kRoot},
                      ParentCase{"live_file", kFile, kRoot}, ParentCase{"trashed_folder", kTrashedFolder, kRoot},
                      ParentCase{"unknown", kGone, kRoot}, ParentCase{"no_parent", std::nullopt, kRoot},
                      ParentCase{"live_folder", kRoot, kRoot}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameClash, IgnoresLetterCaseAndNeverReportsTheParentItself) {
  auto view = placed_view();
  EXPECT_EQ(find_name_clash(view, kFolder, name_bytes("A.TXT")), kFile);
  // The same name is free in the root, because a.txt lives in Docs: a clash is looked for among
  // one folder's children, not in the whole unit.
  EXPECT_FALSE(find_name_clash(view, kRoot, name_bytes("a.txt")));
  // This node is its own parent, so it is listed among its own children under the very name asked
  // for. It must still not count as a clash with itself.
  add_live(view, node_record(kNew, "self", kNew, 5, 0, core::NodeKind::Folder));
  EXPECT_FALSE(find_name_clash(view, kNew, name_bytes("self")));
}

struct FreeNameCase {
  const char* name;
  std::vector<std::string> taken;
  std::string wanted;
  std::string expected;
};

class FreeName : public ::testing::TestWithParam<FreeNameCase> {};

TEST_P(FreeName, PicksTheFirstFreeConflictName) {
  client::tree::UnitView view;
  std::uint8_t next = 0x60;
  for (const auto& taken : GetParam().taken) add_live(view, node_record(id_of(next++), taken, kRoot, 1));
  const core::Bytes chosen = free_name_in_folder(view, kRoot, name_bytes(GetParam().wanted), "laptop", "14-12-2026");
  EXPECT_EQ(std::string(chosen.begin(), chosen.end()), GetParam().expected);
}

// The conflict text goes before the extension, and the counter goes inside the parentheses: with
// both a.txt and its first conflict name taken, the next try ends in ", 2).txt". The dot that
// starts .profile does not begin an extension, so there the text goes at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeName,
    ::testing::Values(FreeNameCase{"free", {"b.txt"}, "a.txt", "a.txt"},
                      FreeNameCase{"first", {"a.txt"}, "a.txt", "a (conflict van laptop, 14-12-2026).txt"},
                      FreeNameCase{"second",
                                   {"a.txt", "a (conflict van laptop, 14-12-2026).txt"},
                                   "a.txt",
                                   "a (conflict van laptop, 14-12-2026, 2).txt"},
                      FreeNameCase{
                          "leading_dot", {".profile"}, ".profile", ".profile (conflict van laptop, 14-12-2026)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpKey, OpensAtTheSecondAttemptForAKeySealedBeforeTheEffectiveNode) {
  const core::FolderKeyRing ring = core::new_folder_key_ring(kUnit, core::system_random());
  core::Key32 node_key;
  core::system_random().fill(node_key.mutable_view());
  const core::FolderKey folder_key = core::current_folder_key(ring);
  OutboxOp op = op_of(OpKind::Modify, kUnit, kFile);
  // The seal is bound to kFile through its associated data. Once the effective node is kNew, an
  // attempt under that id fails, and the key opens under the op's own node id.
  op.wrapped_node_key = core::seal_with_folder_key(folder_key.key, folder_key.generation,
                                                   core::node_key_aad(kUnit, kFile), node_key, core::system_random());
  op.effective_node_id = kNew;
  auto opened = open_op_key(op, ring);
  ASSERT_TRUE(opened);
  EXPECT_EQ(key_digest(opened->node_key), key_digest(node_key));
  // Now neither the effective id nor the op's own id matches the sealed one, so both attempts fail
  // and the error is the fixed Crypto text.
  op.node_id = kGone;
  opened = open_op_key(op, ring);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), SyncError(SyncError::Crypto{std::string(kOpKeyUnopenedText)}));
  op.wrapped_node_key.reset();
  EXPECT_FALSE(open_op_key(op, ring));
}

TEST(RemoteWins, ReasonTextsByKind) {
  EXPECT_EQ(remote_wins_reason_text(OpKind::Rename),
            "Dit onderdeel bestaat niet meer op de server; de hernoeming is vervallen.");
  EXPECT_EQ(remote_wins_reason_text(OpKind::Delete), "Dit onderdeel was al verwijderd.");
  EXPECT_EQ(remote_wins_reason_text(OpKind::Modify), "Dezelfde inhoud stond er al.");
  // 0xFF can't occur in UTF-8, so it comes out as the replacement character, the bytes EF BF BD,
  // while the valid "a" before it is kept.
  const core::Bytes broken{'a', 0xFF};
  EXPECT_EQ(remote_wins_outcome(kUnit, kFile, "r", broken),
            (OpOutcome{OpOutcome::RemoteWins{kUnit, kFile, "r", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"}}));
}

TEST(FolderChanged, KeepsTheOpsNameAsOldNameWhenItHasOne) {
  // This op carries no name, so the current name fills both name fields. Once the op has one,
  // old_name is taken from the op.
  OutboxOp op = op_of(OpKind::Delete, kUnit, kFolder);
  EXPECT_EQ(folder_changed_outcome(op, name_bytes("Now")),
            (RemoteWinsTexts{std::string(kFolderChangedText), "Now", "Now"}));
  op.name = name_bytes("Then");
  EXPECT_EQ(folder_changed_outcome(op, name_bytes("Now")).old_name, "Then");
}

}  // namespace
}  // namespace lockwren::sync::test::placement_test
