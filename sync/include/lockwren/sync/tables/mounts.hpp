#pragma once
// Which units this device mounts, which mount operations are under way or
// failed, and how often a failed mount was made again, read from the nodes
// (their mount column) and the create-mount operations of the outbox, in the
// caller's transaction.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

struct MountOpFailures {
  std::vector<std::int64_t> failed_op_ids;  // in read order
  std::int64_t latest_failure_ms = 0;       // greatest created_ms among them
  std::uint32_t remounts = 0;               // cancelled with "koppelpunt_opnieuw"
  bool operator==(const MountOpFailures&) const = default;
};

struct MountSurvey {
  std::set<Uuid> mounted;  // mounted, or being mounted
  std::map<Uuid, MountOpFailures> failures;
};

// Units mounted by a node that is not in the trash.
sqlite::Result<std::vector<Uuid>> live_mounts(sqlite::Connection& db);
// Units mounted by any node (trashed ones too) or by a create-mount
// operation that neither failed nor was cancelled for a remount.
sqlite::Result<std::set<Uuid>> all_mounts(sqlite::Connection& db);
sqlite::Result<MountSurvey> scan_mount_ops(sqlite::Connection& db);
sqlite::Result<std::map<Uuid, MountOpFailures>> failed_mount_ops(sqlite::Connection& db);
// The newest create-mount operation of unit for mounted, in whatever state.
sqlite::Result<std::optional<OutboxOp>> find_mount_op(sqlite::Connection& db, const Uuid& unit, const Uuid& mounted);

}  // namespace lockwren::sync
