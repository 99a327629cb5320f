/*
 * Moves outbox ops from state to state and edits the fields that go with each step. Most updates
 * name the state they expect in their WHERE clause, so an op that has meanwhile moved on matches
 * no row and the caller gets false or an empty answer, not an error. Where an op ends, or its
 * content or effective node changes, the stored upload chunks are dropped too. The methods that
 * run several statements open no transaction, so a caller that needs the steps to land together
 * must hold one.
 */
#include <lockwren/sync/tables/outbox_transitions.hpp>

#include <algorithm>
#include <limits>

#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

namespace {

int code(OpState state) { return static_cast<int>(state); }

// SQLite counts the rows an UPDATE matches, even when the new values equal the old. True thus
// means the row was found in the required state, not that a value differs.
sqlite::Result<bool> changed(sqlite::Connection& db, std::string_view sql, sqlite::Params params) {
  return db.execute(sql, params).map([](std::int64_t n) { return n > 0; });
}

// Keeps a row count within the return type: -1 becomes 0 and 5000000000 becomes 4294967295.
std::uint32_t clamp_u32(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

bool fits_signed(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// Claims a queued op and counts the attempt. An op at state 1 with 0 attempts comes back at state
// 2 with 1; one already committing stays at 3 and gains an attempt. An op in any other state, or
// none, gives an empty answer.
sqlite::Result<std::optional<OutboxOp>> begin_attempt(sqlite::Connection& db, std::int64_t op_id) {
  // Matching no row is fine here: an op left in uploading or committing is resumed, not claimed.
  // The claim must precede the count, which skips queued rows.
  if (auto claimed = db.execute("UPDATE outbox SET state = 2 WHERE op_id = ?1 AND state = 1", {op_id}); !claimed) {
    return tl::unexpected(claimed.error());
  }
  auto counted = db.execute("UPDATE outbox SET attempts = attempts + 1 WHERE op_id = ?1 AND state IN (2, 3)", {op_id});
  if (!counted) return tl::unexpected(counted.error());
  if (*counted == 0) return std::optional<OutboxOp>();
  return get_op(db, op_id);
}

// The batch form of begin_attempt. ops must hold the unit's rows in states 1 to 3 as they now
// stand, such as a fresh list_unit_active_ops gives.
sqlite::Result<void> begin_unit_attempts(sqlite::Connection& db, const Uuid& unit, std::vector<OutboxOp>& ops) {
  // One pass over the rows: queued ones start uploading, and every one counts an attempt.
  auto counted = db.execute(
      "UPDATE outbox SET state = CASE WHEN state = 1 THEN 2 ELSE state END, attempts = attempts + 1 WHERE folder_id = "
      "?1 AND state IN (1, 2, 3)",
      {unit});
  if (!counted) return tl::unexpected(counted.error());
  // Repeats the update in memory to spare a second read. It checks no state, so an op outside the
  // three active states would drift from its row.
  for (OutboxOp& op : ops) {
    if (op.state == OpState::queued) op.state = OpState::uploading;
    ++op.attempts;
  }
  return {};
}

// Gives an uploading op back to the queue with its attempt count kept. A committing op is refused.
sqlite::Result<bool> requeue_op(sqlite::Connection& db, std::int64_t op_id) {
  return changed(db, "UPDATE outbox SET state = 1 WHERE op_id = ?1 AND state = 2", {op_id});
}

// Counts an attempt of its own and also accepts an op that is still queued: at state 1 with 2
// attempts it stays queued and has 3. The mark replaces any earlier error text.
sqlite::Result<bool> requeue_counted(sqlite::Connection& db, std::int64_t op_id, std::string_view mark) {
  return changed(
      db, "UPDATE outbox SET state = 1, attempts = attempts + 1, error = ?2 WHERE op_id = ?1 AND state IN (1, 2)",
      {op_id, mark});
}

// A compare and set: of two callers expecting the same state, the second gets false once the first
// has moved the op on. Whether the step from expected to next makes sense is left to the caller.
sqlite::Result<bool> set_op_state_if(sqlite::Connection& db, std::int64_t op_id, OpState expected, OpState next) {
  return changed(db, "UPDATE outbox SET state = ?3 WHERE op_id = ?1 AND state = ?2",
                 {op_id, code(expected), code(next)});
}

// Has no state condition, so it overrides whatever the op is in. A null error clears the old text;
// spool name, outcome and chunks stay.
sqlite::Result<bool> set_op_error(sqlite::Connection& db, std::int64_t op_id, OpState state,
                                  const std::optional<std::string>& error) {
  return changed(db, "UPDATE outbox SET state = ?2, error = ?3 WHERE op_id = ?1", {op_id, code(state), error});
}

// Accepts uploading, committing and also cancelled ops, so an outcome that arrives after a cancel
// is still recorded. Queued, done, conflicted and failed rows give false. Only a failed outcome
// keeps the spool name.
sqlite::Result<bool> finish_op(sqlite::Connection& db, std::int64_t op_id, OpState state, std::string_view outcome_json,
                               const std::optional<std::string>& error) {
  auto done = changed(db,
                      "UPDATE outbox SET state = ?2, outcome_json = ?3, error = ?4, spool_name = CASE WHEN ?5 THEN "
                      "spool_name ELSE NULL END WHERE op_id = ?1 AND state IN (2, 3, 7)",
                      {op_id, code(state), outcome_json, error, state == OpState::failed ? 1 : 0});
  // The chunks go only after the row has taken its outcome; an op that was not finished here keeps
  // them.
  if (!done || !*done) return done;
  if (auto dropped = delete_upload_chunks(db, op_id); !dropped) return tl::unexpected(dropped.error());
  return true;
}

// Answers on two levels: an empty outer optional means the op was not queued and nothing changed,
// while a set one means it was cancelled and holds its spool name, or null if it had none. The row
// keeps that name until clear_cancelled_spool_name.
sqlite::Result<std::optional<std::optional<std::string>>> cancel_queued_op(sqlite::Connection& db, std::int64_t op_id) {
  using Answer = std::optional<std::optional<std::string>>;
  auto spool = db.query_optional<std::optional<std::string>>(
      "SELECT spool_name FROM outbox WHERE op_id = ?1 AND state = 1", {op_id});
  if (!spool) return tl::unexpected(spool.error());
  if (!*spool) return Answer();
  auto cancelled = changed(db, "UPDATE outbox SET state = 7 WHERE op_id = ?1 AND state = 1", {op_id});
  if (!cancelled) return tl::unexpected(cancelled.error());
  // The state is tested again in the update, so an op claimed since the SELECT is not reported as
  // cancelled.
  if (!*cancelled) return Answer();
  return Answer(std::move(**spool));
}

sqlite::Result<bool> cancel_failed_mount_op(sqlite::Connection& db, std::int64_t op_id) {
  return changed(db, "UPDATE outbox SET state = ?2, error = ?3 WHERE op_id = ?1 AND state = ?4 AND kind = 7",
                 {op_id, code(OpState::cancelled), kRemountMark, code(OpState::failed)});
}

// Matches the whole error text, so a failure with any further detail stays failed. Attempts start
// again from 0, and the spool name is left for the new try.
sqlite::Result<std::int64_t> requeue_bare_401_failures(sqlite::Connection& db) {
  return db.execute(
      "UPDATE outbox SET state = 1, attempts = 0, error = NULL, outcome_json = NULL WHERE state = 6 AND error = ?1",
      {kBare401Text});
}

// A null spool_name keeps the stored one through COALESCE; it cannot be used to clear the name.
sqlite::Result<bool> set_attempt_key(sqlite::Connection& db, std::int64_t op_id, core::ByteView wrapped_key,
                                     std::uint32_t wrap_generation, const Uuid& effective_node,
                                     const std::optional<std::string>& spool_name) {
  return changed(db,
                 "UPDATE outbox SET wrapped_node_key = ?2, wrap_generation = ?3, effective_node_id = ?4, spool_name = "
                 "COALESCE(?5, spool_name) WHERE op_id = ?1",
                 {op_id, wrapped_key, wrap_generation, effective_node, spool_name});
}

sqlite::Result<bool> set_effective_node(sqlite::Connection& db, std::int64_t op_id, const Uuid& node,
                                        std::uint8_t successor) {
  // Mostly the node is new to the row or the same: one statement, and the
  // row's blocks stay.
  auto kept = changed(db,
                      "UPDATE outbox SET effective_node_id = ?2, successor = ?3 WHERE op_id = ?1 AND "
                      "(effective_node_id IS NULL OR effective_node_id = ?2)",
                      {op_id, node, static_cast<int>(successor)});
  // No row matched: either the op has a different effective node or it does not exist. The SELECT
  // below tells these apart.
  if (!kept || *kept) return kept;
  auto current = db.query_optional<std::optional<Uuid>>("SELECT effective_node_id FROM outbox WHERE op_id = ?1",
                                                        {op_id});
  if (!current) return tl::unexpected(current.error());
  if (!*current) return false;
  // The three levels are the result, the row and the nullable column. Moving from node A to node B
  // drops the chunks gathered under A before B is written.
  if (**current && ***current != node) {
    if (auto dropped = delete_upload_chunks(db, op_id); !dropped) return tl::unexpected(dropped.error());
  }
  return changed(db, "UPDATE outbox SET effective_node_id = ?2, successor = ?3 WHERE op_id = ?1",
                 {op_id, node, static_cast<int>(successor)});
}

// Reports success even when no row has this op_id.
sqlite::Result<void> set_spool_name(sqlite::Connection& db, std::int64_t op_id, std::string_view name) {
  auto ran = db.execute("UPDATE outbox SET spool_name = ?2 WHERE op_id = ?1", {op_id, name});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

sqlite::Result<bool> update_queued_content(sqlite::Connection& db, std::int64_t op_id, std::string_view spool_name,
                                           const Hash32& content_hash, std::uint64_t size, std::int64_t modified_ms) {
  if (!fits_signed(size)) return tl::unexpected(storage_error("waarde buiten bereik"));
  auto updated = changed(db,
                         "UPDATE outbox SET spool_name = ?2, content_hash = ?3, size = ?4, modified_ms = ?5 WHERE "
                         "op_id = ?1 AND state = 1",
                         {op_id, spool_name, content_hash, size, modified_ms});
  // A refused update, such as for an op already uploading, must leave the chunks alone. After a
  // hit they belong to the old content and have to go.
  if (!updated || !*updated) return updated;
  if (auto dropped = delete_upload_chunks(db, op_id); !dropped) return tl::unexpected(dropped.error());
  return true;
}

sqlite::Result<bool> set_queued_target(sqlite::Connection& db, std::int64_t op_id, const Uuid& parent_id,
                                       core::ByteView name) {
  return changed(db, "UPDATE outbox SET parent_id = ?2, name = ?3 WHERE op_id = ?1 AND state = 1",
                 {op_id, parent_id, name});
}

// For use after cancel_queued_op, once the spool no longer needs the row's reference. The state
// condition protects the name of an op that is live.
sqlite::Result<bool> clear_cancelled_spool_name(sqlite::Connection& db, std::int64_t op_id) {
  return changed(db, "UPDATE outbox SET spool_name = NULL WHERE op_id = ?1 AND state = 7", {op_id});
}

// After a commit takes a node from old_version to new_version, moves the active ops based on the
// old one. With 4 and 5, an op at base 4 goes to 5, while one at base 3 stays. Delete ops of a
// move, found through op_deps, keep their base. Rows are told apart by op_id != committed_op_id,
// so lower ids move too.
sqlite::Result<std::uint32_t> rebase_later_ops(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                               std::int64_t committed_op_id, std::uint64_t old_version,
                                               std::uint64_t new_version,
                                               const std::optional<Hash32>& new_content_hash) {
  if (!fits_signed(old_version) || !fits_signed(new_version)) {
    return tl::unexpected(storage_error("waarde buiten bereik"));
  }
  auto rebased = db.execute(
      "UPDATE outbox SET base_version = ?3 WHERE folder_id = ?1 AND node_id = ?2 AND base_version = ?5 AND op_id != "
      "?4 AND state IN (1, 2, 3) AND op_id NOT IN (SELECT op_id FROM op_deps WHERE role = ?6)",
      {unit, node, new_version, committed_op_id, old_version, "delete"});
  if (!rebased) return tl::unexpected(rebased.error());
  // Must run after the first update, because it finds its rows by the new base_version. The
  // returned number counts the version changes alone.
  if (new_content_hash) {
    auto hashed = db.execute(
        "UPDATE outbox SET base_content_hash = ?3 WHERE folder_id = ?1 AND node_id = ?2 AND base_version = ?5 AND "
        "op_id != ?4 AND state IN (1, 2, 3) AND kind = 3",
        {unit, node, *new_content_hash, committed_op_id, new_version});
    if (!hashed) return tl::unexpected(hashed.error());
  }
  return clamp_u32(*rebased);
}

// With bound 20 and committed op 12, open ops 8 and 15 move to new_node, while 12, 20 and 31 stay.
// Done and cancelled rows keep the old id.
sqlite::Result<std::uint32_t> retarget_earlier_ops(sqlite::Connection& db, const Uuid& unit, const Uuid& old_node,
                                                   const Uuid& new_node, std::int64_t bound_op_id,
                                                   std::int64_t committed_op_id) {
  auto moved = db.execute(
      "UPDATE outbox SET node_id = ?3 WHERE folder_id = ?1 AND node_id = ?2 AND op_id < ?4 AND op_id != ?5 AND state "
      "NOT IN (4, 7)",
      {unit, old_node, new_node, bound_op_id, committed_op_id});
  if (!moved) return tl::unexpected(moved.error());
  return clamp_u32(*moved);
}

}  // namespace lockwren::sync
