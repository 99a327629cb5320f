/*
 * Works out from the local tables how far splitting a folder into its own unit has come.
 * split_mount_state tells whether the source folder still needs a mount of the new unit,
 * split_progress counts the children moved so far, and subtree_outbox_trouble tells whether the
 * outbox is stuck below a node. All three only read, on the caller's connection, and pass a
 * storage error on.
 */
#include <lockwren/sync/split_checks.hpp>

#include <limits>
#include <set>
#include <vector>

#include <lockwren/sync/mounts.hpp>
#include <lockwren/sync/move_rows.hpp>
#include <lockwren/sync/outbox_rows.hpp>

namespace lockwren::sync {
namespace {

constexpr std::size_t kMaxVisited = 1'000'000;

// Clamps instead of cutting off high bits: 4294967296 becomes 4294967295, where a bare cast would
// give 0.
std::uint32_t saturated(std::uint64_t value) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value > most ? most : value);
}

}  // namespace

// The order decides the answer: a source that is gone ends the matter, a mount point already in
// place outweighs the outbox, and only then does the latest mount op count.
sqlite::Result<MountState> split_mount_state(sqlite::Connection& db, const Uuid& source_folder,
                                             const Uuid& source_node, const Uuid& unit) {
  auto source = get_node(db, source_folder, source_node);
  if (!source) return tl::unexpected(source.error());
  if (!*source || (*source)->trashed) return MountState{MountState::Gone{}};
  auto placed = mount_point_in_folder(db, source_folder, unit);
  if (!placed) return tl::unexpected(placed.error());
  if (*placed) return MountState{MountState::Mounted{}};
  auto latest = find_mount_op(db, source_folder, unit);
  if (!latest) return tl::unexpected(latest.error());
  if (!*latest) return MountState{MountState::NeedsMount{**source, false, 0}};
  const OutboxOp& op = **latest;
  switch (op.state) {
    case OpState::queued:
    case OpState::uploading:
    case OpState::committing:
      return MountState{MountState::Waiting{}};
    case OpState::done: {
      auto made = get_node(db, source_folder, op.effective_node_id.value_or(op.node_id));
      if (!made) return tl::unexpected(made.error());
      // The op is done but its node is not in the table yet, so asking for a new mount here could
      // place a second one.
      if (!*made) return MountState{MountState::Waiting{}};
      if (!(*made)->trashed) return MountState{MountState::Mounted{}};
      return MountState{MountState::NeedsMount{**source, false, 0}};
    }
    case OpState::conflict:
    case OpState::failed:
      // The flag and op id tell the caller that an earlier attempt got stuck, and which one; the
      // other NeedsMount answers carry false and 0.
      return MountState{MountState::NeedsMount{**source, true, op.op_id}};
    case OpState::cancelled:
      break;
  }
  return MountState{MountState::NeedsMount{**source, false, 0}};
}

sqlite::Result<SplitProgress> split_progress(sqlite::Connection& db, const SplitRow& split) {
  auto children = live_children(db, split.source_folder, split.source_node);
  if (!children) return tl::unexpected(children.error());
  auto trashed = trashed_nodes(db, split.source_folder);
  if (!trashed) return tl::unexpected(trashed.error());
  std::uint64_t moved = 0;
  for (const NodeRow& node : *trashed) {
    // A moved child is found as a trashed node under the source with a recorded move to the new
    // unit. A child trashed for another reason counts in neither number.
    if (node.parent_id != split.source_node) continue;
    auto place = moved_to(db, split.source_folder, node.node_id);
    if (!place) return tl::unexpected(place.error());
    if (*place && (*place)->first == split.unit) ++moved;
  }
  // With 3 live children and 2 moved ones this gives 2 of 5.
  return SplitProgress{saturated(moved), saturated(children->size() + moved)};
}

// True only when something is stuck and no pending op was met. A pending op gives false at once,
// even after trouble was seen, because work is still moving.
sqlite::Result<bool> subtree_outbox_trouble(sqlite::Connection& db, const Uuid& folder, const Uuid& start,
                                            const Uuid& dest_unit) {
  std::vector<Uuid> stack{start};
  std::set<Uuid> visited{start};
  bool trouble = false;
  while (!stack.empty() && visited.size() <= kMaxVisited) {
    const Uuid node = stack.back();
    stack.pop_back();
    auto on_node = list_open_ops_for_node(db, folder, node);
    if (!on_node) return tl::unexpected(on_node.error());
    std::vector<OutboxOp> ops = std::move(*on_node);
    auto creations = list_pending_creates_under(db, folder, node);
    if (!creations) return tl::unexpected(creations.error());
    ops.insert(ops.end(), creations->begin(), creations->end());
    auto place = moved_to(db, folder, node);
    if (!place) return tl::unexpected(place.error());
    // A node already moved to the destination may have its open ops under its new id there, so
    // those are looked at too.
    if (*place && (*place)->first == dest_unit) {
      auto moved = list_open_ops_for_node(db, (*place)->first, (*place)->second);
      if (!moved) return tl::unexpected(moved.error());
      ops.insert(ops.end(), moved->begin(), moved->end());
    }
    // Ops in other states, such as done or cancelled, do not affect the answer.
    for (const OutboxOp& op : ops) {
      if (is_pending(op.state)) return false;
      if (op.state == OpState::conflict || op.state == OpState::failed) trouble = true;
    }
    auto children = live_children(db, folder, node);
    if (!children) return tl::unexpected(children.error());
    for (const NodeRow& child : *children) {
      // A node is pushed only the first time it is seen, so a loop in the parent links cannot keep
      // the walk going.
      if (visited.insert(child.node_id).second) stack.push_back(child.node_id);
    }
  }
  return trouble;
}

}  // namespace lockwren::sync
