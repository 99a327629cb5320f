/*
 * Works out, for a batch of queued operations, where an item goes, under which name and id, and
 * whether its modification still fits the unit. The functions that take a ResolutionContext build
 * on each other's traces: a reserved name, a claim or a remap written for one operation changes
 * the answer for the next, so operations must come through in processing order. recreate_item is
 * the main path and leans on the parent and name lookups. The functions that take the view itself
 * only walk parent links or version lists and keep nothing between calls.
 */
#include "push/conflict_names.hpp"

#include <algorithm>

#include <lockwren/client/tree/node_replay.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/push/placement.hpp>
#include "push/landing.hpp"

namespace lockwren::sync {
namespace {

constexpr std::uint64_t kConflictCandidates = 100'000;
// Bounds the mutual recursion of recreate_item and resolve_on_known_id.
constexpr unsigned kMaxRecreateDepth = 64;
// Bounds the walks along parent links, so that links forming a cycle cannot keep them going.
constexpr std::uint32_t kMaxClimb = 1024;

// Remembers that the item carries on as `to` and claims it for the op.
void carry_on_as(ResolutionContext& context, const Uuid& from, const Uuid& to, std::size_t index) {
  // Later operations of the batch follow the remap to the new id, and the claim then tells them
  // that the item has no version in the unit to compare with.
  context.remaps[from] = to;
  context.claimed[to] = index;
}

// The recreate id is already known to the unit: decide again against it.
Resolution resolve_on_known_id(ResolutionContext& context, const OutboxOp& op, std::size_t index, unsigned depth,
                               const Uuid& from, const Uuid& known) {
  // The remap makes the next round start from the known id, so recreate_id gets another item as
  // input and the known node is judged by its own version and content.
  context.remaps[from] = known;
  // This value stands when the next round ends in Apply, ApplyMerged or Drop; the branches that
  // hand out a fresh id overwrite it.
  context.new_id_flags[index] = op.successor != kNoSuccessor;
  if (depth >= kMaxRecreateDepth) return Resolution{Resolution::Drop{}};
  return recreate_item(context, op, index, depth + 1);
}

}  // namespace

// The context keeps references to the view and the remap map, so both must outlive it. The two
// vectors get their full size here because they are written by batch position without a bounds
// check.
ResolutionContext::ResolutionContext(const client::tree::UnitView& unit_view, RemapMap& remap_map, std::string first,
                                     std::string second, std::optional<OwnIdentity> own_identity,
                                     std::size_t batch_size)
    : unit(unit_view),
      remaps(remap_map),
      suffix_first(std::move(first)),
      suffix_second(std::move(second)),
      own(std::move(own_identity)),
      decisions(batch_size),
      new_id_flags(batch_size, false) {}

std::vector<NameOccupant> name_occupants(const ResolutionContext& context, const Uuid& parent, std::string_view key,
                                         const std::optional<Uuid>& excluded) {
  // The index holds pointers into the view's node map, so the view must not change while the
  // context lives. A node without a parent gets no entry.
  if (!context.named_children) {
    auto& by_name = context.named_children.emplace();
    for (const ViewNodeEntry& entry : context.unit.nodes) {
      const auto& meta = entry.second.meta;
      if (meta.parent) by_name[{*meta.parent, name_key(std::string_view(meta.name))}].push_back(&entry);
    }
  }
  auto under = context.named_children->find({parent, std::string(key)});
  if (under != context.named_children->end()) context.nodes_compared += under->second.size();
  // Vacated nodes are filtered at each lookup and not when the index is made, so a name freed
  // halfway through the pass counts as free from then on.
  auto occupants = under == context.named_children->end()
                       ? std::vector<NameOccupant>{}
                       : collect_name_occupants(under->second, parent, key, excluded, context.vacated);
  // The key must already be folded by name_key, as the reserved names are stored that way. The
  // reserved occupant comes last, after the live nodes.
  auto reserved = context.reserved_names.find({parent, std::string(key)});
  if (reserved != context.reserved_names.end() && reserved->second.id != excluded) {
    occupants.push_back(reserved->second);
  }
  return occupants;
}

bool name_is_free(const ResolutionContext& context, const Uuid& parent, std::string_view name,
                  const std::optional<Uuid>& excluded) {
  return name_occupants(context, parent, name_key(name), excluded).empty();
}

void reserve_name(ResolutionContext& context, const Uuid& parent, std::string_view name, NameOccupant occupant) {
  // A place has one reservation at most: a second one for the same parent and key replaces the
  // first.
  context.reserved_names[{parent, name_key(name)}] = std::move(occupant);
}

void release_names_of(ResolutionContext& context, const Uuid& item) {
  // The map is keyed by place and not by item, so finding an item's names takes a pass over all
  // entries.
  std::erase_if(context.reserved_names, [&](const auto& entry) { return entry.second.id == item; });
}

Resolution free_conflict_name(ResolutionContext& context, const Uuid& parent, std::string_view name, const Uuid& item,
                              bool folder, const std::optional<Hash32>& content_hash) {
  std::string candidate;
  for (std::uint64_t counter = 1; counter <= kConflictCandidates; ++counter) {
    // No id is excluded from the check, so a live item's own current name counts as taken unless
    // the item was put in vacated first.
    candidate = client::tree::format_conflict_name(name, context.suffix_first, context.suffix_second, counter);
    if (name_is_free(context, parent, candidate, std::nullopt)) break;
  }
  // Reserving the candidate at once makes the next conflict on the same name move on to a
  // following counter.
  reserve_name(context, parent, candidate, NameOccupant{item, folder, folder, content_hash});
  return Resolution{Resolution::ConflictCopy{std::move(candidate)}};
}

std::optional<Uuid> resolve_parent(const ResolutionContext& context, const std::optional<Uuid>& parent) {
  if (!parent) return std::nullopt;
  auto chosen = effective_parent(context.unit, context.remaps, context.created, context.removed, parent);
  if (chosen && !context.created.contains(*chosen)) {
    // Nothing is put into a mounted unit from here.
    auto live = context.unit.nodes.find(*chosen);
    // The root is itself optional, so a caller that did give a parent must still handle an empty
    // result.
    if (live != context.unit.nodes.end() && live->second.mount) return context.unit.root_node;
  }
  return chosen;
}

void record_decision(ResolutionContext& context, std::size_t index, const Uuid& node,
                     const std::optional<Uuid>& target_parent) {
  context.decisions[index] = OpDecision{node, target_parent};
  // A null parent leaves an earlier target of the node standing. The map thus holds the last
  // parent chosen for an item, which is what the roll-back of a created folder goes by.
  if (target_parent) context.targets[node] = *target_parent;
}

// Tries the outcomes from least to most intrusive: apply as queued, drop when the content is
// already there, merge onto the live version, and only then a new id. Each return leaves the
// context ready for later operations on the same item.
Resolution recreate_item(ResolutionContext& context, const OutboxOp& op, std::size_t index, unsigned depth) {
  const Uuid item = follow_remaps(op.node_id, context.remaps);
  // An earlier operation of the batch created the item or moved it to a new id, so this change
  // simply follows it.
  if (context.claimed.contains(item)) {
    record_decision(context, index, item, std::nullopt);
    return Resolution{Resolution::Apply{}};
  }
  // The same folder, item and op id give the same id again, so a repeated attempt finds what an
  // earlier one left in the unit instead of making another copy.
  const Uuid fresh = recreate_id(op.folder_id, item, op.op_id);
  const client::tree::UnitView& unit = context.unit;

  auto live = unit.nodes.find(item);
  if (live != unit.nodes.end()) {
    const client::tree::NodeRecord& node = live->second;
    record_decision(context, index, item, std::nullopt);
    if (op.base_version && *op.base_version == node.version) return Resolution{Resolution::Apply{}};
    if (op.content_hash && *op.content_hash == node.meta.content_hash) return Resolution{Resolution::Drop{}};
    // The fallbacks to the root and then to the item itself make sure that target has a value
    // where it is dereferenced below.
    std::optional<Uuid> target = resolve_parent(context, node.meta.parent);
    if (!target) target = unit.root_node;
    if (!target) target = item;
    // With base version 3, live version 5 and equal content hashes, the versions in between left
    // the content as this operation knew it. The new content can then go on top, under the name
    // and parent that are live now.
    if ((op.base_content_hash && *op.base_content_hash == node.meta.content_hash) ||
        only_own_changes_since(unit, context.own, op, item, node.version)) {
      return Resolution{Resolution::ApplyMerged{node.meta.name, *target}};
    }
    if (knows_node(unit, fresh)) return resolve_on_known_id(context, op, index, depth, item, fresh);
    // Changed by someone else: the local content goes beside it under a new id.
    carry_on_as(context, item, fresh, index);
    // Replaces the decision recorded above for the old id; the operation now acts on the copy.
    record_decision(context, index, fresh, target);
    // Clears a flag that a previous round through resolve_on_known_id may have set.
    context.new_id_flags[index] = false;
    return free_conflict_name(context, *target, name_text(node.meta.name), fresh, false, op.content_hash);
  }

  if (knows_node(unit, fresh)) return resolve_on_known_id(context, op, index, depth, item, fresh);
  const std::optional<Uuid> parent = resolve_parent(context, op.parent_id);
  // Without a folder there is no name to check or reserve, so the item is recreated under the
  // fresh id alone.
  if (!parent) {
    carry_on_as(context, item, fresh, index);
    record_decision(context, index, fresh, std::nullopt);
    context.new_id_flags[index] = true;
    return Resolution{Resolution::Recreate{}};
  }
  const std::string name = name_text(op.name);
  const auto occupants = name_occupants(context, *parent, name_key(name), std::nullopt);
  // This return comes before carry_on_as on purpose: nothing is created, so the item may not be
  // claimed or remapped to an id that will not exist.
  if (holds_same_file(occupants, op.content_hash)) return Resolution{Resolution::Drop{}};
  carry_on_as(context, item, fresh, index);
  record_decision(context, index, fresh, parent);
  context.new_id_flags[index] = true;
  if (!occupants.empty()) return free_conflict_name(context, *parent, name, fresh, false, op.content_hash);
  reserve_name(context, *parent, name, NameOccupant{fresh, false, false, op.content_hash});
  return Resolution{Resolution::Recreate{}};
}

bool only_own_changes_since(const client::tree::UnitView& unit, const std::optional<OwnIdentity>& own,
                            const OutboxOp& op, const Uuid& node, std::uint64_t current_version) {
  // After a remap the base version belongs to the history of another node and says nothing about
  // this one.
  if (!own || !op.base_version || op.node_id != node) return false;
  const std::uint64_t base = *op.base_version;
  if (base >= current_version) return false;
  // Both ends of the range must be present in the view; otherwise it cannot be told who made the
  // versions between them.
  if (version_at(unit, node, base) == nullptr || version_at(unit, node, current_version) == nullptr) return false;
  auto own_author = [&](const auto& entry) { return entry.author == own->user && entry.author_writer == own->writer; };
  for (const auto& version : unit.versions.at(node)) {
    // With base 4 and current version 7, entries 5, 6 and 7 must all be this device's own; entry 4
    // is not looked at.
    if (version.seq > base && !own_author(version)) return false;
  }
  auto unreadable = unit.unreadable.find(node);
  if (unreadable != unit.unreadable.end()) {
    for (const auto& entry : unreadable->second) {
      if (entry.seq > base && !own_author(entry)) return false;
    }
  }
  return true;
}

std::uint32_t node_depth(const client::tree::UnitView& unit, const Uuid& node) {
  auto found = unit.nodes.find(node);
  // An unknown node and a node without a parent both give 0. A file in a folder directly under the
  // root gives 2.
  if (found == unit.nodes.end() || !found->second.meta.parent) return 0;
  std::uint32_t depth = 1;
  Uuid current = *found->second.meta.parent;
  while (depth < kMaxClimb) {
    auto parent = unit.nodes.find(current);
    if (parent == unit.nodes.end() || !parent->second.meta.parent) break;
    current = *parent->second.meta.parent;
    ++depth;
  }
  return depth;
}

std::optional<Uuid> existing_ancestor(const client::tree::UnitView& unit, const RemapMap& remaps,
                                      const NodeIndex& created_by, const std::vector<OutboxOp>& sorted_batch,
                                      const OutboxOp& op) {
  std::optional<Uuid> start;
  switch (op.kind) {
    case OpKind::Delete: return std::nullopt;
    case OpKind::Modify:
      // A modification of a live item puts nothing into a folder; only one that has to be
      // recreated does.
      if (!gone_after_remaps(unit, remaps, op.node_id)) return std::nullopt;
      start = op.parent_id;
      break;
    case OpKind::Restore: {
      // A restored item returns to the folder named in its trash record, so the operation's own
      // parent is not used.
      const client::tree::NodeRecord* trashed = newest_trash_record(unit, follow_remaps(op.node_id, remaps));
      if (trashed == nullptr) return std::nullopt;
      start = trashed->meta.parent;
      break;
    }
    case OpKind::CreateFile:
    case OpKind::CreateFolder:
    case OpKind::Rename:
    case OpKind::CreateMount: start = op.parent_id; break;
  }
  for (std::uint32_t climbs = 0; start && climbs <= kMaxClimb; ++climbs) {
    // Suppose a file goes into new folder B, B into new folder A, and A into live folder L. The
    // climb then goes B, A, L and returns L.
    const Uuid reached = follow_remaps(*start, remaps);
    if (unit.nodes.contains(reached)) return reached;
    // Looked up by the id as queued, not the remapped one, because created_by is keyed by the node
    // ids in the operations.
    auto creator = created_by.find(*start);
    if (creator == created_by.end()) return std::nullopt;
    start = sorted_batch[creator->second].parent_id;
  }
  return std::nullopt;
}

std::vector<std::pair<std::size_t, Uuid>> collect_existing_ancestors(const client::tree::UnitView& unit,
                                                                     const RemapMap& remaps,
                                                                     const NodeIndex& created_by,
                                                                     const std::vector<OutboxOp>& sorted_batch) {
  std::vector<std::pair<std::size_t, Uuid>> ancestors;
  for (std::size_t position = 0; position < sorted_batch.size(); ++position) {
    const OutboxOp& op = sorted_batch[position];
    if (auto ancestor = existing_ancestor(unit, remaps, created_by, sorted_batch, op)) {
      ancestors.emplace_back(position, *ancestor);
    }
  }
  return ancestors;
}

bool live_walk_meets(const client::tree::UnitView& unit, const Uuid& start, const Uuid& target) {
  Uuid current = start;
  for (std::uint32_t step = 0; step <= kMaxClimb; ++step) {
    // Compared before the lookup, so start meets itself even when it is not a live node. A cycle
    // that misses the target ends in false at the step limit.
    if (current == target) return true;
    auto node = unit.nodes.find(current);
    if (node == unit.nodes.end() || !node->second.meta.parent) return false;
    current = *node->second.meta.parent;
  }
  return false;
}

}  // namespace lockwren::sync
