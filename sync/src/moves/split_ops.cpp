/*
 * Answers how far a folder split has got and records its next steps, straight from the store's
 * tables. The functions that take a connection do the actual reading and can be combined inside a
 * transaction that is already open; those that take a store open one read or write transaction
 * around such work. Mount state follows from the source node, then a live mount point, then the
 * newest create-mount op, and queue_split_mount_op runs that same check again inside its write.
 * Child planning combines the live children with their move records. Store errors are passed up
 * unchanged, while a missing unit or folder is an ordinary answer.
 */
#include "moves/split_ops.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/mounts.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

namespace {

constexpr std::size_t kTroubleWalkLimit = 1'000'000;

// Clamps instead of wrapping: 4,294,967,296 becomes 4,294,967,295, where a bare cast would give 0.
std::uint32_t saturate(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The root node of a unit that exists here with a stored snapshot.
tl::expected<std::optional<Uuid>, SyncError> split_unit_root(sqlite::Connection& db, const Uuid& unit) {
  // The row is looked at before the snapshot is read, so an unknown unit or an empty snapshot
  // gives an empty optional rather than an error.
  auto row = get_folder(db, unit);
  if (!row) return tl::unexpected(row.error());
  if (!*row || (*row)->snapshot.empty()) return std::optional<Uuid>();
  auto state = read_folder_and_snapshot(db, unit);
  if (!state) return tl::unexpected(state.error());
  return state->second.root_node;
}

// One op of a subtree walk: false ends the walk (work still under way).
enum class OpVerdict { under_way, trouble, fine };
// Pending is tested first. Whatever is neither pending nor in conflict or failed counts as fine,
// which includes done and cancelled ops.
OpVerdict op_verdict(const OutboxOp& op) {
  if (is_pending(op.state)) return OpVerdict::under_way;
  if (op.state == OpState::conflict || op.state == OpState::failed) return OpVerdict::trouble;
  return OpVerdict::fine;
}

}  // namespace

// The order of the checks decides the answer. A missing or trashed source gives Gone even when a
// mount point exists, and a live mount point gives Mounted whatever the outbox says. Only when
// both tests pass by does the newest create-mount op count.
sqlite::Result<MountState> split_mount_state(sqlite::Connection& db, const Uuid& source_unit, const Uuid& source_node,
                                             const Uuid& new_unit) {
  auto source = get_node(db, source_unit, source_node);
  if (!source) return tl::unexpected(source.error());
  if (!*source || (*source)->trashed) return MountState{MountState::Gone{}};
  auto mounted = mount_point_in_folder(db, source_unit, new_unit);
  if (!mounted) return tl::unexpected(mounted.error());
  if (*mounted) return MountState{MountState::Mounted{}};
  auto op = find_mount_op(db, source_unit, new_unit);
  if (!op) return tl::unexpected(op.error());
  // The source row is copied into the answer because queue_split_mount_point takes the new mount's
  // parent from it.
  const auto needs_mount = [&](bool retried, std::optional<std::int64_t> op_id) {
    return MountState{MountState::NeedsMount{**source, retried, op_id}};
  };
  if (!*op) return needs_mount(false, std::nullopt);
  const OutboxOp& latest = **op;
  switch (latest.state) {
    case OpState::done: {
      // The node may have ended up under another id than the op asked for, so the effective id
      // goes first and the requested one is the fallback.
      auto placed = get_node(db, source_unit, latest.effective_node_id.value_or(latest.node_id));
      if (!placed) return tl::unexpected(placed.error());
      // The op is done but its node is not in the table yet. Answering NeedsMount here would queue
      // a second mount for the same unit.
      if (!*placed) return MountState{MountState::Waiting{}};
      if (!(*placed)->trashed) return MountState{MountState::Mounted{}};
      // The mount was made and then trashed. A new one is needed, but there is no stuck op to
      // cancel, so retried stays false.
      return needs_mount(false, std::nullopt);
    }
    case OpState::conflict:
    // The op id goes along so the caller can cancel this op first; queue_split_mount_op inserts
    // nothing while retried is true.
    case OpState::failed: return needs_mount(true, latest.op_id);
    case OpState::cancelled: return needs_mount(false, std::nullopt);
    default: return MountState{MountState::Waiting{}};
  }
}

// A child counts as moved when it is in the trash, still has the source node as parent and has a
// move record into the split's unit. The total is the live children plus those: 3 live and 2 moved
// gives 2 of 5. A child that was simply deleted is in neither number.
sqlite::Result<SplitProgress> split_progress(sqlite::Connection& db, const SplitRow& split) {
  auto live = live_children(db, split.source_folder, split.source_node);
  if (!live) return tl::unexpected(live.error());
  auto trashed = trashed_nodes(db, split.source_folder);
  if (!trashed) return tl::unexpected(trashed.error());
  std::uint64_t moved = 0;
  for (const auto& node : *trashed) {
    // The trash list covers the whole source folder unit, so nodes from other parents and deeper
    // levels are dropped here.
    if (node.parent_id != split.source_node) continue;
    auto place = moved_to(db, split.source_folder, node.node_id);
    if (!place) return tl::unexpected(place.error());
    if (*place && (*place)->first == split.unit) ++moved;
  }
  return SplitProgress{saturate(moved), saturate(live->size() + moved)};
}

// Walks depth first from the start node. One op still under way settles the answer as false at
// once, even after trouble was seen, because the outcome is still open; trouble is therefore only
// reported after the walk ends.
sqlite::Result<bool> subtree_outbox_trouble(sqlite::Connection& db, const Uuid& unit, const Uuid& start,
                                            const Uuid& destination) {
  std::vector<Uuid> stack{start};
  std::set<Uuid> visited{start};
  bool trouble = false;
  // The limit counts nodes discovered, not nodes handled, and is tested between nodes, so one node
  // with many children can carry the set past it. Whatever is left on the stack then goes unread.
  while (!stack.empty() && visited.size() <= kTroubleWalkLimit) {
    const Uuid node = stack.back();
    stack.pop_back();
    auto ops = list_open_ops_for_node(db, unit, node);
    if (!ops) return tl::unexpected(ops.error());
    auto creates = list_pending_creates_under(db, unit, node);
    if (!creates) return tl::unexpected(creates.error());
    ops->insert(ops->end(), creates->begin(), creates->end());
    auto place = moved_to(db, unit, node);
    if (!place) return tl::unexpected(place.error());
    // Only a copy in this destination matters; a move to another unit adds no ops. The copy's own
    // children are not walked, since the walk descends through the source unit alone.
    if (*place && (*place)->first == destination) {
      auto copy_ops = list_open_ops_for_node(db, destination, (*place)->second);
      if (!copy_ops) return tl::unexpected(copy_ops.error());
      ops->insert(ops->end(), copy_ops->begin(), copy_ops->end());
    }
    for (const auto& op : *ops) {
      const OpVerdict verdict = op_verdict(op);
      if (verdict == OpVerdict::under_way) return false;
      if (verdict == OpVerdict::trouble) trouble = true;
    }
    auto children = live_children(db, unit, node);
    if (!children) return tl::unexpected(children.error());
    for (const auto& child : *children) {
      // Each id is pushed at most once, so the walk ends even if parent links form a loop.
      if (visited.insert(child.node_id).second) stack.push_back(child.node_id);
    }
  }
  return trouble;
}

tl::expected<MountState, SyncError> read_split_mount_state(Store& store, const Uuid& source_unit,
                                                           const Uuid& source_node, const Uuid& new_unit) {
  return with_read_tx(store,
                      [&](Transaction& tx) { return split_mount_state(tx.db(), source_unit, source_node, new_unit); });
}

tl::expected<SplitProgress, SyncError> read_split_progress(Store& store, const SplitRow& split) {
  return with_read_tx(store, [&](Transaction& tx) { return split_progress(tx.db(), split); });
}

tl::expected<bool, SyncError> read_subtree_trouble(Store& store, const Uuid& unit, const Uuid& start,
                                                   const Uuid& destination) {
  return with_read_tx(store,
                      [&](Transaction& tx) { return subtree_outbox_trouble(tx.db(), unit, start, destination); });
}

tl::expected<SplitMountQueue, SyncError> queue_split_mount_op(Store& store, const Uuid& source_unit,
                                                              const Uuid& source_node, const Uuid& new_unit,
                                                              const OutboxOp& mount_op, std::int64_t split_id,
                                                              const Uuid& mount_node) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<SplitMountQueue, SyncError> {
    auto& db = tx.db();
    // The caller's earlier answer came from another transaction and the op was built in between,
    // so the state may have changed. Checking and inserting in one write keeps two callers from
    // both queueing a mount.
    auto state = split_mount_state(db, source_unit, source_node, new_unit);
    if (!state) return tl::unexpected(state.error());
    if (std::holds_alternative<MountState::Gone>(state->value))
      return SplitMountQueue{SplitMountOutcome::source_gone, std::nullopt};
    if (std::holds_alternative<MountState::Mounted>(state->value))
      return SplitMountQueue{SplitMountOutcome::placed, std::nullopt};
    const auto* needs = std::get_if<MountState::NeedsMount>(&state->value);
    // Covers both Waiting and a newest op that is still in conflict or failed, for instance
    // because cancelling it did not succeed.
    if (needs == nullptr || needs->retried) return SplitMountQueue{SplitMountOutcome::pending, std::nullopt};
    auto op_id = insert_op(db, mount_op);
    if (!op_id) return tl::unexpected(op_id.error());
    // Recorded in the same transaction as the op. A filled mount node is also how
    // queue_split_mount_point knows that a later attempt is a repeat and must count a round.
    if (auto set = set_split_mount_node(db, split_id, mount_node); !set) return tl::unexpected(set.error());
    return SplitMountQueue{SplitMountOutcome::queued, *op_id};
  });
}

