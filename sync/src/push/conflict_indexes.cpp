/*
 * Answers the lookups needed to decide conflicts for a batch of ops against a unit's view: which
 * op brings in a node, who occupies a name in a folder, and what a decision means for a node. Ops
 * are addressed by their position in the sorted batch and decisions by op id; take_resolutions
 * goes from positions to ids and merged_op_ids goes back. Where a node may have been given another
 * id, the remaps are followed before the view is asked. Nothing is kept between calls, and only
 * take_resolutions changes its input, by emptying the slots it takes.
 */
#include "push/conflict_indexes.hpp"

#include <algorithm>

#include <lockwren/sync/base/item_names.hpp>
#include "push/landing.hpp"

namespace lockwren::sync {
namespace {

// When several accepted ops name the same node, the last position wins: positions 1 and 4 leave 4.
template <class Accept>
NodeIndex index_nodes(const std::vector<OutboxOp>& sorted_batch, Accept accept) {
  NodeIndex index;
  for (std::size_t position = 0; position < sorted_batch.size(); ++position) {
    if (accept(sorted_batch[position].kind)) index[sorted_batch[position].node_id] = position;
  }
  return index;
}

// The pointer leads into the map, so it is good only while that entry stays; null means the op has
// no decision yet.
const Resolution* decision_of(const DecisionMap& decisions, std::int64_t op_id) {
  auto found = decisions.find(op_id);
  return found == decisions.end() ? nullptr : &found->second;
}

template <class Kind>
bool holds(const Resolution* resolution) {
  return resolution != nullptr && std::holds_alternative<Kind>(resolution->value);
}

}  // namespace

NodeIndex index_created_nodes(const std::vector<OutboxOp>& sorted_batch) {
  return index_nodes(sorted_batch, [](OpKind kind) { return is_creating(kind); });
}

// A restore counts as bringing in its node too, and replaces the position of an earlier create of
// that node.
NodeIndex index_created_or_restored_nodes(const std::vector<OutboxOp>& sorted_batch) {
  return index_nodes(sorted_batch, [](OpKind kind) { return is_creating(kind) || kind == OpKind::Restore; });
}

namespace {

template <class Entries, class Entry>
std::vector<NameOccupant> occupants_among(const Entries& entries, Entry entry, const Uuid& parent, std::string_view key,
                                          const std::optional<Uuid>& excluded, const IdSet& removed) {
  std::vector<NameOccupant> occupants;
  for (const auto& each : entries) {
    const auto& [id, record] = entry(each);
    // A node that is its own parent must not count as an occupant of itself, hence the test of id
    // against parent.
    if (record.meta.parent != parent || id == parent || (excluded && id == *excluded) || removed.contains(id)) continue;
    // The key has to come from name_key as well, since only the record's name is converted here.
    if (name_key(std::string_view(record.meta.name)) != key) continue;
    occupants.push_back(NameOccupant{id, record.meta.kind == core::NodeKind::Folder, is_plain_folder(record),
                                     record.meta.content_hash});
  }
  return occupants;
}

}  // namespace

std::vector<NameOccupant> collect_name_occupants(const std::map<client::tree::NodeId, client::tree::NodeRecord>& nodes,
                                                 const Uuid& parent, std::string_view key,
                                                 const std::optional<Uuid>& excluded, const IdSet& removed) {
  // The lambda hands back a reference to the map's own element, so ViewNodeEntry must be exactly
  // the map's element type; otherwise it would refer to a temporary.
  return occupants_among(
      nodes, [](const ViewNodeEntry& each) -> const ViewNodeEntry& { return each; }, parent, key, excluded, removed);
}

// Looks only at the given entries, so the caller must include every candidate. The pointers may
// not be null.
std::vector<NameOccupant> collect_name_occupants(const std::vector<const ViewNodeEntry*>& entries, const Uuid& parent,
                                                 std::string_view key, const std::optional<Uuid>& excluded,
                                                 const IdSet& removed) {
  return occupants_among(
      entries, [](const ViewNodeEntry* each) -> const ViewNodeEntry& { return *each; }, parent, key, excluded, removed);
}

// The list follows order, not the batch. With op ids 10, 11 and 12, slots 0 and 2 filled and order
// {2, 0, 2}, it holds 12 and then 10.
ResolutionList take_resolutions(const std::vector<std::size_t>& order, std::vector<std::optional<Resolution>>& slots,
                                const std::vector<OutboxOp>& sorted_batch) {
  ResolutionList list;
  list.reserve(order.size());
  for (const std::size_t position : order) {
    if (!slots[position]) continue;
    list.emplace_back(sorted_batch[position].op_id, std::move(*slots[position]));
    // A moved-from optional still counts as filled, so without the reset a repeated position would
    // be taken twice.
    slots[position].reset();
  }
  return list;
}

std::vector<std::int64_t> merged_op_ids(const ResolutionList& resolutions, const std::vector<OutboxOp>& sorted_batch,
                                        const std::vector<bool>& merge_flags) {
  std::vector<std::int64_t> merged;
  if (sorted_batch.empty()) return merged;
  // The batch is in op-id order: a search per resolution, not a scan.
  for (const auto& [op_id, resolution] : resolutions) {
    auto found = std::lower_bound(sorted_batch.begin(), sorted_batch.end(), op_id,
                                  [](const OutboxOp& op, std::int64_t id) { return op.op_id < id; });
    // The search stops at the next larger id when this one is missing: looking for 8 in 3, 7, 9
    // finds 9, which must not lend its flag.
    if (found == sorted_batch.end() || found->op_id != op_id) continue;
    if (merge_flags[static_cast<std::size_t>(found - sorted_batch.begin())]) merged.push_back(op_id);
  }
  return merged;
}

// If "notes" is taken it tries "notes (hersteld)", then "notes (hersteld 2)" and so on. The loop
// ends only when is_free accepts a name.
std::string restored_name(std::string_view name, const std::function<bool(std::string_view)>& is_free) {
  std::string candidate(name);
  if (is_free(candidate)) return candidate;
  candidate = std::string(name) + " (hersteld)";
  if (is_free(candidate)) return candidate;
  for (std::uint64_t n = 2;; ++n) {
    candidate = std::string(name) + " (hersteld " + std::to_string(n) + ")";
    if (is_free(candidate)) return candidate;
  }
}

bool yields_folder(const OutboxOp& op, const DecisionMap& decisions, const client::tree::UnitView& view,
                   const RemapMap& remaps) {
  const Resolution* decision = decision_of(decisions, op.op_id);
  switch (op.kind) {
    case OpKind::CreateFolder:
    case OpKind::CreateMount: return holds<Resolution::Apply>(decision) || holds<Resolution::ConflictCopy>(decision);
    case OpKind::Restore:
      // A restore yields a folder only if the newest trashed record is one, so a restored mount
      // gives false.
      return (holds<Resolution::Apply>(decision) || holds<Resolution::ApplyMerged>(decision)) &&
             latest_trashed_is_plain_folder(view, follow_remaps(op.node_id, remaps));
    case OpKind::CreateFile:
    case OpKind::Modify:
    case OpKind::Rename:
    case OpKind::Delete: break;
  }
  return false;
}

// Holds for a dropped create whose node the view has neither live nor in the trash, while the
// batch also deletes it. The delete's id is remapped first: a delete of A with A remapped to B
// matches the create of B.
bool deleted_before_sent(const OutboxOp& op, const DecisionMap& decisions, const client::tree::UnitView& view,
                         const std::vector<OutboxOp>& batch, const RemapMap& remaps) {
  if (!is_creating(op.kind) || !holds<Resolution::Drop>(decision_of(decisions, op.op_id))) return false;
  if (knows_node(view, op.node_id)) return false;
  return std::any_of(batch.begin(), batch.end(), [&](const OutboxOp& other) {
    return other.kind == OpKind::Delete && follow_remaps(other.node_id, remaps) == op.node_id;
  });
}

bool holds_same_file(const std::vector<NameOccupant>& occupants, const std::optional<Hash32>& content_hash) {
  // Two empty optionals compare equal, so a missing hash must not reach the comparison.
  if (!content_hash) return false;
  return std::any_of(occupants.begin(), occupants.end(), [&](const NameOccupant& occupant) {
    return !occupant.is_folder && occupant.content_hash == content_hash;
  });
}

bool knows_node(const client::tree::UnitView& view, const Uuid& node) {
  return view.nodes.contains(node) || newest_trash_record(view, node) != nullptr;
}

// A node that is only in the trash counts as gone here, while knows_node still knows it.
bool gone_after_remaps(const client::tree::UnitView& view, const RemapMap& remaps, const Uuid& node) {
  return !view.nodes.contains(follow_remaps(node, remaps));
}

// A mount also has the kind Folder, so the kind alone is not enough.
bool is_plain_folder(const client::tree::NodeRecord& record) {
  return record.meta.kind == core::NodeKind::Folder && !record.mount;
}

bool latest_trashed_is_plain_folder(const client::tree::UnitView& view, const Uuid& node) {
  const client::tree::NodeRecord* trashed = newest_trash_record(view, node);
  return trashed != nullptr && is_plain_folder(*trashed);
}

}  // namespace lockwren::sync
