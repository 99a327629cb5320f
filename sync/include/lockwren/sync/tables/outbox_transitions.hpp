#pragma once
// Every statement that moves an outbox operation from one state to another,
// or changes the fields of an attempt. Each transition is a compare-and-set
// in its own WHERE clause: of two processes or tasks acting on one row, the
// first wins and the other learns from "no row changed" (false, none or 0),
// which is never an error. The two-statement operations rely on the caller's
// write transaction.
//
//   from                          to                      by
//   queued                        uploading, attempts+1   begin_attempt
//   uploading, committing         same, attempts+1        begin_attempt
//   uploading                     queued                  requeue_op
//   queued, uploading             queued, attempts+1,     requeue_counted
//                                   with the given mark
//   expected                      new                     set_op_state_if
//   any                           given, with error text  set_op_error
//   uploading, committing,        done, conflict, failed  finish_op (drops the upload
//     cancelled                                             chunks; keeps the spool name
//                                                           only when failed)
//   queued                        cancelled               cancel_queued_op
//   failed create mount           cancelled               cancel_failed_mount_op
//                                 ("koppelpunt_opnieuw")
//   failed with the bare-401 text queued, attempts 0      requeue_bare_401_failures
// Move settling adds two of its own (move_settling.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

// The error text of an operation that failed only because the server
// answered a bare 401; such operations start again when the engine opens.
inline constexpr std::string_view kBare401Text = "De server antwoordde met status 401.";
// The mark of a failed mount operation that is being made again.
inline constexpr std::string_view kRemountMark = "koppelpunt_opnieuw";
// The mark of an op that sat a round out because its folder's creation was
// cancelled: the next round fails it.
inline constexpr std::string_view kFolderCancelledMark = "map_geannuleerd";

// The fresh row when the operation is now in an attempt; none (and nothing
// written) for a done, conflict, failed or cancelled one.
sqlite::Result<std::optional<OutboxOp>> begin_attempt(sqlite::Connection& db, std::int64_t op_id);
// begin_attempt for every queued, uploading or committing op of the unit at
// once; ops holds exactly those rows, as read in the same transaction, and is
// brought up to date.
sqlite::Result<void> begin_unit_attempts(sqlite::Connection& db, const Uuid& unit, std::vector<OutboxOp>& ops);
sqlite::Result<bool> requeue_op(sqlite::Connection& db, std::int64_t op_id);
// Back to the queue with the round counted and the mark as its error, for an
// op that sits a round out.
sqlite::Result<bool> requeue_counted(sqlite::Connection& db, std::int64_t op_id, std::string_view mark);
sqlite::Result<bool> set_op_state_if(sqlite::Connection& db, std::int64_t op_id, OpState expected, OpState next);
sqlite::Result<bool> set_op_error(sqlite::Connection& db, std::int64_t op_id, OpState state,
                                  const std::optional<std::string>& error);
sqlite::Result<bool> finish_op(sqlite::Connection& db, std::int64_t op_id, OpState state, std::string_view outcome_json,
                               const std::optional<std::string>& error);
// None when the operation was not queued; otherwise its spool name, if any.
sqlite::Result<std::optional<std::optional<std::string>>> cancel_queued_op(sqlite::Connection& db, std::int64_t op_id);
sqlite::Result<bool> cancel_failed_mount_op(sqlite::Connection& db, std::int64_t op_id);
sqlite::Result<std::int64_t> requeue_bare_401_failures(sqlite::Connection& db);

sqlite::Result<bool> set_attempt_key(sqlite::Connection& db, std::int64_t op_id, core::ByteView wrapped_key,
                                     std::uint32_t wrap_generation, const Uuid& effective_node,
                                     const std::optional<std::string>& spool_name);
// Forgets the confirmed blocks when the node the blocks are sealed under
// changes; false (nothing written) for a missing operation.
sqlite::Result<bool> set_effective_node(sqlite::Connection& db, std::int64_t op_id, const Uuid& node,
                                        std::uint8_t successor);
sqlite::Result<void> set_spool_name(sqlite::Connection& db, std::int64_t op_id, std::string_view name);
// New content folded into a queued operation; its block list starts afresh.
sqlite::Result<bool> update_queued_content(sqlite::Connection& db, std::int64_t op_id, std::string_view spool_name,
                                           const Hash32& content_hash, std::uint64_t size, std::int64_t modified_ms);
// A queued operation takes a new target parent and name.
sqlite::Result<bool> set_queued_target(sqlite::Connection& db, std::int64_t op_id, const Uuid& parent_id,
                                       core::ByteView name);
// A cancelled operation drops its spool name.
sqlite::Result<bool> clear_cancelled_spool_name(sqlite::Connection& db, std::int64_t op_id);

// Later pending operations of the item that stood on old_version move to
// new_version (the deletes of a move keep theirs); with a hash, the item's
// modify operations on the new version carry it as their base hash.
sqlite::Result<std::uint32_t> rebase_later_ops(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                               std::int64_t committed_op_id, std::uint64_t old_version,
                                               std::uint64_t new_version,
                                               const std::optional<Hash32>& new_content_hash);
// Unfinished operations below bound follow the item to its new id.
sqlite::Result<std::uint32_t> retarget_earlier_ops(sqlite::Connection& db, const Uuid& unit, const Uuid& old_node,
                                                   const Uuid& new_node, std::int64_t bound_op_id,
                                                   std::int64_t committed_op_id);

}  // namespace lockwren::sync
