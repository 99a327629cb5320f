/*
 * Turns an outbox op and the resolution already chosen for it into one of three results: a
 * prepared change for the next link, an outcome to record, or a deferral to a later round.
 * plan_sets has to see the whole batch first, because the sets it builds steer how parents and
 * dropped ops are judged. Candidates are then planned one at a time against a shared context. Each
 * admitted change adds its nodes to the context's link_nodes, so the order of planning decides
 * which of two ops on one node goes first.
 */
#include "push/op_planning.hpp"

#include <algorithm>

#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include "push/conflict_indexes.hpp"
#include "push/landing.hpp"

namespace lockwren::sync {
namespace {

namespace log = client::log;
using client::tree::NodeRecord;
using client::tree::UnitView;

using R = Resolution;

// A trash record counts as known too, not just a live one.
bool view_knows(const UnitView& view, const Uuid& node) { return find_node_record(view, node).has_value(); }

std::string op_name(const OutboxOp& op) { return name_text(op.name); }

core::ByteView name_view(const OutboxOp& op) { return op.name ? core::ByteView(*op.name) : core::ByteView(); }

std::optional<std::int64_t> signed_base(const OutboxOp& op) {
  if (!op.base_version) return std::nullopt;
  return static_cast<std::int64_t>(*op.base_version);
}

// The row's base when it is the node's current version.
std::optional<std::int64_t> base_if_current(const OutboxOp& op, const NodeRecord* current) {
  // With base 7 and a current version of 7 the result is 7; with a current version of 9, or no
  // live record, there is none.
  if (current == nullptr || !op.base_version || *op.base_version != current->version) return std::nullopt;
  return signed_base(op);
}

// The outcome starts without settling and without a standing node; dropped() fills in both
// afterwards.
PlannedOutcome recorded(OpOutcome outcome, OpState state) {
  return PlannedOutcome{std::move(outcome), state, false, std::nullopt};
}

PlannedOutcome key_failure() {
  return recorded(OpOutcome{OpOutcome::Failed{std::string(kOpKeyUnopenedText)}}, OpState::failed);
}

std::string kind_field(OpKind kind, const OutboxOp& op) {
  std::string text(op_kind_name(kind));
  if (kind == OpKind::CreateMount && op.mounted_unit) text += " " + client::wire::format_uuid(*op.mounted_unit);
  return text;
}

// The planning methods rely on this check: modification(), for one, takes whatever is not Apply,
// ApplyMerged or ConflictCopy to be Recreate. Allowing a new pair here means handling it there as
// well.
bool valid_pair(const Resolution& resolution, OpKind kind) {
  return std::visit(
      [kind](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::Apply> || std::is_same_v<T, R::RemoteWins> || std::is_same_v<T, R::Drop>) {
          return true;
        } else if constexpr (std::is_same_v<T, R::ApplyMerged>) {
          return kind == OpKind::Modify || kind == OpKind::Rename || kind == OpKind::Restore;
        } else if constexpr (std::is_same_v<T, R::ConflictCopy>) {
          return is_creating(kind) || kind == OpKind::Modify || kind == OpKind::Rename;
        } else if constexpr (std::is_same_v<T, R::Recreate>) {
          return kind == OpKind::Modify;
        } else {
          // A resolution type added later fails to compile here until it has been given its own
          // branch.
          static_assert(std::is_same_v<T, R::MergeInto>);
          return kind == OpKind::CreateFolder || kind == OpKind::Rename;
        }
      },
      resolution.value);
}

// Plans a single candidate. It keeps references to the context, the candidate and its op, so all
// three must outlive it, and run() changes the context through admit().
class Planner {
 public:
  Planner(PlanContext& context, const PlanCandidate& candidate, bool copy_op = true)
      : copy_op_(copy_op),
        c_(context),
        op_(candidate.op),
        candidate_(candidate),
        resolved_(follow_remaps(candidate.op.node_id, context.remaps)),
        effective_(candidate.effective_node),
        kind_(planning_kind(candidate.op, context.view, context.remaps)) {}

