#pragma once
// Planning one outbox op of a batch, after conflict resolution, into the
// change it adds to the link being built (a PreparedOp), an outcome the batch
// writes at once, or a deferral to a later link. Pure over the round's view,
// except that an op's node key is decrypted.
//
// One change per node per link: an op whose entries or removed ids touch a
// node the link already changes waits for the next link (rule R15).
//
// A node key that does not open fails that op alone: one broken row must
// not stall every later op of the unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/row_lists.hpp>
#include "push/push_report.hpp"
#include "push/resolution.hpp"

namespace lockwren::sync {

inline constexpr std::string_view kUnexpectedResolutionLog = "onverwachte uitkomst; de opdracht vervalt";
inline constexpr std::string_view kDeferredLinkLog = "R15: opdrachten wachten op een volgende schakel";

// One staying op of the batch with what resolution and the claim gave it.
struct PlanCandidate {
  OutboxOp op;
  std::optional<Uuid> earlier_effective_node;  // as the row held it before the claim
  Resolution resolution;
  Uuid effective_node{};
};

// The node sets of the whole batch that planning reads.
struct PlanSets {
  IdSet created;              // op node ids that yields_folder accepts: folders the batch brings (back)
  IdSet removed;              // nodes the batch's applied deletions remove
  IdSet deleted_before_sent;  // op node ids that deleted_before_sent accepts
  bool operator==(const PlanSets&) const = default;
};

PlanSets plan_sets(const client::tree::UnitView& view, const RemapMap& remaps,
                   const std::vector<PlanCandidate>& candidates);

// CreateFile of a node the view knows (live or trashed) is planned as a modify.
OpKind planning_kind(const OutboxOp& op, const client::tree::UnitView& view, const RemapMap& remaps);

// What planning shares across the ops of one batch. link_nodes grows with
// every op that joins the link.
struct PlanContext {
  const client::tree::UnitView& view;
  const RemapMap& remaps;
  const PlanSets& sets;
  std::string device_name;
  std::string date_text;  // of conflict names
  std::uint32_t chunk_size = 0;
  std::int64_t now_ms = 0;  // a new folder's modified time
  IdSet link_nodes;
  // The remaps as the conflict pass extended them (its merges among them),
  // by which an item's parent is placed; none: remaps.
  const RemapMap* placement_remaps = nullptr;
};

// An outcome the batch writes at once. settle: through settle_round_ops with
// standing_node (a dropped creation); otherwise through record_round_results.
struct PlannedOutcome {
  OpOutcome outcome;
  OpState state = OpState::conflict;
  bool settle = false;
  std::optional<Uuid> standing_node;  // the node that already stands for a dropped creation
  bool operator==(const PlannedOutcome&) const = default;
};

struct DeferredOp {
  OpKey key;
  bool operator==(const DeferredOp&) const = default;
};

using PlanResult = std::variant<PreparedOp, PlannedOutcome, DeferredOp>;

// Plans the candidate; ops go in op-id order, each after the previous one's
// outcome has been written.
PlanResult plan_op(PlanContext& context, const PlanCandidate& candidate);
// The same, but a prepared op takes the candidate's op instead of a copy: the
// candidate keeps its op only when the answer is not a prepared op.
PlanResult plan_op_taking_op(PlanContext& context, PlanCandidate& candidate);

}  // namespace lockwren::sync
