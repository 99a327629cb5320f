#pragma once
// Shared folders in the account's tree. The whole pass brings every unit up
// to date (pull, push, pull), carries unfinished folder splits on (at most
// four rounds, each that queued work followed by a push and a pull) and
// then gives each shared unit that has no
// place in the account's tree yet a mount point under the root folder, in at
// most two mounting rounds, each that changed something followed by a push
// and a pull. The first error of any step ends the pass.
//
// A mount point is a node of the root unit whose metadata names the mounted
// unit; it is created by a queued create-mount op that a later push commits.
// Which units get one, which mount points are doubles and which ops are
// stale is the mount plan's decision (mount_plan.hpp); a round carries it out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/moves/mount_report.hpp>
#include <lockwren/sync/moves/shared_mounts.hpp>
#include <lockwren/sync/pull/pull_write.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "moves/mount_plan.hpp"

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kMountsHeldReadOnlyLog =
    "gedeelde mappen wachten: de eigen wortelmap is alleen te lezen";
inline constexpr std::string_view kDoubleNotRemovedLog = "dubbel koppelpunt nu niet weg te halen";
inline constexpr std::string_view kStaleMountOpLeftLog = "conflict van een dubbel koppelpunt nu niet op te ruimen";
inline constexpr std::string_view kMountsWaitForUnitLog =
    "gedeelde mappen wachten op een eenheid die nog niet geladen is";
inline constexpr std::string_view kMountPointNotMadeLog = "koppelpunt nu niet te maken";
inline constexpr std::string_view kMountsQueuedLog = "gedeelde mappen gekoppeld";

// At most this many mounting rounds in one pass.
inline constexpr int kMountRounds = 2;
// At most this many rounds over the unfinished folder splits in one pass.
inline constexpr int kSplitRounds = 4;

// One mounting round on a fresh plan. Only a storage error (or one of the
// plan's read) ends it; any other failure of one double, stale op or unit
// is logged with its kind and the round goes on.
boost::asio::awaitable<tl::expected<MountReport, SyncError>> mount_round(std::shared_ptr<Engine> engine);

// The name keys a new mount point under the plan's mount parent must avoid:
// the parent's children and the creations waiting under it, less the mount
// points of the units about to be mounted. One read transaction.
boost::asio::awaitable<tl::expected<TakenNames, SyncError>> taken_names(std::shared_ptr<Engine> engine,
                                                                        const MountPlan& plan);

// Queues the candidate's create-mount under a free name and adds that name's
// key to taken; false (nothing written) when the unit turned out to be
// mounted already.
boost::asio::awaitable<tl::expected<bool, SyncError>> create_mount_point(std::shared_ptr<Engine> engine,
                                                                         const MountPlan& plan,
                                                                         const MountCandidate& candidate,
                                                                         TakenNames& taken);

// A queued create-mount of `mounted` as node `node` in `unit` under `parent`,
// its fresh node key sealed under the unit's current folder key (crypto
// when the ring does not open from the local state), stamped with the
// engine's clock.
boost::asio::awaitable<tl::expected<OutboxOp, SyncError>> new_mount_op(std::shared_ptr<Engine> engine, FolderRow unit,
                                                                       Uuid node, Uuid mounted,
                                                                       std::optional<Uuid> parent, std::string name);

}  // namespace lockwren::sync