// Everything is read in one transaction, so the folder, its children, the ops and the mount point
// describe the same moment.
tl::expected<std::variant<SplitFolderGone, SplitSourceProbe>, SyncError> probe_split_source(Store& store,
                                                                                            const Uuid& source_unit,
                                                                                            const Uuid& source_node,
                                                                                            const Uuid& new_unit) {
  using Answer = std::variant<SplitFolderGone, SplitSourceProbe>;
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<Answer, SyncError> {
    auto& db = tx.db();
    auto folder = get_node(db, source_unit, source_node);
    if (!folder) return tl::unexpected(folder.error());
    // Only a missing row counts as gone here. A trashed folder is still returned, unlike in
    // split_mount_state, which answers Gone for it.
    if (!*folder) return Answer(SplitFolderGone{});
    auto children = live_children(db, source_unit, source_node);
    if (!children) return tl::unexpected(children.error());
    auto deletion = latest_op_of_kind(db, source_unit, source_node, OpKind::Delete);
    if (!deletion) return tl::unexpected(deletion.error());
    auto mount_point = mount_point_in_folder(db, source_unit, new_unit);
    if (!mount_point) return tl::unexpected(mount_point.error());
    SplitSourceProbe probe{std::move(**folder), children->size(), std::move(*deletion), std::move(*mount_point), {}};
    // The rename is looked up by the mount point's node id, so without a mount point it stays
    // empty.
    if (probe.mount_point) {
      auto rename = latest_op_of_kind(db, source_unit, probe.mount_point->node_id, OpKind::Rename);
      if (!rename) return tl::unexpected(rename.error());
      probe.mount_rename = std::move(*rename);
    }
    return Answer(std::move(probe));
  });
}

