/*
 * Decides from a unit's view whether an outbox op has already taken effect on the server.
 * check_landed follows the remaps from the op's node and hands over to one check per kind, which
 * gives either a Landing (outcome, state, version and perhaps a rebase) or nothing when the view
 * does not show the effect. remap_aliases then spreads a rebase over the older ids of its node,
 * and ops_under_dead_nodes collects the ops whose parent is gone. Nothing here changes the view or
 * the remaps, and the record and version pointers point into the view.
 */
#include "push/landing.hpp"

#include <string_view>

#include <lockwren/core/utf8.hpp>

namespace lockwren::sync {
namespace {

using client::tree::NodeVersion;

// Names are compared byte for byte, without folding case or Unicode forms. The length check comes
// first and keeps std::equal inside other.
bool same_bytes(const core::Bytes& name, std::string_view other) {
  return name.size() == other.size() &&
         std::equal(name.begin(), name.end(), reinterpret_cast<const std::uint8_t*>(other.data()));
}

const std::vector<NodeVersion>* versions_of(const UnitView& view, const Uuid& node) {
  auto found = view.versions.find(node);
  return found == view.versions.end() ? nullptr : &found->second;
}

// The highest version seq of the node below `below`, if any.
std::optional<std::uint64_t> seq_before(const UnitView& view, const Uuid& node, std::uint64_t below) {
  // Takes the maximum, so the history need not be sorted: of 3, 8 and 5 below 8 it gives 5.
  std::optional<std::uint64_t> best;
  if (const auto* versions = versions_of(view, node)) {
    for (const auto& version : *versions) {
      if (version.seq < below && (!best || version.seq > *best)) best = version.seq;
    }
  }
  return best;
}

// A rebase only when the change was committed right on top of the version
// it was made against.
bool rebased_directly(const OutboxOp& op, const UnitView& view, const Uuid& node, std::uint64_t landed) {
  // With base 5 and landed 7, a history of 5, 7 gives a rebase; 5, 6, 7 does not, since version 6
  // came between. True also tells callers that base_version is set.
  if (!op.base_version) return false;
  const auto before = seq_before(view, node, landed);
  return before && *before == *op.base_version;
}

OpOutcome done_at(const OutboxOp& op, const Uuid& node, std::uint64_t version) {
  return OpOutcome{OpOutcome::Done{op.folder_id, node, version}};
}

// Looks at the op's own id, not the remapped one. The version reported is the node's current one,
// which may be later than the creation.
std::optional<Landing> landed_creation(const OutboxOp& op, const UnitView& view, const RemapMap& remaps) {
  const NodeRecord* node = live_record(view, op.node_id);
  if (node == nullptr || !same_name_and_parent(op, remaps, *node)) return std::nullopt;
  // Folders and mounts match on name and parent alone; a file must also have the recorded content,
  // and without a recorded hash it cannot be confirmed.
  if (op.kind == OpKind::CreateFile && (!op.content_hash || *op.content_hash != node->meta.content_hash)) {
    return std::nullopt;
  }
  return Landing{done_at(op, op.node_id, node->version), OpState::done, std::nullopt, node->version};
}

// The highest own version of the node above the op's base with the op's content.
std::optional<std::uint64_t> own_version_with(const OutboxOp& op, const UnitView& view, const Uuid& node,
                                              const Uuid& own_user, const Uuid& own_writer) {
  // The op must have a content hash, which landed_modify checks first.
  std::optional<std::uint64_t> best;
  const auto* versions = versions_of(view, node);
  if (versions == nullptr) return best;
  for (const auto& version : *versions) {
    // Both user and writer must match: equal content from another writer of the same user is no
    // proof that this op landed.
    if (version.author != own_user || version.author_writer != own_writer) continue;
    if (op.base_version && version.seq <= *op.base_version) continue;
    if (version.meta.content_hash != *op.content_hash) continue;
    if (!best || version.seq > *best) best = version.seq;
  }
  return best;
}

std::optional<Landing> landed_modify(const OutboxOp& op, const UnitView& view, const RemapMap& remaps,
                                     const Uuid& resolved, const Uuid& own_user, const Uuid& own_writer) {
  if (!op.content_hash) return std::nullopt;
  std::vector<Uuid> candidates;
  // The node the op was last carried out on is tried before the remapped one, and is left out when
  // both are the same.
  if (op.effective_node_id && *op.effective_node_id != resolved) candidates.push_back(*op.effective_node_id);
  candidates.push_back(resolved);
  for (const Uuid& candidate : candidates) {
    const auto found = find_node_record(view, candidate);
    if (!found) continue;
    const NodeRecord& record = *found->record;
    std::optional<std::uint64_t> version;
    // On the op's own node, matching current content, name and parent are enough, whoever wrote
    // them. Otherwise the history must hold an own version with this content.
    if (candidate == op.node_id && record.meta.content_hash == *op.content_hash &&
        same_name_and_parent(op, remaps, record)) {
      version = record.version;
    } else {
      version = own_version_with(op, view, candidate, own_user, own_writer);
    }
    if (!version) continue;
    // Content found on another node with no successor recorded went into a conflict copy, so the
    // op ends as a conflict instead of done.
    if (candidate != op.node_id && op.successor == kNoSuccessor) {
      OpOutcome copy{
          OpOutcome::ConflictCopy{op.folder_id, op.node_id, candidate, core::lossy_utf8(record.meta.name), *version}};
      return Landing{std::move(copy), OpState::conflict, std::nullopt, *version};
    }
    Landing landing{done_at(op, candidate, *version), OpState::done, std::nullopt, *version};
    if (rebased_directly(op, view, candidate, *version)) {
      landing.rebase = Rebase{candidate, *op.base_version, *version, op.content_hash};
    }
    return landing;
  }
  return std::nullopt;
}

std::optional<Landing> landed_rename(const OutboxOp& op, const UnitView& view, const RemapMap& remaps,
                                     const Uuid& resolved) {
  const NodeRecord* node = live_record(view, resolved);
  if (node == nullptr || !same_name_and_parent(op, remaps, *node)) return std::nullopt;
  Landing landing{done_at(op, resolved, node->version), OpState::done, std::nullopt, node->version};
  if (rebased_directly(op, view, resolved, node->version)) {
    // A rename keeps the content: later modifies take the landed version's
    // hash as their base, but only when the history shows the content unchanged.
    const NodeVersion* before = version_at(view, resolved, *op.base_version);
    // If either version is missing from the history, the rename still counts as landed, but
    // without a rebase.
    const NodeVersion* after = version_at(view, resolved, node->version);
    if (before != nullptr && after != nullptr && before->meta.content_hash == after->meta.content_hash) {
      landing.rebase = Rebase{resolved, *op.base_version, node->version, after->meta.content_hash};
    }
  }
  return landing;
}

std::optional<Landing> landed_delete(const OutboxOp& op, const UnitView& view, const Uuid& resolved) {
  // A live node outweighs an old trash record: it may have been restored since. A node neither
  // live nor trashed proves nothing either.
  if (live_record(view, resolved) != nullptr) return std::nullopt;
  const NodeRecord* trashed = newest_trash_record(view, resolved);
  if (trashed == nullptr) return std::nullopt;
  Landing landing{done_at(op, resolved, trashed->version), OpState::done, std::nullopt, trashed->version};
  if (rebased_directly(op, view, resolved, trashed->version)) {
    landing.rebase = Rebase{resolved, *op.base_version, trashed->version, std::nullopt};
  }
  return landing;
}

std::optional<Landing> landed_restore(const OutboxOp& op, const UnitView& view, const Uuid& resolved) {
  const NodeRecord* node = live_record(view, resolved);
  if (node == nullptr) return std::nullopt;
  // With base 6, a node live at 6 has not been restored by this op, while one at 7 counts. Without
  // a base, being live is enough.
  if (op.base_version && node->version <= *op.base_version) return std::nullopt;
  return Landing{done_at(op, resolved, node->version), OpState::done, std::nullopt, node->version};
}

}  // namespace

const NodeRecord* newest_trash_record(const UnitView& view, const Uuid& node) {
  const NodeRecord* best = nullptr;
  for (const auto& record : view.trashed_nodes) {
    // On equal versions the later record in the list wins.
    if (record.node_id == node && (best == nullptr || record.version >= best->version)) best = &record;
  }
  return best;
}

const NodeVersion* version_at(const UnitView& view, const Uuid& node, std::uint64_t seq) {
  if (const auto* versions = versions_of(view, node)) {
    for (const auto& version : *versions) {
      if (version.seq == seq) return &version;
    }
  }
  return nullptr;
}

const NodeRecord* live_record(const UnitView& view, const Uuid& node) {
  auto found = view.nodes.find(node);
  return found == view.nodes.end() ? nullptr : &found->second;
}

std::optional<FoundNode> find_node_record(const UnitView& view, const Uuid& node) {
  if (const NodeRecord* live = live_record(view, node)) return FoundNode{live, true};
  if (const NodeRecord* trashed = newest_trash_record(view, node)) return FoundNode{trashed, false};
  return std::nullopt;
}

bool same_name_and_parent(const OutboxOp& op, const RemapMap& remaps, const NodeRecord& node) {
  if (!op.name || !same_bytes(*op.name, node.meta.name)) return false;
  // Two absent parents match; one absent parent does not.
  if (!op.parent_id || !node.meta.parent) return !op.parent_id && !node.meta.parent;
  // Both sides are followed, so an op under A matches a node under B once A is remapped to B.
  return follow_remaps(*op.parent_id, remaps) == follow_remaps(*node.meta.parent, remaps);
}

std::optional<Landing> check_landed(const OutboxOp& op, const UnitView& view, const RemapMap& remaps,
                                    const Uuid& own_user, const Uuid& own_writer) {
  const Uuid resolved = follow_remaps(op.node_id, remaps);
  switch (op.kind) {
    case OpKind::CreateFile:
    case OpKind::CreateFolder:
    case OpKind::CreateMount: return landed_creation(op, view, remaps);
    case OpKind::Modify: return landed_modify(op, view, remaps, resolved, own_user, own_writer);
    case OpKind::Rename: return landed_rename(op, view, remaps, resolved);
    case OpKind::Delete: return landed_delete(op, view, resolved);
    case OpKind::Restore: return landed_restore(op, view, resolved);
  }
  return std::nullopt;
}

std::vector<RebaseEntry> remap_aliases(const Rebase& rebase, const RemapMap& remaps) {
  std::vector<RebaseEntry> entries{rebase};
  for (const auto& [from, to] : remaps) {
    (void)to;
    // Chains count too: with A to B and B to C, a rebase of C also gives entries for A and B.
    if (from != rebase.node && follow_remaps(from, remaps) == rebase.node) {
      RebaseEntry alias = rebase;
      alias.node = from;
      entries.push_back(std::move(alias));
    }
  }
  return entries;
}

std::set<std::int64_t> ops_under_dead_nodes(const std::vector<OutboxOp>& ops, std::set<Uuid> dead_ids,
                                            const UnitView& view, const RemapMap& remaps) {
  std::set<std::int64_t> found;
  // Repeats until a pass finds nothing new, so the order of ops does not matter: if a file's op
  // precedes that of its folder in a dead parent, the first pass finds the folder and the second
  // the file. Each further pass needs a new op, so the loop ends.
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& op : ops) {
      // An op being committed is left out, and does not make its own node dead.
      if (found.contains(op.op_id) || op.state == OpState::committing || !op.parent_id) continue;
      if (!dead_ids.contains(follow_remaps(*op.parent_id, remaps))) continue;
      found.insert(op.op_id);
      grew = true;
      std::vector<Uuid> own{op.node_id};
      if (op.effective_node_id) own.push_back(*op.effective_node_id);
      for (const Uuid& id : own) {
        const Uuid reached = follow_remaps(id, remaps);
        // A node still live on the server stays a valid parent, although this op on it is
        // collected.
        if (live_record(view, reached) != nullptr) continue;
        dead_ids.insert(id);
        // The parent check looks up followed ids, so the id reached must be in the set.
        dead_ids.insert(reached);
      }
    }
  }
  return found;
}

}  // namespace lockwren::sync
