#pragma once
// The indexes, occupant lists and result collections of conflict resolution,
// the rule that gives a restored item a free name, and the two filters by
// which the push's batch step sorts the decided operations. Pure over values
// the caller holds; nothing here reads the store or logs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/row_lists.hpp>
#include "push/resolution.hpp"

namespace lockwren::sync {

// What holds a name in a folder: a node of the unit or a name this batch
// gave out. A plain folder is a folder that is not a mount point.
struct NameOccupant {
  std::optional<Uuid> id;
  bool is_folder = false;
  bool plain_folder = false;
  std::optional<Hash32> content_hash;
  bool operator==(const NameOccupant&) const = default;
};

// Node id -> position in the batch sorted by op id; the latest op wins.
using NodeIndex = std::map<Uuid, std::size_t>;

// One (op_id, resolution) per decided operation, in processing order.
using ResolutionList = std::vector<std::pair<std::int64_t, Resolution>>;

// Resolutions by op id, as the batch step looks them up.
using DecisionMap = std::map<std::int64_t, Resolution>;

// Over create_file, create_folder and create mount.
NodeIndex index_created_nodes(const std::vector<OutboxOp>& sorted_batch);
// The same, with restorations.
NodeIndex index_created_or_restored_nodes(const std::vector<OutboxOp>& sorted_batch);

// The live children of parent (never parent itself, the excluded id or a node
// the batch removes) whose name has this name_key, in node-id order.
std::vector<NameOccupant> collect_name_occupants(const std::map<client::tree::NodeId, client::tree::NodeRecord>& nodes,
                                                 const Uuid& parent, std::string_view key,
                                                 const std::optional<Uuid>& excluded, const IdSet& removed);
// The same among some of the view's nodes, given in node-id order (as an
// index of the view's children by parent holds them).
using ViewNodeEntry = std::map<client::tree::NodeId, client::tree::NodeRecord>::value_type;
std::vector<NameOccupant> collect_name_occupants(const std::vector<const ViewNodeEntry*>& entries, const Uuid& parent,
                                                 std::string_view key, const std::optional<Uuid>& excluded,
                                                 const IdSet& removed);

// The slots in processing order as (op_id, resolution); each slot visited is
// left empty and an empty slot is passed over.
ResolutionList take_resolutions(const std::vector<std::size_t>& order, std::vector<std::optional<Resolution>>& slots,
                                const std::vector<OutboxOp>& sorted_batch);

// The op ids of the list whose operation has its merge flag set.
std::vector<std::int64_t> merged_op_ids(const ResolutionList& resolutions, const std::vector<OutboxOp>& sorted_batch,
                                        const std::vector<bool>& merge_flags);

// The name when free, else "name (hersteld)", else "name (hersteld N)" for
// N = 2, 3, ...; the predicate is asked once per candidate.
std::string restored_name(std::string_view name, const std::function<bool(std::string_view)>& is_free);

// The op leaves a folder in being under its node id: a created folder or
// mount applied or made as a copy, or a restore of a plain folder.
bool yields_folder(const OutboxOp& op, const DecisionMap& decisions, const client::tree::UnitView& view,
                   const RemapMap& remaps);

// A creation decided drop whose id the view never knew and that a deletion
// of the batch removes.
bool deleted_before_sent(const OutboxOp& op, const DecisionMap& decisions, const client::tree::UnitView& view,
                         const std::vector<OutboxOp>& batch, const RemapMap& remaps);

// A file among the occupants has this content hash (never for no hash).
bool holds_same_file(const std::vector<NameOccupant>& occupants, const std::optional<Hash32>& content_hash);

// Whether the view knows the id as is (live or in the trash).
bool knows_node(const client::tree::UnitView& view, const Uuid& node);
// The id, after the remaps, is not a live node.
bool gone_after_remaps(const client::tree::UnitView& view, const RemapMap& remaps, const Uuid& node);

// A folder of kind 2 without a mount.
bool is_plain_folder(const client::tree::NodeRecord& record);

// Among the trash records of the node, the one with the highest version is a
// plain folder.
bool latest_trashed_is_plain_folder(const client::tree::UnitView& view, const Uuid& node);

}  // namespace lockwren::sync