  PlanResult run() {
    const Resolution& resolution = candidate_.resolution;
    // A resolution that does not fit the kind is logged and recorded as a conflict that the remote
    // side won, so no link entry is built from it.
    if (!valid_pair(resolution, kind_)) {
      log::warn(kPushTarget, kUnexpectedResolutionLog,
                {{"kind", kind_field(kind_, op_)}, {"res", resolution_name(resolution)}});
      return recorded(lapsed(remote_wins_reason_text(kind_)), OpState::conflict);
    }
    if (const auto* wins = std::get_if<R::RemoteWins>(&resolution.value)) {
      return recorded(
          OpOutcome{OpOutcome::RemoteWins{op_.folder_id, effective_, wins->reason, wins->old_name, wins->new_name}},
          OpState::conflict);
    }
    if (std::holds_alternative<R::Drop>(resolution.value)) return dropped();
    // Only CreateFolder and Rename get past valid_pair with a merge. A new folder needs no change
    // on the chain, since the folder it merges into takes its place; a rename still has children
    // to move.
    if (const auto* merge = std::get_if<R::MergeInto>(&resolution.value)) {
      if (kind_ == OpKind::CreateFolder) {
        return recorded(OpOutcome{OpOutcome::MergedInto{op_.folder_id, merge->into}}, OpState::done);
      }
      return admit(merged_rename(merge->into));
    }
    // The switch uses the planning kind, not the op's own: a CreateFile whose node the view
    // already knows is planned as a modification.
    switch (kind_) {
      case OpKind::CreateFile:
      case OpKind::CreateFolder:
      case OpKind::CreateMount: return creation();
      case OpKind::Modify: return modification();
      case OpKind::Rename:
      case OpKind::Restore: return placement();
      case OpKind::Delete: return admit(deletion());
    }
    return recorded(lapsed(remote_wins_reason_text(kind_)), OpState::conflict);
  }

 private:
  // Placement remaps take precedence over the round's remaps when the context has them. The
  // batch's created and removed sets go along because a parent may itself be changing in this
  // batch.
  std::optional<Uuid> parent_of(const std::optional<Uuid>& parent) const {
    const RemapMap& remaps = c_.placement_remaps != nullptr ? *c_.placement_remaps : c_.remaps;
    return effective_parent(c_.view, remaps, c_.sets.created, c_.sets.removed, parent);
  }

  std::optional<Uuid> clash(const std::optional<Uuid>& parent, core::ByteView name) const {
    if (!parent) return std::nullopt;
    return find_name_clash(c_.view, *parent, name);
  }

  // The outcome names the effective node unless the caller passes another, as dropped() does with
  // the node that stands for a creation.
  OpOutcome lapsed(std::string_view reason, const std::optional<Uuid>& node = std::nullopt) const {
    return remote_wins_outcome(op_.folder_id, node.value_or(effective_), std::string(reason), name_view(op_));
  }

  PreparedOp prepared() const {
    PreparedOp p;
    // When the copy is skipped, p.op stays at its default until plan_op_taking_op moves the real
    // op in.
    if (copy_op_) p.op = op_;
    p.effective_node = effective_;
    p.earlier_effective_node = candidate_.earlier_effective_node;
    return p;
  }

  PreparedContent content() const {
    return PreparedContent{op_.size.value_or(0), op_.modified_ms.value_or(0), op_.content_hash.value_or(Hash32{}),
                           c_.chunk_size, op_.spool_name};
  }

  // File metadata from the row, on top of what the node's version carried.
  NodeEntry content_entry(core::NodeMeta meta, std::string name, std::optional<Uuid> parent,
                          std::shared_ptr<const core::Key32> key) const {
    meta.kind = core::NodeKind::File;
    meta.name = std::move(name);
    meta.parent = parent;
    meta.size = op_.size.value_or(0);
    // A negative time is raised to 0 first, since the cast would turn -1 into
    // 18446744073709551615.
    meta.modified_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(op_.modified_ms.value_or(0), 0));
    meta.content_hash = op_.content_hash.value_or(Hash32{});
    meta.chunk_size = c_.chunk_size;
    // The chunks carried over belong to the node's earlier content, so they must not travel with
    // the new size and hash.
    meta.chunks.clear();
    NodeEntry entry;
    entry.node_id = effective_;
    entry.meta = std::move(meta);
    entry.node_key = std::move(key);
    entry.kind = NodeEntryKind::content;
    entry.source = EntrySource::spool_content;
    return entry;
  }

