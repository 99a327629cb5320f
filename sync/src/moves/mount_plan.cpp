/*
 * Works out, without writing, what a mounting round should do. After finding a usable root unit,
 * plan_mounts collects the units to mount, those held back after repeated failures, mounts that
 * still wait for their unit, surplus mount points and stuck ops. The order matters in one place:
 * the search for doubles fills known_doubles, which the check for stale ops then reads. Storage
 * errors end the plan, whereas a unit that merely cannot be used yet is passed over.
 */
#include "moves/mount_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/mounts.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/version_rows.hpp>
#include <lockwren/sync/moves/mount_report.hpp>

namespace lockwren::sync {
namespace {

bool is_ok(const FolderStatus& status) { return std::holds_alternative<FolderStatus::Ok>(status.value); }

// A member of the unit, but not its owner: units of the account itself are
// never mounted this way.
bool shared_with(const FolderRow& row, const Uuid& user) {
  const auto role = member_role(row, user);
  return role && *role != core::Role::Owner;
}

// Holds a unit back only while its latest failure lies inside the window. A failure time in the
// future does not count: with now 1000 and a failure at 1500 the age is -500, so the unit is tried
// again. An age equal to the window is already outside it.
bool held_back(const MountOpFailures& history, std::int64_t now_ms) {
  if (history.remounts < kRemountsHeldBack || history.failed_op_ids.empty()) return false;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, history.latest_failure_ms, &age)) return false;
  return age >= 0 && age < kMountWindowMs;
}

sqlite::Result<std::optional<MountCandidate>> candidate_of(sqlite::Connection& db, const FolderRow& row,
                                                           const Uuid& user_id) {
  if (!is_ok(folder_row_status(row)) || !shared_with(row, user_id)) return std::nullopt;
  auto snapshot = decode_snapshot(row.snapshot);
  // A snapshot that cannot be read, or has no root node, makes the unit no candidate for now; it
  // is not an error that would stop the plan for other units.
  if (!snapshot || !snapshot->root_node) return std::nullopt;
  auto root = get_node(db, row.folder_id, *snapshot->root_node);
  if (!root) return tl::unexpected(root.error());
  if (!*root) return std::nullopt;
  return MountCandidate{(*root)->name, {}, row.folder_id};
}

// The mount points of one unit beyond the first one seen in the chain; none
// at all while one of them has no version yet.
sqlite::Result<std::vector<const NodeRow*>> doubles_of(sqlite::Connection& db, const Uuid& root_unit,
                                                       const std::vector<const NodeRow*>& points) {
  std::vector<std::tuple<std::uint64_t, Uuid, const NodeRow*>> choices;
  for (const NodeRow* point : points) {
    auto versions = list_versions(db, root_unit, point->node_id);
    if (!versions) return tl::unexpected(versions.error());
    if (versions->empty()) {
      client::log::info(kEngineTarget, kDoubleWithoutVersionLog, {});
      return std::vector<const NodeRow*>{};
    }
    choices.emplace_back(versions->front().seq, point->node_id, point);
  }
  // The node id breaks ties, so the same rows give the same choice on every run. Points b, c and a
  // with numbers 7, 3 and 3 sort as a, c, b: a is kept, and c and b are the doubles.
  std::sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<const NodeRow*> doubles;
  for (std::size_t i = 1; i < choices.size(); ++i) doubles.push_back(std::get<2>(choices[i]));
  return doubles;
}

bool is_stale_candidate(const OutboxOp& op) {
  if (op.kind == OpKind::CreateMount) return op.state == OpState::conflict;
  if (op.kind == OpKind::Delete) return op.state == OpState::conflict || op.state == OpState::failed;
  return false;
}

}  // namespace

