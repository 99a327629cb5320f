#pragma once
// The store side of splitting a folder off into a unit of its own: the
// reads that tell a split how far it got (its mount point, its moved
// children, trouble in a child's outbox), and the transactions its steps
// run. A split interrupted anywhere finds the store before or after a step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/moves/split_folder.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/split_rows.hpp>
#include <lockwren/sync/tables/split_state.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kSplitChildStuckText =
    "Een onderdeel kon niet naar de gedeelde map worden gebracht; alles blijft staan.";
inline constexpr std::string_view kSplitKeepsChangingText = "Deze map blijft veranderen; probeer het later opnieuw.";
inline constexpr std::string_view kSplitMountQueuedLog = "koppelpunt van de afsplitsing in de outbox";
inline constexpr std::string_view kSplitRoundLog = "afsplitsing: nog een ronde";
// More rounds than this and the split gives up.
inline constexpr std::uint32_t kSplitMaxRounds = 10;

// Where the mount point of a split's new unit stands.
struct MountState {
  struct Mounted {
    bool operator==(const Mounted&) const = default;
  };
  struct Waiting {  // a create-mount op is on its way, or its node not pulled yet
    bool operator==(const Waiting&) const = default;
  };
  struct Gone {  // the split folder is missing or in the trash
    bool operator==(const Gone&) const = default;
  };
  struct NeedsMount {
    NodeRow source;
    bool retried = false;               // the newest create-mount op ended in conflict or failed
    std::optional<std::int64_t> op_id;  // that op, when retried
    bool operator==(const NeedsMount&) const = default;
  };
  std::variant<Mounted, Waiting, Gone, NeedsMount> value;
  bool operator==(const MountState&) const = default;
};
sqlite::Result<MountState> split_mount_state(sqlite::Connection& db, const Uuid& source_unit, const Uuid& source_node,
                                             const Uuid& new_unit);

sqlite::Result<SplitProgress> split_progress(sqlite::Connection& db, const SplitRow& split);

// Whether the item's subtree (and its moved copies in the destination) has
// an op in conflict or failed and none still queued, uploading or
// committing. Stops after 1,000,000 items with what it found.
sqlite::Result<bool> subtree_outbox_trouble(sqlite::Connection& db, const Uuid& unit, const Uuid& start,
                                            const Uuid& destination);

// The three reads above, each in a read transaction of its own.
tl::expected<MountState, SyncError> read_split_mount_state(Store& store, const Uuid& source_unit,
                                                           const Uuid& source_node, const Uuid& new_unit);
tl::expected<SplitProgress, SyncError> read_split_progress(Store& store, const SplitRow& split);
tl::expected<bool, SyncError> read_subtree_trouble(Store& store, const Uuid& unit, const Uuid& start,
                                                   const Uuid& destination);

// Stored as one byte.
enum class SplitMountOutcome : std::uint8_t { placed = 0, pending = 1, queued = 2, source_gone = 3, give_up = 4 };
struct SplitMountQueue {
  SplitMountOutcome outcome = SplitMountOutcome::pending;
  std::optional<std::int64_t> op_id;  // with queued
  bool operator==(const SplitMountQueue&) const = default;
};
// Checks the mount point again inside the write and queues the create-mount
// op only when none is placed, on its way or failed; records the mount node
// on the split.
tl::expected<SplitMountQueue, SyncError> queue_split_mount_op(Store& store, const Uuid& source_unit,
                                                              const Uuid& source_node, const Uuid& new_unit,
                                                              const OutboxOp& mount_op, std::int64_t split_id,
                                                              const Uuid& mount_node);

struct SplitFolderGone {
  bool operator==(const SplitFolderGone&) const = default;
};
struct SplitSourceProbe {
  NodeRow folder;
  std::uint64_t live_children = 0;
  std::optional<OutboxOp> deletion;      // the folder's newest delete op
  std::optional<NodeRow> mount_point;    // the first live node that mounts the new unit
  std::optional<OutboxOp> mount_rename;  // its newest rename op
};
tl::expected<std::variant<SplitFolderGone, SplitSourceProbe>, SyncError> probe_split_source(Store& store,
                                                                                            const Uuid& source_unit,
                                                                                            const Uuid& source_node,
                                                                                            const Uuid& new_unit);

struct SplitUnitNotReady {
  bool operator==(const SplitUnitNotReady&) const = default;
};
struct SplitChildrenPlan {
  std::vector<Uuid> to_move;           // in name order
  bool still_moving = false;           // a move since `since_ms` is pending or done
  std::optional<std::string> message;  // the last stuck child's text
  Uuid new_root{};                     // the new unit's root node
  bool operator==(const SplitChildrenPlan&) const = default;
};
// Moves created before since_ms count as never made.
tl::expected<std::variant<SplitUnitNotReady, SplitChildrenPlan>, SyncError> plan_split_children(
    Store& store, const Uuid& new_unit, const Uuid& source_unit, const Uuid& source_node, std::int64_t since_ms);

// The split's next state, unless it already ended; whether the row changed.
tl::expected<bool, SyncError> save_split_state(Store& store, std::int64_t split_id, const SplitState& state);
// Counts another round (logged) and says whether it may run.
tl::expected<bool, SyncError> count_split_round(Store& store, std::int64_t split_id);
// The unit exists here with a stored snapshot.
tl::expected<bool, SyncError> split_unit_exists(Store& store, const Uuid& unit);

}  // namespace lockwren::sync
