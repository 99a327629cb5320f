#pragma once
// Everything a mounting round decides, read once inside the caller's read
// transaction: which shared units get a mount point in the account's root
// folder and under which name, which are held back after repeated failures,
// which mount points are doubles of one unit, which outbox ops on mount
// points are stuck, and whether the round may write at all or must wait for
// an unloaded unit.
//
// A unit counts as mounted when any node, in any unit, the trash included,
// mounts it, or a create-mount for it is still on its way: a shared folder
// the user removed is not put back, and no second create-mount is queued
// while the first is live.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kDoubleWithoutVersionLog = "dubbel koppelpunt zonder eerste versie: blijft staan";
inline constexpr std::uint32_t kRemountsHeldBack = 10;
inline constexpr std::int64_t kMountWindowMs = 86'400'000;

struct MountCandidate {
  core::Bytes name;                      // the stored name of the unit's root node
  std::vector<std::int64_t> failed_ops;  // its earlier create-mounts that failed
  Uuid unit_id{};
  bool operator==(const MountCandidate&) const = default;
};

struct MountPlan {
  FolderRow root;
  std::vector<MountCandidate> to_mount;  // folder-id order
  std::vector<Uuid> held;
  std::vector<NodeRow> doubles;         // grouped by mounted unit, ascending
  std::vector<std::int64_t> stale_ops;  // op-id order
  Uuid mount_parent{};                  // the root unit's root node
  bool root_writable = false;
  bool waiting = false;  // a mounted unit has not been loaded yet
};

// None when there is nothing to plan: no usable "root_folder", no root row,
// a root that is not ok, or a root snapshot without a root node.
sqlite::Result<std::optional<MountPlan>> plan_mounts(sqlite::Connection& db, const Uuid& user_id, std::int64_t now_ms);

// The mounting round's read: plan_mounts in one read transaction of its own.
tl::expected<std::optional<MountPlan>, SyncError> read_mount_plan(Store& store, const Uuid& user_id,
                                                                  std::int64_t now_ms);

}  // namespace lockwren::sync
