/*
 * Checks how a resolved op becomes something to send: a prepared change with node entries and
 * removed ids, a final outcome without a change, or a deferral to a later link. Most of this is
 * one table, run against a shared read-only tree. Each case plans a batch in order through one
 * PlanContext, after plan_sets has looked at the whole batch, and the last result is flattened
 * into a Summary and compared. The tests after the table look at the sets themselves and at entry
 * details the Summary leaves out.
 */
#include <gtest/gtest.h>

#include <functional>

#include <lockwren/core/envelope.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/push/placement.hpp>
#include "push/op_planning.hpp"

#include "view_fixture.hpp"

namespace lockwren::sync::op_planning_test {
namespace {

using test::id_of;
using test::name_bytes;
using R = Resolution;

const Uuid kUnit = id_of(0x01);
const Uuid kRoot = id_of(0x20);
const Uuid kDocs = id_of(0x21);
const Uuid kFile = id_of(0x22);
const Uuid kTrashed = id_of(0x23);
const Uuid kArchive = id_of(0x24);
const Uuid kKept = id_of(0x25);
const Uuid kNote = id_of(0x26);
const Uuid kNew = id_of(0x30);
const Uuid kGone = id_of(0x31);
const Uuid kRecreated = id_of(0x32);
const Uuid kMounted = id_of(0x33);
constexpr std::int64_t kNow = 1'765'000'000'000;
constexpr std::uint32_t kChunk = 4'194'304;

// Random on each call, so a test can compare keys with each other but never with a fixed value.
std::shared_ptr<const core::Key32> fresh_key() {
  return std::make_shared<const core::Key32>(core::system_random().array<32>());
}

// The tree and, apart from it, the key of each node by id. The map also covers trashed nodes, so
// op() can find any node's current key without knowing where the node lives.
struct World {
  client::tree::UnitView view;
  std::map<Uuid, std::shared_ptr<const core::Key32>> keys;
};

// Root, Docs/{a.txt, note.txt}, Archive/{a.txt}, and old.txt in the trash
// (once under Docs). Every record carries its node key.
const World& world() {
  // Built once, on first use, and then shared. The keys are random, so the view and the wrapped
  // keys in the ops agree only because both come from this one instance.
  static const World w = [] {
    World w;
    w.view.key_ring = core::new_folder_key_ring(kUnit, core::system_random());
    w.view.folder_id = kUnit;
    w.view.root_node = kRoot;
    auto add = [&](client::tree::NodeRecord record, bool trashed = false) {
      record.node_key = fresh_key();
      record.key_generation = 1;
      // Must come before the record is moved into the view, since both its id and its key are read
      // here.
      w.keys[record.node_id] = record.node_key;
      if (trashed) {
        w.view.trashed_nodes.push_back(std::move(record));
      } else {
        test::add_live(w.view, std::move(record));
      }
    };
    add(test::node_record(kRoot, "", std::nullopt, 1, 0, core::NodeKind::Folder));
    add(test::node_record(kDocs, "Docs", kRoot, 2, 0, core::NodeKind::Folder));
    add(test::node_record(kFile, "a.txt", kDocs, 3, 1));
    add(test::node_record(kNote, "note.txt", kDocs, 5, 2));
    add(test::node_record(kArchive, "Archive", kRoot, 6, 0, core::NodeKind::Folder));
    add(test::node_record(kKept, "a.txt", kArchive, 7, 3));
    add(test::node_record(kTrashed, "old.txt", kDocs, 4, 4), true);
    return w;
  }();
  return w;
}

// Wraps a node key under the folder key that is current in the shared view. The associated data
// holds the unit and the node id, so the node passed here must be the one whose op will carry the
// result.
core::Bytes wrap(const core::Key32& key, const Uuid& node) {
  const core::FolderKey folder_key = core::current_folder_key(world().view.key_ring);
  return core::seal_with_folder_key(folder_key.key, folder_key.generation, core::node_key_aad(kUnit, node), key,
                                    core::system_random());
}

// An op whose wrapped key is its node's current key, or a fresh one.
OutboxOp op(std::int64_t id, OpKind kind, const Uuid& node, std::string_view name = {},
            std::optional<Uuid> parent = std::nullopt) {
  OutboxOp o = test::op_of(kind, kUnit, node, name, parent);
  o.op_id = id;
  auto known = world().keys.find(node);
  o.wrapped_node_key = wrap(known != world().keys.end() ? *known->second : *fresh_key(), node);
  // Only these two kinds bring content, so only they get a size, time, hash and spool name. Other
  // kinds leave the fields as op_of set them, which the clock check for new folders relies on.
  if (kind == OpKind::CreateFile || kind == OpKind::Modify) {
    o.size = 12;
    o.modified_ms = 1000;
    o.content_hash = test::hash_of(9);
    o.spool_name = "prep-x";
  }
  if (kind == OpKind::CreateMount) o.mounted_unit = kMounted;
  return o;
}

// Pairs an op with the resolution it is to be planned under. The effective node is the one the op
// ends on, and is the op's own node unless a case asks for another, as a conflict copy or a
// recreation does.
PlanCandidate candidate(OutboxOp o, Resolution resolution, std::optional<Uuid> effective = std::nullopt) {
  // Taken before the op is moved on the next line.
  const Uuid node = effective.value_or(o.node_id);
  return PlanCandidate{std::move(o), std::nullopt, std::move(resolution), node};
}

// What a result comes to, compared field by field in the table.
struct Summary {
  std::string shape;  // "prepared", "outcome", "deferred"
  std::vector<std::string> names;
  // Runs parallel to names and kinds: the same index is the same entry.
  std::vector<std::optional<Uuid>> parents;
  std::vector<NodeEntryKind> kinds;
  std::vector<Uuid> removed;
  // Set when the op carries a base mark; an op without one compares as empty, which several cases
  // expect on purpose.
  std::optional<std::int64_t> base_mark;
  bool rekeyed = false;
  std::optional<Uuid> original;
  std::optional<Uuid> merged_into;
  std::optional<OpOutcome> outcome;
  OpState state = OpState::queued;
  bool settle = false;
  std::optional<Uuid> standing;
  // Compares every field, so a value that a case does not mention is checked as well: an expected
  // result that says nothing about rekeyed demands false.
  bool operator==(const Summary&) const = default;
};

// Lets gtest print a readable line when a case fails. Parents, kinds, original, merged_into and
// standing are not printed, so if both sides look the same the difference is in one of those.
void PrintTo(const Summary& s, std::ostream* out) {
  *out << s.shape << " names=";
  for (const auto& n : s.names) *out << "[" << n << "]";
  *out << " removed=" << s.removed.size() << " base=" << (s.base_mark ? std::to_string(*s.base_mark) : "-")
       << " rekeyed=" << s.rekeyed << " state=" << op_state_name(s.state) << " settle=" << s.settle;
  if (s.outcome) {
    if (const auto* w = std::get_if<OpOutcome::RemoteWins>(&s.outcome->value)) *out << " reason=" << w->reason;
    if (const auto* f = std::get_if<OpOutcome::Failed>(&s.outcome->value)) *out << " failed=" << f->message;
  }
}

// Flattens the three possible results into one comparable value. Fields that belong to another
// shape keep their defaults, so an outcome has no names and a deferral has nothing but its shape.
Summary summary(const PlanResult& result) {
  Summary s;
  if (const auto* p = std::get_if<PreparedOp>(&result)) {
    s.shape = "prepared";
    for (const NodeEntry& e : p->entries) {
      s.names.push_back(e.meta.name);
      s.parents.push_back(e.meta.parent);
      s.kinds.push_back(e.kind);
    }
    s.removed = p->removed;
    s.base_mark = p->base_mark;
    s.rekeyed = p->rekeyed;
    if (p->conflict_copy) s.original = p->conflict_copy->original;
    s.merged_into = p->merged_into;
  } else if (const auto* o = std::get_if<PlannedOutcome>(&result)) {
    s.shape = "outcome";
    s.outcome = o->outcome;
    s.state = o->state;
    s.settle = o->settle;
    s.standing = o->standing_node;
  } else {
    s.shape = "deferred";
  }
  return s;
}

// Fills the first four fields in the order they are declared and leaves the rest at their
// defaults, so the field order in Summary matters here. Cases add anything further through with().
Summary prepared(std::vector<std::string> names, std::vector<std::optional<Uuid>> parents,
                 std::vector<NodeEntryKind> kinds) {
  return Summary{"prepared", std::move(names), std::move(parents), std::move(kinds)};
}

Summary outcome(OpOutcome o, OpState state, bool settle = false, std::optional<Uuid> standing = std::nullopt) {
  Summary s{"outcome"};
  s.outcome = std::move(o);
  s.state = state;
  s.settle = settle;
  s.standing = standing;
  return s;
}

// For outcomes that report the same name in both name fields. The remote_wins case builds its
// outcome by hand because its two names differ.
OpOutcome wins(const Uuid& node, std::string reason, std::string name) {
  return OpOutcome{OpOutcome::RemoteWins{kUnit, node, std::move(reason), name, name}};
}

// Takes the summary by value and returns the changed copy, so that an expected result can be
// written as one expression within the table.
template <class F>
Summary with(Summary s, F change) {
  change(s);
  return s;
}

constexpr auto kContent = NodeEntryKind::content;
constexpr auto kMeta = NodeEntryKind::metadata_only;
constexpr auto kFolderEntry = NodeEntryKind::folder;

// One row of the table. The batch is a function, so its ops are built and their keys wrapped when
// the case runs.
struct PlanCase {
  const char* name;
  // Planned in order; the last one's result is checked.
  std::function<std::vector<PlanCandidate>()> batch;
  Summary expected;
};

class Planning : public ::testing::TestWithParam<PlanCase> {};

// Runs every candidate through the same context, because earlier ops in a link affect later ones.
// Only the last result is compared; the ones before it are there to set the scene.
TEST_P(Planning, EachResolutionAndKindGivesItsChangeOrOutcome) {
  const std::vector<PlanCandidate> batch = GetParam().batch();
  const RemapMap remaps;
  // Sees the complete batch before any op is planned, so an op can depend on one that comes after
  // it in the list.
  const PlanSets sets = plan_sets(world().view, remaps, batch);
  PlanContext context{world().view, remaps, sets, "laptop", "14-12-2026", kChunk, kNow, {}};
  std::optional<PlanResult> last;
  for (const PlanCandidate& c : batch) last = plan_op(context, c);
  ASSERT_TRUE(last);
  EXPECT_EQ(summary(*last), GetParam().expected);
}

// Sets the version the change was made on. kFile stands at version 3 in the view, so base 3 is
// current and base 2 is out of date.
OutboxOp based(OutboxOp o, std::uint64_t base) {
  o.base_version = base;
  return o;
}

// Wraps another key correctly for the op's node. It opens, but it is not the key the view holds,
// which is what the rekeyed flag reports.
OutboxOp rekeyed(OutboxOp o) {
  o.wrapped_node_key = wrap(*fresh_key(), o.node_id);
  return o;
}

// Bytes that were never sealed with the folder key, so opening them fails. What happens next
// depends on whether the view holds a key for the node.
OutboxOp unopenable(OutboxOp o) {
  o.wrapped_node_key = core::Bytes(80, 0x5A);
  return o;
}

// Roughly in order of op kind. Names and parents come from the view, the op or the resolution
// depending on the case, which is why many ops carry a name that differs from the expected one. A
// Modify of kFile keeps the node's own "a.txt" under Docs, and a creation under something that is
// not a folder goes to the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, Planning,
    ::testing::Values(
        PlanCase{"create_file_apply",
                 [] { return std::vector{candidate(op(1, OpKind::CreateFile, kNew, "new.txt", kDocs), R{R::Apply{}})}; },
                 prepared({"new.txt"}, {kDocs}, {kContent})},
        PlanCase{"create_file_under_a_file_goes_to_the_root",
                 [] { return std::vector{candidate(op(1, OpKind::CreateFile, kNew, "new.txt", kFile), R{R::Apply{}})}; },
                 prepared({"new.txt"}, {kRoot}, {kContent})},
        PlanCase{"create_folder_apply",
                 [] { return std::vector{candidate(op(1, OpKind::CreateFolder, kNew, "Map", kDocs), R{R::Apply{}})}; },
                 prepared({"Map"}, {kDocs}, {kFolderEntry})},
        PlanCase{"create_mount_apply",
                 [] { return std::vector{candidate(op(1, OpKind::CreateMount, kNew, "Gedeeld", kRoot), R{R::Apply{}})}; },
                 prepared({"Gedeeld"}, {kRoot}, {kFolderEntry})},
        PlanCase{"create_file_conflict_copy_names_the_clashing_original",
                 [] {
                   // "A.TXT" clashes with "a.txt" in Docs, so the original is found without regard
                   // to case. The entry takes the resolution's name.
                   return std::vector{candidate(op(1, OpKind::CreateFile, kNew, "A.TXT", kDocs),
                                                R{R::ConflictCopy{"a (conflict).txt"}})};
                 },
                 with(prepared({"a (conflict).txt"}, {kDocs}, {kContent}), [](Summary& s) { s.original = kFile; })},
        PlanCase{"create_folder_conflict_copy",
                 [] {
                   // Again a clash by case alone, now between folders: "docs" against the existing
                   // "Docs".
                   return std::vector{
                       candidate(op(1, OpKind::CreateFolder, kNew, "docs", kRoot), R{R::ConflictCopy{"docs (2)"}})};
                 },
                 with(prepared({"docs (2)"}, {kRoot}, {kFolderEntry}), [](Summary& s) { s.original = kDocs; })},
        PlanCase{"create_mount_conflict_copy",
                 [] {
                   // A mount is placed and renamed just like a folder, and clashes with ordinary
                   // folders.
                   return std::vector{
                       candidate(op(1, OpKind::CreateMount, kNew, "Archive", kRoot), R{R::ConflictCopy{"Archive (2)"}})};
                 },
                 with(prepared({"Archive (2)"}, {kRoot}, {kFolderEntry}), [](Summary& s) { s.original = kArchive; })},
        PlanCase{"create_folder_child_of_a_folder_created_in_the_batch",
                 [] {
                   // kNew is not in the view, but the first op creates it in the same batch, so
                   // the second op keeps it as its parent instead of falling back to the root.
                   return std::vector{candidate(op(1, OpKind::CreateFolder, kNew, "Map", kRoot), R{R::Apply{}}),
                                      candidate(op(2, OpKind::CreateFile, kGone, "in.txt", kNew), R{R::Apply{}})};
                 },
                 prepared({"in.txt"}, {kNew}, {kContent})},
        PlanCase{"create_folder_merge_into",
                 [] {
                   // The folder is already there, so nothing is sent: the creation is done at once
                   // and the outcome points to the existing node.
                   return std::vector{candidate(op(1, OpKind::CreateFolder, kNew, "Docs", kRoot), R{R::MergeInto{kDocs}})};
                 },
                 outcome(OpOutcome{OpOutcome::MergedInto{kUnit, kDocs}}, OpState::done)},
        PlanCase{"create_file_of_a_known_node_is_a_modify",
                 [] { return std::vector{candidate(based(op(1, OpKind::CreateFile, kFile, "x", kRoot), 3), R{R::Apply{}})}; },
                 with(prepared({"a.txt"}, {kDocs}, {kContent}), [](Summary& s) { s.base_mark = 3; })},
        PlanCase{"create_file_key_does_not_open_fails_alone",
                 [] {
                   // kNew is unknown to the view, so there is no current key to fall back on. The
                   // op fails by itself with a fixed text.
                   return std::vector{
                       candidate(unopenable(op(1, OpKind::CreateFile, kNew, "new.txt", kDocs)), R{R::Apply{}})};
                 },
                 outcome(OpOutcome{OpOutcome::Failed{std::string(kOpKeyUnopenedText)}}, OpState::failed)},
        PlanCase{"modify_apply_on_the_current_version",
                 [] { return std::vector{candidate(based(op(1, OpKind::Modify, kFile), 3), R{R::Apply{}})}; },
                 with(prepared({"a.txt"}, {kDocs}, {kContent}), [](Summary& s) { s.base_mark = 3; })},
        PlanCase{"modify_apply_on_an_older_version_has_no_base_mark",
                 [] { return std::vector{candidate(based(op(1, OpKind::Modify, kFile), 2), R{R::Apply{}})}; },
                 prepared({"a.txt"}, {kDocs}, {kContent})},
        PlanCase{"modify_apply_with_another_key_is_rekeyed",
                 [] { return std::vector{candidate(rekeyed(op(1, OpKind::Modify, kFile)), R{R::Apply{}})}; },
                 with(prepared({"a.txt"}, {kDocs}, {kContent}), [](Summary& s) { s.rekeyed = true; })},
        PlanCase{"modify_key_does_not_open_uses_the_current_key",
                 [] { return std::vector{candidate(unopenable(op(1, OpKind::Modify, kFile)), R{R::Apply{}})}; },
                 prepared({"a.txt"}, {kDocs}, {kContent})},
        PlanCase{"modify_of_an_unknown_node_whose_key_does_not_open_fails_alone",
                 [] { return std::vector{candidate(unopenable(op(1, OpKind::Modify, kGone, "x", kDocs)), R{R::Apply{}})}; },
                 outcome(OpOutcome{OpOutcome::Failed{std::string(kOpKeyUnopenedText)}}, OpState::failed)},
        PlanCase{"modify_apply_merged",
                 [] {
                   // The resolution's name and parent win over the node's current ones. The
                   // content was sealed under another key, so rekeyed is expected too.
                   return std::vector{candidate(rekeyed(op(1, OpKind::Modify, kFile)), R{R::ApplyMerged{"b.txt", kArchive}})};
                 },
                 with(prepared({"b.txt"}, {kArchive}, {kContent}), [](Summary& s) { s.rekeyed = true; })},
        PlanCase{"modify_conflict_copy",
                 [] {
                   // The op's key differs from kFile's, yet rekeyed stays false: the copy lands on
                   // kRecreated, a node of its own, and has no earlier key to replace.
                   return std::vector{candidate(based(rekeyed(op(1, OpKind::Modify, kFile)), 2),
                                                R{R::ConflictCopy{"a (kopie).txt"}}, kRecreated)};
                 },
                 with(prepared({"a (kopie).txt"}, {kDocs}, {kContent}), [](Summary& s) {
                   // Here the original is the node being modified, not a node whose name clashes.
                   s.original = kFile;
                   // The old base 2 is kept for the copy, although the same base gives no mark
                   // when a Modify is applied to kFile itself at version 3.
                   s.base_mark = 2;
                 })},
        PlanCase{"modify_recreate",
                 [] {
                   // kGone is not in the view, so name and parent come from the op, and the
                   // content goes to the new id kRecreated. The base mark keeps the op's own base.
                   return std::vector{
                       candidate(based(op(1, OpKind::Modify, kGone, "terug.txt", kDocs), 2), R{R::Recreate{}}, kRecreated)};
                 },
                 with(prepared({"terug.txt"}, {kDocs}, {kContent}), [](Summary& s) { s.base_mark = 2; })},
        PlanCase{"rename_apply",
                 [] { return std::vector{candidate(based(op(1, OpKind::Rename, kFile, "b.txt", kRoot), 3), R{R::Apply{}})}; },
                 with(prepared({"b.txt"}, {kRoot}, {kMeta}), [](Summary& s) { s.base_mark = 3; })},
        PlanCase{"rename_conflict_copy",
                 [] {
                   // The clash is looked for in the folder the note moves to: "a.txt" in Archive
                   // is kKept, not the file with the same name in Docs. The content does not
                   // change, so the entry is metadata only.
                   return std::vector{
                       candidate(op(1, OpKind::Rename, kNote, "a.txt", kArchive), R{R::ConflictCopy{"a (2).txt"}})};
                 },
                 with(prepared({"a (2).txt"}, {kArchive}, {kMeta}), [](Summary& s) { s.original = kKept; })},
        PlanCase{"rename_apply_merged",
                 [] {
                   // The op asks for the root, but the merged place says Archive, and that
                   // decides.
                   return std::vector{
                       candidate(op(1, OpKind::Rename, kNote, "n.txt", kRoot), R{R::ApplyMerged{"n (2).txt", kArchive}})};
                 },
                 prepared({"n (2).txt"}, {kArchive}, {kMeta})},
        PlanCase{"rename_of_a_deleted_node",
                 [] { return std::vector{candidate(op(1, OpKind::Rename, kGone, "b.txt", kRoot), R{R::Apply{}})}; },
                 outcome(wins(kGone, "Dit onderdeel was al verwijderd.", "b.txt"), OpState::conflict)},
        PlanCase{"rename_of_a_folder_created_in_the_same_link_waits",
                 [] {
                   // The folder exists only as a planned creation in this link, and one link holds
                   // one change for a node. The rename waits instead of being treated as a rename
                   // of a deleted node.
                   return std::vector{candidate(op(1, OpKind::CreateFolder, kNew, "Map", kRoot), R{R::Apply{}}),
                                      candidate(op(2, OpKind::Rename, kNew, "Andere", kRoot), R{R::Apply{}})};
                 },
                 Summary{"deferred"}},
        PlanCase{"rename_merge_into_moves_the_children_under_free_names",
                 [] {
                   // Docs merges into Archive, so its children move one by one. Archive already
                   // has an "a.txt", so that child gets a name made from the context's device and
                   // date; "note.txt" is free and stays. The trashed old.txt was under Docs too,
                   // but does not come along.
                   return std::vector{candidate(op(1, OpKind::Rename, kDocs, "Archive", kRoot), R{R::MergeInto{kArchive}})};
                 },
                 with(prepared({"a (conflict van laptop, 14-12-2026).txt", "note.txt"}, {kArchive, kArchive},
                               {kMeta, kMeta}),
                      [](Summary& s) {
                        // The renamed folder itself goes, in the same change that moves its
                        // children, and merged_into tells where they went.
                        s.removed = {kDocs};
                        s.merged_into = kArchive;
                      })},
        PlanCase{"restore_apply_goes_back_under_its_parent",
                 [] { return std::vector{candidate(op(1, OpKind::Restore, kTrashed), R{R::Apply{}})}; },
                 prepared({"old.txt"}, {kDocs}, {kMeta})},
        PlanCase{"restore_apply_merged",
                 [] { return std::vector{candidate(op(1, OpKind::Restore, kTrashed), R{R::ApplyMerged{"oud.txt", kRoot}})}; },
                 prepared({"oud.txt"}, {kRoot}, {kMeta})},
        PlanCase{"delete_apply",
                 [] { return std::vector{candidate(based(op(1, OpKind::Delete, kFile), 3), R{R::Apply{}})}; },
                 with(Summary{"prepared"}, [](Summary& s) {
                   // A delete sends no entries, only the id to remove. Base 3 equals the version
                   // in the view, so the base mark is set.
                   s.removed = {kFile};
                   s.base_mark = 3;
                 })},
        PlanCase{"delete_with_conflict_copy_is_unexpected",
                 [] { return std::vector{candidate(op(1, OpKind::Delete, kFile, "a.txt"), R{R::ConflictCopy{"x"}})}; },
                 outcome(wins(kFile, "Dit onderdeel was al verwijderd.", "a.txt"), OpState::conflict)},
        PlanCase{"restore_with_recreate_is_unexpected",
                 [] { return std::vector{candidate(op(1, OpKind::Restore, kTrashed, "old.txt"), R{R::Recreate{}})}; },
                 outcome(wins(kTrashed, "Dit onderdeel staat niet meer in de prullenbak of is definitief opgeruimd.",
                              "old.txt"),
                         OpState::conflict)},
        PlanCase{"remote_wins",
                 [] {
                   // The outcome passes on the reason and both names as the resolution gives them,
                   // and adds the unit and node.
                   return std::vector{
                       candidate(op(1, OpKind::Modify, kFile, "a.txt"), R{R::RemoteWins{"weg", "a.txt", "c.txt"}})};
                 },
                 outcome(OpOutcome{OpOutcome::RemoteWins{kUnit, kFile, "weg", "a.txt", "c.txt"}}, OpState::conflict)},
        PlanCase{"drop_of_the_delete_of_a_creation_never_sent",
                 [] {
                   // The delete comes last, so its result is the one checked. It carries no name,
                   // hence the empty names in the expected outcome.
                   return std::vector{candidate(op(1, OpKind::CreateFile, kNew, "kort.txt", kDocs), R{R::Drop{}}),
                                      candidate(op(2, OpKind::Delete, kNew), R{R::Drop{}})};
                 },
                 outcome(wins(kNew, "Verwijderd voordat het verstuurd was.", ""), OpState::conflict, true)},
        PlanCase{"drop_of_a_creation_deleted_before_it_was_sent_reports_it",
                 [] {
                   // The same pair in the other order, with the creation checked. Planned second,
                   // it still reports the deletion and gives the file's name, because plan_sets
                   // looked at both ops beforehand.
                   return std::vector{candidate(op(2, OpKind::Delete, kNew), R{R::Apply{}}),
                                      candidate(op(1, OpKind::CreateFile, kNew, "kort.txt", kDocs), R{R::Drop{}})};
                 },
                 outcome(wins(kNew, "Verwijderd voordat het verstuurd was.", "kort.txt"), OpState::conflict, true)},
        PlanCase{"drop_of_a_creation_the_remote_already_holds",
                 [] { return std::vector{candidate(op(1, OpKind::CreateFile, kNew, "a.txt", kDocs), R{R::Drop{}})}; },
                 outcome(wins(kFile, "Dezelfde inhoud stond er al.", "a.txt"), OpState::conflict, true, kFile)},
        PlanCase{"drop_of_a_rename",
                 [] { return std::vector{candidate(op(1, OpKind::Rename, kFile, "b.txt", kRoot), R{R::Drop{}})}; },
                 outcome(wins(kFile, "Dit onderdeel bestaat niet meer op de server; de hernoeming is vervallen.", "b.txt"),
                         OpState::conflict, true)},
        PlanCase{"second_change_of_one_node_waits_for_the_next_link",
                 [] {
                   // The first op has already put kFile in this link, so the Modify is deferred
                   // even though nothing is wrong with it.
                   return std::vector{candidate(op(1, OpKind::Rename, kFile, "b.txt", kDocs), R{R::Apply{}}),
                                      candidate(op(2, OpKind::Modify, kFile), R{R::Apply{}})};
                 },
                 Summary{"deferred"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls plan_sets directly with twelve ops, each there to be taken into a set or kept out of one.
TEST(PlanningSets, CreatedRemovedAndDeletedBeforeSent) {
  const Uuid trashed_folder = id_of(0x27);
  const Uuid copy_node = id_of(0x40);
  const Uuid remapped_create = id_of(0x41);
  const Uuid its_target = id_of(0x42);
  const Uuid deleted_old = id_of(0x43);
  const Uuid deleted_new = id_of(0x44);
  // A copy, since the test adds a trashed folder that the shared tree must not get.
  client::tree::UnitView view = world().view;
  view.trashed_nodes.push_back(test::node_record(trashed_folder, "Oud", kRoot, 8, 0, core::NodeKind::Folder));
  // The two remaps point in opposite roles: one starts at a creation's id, the other at a
  // deletion's id.
  const RemapMap remaps = {{remapped_create, its_target}, {deleted_old, deleted_new}};
  const std::vector<PlanCandidate> batch = {
      // The op's own id joins, not the node it ends on.
      candidate(op(1, OpKind::CreateFolder, kNew, "Map", kRoot), R{R::Apply{}}, copy_node),
      // A restored file brings no folder back; a restored plain folder does.
      candidate(op(2, OpKind::Restore, kTrashed), R{R::ApplyMerged{"x", kRoot}}),
      candidate(op(3, OpKind::Restore, trashed_folder), R{R::Apply{}}),
      candidate(op(4, OpKind::Delete, kFile), R{R::Apply{}}),
      candidate(op(5, OpKind::CreateFile, kRecreated, "k", kRoot), R{R::Drop{}}),
      candidate(op(6, OpKind::Delete, kRecreated), R{R::Drop{}}),
      candidate(op(7, OpKind::CreateFile, kNote, "note.txt", kDocs), R{R::Drop{}}),
      candidate(op(8, OpKind::Delete, kNote), R{R::RemoteWins{}}),
      // A creation is compared under its own id: a remap of it does not
      // reach a deletion of its target; a deletion reaches through remaps.
      candidate(op(9, OpKind::CreateFile, remapped_create, "r", kRoot), R{R::Drop{}}),
      candidate(op(10, OpKind::Delete, its_target), R{R::Drop{}}),
      candidate(op(11, OpKind::CreateFile, deleted_new, "d", kRoot), R{R::Drop{}}),
      candidate(op(12, OpKind::Delete, deleted_old), R{R::Drop{}}),
  };
  const PlanSets sets = plan_sets(view, remaps, batch);
  // kNew joins, but copy_node, on which that op ends, does not. kTrashed is a file, so restoring
  // it brings back no folder, whereas trashed_folder returns as a possible parent. Dropped
  // creations are left out.
  EXPECT_EQ(sets.created, (IdSet{kNew, trashed_folder}));
  // Of the five deletes only the applied one counts; the dropped ones and the one the remote wins
  // remove nothing.
  EXPECT_EQ(sets.removed, (IdSet{kFile}));
  // Following deleted_old leads to deleted_new, so that pair matches. remapped_create stays out
  // because its deletion names its_target. kNote stays out as well: it is live in the view and its
  // delete is resolved as RemoteWins.
  EXPECT_EQ(sets.deleted_before_sent, (IdSet{kRecreated, deleted_new}));
}

// A mount has no content of its own, so its time and hash must come from somewhere else than the
// op.
TEST(PlanningFolders, ANewFolderTakesTheClockAndTheEmptyHash) {
  const std::vector<PlanCandidate> batch = {
      candidate(op(1, OpKind::CreateMount, kNew, "Gedeeld", kRoot), R{R::Apply{}})};
  const PlanSets sets = plan_sets(world().view, {}, batch);
  const RemapMap remaps;
  PlanContext context{world().view, remaps, sets, "laptop", "14-12-2026", kChunk, kNow, {}};
  OutboxOp mount = batch.front().op;
  // Opaque to the planner: the entry must carry exactly these bytes.
  mount.extra = core::Bytes{1, 0, 0, 0, 16};
  const PlanResult result = plan_op(context, candidate(mount, R{R::Apply{}}));
  const auto* p = std::get_if<PreparedOp>(&result);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->entries.size(), 1u);
  // op() sets no modified time for a mount, so the entry takes the context's clock.
  EXPECT_EQ(p->entries[0].meta.modified_ms, static_cast<std::uint64_t>(kNow));
  // The hash of empty input, not a hash field left at zero.
  EXPECT_EQ(p->entries[0].meta.content_hash, core::primitives::blake3({}));
  EXPECT_EQ(p->entries[0].meta.extra, *mount.extra);
  EXPECT_EQ(p->entries[0].source, EntrySource::no_content);
  // Planning records the node in the context. This is the state that makes a later op on the same
  // node wait for the next link.
  EXPECT_EQ(context.link_nodes, IdSet{kNew});
}

// The table covers names, places and flags; this checks what a file entry takes from the op's row,
// from the context and from the view.
TEST(PlanningFiles, AFileCarriesTheRowsContentAndTheChunkSize) {
  const RemapMap remaps;
  // Empty sets are enough here, as the node and its parent are both in the view.
  const PlanSets sets;
  PlanContext context{world().view, remaps, sets, "laptop", "14-12-2026", kChunk, kNow, {}};
  const OutboxOp file = op(1, OpKind::Modify, kFile);
  const PlanResult result = plan_op(context, candidate(file, R{R::Apply{}}));
  const auto* p = std::get_if<PreparedOp>(&result);
  ASSERT_NE(p, nullptr);
  // Size 12, time 1000, the hash and the spool name are the values op() filled in; the chunk size
  // comes from the context.
  EXPECT_EQ(p->content, (PreparedContent{12, 1000, test::hash_of(9), kChunk, std::string("prep-x")}));
  EXPECT_EQ(p->entries[0].meta.chunk_size, kChunk);
  // Compares shared pointers, so the entry must hold the view's own key object and not an equal
  // copy.
  EXPECT_EQ(p->entries[0].node_key, world().view.nodes.at(kFile).node_key) << "the current key, shared";
  // The generation goes with the key: both come from the view's record, where the shared tree sets
  // 1.
  EXPECT_EQ(p->entries[0].key_generation, 1u);
}

}  // namespace
}  // namespace lockwren::sync::op_planning_test
