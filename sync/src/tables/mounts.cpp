/*
 * Works out which units are mounted from two sources: the mount column of nodes and the mount ops
 * in the outbox. A single scan sorts the ops into mounted units and failures; all_mounts merges
 * the first with the nodes and failed_mount_ops returns the second.
 */
#include <lockwren/sync/tables/mounts.hpp>

#include <algorithm>
#include <limits>

#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

// Trashed nodes are left out here, while all_mounts counts them.
sqlite::Result<std::vector<Uuid>> live_mounts(sqlite::Connection& db) {
  return db.query_all<Uuid>("SELECT DISTINCT mount FROM nodes WHERE mount IS NOT NULL AND trashed = 0");
}

// A unit can end up in both results, for instance with one failed op and a later one still queued.
sqlite::Result<MountSurvey> scan_mount_ops(sqlite::Connection& db) {
  auto ops = list_mount_ops(db);
  if (!ops) return tl::unexpected(ops.error());
  MountSurvey survey;
  for (const auto& op : *ops) {
    if (op.kind != OpKind::CreateMount || !op.mounted_unit) continue;
    const Uuid& unit = *op.mounted_unit;
    if (op.state == OpState::failed) {
      auto& entry = survey.failures[unit];
      entry.failed_op_ids.push_back(op.op_id);
      // This is the creation time of the newest failed op, not the moment it failed.
      entry.latest_failure_ms = std::max(entry.latest_failure_ms, op.created_ms);
    } else if (op.state == OpState::cancelled && op.error == kRemountMark) {
      auto& entry = survey.failures[unit];
      if (entry.remounts < std::numeric_limits<std::uint32_t>::max()) ++entry.remounts;
    } else {
      // An op in any other state, or one cancelled with a different error, counts its unit as
      // mounted.
      survey.mounted.insert(unit);
    }
  }
  return survey;
}

sqlite::Result<std::set<Uuid>> all_mounts(sqlite::Connection& db) {
  auto survey = scan_mount_ops(db);
  if (!survey) return tl::unexpected(survey.error());
  auto nodes = db.query_all<Uuid>("SELECT DISTINCT mount FROM nodes WHERE mount IS NOT NULL");
  if (!nodes) return tl::unexpected(nodes.error());
  survey->mounted.insert(nodes->begin(), nodes->end());
  return std::move(survey->mounted);
}

sqlite::Result<std::map<Uuid, MountOpFailures>> failed_mount_ops(sqlite::Connection& db) {
  auto survey = scan_mount_ops(db);
  if (!survey) return tl::unexpected(survey.error());
  return std::move(survey->failures);
}

// Returns the first match in listing order, whatever its state.
sqlite::Result<std::optional<OutboxOp>> find_mount_op(sqlite::Connection& db, const Uuid& unit, const Uuid& mounted) {
  auto ops = list_mount_ops_of_unit(db, unit);
  if (!ops) return tl::unexpected(ops.error());
  for (auto& op : *ops) {
    if (op.mounted_unit == mounted) return std::optional<OutboxOp>(std::move(op));
  }
  return std::optional<OutboxOp>();
}

}  // namespace lockwren::sync