  // The key has to come from the op itself; unlike modification(), there is no fallback to a key
  // in the view, and an op whose key does not open ends as failed.
  PlanResult creation() {
    const auto* copy = std::get_if<R::ConflictCopy>(&candidate_.resolution.value);
    const std::optional<Uuid> parent = parent_of(op_.parent_id);
    auto opened = open_op_key(op_, c_.view.key_ring);
    if (!opened) return key_failure();
    auto key = std::make_shared<const core::Key32>(std::move(opened->node_key));
    PreparedOp p = prepared();
    std::string name = copy != nullptr ? copy->name : op_name(op_);
    if (copy != nullptr) {
      // The copy is recorded against the node that holds the wanted name under that parent, or
      // against the op's own node when no such node is found.
      p.conflict_copy = PreparedConflictCopy{core::Bytes(copy->name.begin(), copy->name.end()),
                                             clash(parent, name_view(op_)).value_or(effective_)};
    }
    if (kind_ == OpKind::CreateFile) {
      p.entries.push_back(content_entry(core::NodeMeta{}, std::move(name), parent, std::move(key)));
      p.content = content();
      return admit(std::move(p));
    }
    // Folders and mounts share this path. They have no content, so the hash is that of empty
    // input, and the modified time comes from the context's clock instead of the row.
    NodeEntry entry;
    entry.node_id = effective_;
    entry.meta.kind = core::NodeKind::Folder;
    entry.meta.name = std::move(name);
    entry.meta.parent = parent;
    entry.meta.extra = op_.extra.value_or(core::Bytes{});
    entry.meta.modified_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(c_.now_ms, 0));
    entry.meta.content_hash = core::primitives::blake3({});
    entry.node_key = std::move(key);
    entry.kind = NodeEntryKind::folder;
    entry.source = EntrySource::no_content;
    p.entries.push_back(std::move(entry));
    return admit(std::move(p));
  }

  // A modification under Apply changes content only: it takes the live record's name and parent,
  // so a rename already on the chain is not undone by an op queued before it. The op's own name
  // and parent serve when no live record is left.
  PlanResult modification() {
    const Resolution& resolution = candidate_.resolution;
    const NodeRecord* current = live_record(c_.view, resolved_);
    const std::optional<Uuid> own_parent = current != nullptr ? current->meta.parent : op_.parent_id;
    PreparedOp p = prepared();
    std::string name;
    std::optional<Uuid> parent;
    if (std::holds_alternative<R::Apply>(resolution.value)) {
      name = current != nullptr ? current->meta.name : op_name(op_);
      parent = own_parent;
      p.base_mark = base_if_current(op_, current);
    } else if (const auto* merged = std::get_if<R::ApplyMerged>(&resolution.value)) {
      name = merged->name;
      parent = merged->parent;
    } else if (const auto* copy = std::get_if<R::ConflictCopy>(&resolution.value)) {
      name = copy->name;
      parent = parent_of(own_parent);
      p.conflict_copy = PreparedConflictCopy{core::Bytes(copy->name.begin(), copy->name.end()), resolved_};
      // The base is kept here even if the node has moved on: base 7 against version 9 still gives
      // 7, where Apply would give none. Recreate does the same.
      p.base_mark = signed_base(op_);
    } else {  // recreate
      name = op_name(op_);
      parent = parent_of(op_.parent_id);
      p.base_mark = signed_base(op_);
    }
    const bool keeps_node = std::holds_alternative<R::Apply>(resolution.value) ||
                            std::holds_alternative<R::ApplyMerged>(resolution.value);

    std::shared_ptr<const core::Key32> key;
    // Remembers that the node's current key was chosen, because key itself is moved into the entry
    // before the wrap fields are filled in.
    bool current_key = false;
    // The op's key is preferred. If it matches the live record's key by digest, the record's key
    // object is shared; if it differs and the node is kept, the change counts as rekeyed. If it
    // does not open, the live record's key is used, and without that the op fails.
    if (auto opened = open_op_key(op_, c_.view.key_ring)) {
      key = std::make_shared<const core::Key32>(std::move(opened->node_key));
      if (current != nullptr && current->node_key && key_digest(*key) == key_digest(*current->node_key)) {
        key = current->node_key;
        current_key = true;
      } else if (current != nullptr && keeps_node) {
        p.rekeyed = true;
      }
    } else if (current != nullptr && current->node_key) {
      key = current->node_key;
      current_key = true;
    } else {
      return key_failure();
    }

    // Starting from the live metadata carries over the fields that content_entry does not
    // overwrite.
    NodeEntry entry = content_entry(current != nullptr ? current->meta : core::NodeMeta{}, std::move(name), parent,
                                    std::move(key));
    // The node's own key already has its wrap on the chain; a new node or a
    // new key gets one with the link.
    if (current_key && keeps_node) {
      entry.key_generation = current->key_generation;
      entry.appended = current->appended;
    }
    p.entries.push_back(std::move(entry));
    p.content = content();
    return admit(std::move(p));
  }

  PlanResult placement() {
    const Resolution& resolution = candidate_.resolution;
    // The lookup covers the trash as well, because a restore acts on a node that is no longer
    // live.
    const auto found = find_node_record(c_.view, effective_);
    if (!found) {
      // A node absent from the view counts as deleted only if nothing admitted to this link
      // touches it and its id was not replaced. Otherwise the op waits, since its node may yet
      // show up, for instance when its creation sits in this very link.
      if (!c_.link_nodes.contains(effective_) && effective_ == resolved_) {
        return recorded(lapsed(kAlreadyDeletedText), OpState::conflict);
      }
      return DeferredOp{op_key(op_)};
    }
    const NodeRecord& record = *found->record;
    PreparedOp p = prepared();
    std::string name;
    std::optional<Uuid> parent;
    if (const auto* merged = std::get_if<R::ApplyMerged>(&resolution.value)) {
      name = merged->name;
      parent = merged->parent;
    } else if (const auto* copy = std::get_if<R::ConflictCopy>(&resolution.value)) {
      name = copy->name;
      parent = parent_of(op_.parent_id);
      p.conflict_copy = PreparedConflictCopy{core::Bytes(copy->name.begin(), copy->name.end()),
                                             clash(parent, name_view(op_)).value_or(effective_)};
    } else if (kind_ == OpKind::Rename) {
      name = op_name(op_);
      parent = parent_of(op_.parent_id);
      // Only a live record can confirm the base, so a rename whose node was found in the trash
      // carries no base mark.
      p.base_mark = base_if_current(op_, live_record(c_.view, effective_));
    } else {  // restore under apply
      name = record.meta.name;
      parent = parent_of(record.meta.parent);
    }
    p.entries.push_back(moved_node_entry(record, std::move(name), parent));
    return admit(std::move(p));
  }

  // A deletion has no entries, only the removed id, and admit() checks that id against the link
  // just as it does for entries.
  PreparedOp deletion() const {
    PreparedOp p = prepared();
    p.removed.push_back(effective_);
    p.base_mark = base_if_current(op_, live_record(c_.view, effective_));
    return p;
  }

  // The children of the renamed folder go into the folder it merges with,
  // each under a free name there; the renamed folder itself goes.
  PreparedOp merged_rename(const Uuid& into) const {
    PreparedOp p = prepared();
    for (const auto& [id, child] : c_.view.nodes) {
      // Only direct children are moved. Deeper nodes name their own parent by id and so follow
      // without an entry.
      if (id == resolved_ || child.meta.parent != resolved_) continue;
      const core::Bytes free = free_name_in_folder(c_.view, into, core::as_bytes(child.meta.name), c_.device_name,
                                                   c_.date_text);
      p.entries.push_back(moved_node_entry(child, std::string(free.begin(), free.end()), into));
    }
    // The folder goes in the same prepared op as the moves, so admit() takes or defers them as a
    // whole.
    p.removed.push_back(resolved_);
    p.merged_into = into;
    return p;
  }

  // An op counts as never sent if any id it may go by, or its parent's id, was deleted before
  // sending. Only a creation outside that case looks for a standing node: first its own id live in
  // the view, then a node with its name under its parent.
  PlanResult dropped() const {
    const IdSet& gone = c_.sets.deleted_before_sent;
    const bool never_sent = gone.contains(op_.node_id) || gone.contains(resolved_) || gone.contains(effective_) ||
                            (candidate_.earlier_effective_node && gone.contains(*candidate_.earlier_effective_node)) ||
                            (op_.parent_id && gone.contains(*op_.parent_id));
    std::optional<Uuid> standing;
    // This tests the op's own kind, because a CreateFile planned as a modification is still a
    // creation to the side that queued it.
    if (!never_sent && is_creating(op_.kind)) {
      if (live_record(c_.view, op_.node_id) != nullptr) {
        standing = op_.node_id;
      } else {
        standing = clash(parent_of(op_.parent_id), name_view(op_));
      }
    }
    // The outcome names the node that stands for the creation, so the side
    // that made it can take that node on instead of making it again.
    const std::string_view reason = never_sent ? kSentBeforeDeletedText : remote_wins_reason_text(kind_);
    PlannedOutcome outcome = recorded(lapsed(reason, standing), OpState::conflict);
    outcome.settle = true;
    outcome.standing_node = standing;
    return outcome;
  }

  // Rule R15: one change per node per link.
  PlanResult admit(PreparedOp p) {
    std::vector<Uuid> touched;
    for (const NodeEntry& entry : p.entries) touched.push_back(entry.node_id);
    touched.insert(touched.end(), p.removed.begin(), p.removed.end());
    // All ids are checked before any is claimed, so a deferred op reserves nothing. If one op
    // modifies a node and a later one renames it, the second is deferred; a merged rename claims
    // the folder and each child it moves.
    for (const Uuid& id : touched) {
      if (c_.link_nodes.contains(id)) return DeferredOp{op_key(op_)};
    }
    c_.link_nodes.insert(touched.begin(), touched.end());
    return p;
  }

  bool copy_op_;  // else the caller hands the op to the prepared one
  PlanContext& c_;
  const OutboxOp& op_;
  const PlanCandidate& candidate_;
  // The op's node id after following the remaps, used to find what the view holds for it now.
  Uuid resolved_;
  // The id the candidate was given for this attempt; entries built for the op carry it, and it can
  // differ from resolved_.
  Uuid effective_;
  OpKind kind_;
};

}  // namespace

