/*
 * Wraps the outbox statements a push round needs in one transaction per call: listing a unit's
 * open ops, finding their roles in moves, and stepping claimed ops back or on. Reads share one
 * snapshot across the whole list. The state changes that take a list go through for_each_op, so
 * they succeed or roll back together. Errors come back as values, and a failed step ends the loop
 * at once.
 */
#include "push/push_batch_ops.hpp"

#include <lockwren/core/node_extra.hpp>

#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

namespace {

// Runs one guarded statement per entry in one write transaction; the first
// error rolls back all of them.
template <class Entry, class Step>
tl::expected<void, SyncError> for_each_op(Store& store, const std::vector<Entry>& entries, Step step) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    // An empty list runs no step and succeeds.
    for (const auto& entry : entries) {
      auto done = step(tx.db(), entry);
      if (!done) return tl::unexpected(done.error());
    }
    return {};
  });
}

sqlite::Result<OpKey> read_op_key_row(const sqlite::Row& row) {
  auto columns = sqlite::detail::RowReader<std::tuple<std::int64_t, std::uint8_t, std::optional<core::Bytes>>>::read(
      row);
  if (!columns) return tl::unexpected(std::move(columns.error()));
  const auto& [op_id, kind, extra] = *columns;
  const auto bad = [] { return sqlite::fail(sqlite::FailureKind::bad_column_value); };
  // The range is checked before the cast, so a number outside 1 to 7 becomes a bad column value
  // and not an OpKind without an enumerator.
  if (kind < 1 || kind > 7) return bad();
  OpKey key{op_id, static_cast<OpKind>(kind), std::nullopt};
  if (key.kind == OpKind::CreateMount) {
    // A mount's key is incomplete without the unit it mounts. Extra that is missing, unreadable or
    // holds no unit therefore makes the row a read error, which fails the whole listing.
    if (!extra) return bad();
    auto unit = core::mount_unit_of_extra(*extra);
    if (!unit || !*unit) return bad();
    key.mounted_unit = **unit;
  }
  return key;
}

// Only what a key holds: the round reads the whole rows again when it claims them.
sqlite::Result<std::vector<OpKey>> list_unit_active_op_keys(sqlite::Connection& db, const Uuid& unit) {
  // Extra is fetched for kind 7 alone and reads as null for the rest. The kind named here has to
  // stay the one read_op_key_row treats as CreateMount, or its rows would be rejected for lacking
  // extra.
  auto statement = db.prepare_cached(
      "SELECT op_id, kind, CASE WHEN kind = 7 THEN extra END FROM outbox WHERE folder_id = ?1 AND state IN (1, 2, 3) "
      "ORDER BY op_id");
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {unit}, read_op_key_row);
}

}  // namespace

tl::expected<std::vector<OutboxOp>, SyncError> read_queued_ops(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) { return list_unit_active_ops(tx.db(), unit); });
}

tl::expected<std::vector<OpKey>, SyncError> read_unit_queued_keys(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::vector<OpKey>, SyncError> {
    // Looked up in the same transaction as the keys, so an empty list means a known unit without
    // open ops and not an unknown unit.
    auto row = required_folder(tx.db(), unit);
    if (!row) return tl::unexpected(row.error());
    return list_unit_active_op_keys(tx.db(), unit);
  });
}

tl::expected<std::set<std::int64_t>, SyncError> ops_in_moves(Store& store, const std::vector<std::int64_t>& op_ids) {
  auto roles = read_move_roles(store, op_ids);
  if (!roles) return tl::unexpected(roles.error());
  std::set<std::int64_t> in_moves;
  // The map's keys are the op ids; the roles are dropped.
  for (const auto& entry : *roles) in_moves.insert(entry.first);
  return in_moves;
}

tl::expected<std::map<std::int64_t, MoveRole>, SyncError> read_move_roles(Store& store,
                                                                          const std::vector<std::int64_t>& op_ids) {
  using Roles = std::map<std::int64_t, MoveRole>;
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<Roles, SyncError> {
    Roles roles;
    for (const auto op_id : op_ids) {
      auto role = op_move_role(tx.db(), op_id);
      if (!role) return tl::unexpected(role.error());
      // An op without a move is no error and gets no entry. An id given twice ends up as one
      // entry.
      if (*role) roles[op_id] = MoveRole{(*role)->first, std::move((*role)->second)};
    }
    return roles;
  });
}

tl::expected<void, SyncError> requeue_ops(Store& store, const std::vector<std::int64_t>& op_ids) {
  return for_each_op(store, op_ids, [](sqlite::Connection& db, std::int64_t op_id) { return requeue_op(db, op_id); });
}

tl::expected<void, SyncError> set_effective_nodes(Store& store, const std::vector<EffectiveNode>& entries) {
  return for_each_op(store, entries, [](sqlite::Connection& db, const EffectiveNode& entry) {
    return set_effective_node(db, entry.op_id, entry.node, entry.successor);
  });
}

tl::expected<void, SyncError> return_ops_to_upload(Store& store, const std::vector<std::int64_t>& op_ids) {
  return for_each_op(store, op_ids, [](sqlite::Connection& db, std::int64_t op_id) {
    // The expected state is part of the update, so an op that has meanwhile left committing keeps
    // its newer state.
    return set_op_state_if(db, op_id, OpState::committing, OpState::uploading);
  });
}

tl::expected<bool, SyncError> drop_cancelled_op_spool(Store& store, std::int64_t op_id) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto op = get_op(db, op_id);
    if (!op) return tl::unexpected(op.error());
    // The state is read inside the write transaction, so it cannot change between this test and
    // the two writes below.
    if (!*op || (*op)->state != OpState::cancelled) return false;
    // The blocks and the spool name go together: an error in either step rolls both back and
    // leaves the op as it was for another attempt.
    if (auto dropped = delete_upload_chunks(db, op_id); !dropped) return tl::unexpected(dropped.error());
    auto cleared = clear_cancelled_spool_name(db, op_id);
    if (!cleared) return tl::unexpected(cleared.error());
    return true;
  });
}

}  // namespace lockwren::sync
