#pragma once
// Two pieces of the mounting of shared folders: the report of one mounting
// round folded into the report of the whole pass, and the test that keeps
// a duplicate mount point out of the removal plan while the outbox still
// holds a deletion of it.
#include <cstdint>
#include <utility>
#include <vector>

#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

struct MountReport {
  std::vector<Uuid> mounted;                   // units whose create-mount was queued
  std::vector<std::pair<Uuid, Uuid>> removed;  // (unit, node) of doubles whose deletion was queued
  // Units that cannot get a mount point now: every candidate and the held-back
  // units while the own root folder is read-only, else the held-back units.
  std::vector<Uuid> held;
  std::vector<Uuid> waiting;  // candidates waiting for an unloaded unit
  bool operator==(const MountReport&) const = default;
};

// Appends the round's mounted units and removed doubles (repeats kept); the
// held and waiting lists become the round's.
void merge_mount_report(MountReport& report, MountReport round);

inline constexpr std::int64_t kPendingDeleteWindowMs = 86'400'000;

// True when an outbox operation of the unit deletes the node (kind 5) and is
// queued, uploading or committing (states 1-3), or failed (state 6) less than
// a day ago and not in the future. Both ids must match: a deletion of the
// same node id queued in another unit is not this mount point's. Op is any
// outbox operation record with folder_id, node_id, kind, state and
// created_ms.
template <class Op>
bool has_pending_delete(const std::vector<Op>& ops, const Uuid& unit_id, const Uuid& node_id, std::int64_t now_ms) {
  for (const Op& op : ops) {
    if (static_cast<int>(op.kind) != 5 || op.folder_id != unit_id || op.node_id != node_id) continue;
    const int state = static_cast<int>(op.state);
    if (state >= 1 && state <= 3) return true;
    if (state != 6) continue;
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_ms, op.created_ms, &age)) continue;
    if (age >= 0 && age < kPendingDeleteWindowMs) return true;
  }
  return false;
}

}  // namespace lockwren::sync
