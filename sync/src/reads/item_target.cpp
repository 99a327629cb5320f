/*
 * Turns a unit and node id into the folder that work should land in, and tells whether a node has
 * a committed version that its row does not show yet. resolve_item_target reads the node row
 * first: a missing row goes to follow_successor, a mount leads to the root of the mounted unit,
 * and a live folder stands for itself. The two commit checks compare versions from done outbox ops
 * with the version in the node row. All of them run on the caller's connection and open no
 * transaction here, so the caller decides which reads belong together.
 */
#include <lockwren/sync/reads/item_target.hpp>

#include <map>

#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/remaps.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

namespace {

tl::unexpected<SyncError> busy(const Uuid& unit) { return tl::unexpected(SyncError(SyncError::Busy{unit})); }
tl::unexpected<SyncError> not_found() { return tl::unexpected(SyncError(SyncError::NotFound{})); }
tl::unexpected<SyncError> unavailable(const Uuid& unit) {
  return tl::unexpected(SyncError(SyncError::Unavailable{unit}));
}

// The version a done op committed for its own node, while it is unsettled.
std::optional<std::uint64_t> unpulled_version(const OutboxOp& op, std::uint64_t known_seq, std::uint64_t pull_count) {
  // Only an op whose outcome names its own folder and node counts. An outcome that points at
  // another node says nothing about this node's version, so it yields nothing, as does an outcome
  // that is already settled.
  if (op.state != OpState::done || !op.outcome_json) return std::nullopt;
  const auto target = outcome_target(*op.outcome_json);
  if (!target || target->first != op.folder_id || target->second != op.node_id) return std::nullopt;
  if (outcome_is_settled(op, known_seq, pull_count)) return std::nullopt;
  return outcome_version(*op.outcome_json);
}

}  // namespace

// A missing row becomes not_found, while a snapshot that does not decode keeps its own error, so a
// caller can tell the two apart.
tl::expected<std::pair<FolderRow, UnitSnapshot>, SyncError> read_folder_and_snapshot(sqlite::Connection& db,
                                                                                     const Uuid& unit) {
  auto row = get_folder(db, unit);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return not_found();
  auto snapshot = decode_snapshot((*row)->snapshot);
  if (!snapshot) return tl::unexpected(snapshot.error());
  return std::pair{std::move(**row), std::move(*snapshot)};
}

// Finds the node that stands in for one without a row. The latest create is asked first, then the
// remaps, then the outcome of a merge; if none gives a usable folder, the answer is busy while ops
// on the node are unsettled and not_found after that.
tl::expected<Uuid, SyncError> follow_successor(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto create = latest_create_for_node(db, unit, node);
  if (!create) return tl::unexpected(create.error());
  if (*create) {
    const OutboxOp& op = **create;
    // The kind checks come before any look at progress: a mount being created means wait, and a
    // created file can never be a target folder, however far its op has come.
    if (op.kind == OpKind::CreateMount) return busy(unit);
    if (op.kind == OpKind::CreateFile) return not_found();
    auto pending_move = move_create_result(db, op);
    if (!pending_move) return tl::unexpected(pending_move.error());
    if (*pending_move) return busy(unit);
    auto unsettled = outcome_unsettled_in_unit(db, op);
    if (!unsettled) return tl::unexpected(unsettled.error());
    if (*unsettled) return busy(unit);
    // With no pending move and no unsettled outcome, a create that is not done leaves the given id
    // itself as the target, although it has no node row.
    if (op.state != OpState::done) return node;
  }
  auto remaps = load_remaps(db, unit);
  if (!remaps) return tl::unexpected(remaps.error());
  Uuid next = follow_remaps(node, *remaps);
  // The remaps left the id unchanged, so a done create that was merged into another node is the
  // last lead. Its target is taken only within the same unit, since the caller pairs the answer
  // with this unit's folder row.
  if (next == node) {
    auto again = latest_create_for_node(db, unit, node);
    if (!again) return tl::unexpected(again.error());
    if (*again && (*again)->state == OpState::done && (*again)->outcome_json &&
        outcome_kind(*(*again)->outcome_json) == "merged_into") {
      const auto target = outcome_target(*(*again)->outcome_json);
      if (target && target->first == unit) next = target->second;
    }
  }
  if (next != node) {
    auto row = get_node(db, unit, next);
    if (!row) return tl::unexpected(row.error());
    // The successor must be a live folder and not a mount. A stale or trashed one falls through to
    // the busy or not_found decision below.
    if (*row && (*row)->kind == kFolderKind && !(*row)->trashed && !(*row)->mount) return next;
  }
  // Whether work on the item is still unsettled tells a wait from a gone item.
  auto unsettled = node_has_unsettled_ops(db, unit, node);
  if (!unsettled) return tl::unexpected(unsettled.error());
  if (*unsettled) return busy(unit);
  return not_found();
}