// Sorts each live child by its newest move into the new unit: move it now, wait for it, or report
// it stuck. The list to move and the message can both be filled.
tl::expected<std::variant<SplitUnitNotReady, SplitChildrenPlan>, SyncError> plan_split_children(
    Store& store, const Uuid& new_unit, const Uuid& source_unit, const Uuid& source_node, std::int64_t since_ms) {
  using Answer = std::variant<SplitUnitNotReady, SplitChildrenPlan>;
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<Answer, SyncError> {
    auto& db = tx.db();
    auto root = split_unit_root(db, new_unit);
    if (!root) return tl::unexpected(root.error());
    if (!*root) return Answer(SplitUnitNotReady{});
    SplitChildrenPlan plan;
    plan.new_root = **root;
    auto children = live_children(db, source_unit, source_node);
    if (!children) return tl::unexpected(children.error());
    // Every child is looked at; the last stuck one's text is the message.
    for (const auto& child : *children) {
      auto move = latest_move(db, source_unit, child.node_id, new_unit);
      if (!move) return tl::unexpected(move.error());
      // No move, an unknown outcome or a move from before the cutoff all mean starting afresh.
      // With since_ms 5000, a move created at 4999 is ignored and one created at 5000 counts.
      if (!*move || (*move)->outcome == MoveOutcome::unknown || (*move)->created_ms < since_ms) {
        auto stuck = failed_earlier_move(db, source_unit, child.node_id, new_unit);
        if (!stuck) return tl::unexpected(stuck.error());
        if (*stuck) {
          // The loop goes on after a message, but move_split_children moves nothing once one is
          // set.
          plan.message = std::string(kSplitChildStuckText);
        } else {
          plan.to_move.push_back(child.node_id);
        }
        continue;
      }
      switch ((*move)->outcome) {
        case MoveOutcome::pending:
        // A done move also counts as still moving, because the child is still listed as live under
        // the source.
        case MoveOutcome::done: plan.still_moving = true; break;
        case MoveOutcome::duplicate: {
          auto repeats = count_recent_duplicates(db, source_unit, child.node_id, new_unit, since_ms);
          if (!repeats) return tl::unexpected(repeats.error());
          // Up to ten recent duplicates the child is simply moved again; from the eleventh on, the
          // plan carries the message instead.
          if (*repeats > 10) {
            plan.message = std::string(kSplitKeepsChangingText);
          } else {
            plan.to_move.push_back(child.node_id);
          }
          break;
        }
        case MoveOutcome::cancelled: plan.message = std::string(kSplitChildStuckText); break;
        case MoveOutcome::unknown: break;
      }
    }
    return Answer(std::move(plan));
  });
}

tl::expected<bool, SyncError> save_split_state(Store& store, std::int64_t split_id, const SplitState& state) {
  return with_write_tx(store, [&](Transaction& tx) { return set_split_state(tx.db(), split_id, state); });
}

// The count is stored before it is compared, so it survives a restart. Round 10 still returns true
// and round 11 returns false.
tl::expected<bool, SyncError> count_split_round(Store& store, std::int64_t split_id) {
  auto rounds = with_write_tx(store, [&](Transaction& tx) { return bump_split_rounds(tx.db(), split_id); });
  if (!rounds) return tl::unexpected(rounds.error());
  client::log::debug(kSplitTarget, kSplitRoundLog, {{"split_id", split_id}, {"rounds", *rounds}});
  return *rounds <= kSplitMaxRounds;
}

tl::expected<bool, SyncError> split_unit_exists(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto root = split_unit_root(tx.db(), unit);
    if (!root) return tl::unexpected(root.error());
    return root->has_value();
  });
}

}  // namespace lockwren::sync
