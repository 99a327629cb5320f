// Conflict resolution of a push batch against a unit view: the tables of
// local changes meeting remote ones, and the same batch read from a real
// outbox.
#include "push/conflicts.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include "outbox_fixture.hpp"
#include "push/push_batch_ops.hpp"
#include "view_fixture.hpp"

namespace lockwren::sync::conflicts_test {
namespace {

using namespace lockwren::sync::test;
using client::tree::UnitView;
using core::NodeKind;

// The code builds one small unit tree in memory, runs resolve_conflicts over batches of queued
// operations, and compares the resolution per operation with a written expectation. Table rows
// hold the batches; a parameterised test turns a row into outbox operations, optionally edits a
// fresh view, and checks resolutions, successor operations and effective node ids. Later tests
// check processing order, repeatability and the lookups behind the decisions by calling those
// directly. The final test takes its batch from a database, with its operations tied to a move
// before the batch is read.
const Uuid kUnit = kOpsUnit;
// Both the user and the writer differ between the two identities, so a version made by one cannot
// pass for a version of the other on either field.
const Uuid kMeUser = id_of(0x01);
const Uuid kMeWriter = id_of(0x02);
const Uuid kOtherUser = id_of(0x03);
const Uuid kOtherWriter = id_of(0x04);

// Ids 0x20 to 0x2d are live in unit_view(), 0x30 and 0x31 are in its trash, and 0x40 and 0x41 are
// absent from it, so a create can use them for new nodes. A row that creates with a live id, such
// as kReport, stands for a create that landed before.
const Uuid kRoot = id_of(0x20);
const Uuid kDocs = id_of(0x21);
const Uuid kReport = id_of(0x22);
const Uuid kOwnFile = id_of(0x23);
const Uuid kPhoto = id_of(0x24);
const Uuid kCafe = id_of(0x25);
const Uuid kProjects = id_of(0x26);
const Uuid kPlan = id_of(0x27);
const Uuid kAddedElsewhere = id_of(0x28);
const Uuid kArchive = id_of(0x29);
const Uuid kOld = id_of(0x2a);
const Uuid kShared = id_of(0x2b);
const Uuid kRenamed = id_of(0x2c);
const Uuid kSub = id_of(0x2d);
const Uuid kGoneFile = id_of(0x30);
const Uuid kGoneFolder = id_of(0x31);
const Uuid kNewA = id_of(0x40);
const Uuid kNewB = id_of(0x41);

// Both values end up in the names of conflict copies. The tests pass them in rather than reading a
// clock, so the expected names can be written out in full.
const std::string kFirst = "sam";
const std::string kDate = "05-03-2026";

// Adds one version record and then fills in its name and parent through back(), so it depends on
// add_version having appended that record last. The content byte stands for a whole content hash:
// equal bytes mean equal content, which is how a rename without an edit is written.
void add_history(UnitView& view, const Uuid& node, std::uint64_t seq, std::uint8_t content, std::string name,
                 std::optional<Uuid> parent, bool mine) {
  add_version(view, node, seq, content, mine ? kMeUser : kOtherUser, mine ? kMeWriter : kOtherWriter);
  view.versions[node].back().meta.name = std::move(name);
  view.versions[node].back().meta.parent = parent;
}

// Root
// ├── Docs: rapport.docx (v3 mine, v5 someone else's content), eigen.txt (v4,
// │   v6 both mine), Foto.JPG, notities.txt (v2 "notes.txt" mine, renamed at
// │   v8 by someone else), Sub/
// ├── Café.txt (composed é)
// ├── Projecten/: plan.txt, nieuw.txt (added elsewhere at v8)
// ├── Archief/: oud.txt
// └── Gedeeld (a mount point)
// Trash: weg.txt (was in Docs), "Oude map" (was in Root).
UnitView unit_view() {
  // Returned by value and rebuilt per test, so a tweak to the view in one case cannot leak into
  // another. The table expectations depend on the version numbers and content bytes below;
  // changing one changes which side counts as newer or equal.
  UnitView view;
  view.folder_id = kUnit;
  view.root_node = kRoot;
  add_live(view, node_record(kRoot, "", std::nullopt, 1, 0, NodeKind::Folder));
  add_live(view, node_record(kDocs, "Docs", kRoot, 2, 0, NodeKind::Folder));
  // The live record repeats the version and content byte of the last history entry, here 5 and 5.
  // Keep the two in step, or the current state and the history would tell different stories about
  // the same node.
  add_live(view, node_record(kReport, "rapport.docx", kDocs, 5, 5));
  add_history(view, kReport, 3, 3, "rapport.docx", kDocs, true);
  add_history(view, kReport, 5, 5, "rapport.docx", kDocs, false);
  // Versions 4 and 6 are both made by this device. An edit or deletion based on version 4
  // therefore meets a later version that is not a conflict, provided the pass is told who this
  // device is.
  add_live(view, node_record(kOwnFile, "eigen.txt", kDocs, 6, 6));
  add_history(view, kOwnFile, 4, 4, "eigen.txt", kDocs, true);
  add_history(view, kOwnFile, 6, 6, "eigen.txt", kDocs, true);
  // The upper-case extension lets "foto.jpg" and "FOTO.jpg" collide with this node through case
  // folding. Content 0x24 is what create_meets_the_same_content offers again, and that create is
  // dropped because the content is already there.
  add_live(view, node_record(kPhoto, "Foto.JPG", kDocs, 2, 0x24));
  // Here é is the single code point c3 a9. A test row spells it as e followed by the combining
  // accent cc 81, so the two names differ in bytes but must give the same name key.
  add_live(view, node_record(kCafe, "Caf\xc3\xa9.txt", kRoot, 2, 0x25));
  add_live(view, node_record(kProjects, "Projecten", kRoot, 7, 0, NodeKind::Folder));
  add_live(view, node_record(kPlan, "plan.txt", kProjects, 3, 0x27));
  // No row of the table deletes this file, so a batch that deletes plan.txt and Projecten still
  // leaves something in the folder. That is why the folder's deletion loses, and the deletion of
  // plan.txt with it.
  add_live(view, node_record(kAddedElsewhere, "nieuw.txt", kProjects, 8, 0x28));
  add_live(view, node_record(kArchive, "Archief", kRoot, 3, 0, NodeKind::Folder));
  add_live(view, node_record(kOld, "oud.txt", kArchive, 3, 0x2a));
  // The mount id makes this folder unusable as a parent for new items: a file put into it is
  // placed in the root instead, where its name can then collide with Café.txt.
  auto shared = node_record(kShared, "Gedeeld", kRoot, 3, 0, NodeKind::Folder);
  shared.mount = id_of(0x77);
  add_live(view, shared);
  add_live(view, node_record(kRenamed, "notities.txt", kDocs, 8, 0x2c));
  // Both versions carry content 0x2c and only the name changes, so an operation based on version 2
  // meets a pure rename by the other writer. The old name matters too: remote_wins reports
  // "notes.txt" against "notities.txt".
  add_history(view, kRenamed, 2, 0x2c, "notes.txt", kDocs, true);
  add_history(view, kRenamed, 8, 0x2c, "notities.txt", kDocs, false);
  add_live(view, node_record(kSub, "Sub", kDocs, 4, 0, NodeKind::Folder));
  // Trashed records keep the parent they had, which lets a restore find its way back without a
  // parent in the operation. Version 9 is also the number that the purge case refers to.
  view.trashed_nodes.push_back(node_record(kGoneFile, "weg.txt", kDocs, 9, 0x30));
  view.trashed_nodes.push_back(node_record(kGoneFolder, "Oude map", kRoot, 4, 0, NodeKind::Folder));
  return view;
}

// One table row for an operation. Rows use designated initialisers, which must follow declaration
// order, so moving a field here breaks the rows. The id is more than a label: recreate_id derives
// the new node id from it, so another id gives another expected node.
struct Op {
  std::int64_t id = 0;
  OpKind kind = OpKind::CreateFile;
  Uuid node{};
  std::string name;
  std::optional<Uuid> parent;
  std::optional<std::uint64_t> base;
  // Kept apart from base so a row can combine them freely. Base 3 with base_hash 5 describes an
  // edit that began from the content that version 5 still has, although the version number has
  // moved on.
  std::optional<std::uint8_t> base_hash;
  std::optional<std::uint8_t> hash;
  std::uint8_t successor = kNoSuccessor;
};

// Widens the one-byte hashes to full ones and leaves an unset hash unset, which is different from
// a hash of zero. Rows may leave name and parent out as well; the resolution then has to take them
// from the view, as the deletion rows show.
OutboxOp outbox_op(const Op& row) {
  OutboxOp op = op_of(row.kind, kUnit, row.node, row.name, row.parent);
  op.op_id = row.id;
  op.base_version = row.base;
  if (row.base_hash) op.base_content_hash = hash_of(*row.base_hash);
  if (row.hash) op.content_hash = hash_of(*row.hash);
  op.successor = row.successor;
  return op;
}

// Keeps the row order, because the order of operations in a batch is itself under test: a deletion
// before or after its children, or a file queued before its folder.
std::vector<OutboxOp> batch_of(const std::vector<Op>& rows) {
  std::vector<OutboxOp> batch;
  for (const auto& row : rows) batch.push_back(outbox_op(row));
  return batch;
}

// These helpers build expected values that are compared whole. A ConflictCopy must match in its
// name, an ApplyMerged in name and parent, and a RemoteWins in reason and both names, not just in
// the kind of outcome.
Resolution apply() { return Resolution{Resolution::Apply{}}; }
Resolution drop() { return Resolution{Resolution::Drop{}}; }
Resolution recreate() { return Resolution{Resolution::Recreate{}}; }
Resolution copy_named(std::string name) { return Resolution{Resolution::ConflictCopy{std::move(name)}}; }
Resolution merged(std::string name, const Uuid& parent) {
  return Resolution{Resolution::ApplyMerged{std::move(name), parent}};
}
Resolution merge_into(const Uuid& into) { return Resolution{Resolution::MergeInto{into}}; }
Resolution remote_wins(std::string_view reason, std::string old_name, std::string new_name) {
  return Resolution{Resolution::RemoteWins{std::string(reason), std::move(old_name), std::move(new_name)}};
}

// Gives lookup by operation id and loses the order in which the pass took the operations. A test
// about that order has to read the list itself.
std::map<std::int64_t, Resolution> by_op(const ResolutionList& list) {
  std::map<std::int64_t, Resolution> result;
  for (const auto& [op_id, resolution] : list) result.emplace(op_id, resolution);
  return result;
}

// The set names the deletions that belong to a move. It is empty by default, so deletions are then
// treated as plain ones and this device's own later versions do not stop them.
std::optional<OwnIdentity> me(std::set<std::int64_t> move_deletes = {}) {
  return OwnIdentity{kMeUser, kMeWriter, std::move(move_deletes)};
}

// The members are filled by position, so a row that needs the tweak must spell out those before
// it. The successors are compared as a complete set, and leaving them empty asserts that there are
// none; expected and effective are checked only for the operations they list.
struct ConflictCase {
  const char* name;
  std::vector<Op> ops;
  std::map<std::int64_t, Resolution> expected;
  std::set<std::int64_t> successors = {};
  std::map<std::int64_t, Uuid> effective = {};  // the ones worth checking
  bool own = true;
  std::function<void(UnitView&)> tweak = {};
};

class ResolveConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(ResolveConflicts, EachOperationGetsItsResolution) {
  const ConflictCase& c = GetParam();
  UnitView view = unit_view();
  // A row without a tweak holds an empty std::function, and calling that would throw. The edit has
  // to come before the pass, which gets the view as its input.
  if (c.tweak) c.tweak(view);
  RemapMap remaps;
  const auto result = resolve_conflicts(view, batch_of(c.ops), remaps, kFirst, kDate, c.own ? me() : std::nullopt);
  // Catches an operation that got no answer, or an extra one, even where the row does not list it.
  // The row that moves plan.txt into Archief and then deletes it leaves operation 10 out of its
  // expectations and relies on this count.
  EXPECT_EQ(result.resolutions.size(), c.ops.size());
  const auto got = by_op(result.resolutions);
  for (const auto& [op_id, expected] : c.expected) {
    // Stops the test here when the answer is missing, since at() on the next line would throw and
    // hide which operation it was.
    ASSERT_TRUE(got.contains(op_id)) << op_id;
    EXPECT_EQ(got.at(op_id), expected) << "op " << op_id << ": " << resolution_name(got.at(op_id));
  }
  EXPECT_EQ(result.successor_ops, c.successors);
  for (const auto& [op_id, node] : c.effective) EXPECT_EQ(result.effective_nodes.at(op_id), node) << op_id;
}

// The mark goes before the extension. The stem and extension keep the spelling of the local
// operation, not that of the file already in the folder.
const std::string kReportCopy = "rapport (conflict van sam, 05-03-2026).docx";
// Lower case because the operation says foto.jpg while the folder holds Foto.JPG. When a second
// create, Foto.jpg, follows in the same batch, its copy name would fold to this same key, so it
// becomes "Foto (conflict van sam, 05-03-2026, 2).jpg".
const std::string kPhotoCopy = "foto (conflict van sam, 05-03-2026).jpg";

// The edits of rapport.docx show how the choice falls. With base 3, base content 3 and new content
// 9, the current content 5 matches neither, so the edit becomes a copy under a new id. With new
// content 5 it is dropped, as nothing is left to send. With base content 5 it is merged onto the
// current file, and with base version 5 it is applied as it stands. The case names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tables, ResolveConflicts,
    ::testing::Values(
        // Both devices edit one file.
        ConflictCase{"both_edit_one_file",
                     {{.id = 10,
                       .kind = OpKind::Modify,
                       .node = kReport,
                       .name = "rapport.docx",
                       .parent = kDocs,
                       .base = 3,
                       .base_hash = 3,
                       .hash = 9}},
                     {{10, copy_named(kReportCopy)}},
                     {},
                     {{10, recreate_id(kUnit, kReport, 10)}}},
        ConflictCase{"edit_on_the_current_version",
                     {{.id = 10, .kind = OpKind::Modify, .node = kReport, .base = 5, .base_hash = 5, .hash = 9}},
                     {{10, apply()}},
                     {},
                     {{10, kReport}}},
        ConflictCase{"edit_to_the_content_already_there",
                     {{.id = 10, .kind = OpKind::Modify, .node = kReport, .base = 3, .base_hash = 3, .hash = 5}},
                     {{10, drop()}}},
        ConflictCase{"remote_change_kept_the_base_content",
                     {{.id = 10, .kind = OpKind::Modify, .node = kReport, .base = 3, .base_hash = 5, .hash = 9}},
                     {{10, merged("rapport.docx", kDocs)}}},
        ConflictCase{"later_versions_all_made_here",
                     {{.id = 10, .kind = OpKind::Modify, .node = kOwnFile, .base = 4, .base_hash = 4, .hash = 9}},
                     {{10, merged("eigen.txt", kDocs)}}},
        ConflictCase{"later_versions_made_here_but_no_identity",
                     {{.id = 10,
                       .kind = OpKind::Modify,
                       .node = kOwnFile,
                       .name = "eigen.txt",
                       .base = 4,
                       .base_hash = 4,
                       .hash = 9}},
                     {{10, copy_named("eigen (conflict van sam, 05-03-2026).txt")}},
                     {},
                     {},
                     false},
        ConflictCase{"edit_of_a_file_deleted_elsewhere",
                     {{.id = 10,
                       .kind = OpKind::Modify,
                       .node = kGoneFile,
                       .name = "weg.txt",
                       .parent = kDocs,
                       .base = 9,
                       .base_hash = 0x30,
                       .hash = 9}},
                     {{10, recreate()}},
                     {10},
                     {{10, recreate_id(kUnit, kGoneFile, 10)}}},
        ConflictCase{"edit_of_a_deleted_file_whose_name_is_taken",
                     {{.id = 10,
                       .kind = OpKind::Modify,
                       .node = kGoneFile,
                       .name = "foto.jpg",
                       .parent = kDocs,
                       .base = 9,
                       .hash = 9}},
                     {{10, copy_named(kPhotoCopy)}},
                     {10}},
        // The recreated file needs its folder, so the folder stays.
        ConflictCase{"edit_of_a_deleted_file_keeps_its_folder",
                     {{.id = 10, .kind = OpKind::Delete, .node = kOld, .base = 3},
                      {.id = 11, .kind = OpKind::Delete, .node = kArchive, .base = 3},
                      {.id = 12,
                       .kind = OpKind::Modify,
                       .node = kGoneFile,
                       .name = "weg.txt",
                       .parent = kArchive,
                       .base = 9,
                       .hash = 9}},
                     {{10, remote_wins(kFolderChangedText, "oud.txt", "oud.txt")},
                      {11, remote_wins(kFolderChangedText, "Archief", "Archief")},
                      {12, recreate()}},
                     {12}},
        ConflictCase{"edit_whose_recreated_id_another_device_already_made",
                     {{.id = 10,
                       .kind = OpKind::Modify,
                       .node = kGoneFile,
                       .name = "weg.txt",
                       .parent = kDocs,
                       .base = 9,
                       .hash = 9,
                       .successor = kSuccessorNewId}},
                     {{10, drop()}},
                     {10},
                     {{10, recreate_id(kUnit, kGoneFile, 10)}},
                     true,
                     [](UnitView& view) {
                       // The id follows from unit, node and operation id, so the case can place
                       // the recreated file in the view beforehand. It holds content 9, the same
                       // as the edit, so the edit is dropped instead of making a second file; the
                       // operation still counts as a successor and still points to that id.
                       add_live(view, node_record(recreate_id(kUnit, kGoneFile, 10), "weg.txt", kDocs, 12, 9));
                     }},
        // One renames while the other deletes.
        ConflictCase{
            "rename_of_a_file_deleted_elsewhere",
            {{.id = 10, .kind = OpKind::Rename, .node = kGoneFile, .name = "nieuw.txt", .parent = kDocs, .base = 9}},
            {{10, drop()}}},
        ConflictCase{"delete_of_a_file_renamed_elsewhere",
                     {{.id = 10, .kind = OpKind::Delete, .node = kRenamed, .name = "notes.txt", .base = 2}},
                     {{10, remote_wins(kFileChangedText, "notes.txt", "notities.txt")}}},
        ConflictCase{"delete_without_name_of_a_file_changed_elsewhere",
                     {{.id = 10, .kind = OpKind::Delete, .node = kReport, .base = 3}},
                     {{10, remote_wins(kFileChangedText, "rapport.docx", "rapport.docx")}}},
        ConflictCase{"delete_of_a_file_changed_only_here",
                     {{.id = 10, .kind = OpKind::Delete, .node = kOwnFile, .base = 4}},
                     {{10, apply()}}},
        ConflictCase{
            "rename_of_a_file_renamed_elsewhere",
            {{.id = 10, .kind = OpKind::Rename, .node = kRenamed, .name = "n.txt", .parent = kDocs, .base = 2}},
            {{10, remote_wins(kRenamedElsewhereText, "n.txt", "notities.txt")}}},
        ConflictCase{
            "rename_of_a_file_whose_content_changed_elsewhere",
            {{.id = 10, .kind = OpKind::Rename, .node = kReport, .name = "verslag.docx", .parent = kDocs, .base = 3}},
            {{10, merged("verslag.docx", kDocs)}}},
        ConflictCase{
            "rename_of_a_file_this_batch_deletes",
            {{.id = 10, .kind = OpKind::Delete, .node = kPlan, .base = 3},
             {.id = 11, .kind = OpKind::Rename, .node = kPlan, .name = "p.txt", .parent = kProjects, .base = 3}},
            {{10, apply()}, {11, drop()}}},
        ConflictCase{"rename_of_a_folder_into_itself",
                     {{.id = 10, .kind = OpKind::Rename, .node = kDocs, .name = "Docs", .parent = kSub, .base = 2}},
                     {{10, remote_wins(kRenamedElsewhereText, "Docs", "Docs")}}},
        // A folder deleted while a child is added.
        ConflictCase{"folder_deleted_while_a_child_was_added_elsewhere",
                     {{.id = 10, .kind = OpKind::Delete, .node = kPlan, .base = 3},
                      {.id = 11, .kind = OpKind::Delete, .node = kProjects, .base = 7}},
                     {{10, remote_wins(kFolderChangedText, "plan.txt", "plan.txt")},
                      {11, remote_wins(kFolderChangedText, "Projecten", "Projecten")}}},
        ConflictCase{"folder_deleted_with_everything_in_it",
                     {{.id = 10, .kind = OpKind::Delete, .node = kArchive, .base = 3},
                      {.id = 11, .kind = OpKind::Delete, .node = kOld, .base = 3}},
                     {{10, apply()}, {11, apply()}}},
        // The folder's deletion comes first, but its subfolder is decided
        // before it.
        ConflictCase{"folder_tree_deleted_deepest_first",
                     {{.id = 10, .kind = OpKind::Delete, .node = kDocs, .base = 2},
                      {.id = 11, .kind = OpKind::Delete, .node = kSub, .base = 4},
                      {.id = 12, .kind = OpKind::Delete, .node = kReport, .base = 5},
                      {.id = 13, .kind = OpKind::Delete, .node = kOwnFile, .base = 6},
                      {.id = 14, .kind = OpKind::Delete, .node = kPhoto, .base = 2},
                      {.id = 15, .kind = OpKind::Delete, .node = kRenamed, .base = 8}},
                     {{10, apply()}, {11, apply()}, {12, apply()}, {13, apply()}, {14, apply()}, {15, apply()}}},
        ConflictCase{"folder_tree_deletion_loses_with_one_file_changed_elsewhere",
                     {{.id = 10, .kind = OpKind::Delete, .node = kDocs, .base = 2},
                      {.id = 11, .kind = OpKind::Delete, .node = kSub, .base = 4},
                      {.id = 12, .kind = OpKind::Delete, .node = kReport, .base = 3},
                      {.id = 13, .kind = OpKind::Delete, .node = kOwnFile, .base = 6},
                      {.id = 14, .kind = OpKind::Delete, .node = kPhoto, .base = 2},
                      {.id = 15, .kind = OpKind::Delete, .node = kRenamed, .base = 8}},
                     {{10, remote_wins(kFolderChangedText, "Docs", "Docs")},
                      {11, remote_wins(kFolderChangedText, "Sub", "Sub")},
                      {12, remote_wins(kFolderChangedText, "rapport.docx", "rapport.docx")},
                      {13, remote_wins(kFolderChangedText, "eigen.txt", "eigen.txt")},
                      {14, remote_wins(kFolderChangedText, "Foto.JPG", "Foto.JPG")},
                      {15, remote_wins(kFolderChangedText, "notities.txt", "notities.txt")}}},
        ConflictCase{"folder_deleted_while_this_batch_adds_a_child",
                     {{.id = 10, .kind = OpKind::Delete, .node = kOld, .base = 3},
                      {.id = 11, .kind = OpKind::Delete, .node = kArchive, .base = 3},
                      {.id = 12,
                       .kind = OpKind::CreateFile,
                       .node = kNewA,
                       .name = "nieuw.txt",
                       .parent = kArchive,
                       .hash = 0x41}},
                     {{10, remote_wins(kFolderChangedText, "oud.txt", "oud.txt")},
                      {11, remote_wins(kFolderChangedText, "Archief", "Archief")},
                      {12, apply()}}},
        // What the batch moves into the folder it also deletes: nothing stays.
        ConflictCase{
            "folder_deleted_after_this_batch_moved_a_file_in_and_deleted_it",
            {{.id = 10, .kind = OpKind::Rename, .node = kPlan, .name = "plan.txt", .parent = kArchive, .base = 3},
             {.id = 11, .kind = OpKind::Delete, .node = kPlan, .base = 3},
             {.id = 12, .kind = OpKind::Delete, .node = kOld, .base = 3},
             {.id = 13, .kind = OpKind::Delete, .node = kArchive, .base = 3}},
            {{11, apply()}, {12, apply()}, {13, apply()}}},
        ConflictCase{"child_added_here_to_a_folder_deleted_elsewhere",
                     {{.id = 10,
                       .kind = OpKind::CreateFile,
                       .node = kNewA,
                       .name = "a.txt",
                       .parent = kGoneFolder,
                       .hash = 0x41}},
                     {{10, apply()}},
                     {},
                     {{10, kNewA}}},
        ConflictCase{"file_put_into_a_mount_point_goes_to_the_root",
                     {{.id = 10,
                       .kind = OpKind::CreateFile,
                       .node = kNewA,
                       .name = "Caf\xc3\xa9.TXT",
                       .parent = kShared,
                       .hash = 0x41}},
                     {{10, copy_named("Caf\xc3\xa9 (conflict van sam, 05-03-2026).TXT")}}},
        // Two creates with the same name key.
        ConflictCase{
            "create_meets_a_case_variant",
            {{.id = 10, .kind = OpKind::CreateFile, .node = kNewA, .name = "foto.jpg", .parent = kDocs, .hash = 0x41}},
            {{10, copy_named(kPhotoCopy)}},
            {},
            {{10, kNewA}}},
        ConflictCase{"create_meets_a_normalisation_variant",
                     {{.id = 10,
                       .kind = OpKind::CreateFile,
                       .node = kNewA,
                       .name = "Cafe\xcc\x81.txt",
                       .parent = kRoot,
                       .hash = 0x41}},
                     {{10, copy_named("Cafe\xcc\x81 (conflict van sam, 05-03-2026).txt")}}},
        ConflictCase{
            "create_meets_the_same_content",
            {{.id = 10, .kind = OpKind::CreateFile, .node = kNewA, .name = "FOTO.jpg", .parent = kDocs, .hash = 0x24}},
            {{10, drop()}}},
        ConflictCase{
            "two_creates_of_one_name_in_one_batch",
            {{.id = 10, .kind = OpKind::CreateFile, .node = kNewA, .name = "foto.jpg", .parent = kDocs, .hash = 0x41},
             {.id = 11, .kind = OpKind::CreateFile, .node = kNewB, .name = "Foto.jpg", .parent = kDocs, .hash = 0x42}},
            {{10, copy_named(kPhotoCopy)}, {11, copy_named("Foto (conflict van sam, 05-03-2026, 2).jpg")}}},
        ConflictCase{"two_new_folders_of_one_name_key",
                     {{.id = 10, .kind = OpKind::CreateFolder, .node = kNewA, .name = "Nieuw", .parent = kRoot},
                      {.id = 11, .kind = OpKind::CreateFolder, .node = kNewB, .name = "NIEUW", .parent = kRoot}},
                     {{10, apply()}, {11, merge_into(kNewA)}},
                     {11},
                     {{11, kNewA}}},
        ConflictCase{"new_folder_meets_a_remote_folder",
                     {{.id = 10, .kind = OpKind::CreateFolder, .node = kNewA, .name = "docs", .parent = kRoot}},
                     {{10, merge_into(kDocs)}},
                     {10},
                     {{10, kDocs}}},
        ConflictCase{"new_folder_meets_a_file",
                     {{.id = 10, .kind = OpKind::CreateFolder, .node = kNewA, .name = "FOTO.jpg", .parent = kDocs}},
                     {{10, copy_named("FOTO (conflict van sam, 05-03-2026).jpg")}}},
        ConflictCase{"merge_undone_when_the_folder_is_deleted_again",
                     {{.id = 10, .kind = OpKind::CreateFolder, .node = kNewA, .name = "Nieuw", .parent = kRoot},
                      {.id = 11, .kind = OpKind::CreateFolder, .node = kNewB, .name = "nieuw", .parent = kRoot},
                      {.id = 12, .kind = OpKind::Delete, .node = kNewA}},
                     {{10, drop()}, {11, drop()}, {12, drop()}}},
        ConflictCase{
            "file_into_a_folder_created_later_in_the_batch",
            {{.id = 10, .kind = OpKind::CreateFile, .node = kNewB, .name = "x.txt", .parent = kNewA, .hash = 0x42},
             {.id = 11, .kind = OpKind::CreateFolder, .node = kNewA, .name = "Nieuw", .parent = kRoot}},
            {{10, apply()}, {11, apply()}}},
        ConflictCase{"create_landed_before_with_other_content",
                     {{.id = 10,
                       .kind = OpKind::CreateFile,
                       .node = kReport,
                       .name = "rapport.docx",
                       .parent = kDocs,
                       .hash = 9}},
                     {{10, copy_named(kReportCopy)}}},
        // Restores.
        ConflictCase{
            "restore_into_a_name_taken_since",
            {{.id = 10, .kind = OpKind::CreateFile, .node = kNewA, .name = "WEG.txt", .parent = kDocs, .hash = 0x41},
             {.id = 11, .kind = OpKind::Restore, .node = kGoneFile}},
            {{10, apply()}, {11, merged("weg.txt (hersteld)", kDocs)}}},
        ConflictCase{"restore_of_a_purged_version",
                     {{.id = 10, .kind = OpKind::Restore, .node = kGoneFile}},
                     {{10, drop()}},
                     {},
                     {},
                     true,
                     [](UnitView& view) {
                       // The pair is a node and a version, and 9 is the version of the trashed
                       // weg.txt. The trash record itself stays in the view, so the restore is
                       // dropped because of this entry and not because the file is unknown.
                       view.purged.insert({kGoneFile, 9});
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveConflicts, TheProcessingOrderPutsAFolderBeforeWhatGoesIntoIt) {
  const auto view = unit_view();
  RemapMap remaps;
  // Operation 1 puts a file into kNewA, a folder that only operation 3 creates. Taken in batch
  // order, its parent would not exist yet when it is decided.
  const auto batch = batch_of({{.id = 1, .kind = OpKind::CreateFile, .node = kNewB, .name = "x", .parent = kNewA},
                               {.id = 2, .kind = OpKind::Modify, .node = kReport, .base = 5},
                               {.id = 3, .kind = OpKind::CreateFolder, .node = kNewA, .name = "N", .parent = kRoot}});
  const auto result = resolve_conflicts(view, batch, remaps, kFirst, kDate);
  // Read from the list, because a map keyed by operation id would come out as 1, 2, 3 whatever the
  // pass did.
  std::vector<std::int64_t> order;
  for (const auto& entry : result.resolutions) order.push_back(entry.first);
  // Operation 3 moves ahead of 1, which needs it, while 1 and 2 keep their order relative to each
  // other.
  EXPECT_EQ(order, (std::vector<std::int64_t>{3, 1, 2}));
}

TEST(ResolveConflicts, TheSameBatchGivesTheSameAnswerAndIdsEveryTime) {
  const auto view = unit_view();
  // The operation ids are out of order on purpose, and the three rows give three kinds of answer:
  // a recreated file, a conflict copy and a merge into an existing folder.
  const auto batch = batch_of(
      {{.id = 12, .kind = OpKind::Modify, .node = kGoneFile, .name = "weg.txt", .parent = kDocs, .base = 9, .hash = 9},
       {.id = 10, .kind = OpKind::Modify, .node = kReport, .name = "rapport.docx", .base = 3, .hash = 9},
       {.id = 11, .kind = OpKind::CreateFolder, .node = kNewA, .name = "docs", .parent = kRoot}});
  // Each pass gets its own empty map, because the pass writes its decisions into the one it is
  // given. With a shared map the second pass would start from the first one's results and the
  // comparison would prove nothing.
  RemapMap first_remaps;
  RemapMap second_remaps;
  const auto first = resolve_conflicts(view, batch, first_remaps, kFirst, kDate, me());
  const auto second = resolve_conflicts(view, batch, second_remaps, kFirst, kDate, me());
  EXPECT_EQ(first.resolutions, second.resolutions);
  EXPECT_EQ(first.successor_ops, second.successor_ops);
  EXPECT_EQ(first.effective_nodes, second.effective_nodes);
  EXPECT_EQ(first_remaps, second_remaps);
  // The caller's map learns what the pass decided.
  const RemapMap expected{
      {kReport, recreate_id(kUnit, kReport, 10)}, {kGoneFile, recreate_id(kUnit, kGoneFile, 12)}, {kNewA, kDocs}};
  // The two edits map to ids derived from their own operation ids, 10 and 12. The new folder maps
  // to kDocs, since "docs" and "Docs" share a name key.
  EXPECT_EQ(first_remaps, expected);
  EXPECT_EQ(successor_kind(first, 11), kSuccessorMergedInto);
  EXPECT_EQ(successor_kind(first, 12), kSuccessorNewId);
  // The edit of rapport.docx has a new id in the map above, yet a conflict copy of a file that
  // still lives is no successor. The edit of the deleted weg.txt is one.
  EXPECT_EQ(successor_kind(first, 10), kNoSuccessor);
}

TEST(RestoredName, MarksAndNumbersTheWholeNameUntilOneIsFree) {
  struct Case {
    std::set<std::string> taken;
    std::string expected;
    // Counts the calls to the free-name check: one for the plain name and one more for each name
    // found taken. Three taken names therefore give 4.
    std::size_t asked;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "verslag.pdf", 1},
           {{"verslag.pdf"}, "verslag.pdf (hersteld)", 2},
           {{"verslag.pdf", "verslag.pdf (hersteld)", "verslag.pdf (hersteld 2)"}, "verslag.pdf (hersteld 3)", 4}}) {
    std::size_t asked = 0;
    // Returns true when the candidate is free. The mark comes after the whole name, extension
    // included, unlike in a conflict copy, and the numbering starts at 2 because the first marked
    // name has no number.
    const auto name = restored_name("verslag.pdf", [&](std::string_view candidate) {
      ++asked;
      return !c.taken.contains(std::string(candidate));
    });
    EXPECT_EQ(name, c.expected);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(ConflictQueries, DepthAncestorsAndTheBatchFilters) {
  const auto view = unit_view();
  // Depth counts the steps up to the root: rapport.docx goes through Docs, so 2. A trashed node
  // also gives 0, although its record names Docs as parent, so a depth of 0 does not by itself
  // mean the root.
  EXPECT_EQ(node_depth(view, kRoot), 0u);
  EXPECT_EQ(node_depth(view, kDocs), 1u);
  EXPECT_EQ(node_depth(view, kReport), 2u);
  EXPECT_EQ(node_depth(view, kGoneFile), 0u);

  // A file in a new folder in a new folder in Docs climbs to Docs.
  const auto batch = batch_of({{.id = 1, .kind = OpKind::CreateFolder, .node = kNewA, .name = "a", .parent = kDocs},
                               {.id = 2, .kind = OpKind::CreateFolder, .node = kNewB, .name = "b", .parent = kNewA},
                               {.id = 3, .kind = OpKind::CreateFile, .node = id_of(0x42), .name = "c", .parent = kNewB},
                               {.id = 4, .kind = OpKind::Delete, .node = kNewA},
                               {.id = 5, .kind = OpKind::Restore, .node = kGoneFolder}});
  // The index maps a node id to a position in the batch, not to an operation id. The restore has
  // operation id 5 but stands at position 4.
  const NodeIndex created_by = index_created_nodes(batch);
  // The climb goes from kNewB to kNewA, both found through the index, and ends at Docs, the first
  // parent that is live in the view. The deletion of kNewA gives no ancestor. The restore has no
  // parent in its row, so the root comes from the trashed record of "Oude map".
  EXPECT_EQ(existing_ancestor(view, {}, created_by, batch, batch[2]), kDocs);
  EXPECT_EQ(existing_ancestor(view, {}, created_by, batch, batch[3]), std::nullopt);
  EXPECT_EQ(existing_ancestor(view, {}, created_by, batch, batch[4]), kRoot);
  EXPECT_EQ(index_created_or_restored_nodes(batch).at(kGoneFolder), 4u);
  // Restores are left out of this index and appear only in the one for created or restored nodes,
  // so the two cannot replace each other.
  EXPECT_FALSE(created_by.contains(kGoneFolder));

  // Parents: a folder the batch removes, a file and a mount point give the
  // root; a folder the batch creates stands.
  RemapMap remaps{{id_of(0x50), kNewA}};
  // The sets of removed, created and vacated nodes are filled by hand here, so the lookups can be
  // checked without running a whole pass.
  ResolutionContext context(view, remaps, kFirst, kDate, std::nullopt, 0);
  context.removed.insert(kArchive);
  context.created.insert(kNewA);
  EXPECT_EQ(resolve_parent(context, kArchive), kRoot);
  EXPECT_EQ(resolve_parent(context, kPhoto), kRoot);
  EXPECT_EQ(resolve_parent(context, kShared), kRoot);
  // Id 0x50 is not a node of the view. The remap turns it into kNewA, which is not in the view
  // either but stands because it is in the created set.
  EXPECT_EQ(resolve_parent(context, id_of(0x50)), kNewA);
  EXPECT_EQ(resolve_parent(context, kDocs), kDocs);
  // No parent stays no parent; it is not replaced by the root.
  EXPECT_EQ(resolve_parent(context, std::nullopt), std::nullopt);
  // A reserved name without an id counts only when an id is excluded.
  reserve_name(context, kDocs, "x", NameOccupant{});
  // The name was reserved as "x" and is asked for as "X", so the pair of checks also shows that
  // reserved names are compared by their folded key.
  EXPECT_TRUE(name_is_free(context, kDocs, "X", std::nullopt));
  EXPECT_FALSE(name_is_free(context, kDocs, "X", kNewA));
  // The photo is still in the view under Docs. Marking it vacated is enough to free its name,
  // which an operation can then take although the node has not gone yet.
  context.vacated.insert(kPhoto);
  EXPECT_TRUE(name_is_free(context, kDocs, "foto.jpg", std::nullopt));

  // Keyed by operation id. Operation 4, the deletion of kNewA, has no decision here, and the
  // checks below find it through the batch.
  const DecisionMap decisions{{1, drop()}, {2, apply()}, {3, drop()}, {5, merged("Oude map", kRoot)}};
  // The create of kNewA is dropped and the batch also deletes kNewA, so it counts as deleted
  // before it was sent. The file create at position 2 is dropped as well, but nothing deletes its
  // node, so a drop alone is not enough.
  EXPECT_TRUE(deleted_before_sent(batch[0], decisions, view, batch, {}));
  EXPECT_FALSE(deleted_before_sent(batch[2], decisions, view, batch, {}));
  // Reached through a remap of the deletion's id.
  EXPECT_TRUE(deleted_before_sent(batch[2], decisions, view, batch, {{kNewA, id_of(0x42)}}));
  // A folder comes out of an applied create and of a merged restore, whose trashed record in the
  // view is a folder. A dropped folder create gives none, and neither does the file create.
  EXPECT_TRUE(yields_folder(batch[1], decisions, view, {}));
  EXPECT_FALSE(yields_folder(batch[0], decisions, view, {}));
  EXPECT_TRUE(yields_folder(batch[4], decisions, view, {}));
  EXPECT_FALSE(yields_folder(batch[2], decisions, view, {}));
}

// Many lookups in a big folder: each goes only through the nodes that hold
// its name, and the answers stay those of a scan (case folded, node-id
// order, the excluded id and vacated names left out).
TEST(ConflictQueries, ALookupGoesOnlyThroughTheNodesHoldingItsName) {
  auto view = unit_view();
  // Large enough that one scan of the folder would already go far past the bound checked at the
  // end.
  constexpr std::int64_t kChildren = 300;
  for (std::int64_t i = 0; i < kChildren; ++i) {
    add_live(view, node_record(recreate_id(kUnit, kDocs, i), "bestand " + std::to_string(i) + ".txt", kDocs, 1));
  }
  // The node with the higher id is added first, so finding the lower one first in the result shows
  // sorting by id and not the order of insertion.
  const Uuid low = id_of(0x60);
  const Uuid high = id_of(0x61);
  add_live(view, node_record(high, "dubbel.TXT", kDocs, 1));
  add_live(view, node_record(low, "Dubbel.txt", kDocs, 1, 0, NodeKind::Folder));
  RemapMap remaps;
  ResolutionContext context(view, remaps, kFirst, kDate, std::nullopt, 0);
  for (std::int64_t i = 0; i < kChildren; ++i) {
    EXPECT_TRUE(name_is_free(context, kDocs, "nieuw " + std::to_string(i) + ".txt", std::nullopt));
  }
  // The same name is taken in Docs and free in the root, so a lookup has to match on the parent as
  // well as on the name key.
  EXPECT_FALSE(name_is_free(context, kDocs, "BESTAND 7.TXT", std::nullopt));
  EXPECT_TRUE(name_is_free(context, kRoot, "bestand 7.txt", std::nullopt));
  const auto both = name_occupants(context, kDocs, name_key(std::string_view("DUBBEL.txt")), std::nullopt);
  ASSERT_EQ(both.size(), 2u);
  // The lower id is the folder, made with content byte 0, hence hash_of(0) in the expected
  // occupant.
  EXPECT_EQ(both[0], (NameOccupant{low, true, true, hash_of(0)}));
  EXPECT_EQ(both[1].id, high);
  // Leaving out the low id keeps the file, and vacating the high id below keeps the folder, so
  // both filters are seen to remove just the node they name.
  EXPECT_EQ(name_occupants(context, kDocs, name_key(std::string_view("dubbel.txt")), low).size(), 1u);
  context.vacated.insert(high);
  EXPECT_EQ(name_occupants(context, kDocs, name_key(std::string_view("dubbel.txt")), std::nullopt).size(), 1u);
  // The bound allows one comparison for BESTAND 7.TXT, none for that name in the root, and two for
  // each of the three "dubbel" lookups: 1 + 0 + 3 x 2 = 7. The 300 free names may add nothing,
  // since no node holds them.
  EXPECT_LE(context.nodes_compared, 7u);
}

// The same conflicts with the batch read from a real outbox: a deletion that
// belongs to a move across units loses even on this device's own change,
// so both the moved copy and the source stay.
class ConflictsFromTheOutbox : public OpsUnitTest {};

TEST_F(ConflictsFromTheOutbox, AMoveDeletionLosesOnAnyChangeAPlainOneOnlyOnOthers) {
  // The same deletion with base 4 is applied in the table, because versions 4 and 6 were both made
  // here. The link to a move, added below, is what turns the answer around.
  const auto moved = add_op(db(), OpSpec{.unit = kUnit, .node = kOwnFile, .kind = OpKind::Delete, .base_version = 4});
  // Based on the current version 5, so nothing has changed since and the deletion goes through.
  const auto plain = add_op(db(), OpSpec{.unit = kUnit, .node = kReport, .kind = OpKind::Delete, .base_version = 5});
  // Based on version 1 while the photo is at version 2, and unit_view() adds no history that marks
  // that version as this device's, so the change counts as someone else's.
  const auto edited = add_op(db(), OpSpec{.unit = kUnit, .node = kPhoto, .kind = OpKind::Delete, .base_version = 1});
  // The move must exist, and the deletion must already be queued, before the two can be linked, as
  // the link needs both ids.
  const auto move_id = insert_move(db(), kUnit, kOwnFile, id_of(0x11), 500).value();
  ASSERT_TRUE(insert_op_dep(db(), move_id, moved, kDeleteRole));

  // Read after the link is made. The result is checked before it is dereferenced, so a failed read
  // ends the test with its error text.
  auto batch = read_queued_ops(store(), kUnit);
  ASSERT_TRUE(batch) << sync_error_text(batch.error());
  std::vector<std::int64_t> deletes;
  for (const auto& op : *batch) deletes.push_back(op.op_id);
  auto roles = read_move_roles(store(), deletes);
  ASSERT_TRUE(roles) << sync_error_text(roles.error());
  std::set<std::int64_t> move_deletes;
  for (const auto& [op_id, role] : *roles) {
    // The role decides, not the mere fact that an operation belongs to a move: only those linked
    // with kDeleteRole go into the set given to me().
    if (role.role == kDeleteRole) move_deletes.insert(op_id);
  }

  RemapMap remaps;
  const auto result = resolve_conflicts(unit_view(), *batch, remaps, kFirst, kDate, me(move_deletes));
  const auto got = by_op(result.resolutions);
  // The row has no name, so both names come from the view and are equal: what changed is the
  // version, not the name.
  EXPECT_EQ(got.at(moved), remote_wins(kFileChangedText, "eigen.txt", "eigen.txt"));
  EXPECT_EQ(got.at(plain), apply());
  EXPECT_EQ(got.at(edited), remote_wins(kFileChangedText, "Foto.JPG", "Foto.JPG"));
  // A deletion that loses keeps its own node id; nothing is copied or recreated for it.
  EXPECT_EQ(result.effective_nodes.at(moved), kOwnFile);
}

}  // namespace
}  // namespace lockwren::sync::conflicts_test