// The id is followed through the remaps first, so a creation whose node is known under a newer id
// also becomes a modification.
OpKind planning_kind(const OutboxOp& op, const UnitView& view, const RemapMap& remaps) {
  if (op.kind == OpKind::CreateFile && view_knows(view, follow_remaps(op.node_id, remaps))) return OpKind::Modify;
  return op.kind;
}

// Two passes are needed, because the verdict on one op can depend on the decision for, or a
// deletion by, an op further down the list.
PlanSets plan_sets(const UnitView& view, const RemapMap& remaps, const std::vector<PlanCandidate>& candidates) {
  DecisionMap decisions;
  std::vector<OutboxOp> deletions;  // all that deleted_before_sent reads of the batch
  for (const PlanCandidate& c : candidates) {
    decisions.emplace(c.op.op_id, c.resolution);
    if (c.op.kind == OpKind::Delete) deletions.push_back(c.op);
  }
  PlanSets sets;
  for (const PlanCandidate& c : candidates) {
    if (yields_folder(c.op, decisions, view, remaps)) sets.created.insert(c.op.node_id);
    // Only deletions that will be applied count as removed. Their ids are stored after remapping,
    // whereas the other two sets hold the ids as the ops name them.
    if (c.op.kind == OpKind::Delete && std::holds_alternative<R::Apply>(c.resolution.value)) {
      sets.removed.insert(follow_remaps(c.op.node_id, remaps));
    }
    if (deleted_before_sent(c.op, decisions, view, deletions, remaps)) sets.deleted_before_sent.insert(c.op.node_id);
  }
  return sets;
}

PlanResult plan_op(PlanContext& context, const PlanCandidate& candidate) { return Planner(context, candidate).run(); }

// Spares a copy of the op. It is moved only after run() has finished reading it, and only into a
// prepared result; for a deferral or a recorded outcome the candidate keeps its op.
PlanResult plan_op_taking_op(PlanContext& context, PlanCandidate& candidate) {
  PlanResult planned = Planner(context, candidate, false).run();
  if (auto* prepared = std::get_if<PreparedOp>(&planned)) prepared->op = std::move(candidate.op);
  return planned;
}

}  // namespace lockwren::sync
