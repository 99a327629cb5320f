#pragma once
// The records of moves across units: `moves` (one row per move and its
// outcome), `op_deps` (the move's outbox operations, role "create" in the
// target unit or "delete" in the source) and `moved` (where each item went:
// the planned id with at_ms NULL, then the landed id and time). A move leaves
// "pending" once: every statement changing its outcome requires "pending".
// Every operation runs in the caller's transaction.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

// unknown: a stored text none of the four; never written, read as no move.
enum class MoveOutcome : std::uint8_t { pending = 0, done = 1, duplicate = 2, cancelled = 3, unknown = 4 };

std::string_view move_outcome_text(MoveOutcome outcome);

inline constexpr std::string_view kCreateRole = "create";
inline constexpr std::string_view kDeleteRole = "delete";

struct MoveRow {
  std::int64_t move_id = 0;
  Uuid source_folder{};
  Uuid source_node{};
  Uuid target_folder{};
  MoveOutcome outcome = MoveOutcome::pending;
  std::int64_t created_ms = 0;
  bool operator==(const MoveRow&) const = default;
};

inline constexpr std::string_view kMoveColumns =
    "move_id, source_folder, source_node, target_folder, outcome, created_ms";

// What a create operation of a move has achieved so far.
enum class MoveOpClass : std::uint8_t { placed = 0, pending = 1, lapsed = 2 };

// Writing a move.
sqlite::Result<std::int64_t> insert_move(sqlite::Connection& db, const Uuid& source_folder, const Uuid& source_node,
                                         const Uuid& target_folder, std::int64_t created_ms);
sqlite::Result<void> insert_op_dep(sqlite::Connection& db, std::int64_t move_id, std::int64_t op_id,
                                   std::string_view role);
// Replaces any older row of the item, landed or not.
sqlite::Result<void> insert_planned_moved(sqlite::Connection& db, const Uuid& old_folder, const Uuid& old_node,
                                          const Uuid& new_folder, const Uuid& new_node);

// Settling a move.
sqlite::Result<std::optional<std::pair<std::int64_t, std::string>>> op_move_role(sqlite::Connection& db,
                                                                                 std::int64_t op_id);
sqlite::Result<std::optional<MoveRow>> get_move(sqlite::Connection& db, std::int64_t move_id);
sqlite::Result<std::vector<OutboxOp>> move_create_ops(sqlite::Connection& db, std::int64_t move_id);
// Takes a pending move to outcome; false when it had already left pending.
sqlite::Result<bool> set_move_outcome(sqlite::Connection& db, std::int64_t move_id, MoveOutcome outcome);
sqlite::Result<void> land_moved_row(sqlite::Connection& db, const Uuid& new_folder, const Uuid& planned_node,
                                    const Uuid& effective_node, std::int64_t at_ms);
sqlite::Result<void> drop_pending_moved(sqlite::Connection& db, std::int64_t move_id);
MoveOpClass classify_move_op(const OutboxOp& op);

// Lookups.
sqlite::Result<std::optional<std::pair<Uuid, Uuid>>> moved_to(sqlite::Connection& db, const Uuid& old_folder,
                                                              const Uuid& old_node);
sqlite::Result<std::optional<std::pair<Uuid, Uuid>>> moved_from(sqlite::Connection& db, const Uuid& new_folder,
                                                                const Uuid& new_node);
// The unit has unfinished delete operations of moves.
sqlite::Result<bool> count_move_deps_in_folder(sqlite::Connection& db, const Uuid& folder);
// A move's delete of the node is uploading or committing.
sqlite::Result<bool> count_move_deps_for_node(sqlite::Connection& db, const Uuid& folder, const Uuid& node);
sqlite::Result<bool> moves_waiting_for_creates(sqlite::Connection& db, const Uuid& folder);
// The op is the create of a move and has not placed its copy (yet).
sqlite::Result<bool> move_create_result(sqlite::Connection& db, const OutboxOp& op);
sqlite::Result<std::optional<MoveRow>> latest_move(sqlite::Connection& db, const Uuid& source_folder,
                                                   const Uuid& source_node, const Uuid& target_folder);
sqlite::Result<std::vector<std::int64_t>> cancelled_move_ids(sqlite::Connection& db, const Uuid& source_folder,
                                                             const std::optional<Uuid>& source_node,
                                                             const Uuid& target_folder);
sqlite::Result<bool> failed_earlier_move(sqlite::Connection& db, const Uuid& source_folder, const Uuid& source_node,
                                         const Uuid& target_folder);
sqlite::Result<std::uint32_t> count_recent_duplicates(sqlite::Connection& db, const Uuid& source_folder,
                                                      const Uuid& source_node, const Uuid& target_folder,
                                                      std::int64_t since_ms);

}  // namespace lockwren::sync