// The returned row belongs to the unit that holds the target, which is not always the unit asked
// for: for a mount it is the mounted unit's row together with its root node.
tl::expected<std::pair<FolderRow, Uuid>, SyncError> resolve_item_target(sqlite::Connection& db, const Uuid& unit,
                                                                        const Uuid& node) {
  auto folder = get_folder(db, unit);
  if (!folder) return tl::unexpected(folder.error());
  if (!*folder) return not_found();
  auto row = get_node(db, unit, node);
  if (!row) return tl::unexpected(row.error());
  if (!*row) {
    auto successor = follow_successor(db, unit, node);
    if (!successor) return tl::unexpected(successor.error());
    return std::pair{std::move(**folder), *successor};
  }
  if ((*row)->mount) {
    const Uuid mounted = *(*row)->mount;
    auto mounted_unit = read_folder_and_snapshot(db, mounted);
    if (!mounted_unit) {
      // A mounted unit that is absent or whose stored data cannot be read is reported as
      // unavailable under the mounted unit's id, not as a missing item, because the mount point
      // itself does exist. Other errors pass through unchanged.
      if (mounted_unit.error().kind() == SyncErrorKind::not_found ||
          mounted_unit.error().kind() == SyncErrorKind::storage) {
        return unavailable(mounted);
      }
      return tl::unexpected(mounted_unit.error());
    }
    const auto root = mounted_unit->second.root_node;
    if (!root) return unavailable(mounted);
    auto root_row = get_node(db, mounted, *root);
    if (!root_row) return tl::unexpected(root_row.error());
    if (!*root_row) return unavailable(mounted);
    return std::pair{std::move(mounted_unit->first), *root};
  }
  // A file or a trashed folder cannot take new items and ends as not_found.
  if ((*row)->kind == kFolderKind && !(*row)->trashed) return std::pair{std::move(**folder), node};
  return not_found();
}

// True while the newest unsettled commit on the node is ahead of its row. With done ops at
// versions 7 and 8 and a row at 6, newest is 8 and the answer is true; once the row reads 8 it is
// false. A node without a row counts as version 0.
sqlite::Result<bool> has_unpulled_commit(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto marks = unit_settle_marks(db, unit);
  if (!marks) return tl::unexpected(marks.error());
  // The node's own done ops, through the node index.
  static const std::string sql = "SELECT " + std::string(kOutboxColumns) +
                                 " FROM outbox WHERE folder_id = ?1 AND node_id = ?2 AND state = 4 ORDER BY op_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  std::optional<std::uint64_t> newest;
  auto read = statement->query_each({unit, node}, [&](const sqlite::Row& row) -> sqlite::Result<void> {
    auto op = read_outbox_row(row);
    if (!op) return tl::unexpected(op.error());
    if (const auto version = unpulled_version(*op, marks->first, marks->second)) {
      newest = std::max(newest.value_or(0), *version);
    }
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  // No unsettled commit was found, so the node row need not be read.
  if (!newest) return false;
  auto row = get_node(db, unit, node);
  if (!row) return tl::unexpected(row.error());
  return *newest > (*row ? (*row)->version : 0);
}

// The same test as has_unpulled_commit for a whole unit, with one outbox query instead of one per
// node. Both must keep the same filter and comparison, or a list and a single read would disagree
// about a node.
sqlite::Result<std::set<Uuid>> nodes_with_unpulled_commits(sqlite::Connection& db, const Uuid& unit) {
  auto marks = unit_settle_marks(db, unit);
  if (!marks) return tl::unexpected(marks.error());
  static const std::string sql = "SELECT " + std::string(kOutboxColumns) +
                                 " FROM outbox WHERE folder_id = ?1 AND state = 4 ORDER BY op_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  std::set<Uuid> nodes;
  std::map<Uuid, std::uint64_t> newest;
  auto read = statement->query_each({unit}, [&](const sqlite::Row& row) -> sqlite::Result<void> {
    auto op = read_outbox_row(row);
    if (!op) return tl::unexpected(op.error());
    if (const auto version = unpulled_version(*op, marks->first, marks->second)) {
      // A new map entry starts at 0, so the maximum also holds for the first op of a node.
      auto& best = newest[op->node_id];
      best = std::max(best, *version);
    }
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  // The rows are compared after the scan, so a node with many done ops costs a single get_node
  // call.
  for (const auto& [node, version] : newest) {
    auto row = get_node(db, unit, node);
    if (!row) return tl::unexpected(row.error());
    if (version > (*row ? (*row)->version : 0)) nodes.insert(node);
  }
  return nodes;
}

}  // namespace lockwren::sync
