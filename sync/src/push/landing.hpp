#pragma once
// Whether a claimed outbox op already landed on its unit's chain: a link that
// carried it was accepted but the answer was lost, and a pull has since
// brought it into the view. Such an op is settled from the evidence and never
// offered twice. Pure functions over the round's view and remap map.
//
// Evidence by kind: a creation needs its own node live with its name and
// parent (and, for a file, its content hash); a modify a direct match on its
// own node or an own version (this device's user and writer) with its content
// hash above its base; a rename its node live with its new name and parent; a
// delete a trash record of its node; a restore its node live above its base.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

using client::tree::NodeRecord;
using client::tree::UnitView;

// Later ops of node move from old_base to new_base (with content_hash as
// their base hash for a modify) once the landed op is settled.
using Rebase = RebaseEntry;

struct Landing {
  OpOutcome outcome;
  OpState state = OpState::done;  // done, or conflict for a conflict copy
  std::optional<Rebase> rebase;
  std::uint64_t version = 0;  // the seq of the link that carried the op
};

// The live record, else the trash record with the highest version (the later
// one of equal versions); is_live tells them apart.
struct FoundNode {
  const NodeRecord* record = nullptr;
  bool is_live = false;
};
std::optional<FoundNode> find_node_record(const UnitView& view, const Uuid& node);

// The node's live record in the view; null when it has none.
const NodeRecord* live_record(const UnitView& view, const Uuid& node);

// The trash record of the node with the highest version (the later one of
// equal versions), live or not; null when the trash holds none.
const NodeRecord* newest_trash_record(const UnitView& view, const Uuid& node);

// The node's version with this seq in the view's history, or null.
const client::tree::NodeVersion* version_at(const UnitView& view, const Uuid& node, std::uint64_t seq);

// The op has a name equal byte for byte to the node's, and both have no
// parent or both parents reach the same id through the remaps.
bool same_name_and_parent(const OutboxOp& op, const RemapMap& remaps, const NodeRecord& node);

std::optional<Landing> check_landed(const OutboxOp& op, const UnitView& view, const RemapMap& remaps,
                                    const Uuid& own_user, const Uuid& own_writer);

// The rebase for its node first, then for every remapped id whose chain ends
// at that node, in key order: a later op may still name the node by an old id.
std::vector<RebaseEntry> remap_aliases(const Rebase& rebase, const RemapMap& remaps);

// The open ops (op-id order) that hang, directly or through other such ops,
// under a creation that failed: dead_ids holds the node and effective node ids
// of the failed creations. Ops in committing are never listed, since their
// change may be on the chain.
std::set<std::int64_t> ops_under_dead_nodes(const std::vector<OutboxOp>& ops, std::set<Uuid> dead_ids,
                                            const UnitView& view, const RemapMap& remaps);

}  // namespace lockwren::sync
