#pragma once
// The working record of one conflict-resolution pass and the steps it shares:
// which names count as taken in a folder, the free name of a conflict copy,
// the folder a recreated item goes under, and how a modification is carried
// out against the unit (as queued, on top of the remote version, dropped, as
// a conflict copy, or recreated under a deterministic new id). Everything is
// computed in memory; the only effect outside the record is on the caller's
// remap map.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/row_lists.hpp>
#include "push/conflict_indexes.hpp"
#include "push/resolution.hpp"

namespace lockwren::sync {

// The node an operation finally acts on, and the folder a recreated item or
// copy goes under.
struct OpDecision {
  Uuid node{};
  std::optional<Uuid> target_parent;
  bool operator==(const OpDecision&) const = default;
};

// This device as author of versions, with the op ids of the batch's
// deletions that belong to a move across units.
struct OwnIdentity {
  Uuid user{};
  Uuid writer{};
  std::set<std::int64_t> move_deletes;
};

struct ResolutionContext {
  ResolutionContext(const client::tree::UnitView& unit, RemapMap& remaps, std::string suffix_first,
                    std::string suffix_second, std::optional<OwnIdentity> own, std::size_t batch_size);

  const client::tree::UnitView& unit;
  RemapMap& remaps;
  std::string suffix_first;   // the author label
  std::string suffix_second;  // the local date, dd-mm-yyyy
  std::optional<OwnIdentity> own;
  std::vector<std::optional<OpDecision>> decisions;                     // by batch position
  std::vector<bool> new_id_flags;                                       // by batch position
  std::map<std::pair<Uuid, std::string>, NameOccupant> reserved_names;  // (parent, name key)
  IdSet vacated;                                                        // names this batch frees
  IdSet deleted;                                                        // deletions that go ahead
  IdSet removed;                                                        // folders whose deletion goes ahead
  IdSet created;                                                        // folders that exist after the batch
  std::map<Uuid, std::size_t> claimed;                                  // items the batch creates or acts on
  std::map<Uuid, Uuid> targets;                                         // item -> the parent chosen for it
  // The view's nodes by parent and name key, in node-id order, made at the
  // first name lookup: a batch of many new items in a big folder neither goes
  // through every child nor folds every child's name for each.
  mutable std::optional<std::map<std::pair<Uuid, std::string>, std::vector<const ViewNodeEntry*>>> named_children;
  // The view's nodes the lookups went through, so a test sees what a batch costs.
  mutable std::size_t nodes_compared = 0;
};

// The live nodes and the reserved entry holding the key in parent.
std::vector<NameOccupant> name_occupants(const ResolutionContext& context, const Uuid& parent, std::string_view key,
                                         const std::optional<Uuid>& excluded);
bool name_is_free(const ResolutionContext& context, const Uuid& parent, std::string_view name,
                  const std::optional<Uuid>& excluded);
void reserve_name(ResolutionContext& context, const Uuid& parent, std::string_view name, NameOccupant occupant);
// Releases every reserved name held by the item.
void release_names_of(ResolutionContext& context, const Uuid& item);

// The first free "stem (conflict van first, second[, n]).ext" in parent,
// reserved for the item; the 100,000th candidate when all are taken.
Resolution free_conflict_name(ResolutionContext& context, const Uuid& parent, std::string_view name, const Uuid& item,
                              bool folder, const std::optional<Hash32>& content_hash);

// A folder created by the batch or a live plain folder; else the root (a
// parent the batch removes, a file, a mount point, an unknown id). No parent
// given: none.
std::optional<Uuid> resolve_parent(const ResolutionContext& context, const std::optional<Uuid>& parent);

void record_decision(ResolutionContext& context, std::size_t index, const Uuid& node,
                     const std::optional<Uuid>& target_parent);

// A modification against the unit (depth 0 on the first call).
Resolution recreate_item(ResolutionContext& context, const OutboxOp& op, std::size_t index, unsigned depth = 0);

// Everything that happened to the node since the op's base was done by this
// device (user and writer), readable versions and unreadable ones alike.
bool only_own_changes_since(const client::tree::UnitView& unit, const std::optional<OwnIdentity>& own,
                            const OutboxOp& op, const Uuid& node, std::uint64_t current_version);

// Ancestors of the node in the live node map, at most 1024.
std::uint32_t node_depth(const client::tree::UnitView& unit, const Uuid& node);

// The nearest live folder at or above where the op puts something, climbing
// through folders the batch creates (created_by from index_created_nodes).
std::optional<Uuid> existing_ancestor(const client::tree::UnitView& unit, const RemapMap& remaps,
                                      const NodeIndex& created_by, const std::vector<OutboxOp>& sorted_batch,
                                      const OutboxOp& op);
// existing_ancestor of every op, in batch order, where it gives an id, with
// the op's position in the batch.
std::vector<std::pair<std::size_t, Uuid>> collect_existing_ancestors(const client::tree::UnitView& unit,
                                                                     const RemapMap& remaps,
                                                                     const NodeIndex& created_by,
                                                                     const std::vector<OutboxOp>& sorted_batch);

// Walking up from start through live parents (at most 1024 steps) meets target;
// start itself counts.
bool live_walk_meets(const client::tree::UnitView& unit, const Uuid& start, const Uuid& target);

}  // namespace lockwren::sync