// An empty answer is not an error. It means there is no root unit to mount under: its id is not
// stored, its row is missing, its status is not ok, or its snapshot gives no root node.
sqlite::Result<std::optional<MountPlan>> plan_mounts(sqlite::Connection& db, const Uuid& user_id, std::int64_t now_ms) {
  using Answer = std::optional<MountPlan>;
  auto root_id = stored_root_folder(db);
  if (!root_id) return tl::unexpected(root_id.error());
  if (!*root_id) return Answer();
  auto root_row = get_folder(db, **root_id);
  if (!root_row) return tl::unexpected(root_row.error());
  if (!*root_row || !is_ok(folder_row_status(**root_row))) return Answer();
  auto root_snapshot = decode_snapshot((*root_row)->snapshot);
  if (!root_snapshot || !root_snapshot->root_node) return Answer();

  MountPlan plan;
  plan.root = **root_row;
  plan.mount_parent = *root_snapshot->root_node;
  const Uuid root_unit = plan.root.folder_id;

  auto mounted = all_mounts(db);
  if (!mounted) return tl::unexpected(mounted.error());
  auto history = failed_mount_ops(db);
  if (!history) return tl::unexpected(history.error());

  auto rows = list_folders(db);
  if (!rows) return tl::unexpected(rows.error());
  for (const FolderRow& row : *rows) {
    if (row.folder_id == root_unit || row.is_root || row.unlisted || row.released) continue;
    if (mounted->contains(row.folder_id)) continue;
    auto candidate = candidate_of(db, row, user_id);
    if (!candidate) return tl::unexpected(candidate.error());
    if (!*candidate) continue;
    auto past = history->find(row.folder_id);
    if (past != history->end()) {
      if (held_back(past->second, now_ms)) {
        plan.held.push_back(row.folder_id);
        continue;
      }
      (*candidate)->failed_ops = past->second.failed_op_ids;
    }
    plan.to_mount.push_back(std::move(**candidate));
  }

  auto live = live_mounts(db);
  if (!live) return tl::unexpected(live.error());
  for (const Uuid& unit : *live) {
    auto row = get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    if (!*row || (*row)->unlisted || (*row)->released) continue;
    // Only a mount whose unit has no readable snapshot can make the plan wait, and then only with
    // status ok or waiting. Any other status does not hold up the mounts.
    if (decode_snapshot((*row)->snapshot)) continue;
    const FolderStatus status = folder_row_status(**row);
    if (is_ok(status) || std::holds_alternative<FolderStatus::Waiting>(status.value)) plan.waiting = true;
  }

  auto root_nodes = folder_nodes(db, root_unit);
  if (!root_nodes) return tl::unexpected(root_nodes.error());
  // The pointers lead into root_nodes, which must therefore stay alive and unchanged until the
  // doubles have been copied into the plan.
  std::map<Uuid, std::vector<const NodeRow*>> points;
  for (const NodeRow& node : *root_nodes) {
    if (node.mount && !node.trashed) points[*node.mount].push_back(&node);
  }
  auto unsettled = list_unfinished_ops(db, root_unit);
  if (!unsettled) return tl::unexpected(unsettled.error());

  std::set<Uuid> known_doubles;
  for (const auto& [unit, unit_points] : points) {
    if (unit_points.size() < 2) continue;
    auto row = get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    // Mount points of units the user owns, or is no member of, are left alone even when there are
    // several.
    if (!*row || !shared_with(**row, user_id)) continue;
    auto doubles = doubles_of(db, root_unit, unit_points);
    if (!doubles) return tl::unexpected(doubles.error());
    for (const NodeRow* node : *doubles) {
      // Recorded even when a delete is already pending and the node is not planned for removal
      // again, because the stale check below needs to know every double.
      known_doubles.insert(node->node_id);
      if (!has_pending_delete(*unsettled, root_unit, node->node_id, now_ms)) plan.doubles.push_back(*node);
    }
  }

  for (const OutboxOp& op : *unsettled) {
    if (!is_stale_candidate(op)) continue;
    // An op may have ended up on another node than the one it was queued for; the effective id
    // wins when it is set.
    auto node = get_node(db, root_unit, op.effective_node_id.value_or(op.node_id));
    if (!node) return tl::unexpected(node.error());
    if (!*node || !(*node)->mount) continue;
    std::int64_t age = 0;
    // Here an overflow or a negative age counts as old, the reverse of held_back: an op stamped 5
    // ms in the future has age -5 and is treated as old, so a wrong clock cannot keep it for good.
    const bool old = __builtin_sub_overflow(now_ms, op.created_ms, &age) || age < 0 || age >= kMountWindowMs;
    // On a double, an op in conflict is stuck at once, while a failed delete is stuck only when
    // old. On a trashed mount point either is stuck whatever its age.
    const bool stuck = (known_doubles.contains((*node)->node_id) && (op.state == OpState::conflict || old)) ||
                       (*node)->trashed;
    if (!stuck) continue;
    auto mounted_row = get_folder(db, *(*node)->mount);
    if (!mounted_row) return tl::unexpected(mounted_row.error());
    if (*mounted_row && shared_with(**mounted_row, user_id)) plan.stale_ops.push_back(op.op_id);
  }

  // A plan is also made when the root is read-only; the flag leaves it to the round to act on
  // that.
  plan.root_writable = !read_only_for_user(plan.root, user_id);
  return Answer(std::move(plan));
}

tl::expected<std::optional<MountPlan>, SyncError> read_mount_plan(Store& store, const Uuid& user_id,
                                                                  std::int64_t now_ms) {
  // One read transaction covers all the lists, so mounts, nodes and ops are compared as of the
  // same moment.
  return with_read_tx(store, [&](Transaction& tx) { return plan_mounts(tx.db(), user_id, now_ms); });
}

}  // namespace lockwren::sync
