/*
 * Cancels outbox ops, either one by id or the deletions around a node. Each entry point runs in
 * one write transaction and cancels through cancel_and_settle, so a move that the op belongs to is
 * settled along with it. Spool files are touched only by cancel_op, after its transaction.
 */
#include <lockwren/sync/intake/outbox_cancel.hpp>

#include <vector>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

namespace {

// The state changes first, so that op_move_outcome runs with the op already cancelled. Both calls
// belong in the caller's transaction.
sqlite::Result<void> cancel_and_settle(sqlite::Connection& db, std::int64_t op_id) {
  if (auto cancelled = set_op_error(db, op_id, OpState::cancelled, std::nullopt); !cancelled) {
    return tl::unexpected(cancelled.error());
  }
  return op_move_outcome(db, op_id);
}

// The node's unfinished deletions with the unfinished rest of the delete
// groups the node roots (the subtree of a tree deletion).
sqlite::Result<std::vector<OutboxOp>> unfinished_deletions(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto ops = list_unfinished_ops(db, unit);
  if (!ops) return tl::unexpected(ops.error());
  std::vector<OutboxOp> out;
  for (auto& op : *ops) {
    if (op.kind != OpKind::Delete) continue;
    bool ours = op.node_id == node;
    if (!ours) {
      auto root = delete_group_root(db, op.op_id);
      if (!root) return tl::unexpected(root.error());
      // An op without a group root yields an empty optional, which never equals the node.
      ours = *root == std::optional<Uuid>(node);
    }
    if (ours) out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

// Returns the spool file that the caller should remove afterwards, or nothing. A done or already
// cancelled op succeeds unchanged, so cancelling twice is no error.
tl::expected<std::optional<std::string>, SyncError> cancel_op_tx(Store& store, std::int64_t op_id) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<std::string>, SyncError> {
    auto& db = tx.db();
    auto op = get_op(db, op_id);
    if (!op) return tl::unexpected(op.error());
    if (!*op) return tl::unexpected(SyncError(SyncError::NotFound{}));
    switch ((*op)->state) {
      case OpState::committing: return tl::unexpected(SyncError(SyncError::Busy{(*op)->folder_id}));
      case OpState::done:
      case OpState::cancelled: return std::optional<std::string>();
      // The op is cancelled, but its spool name is not handed out, so cancel_op leaves the file of
      // a running upload in place.
      case OpState::uploading:
        if (auto done = cancel_and_settle(db, op_id); !done) return tl::unexpected(done.error());
        return std::optional<std::string>();
      case OpState::queued:
      case OpState::conflict:
      case OpState::failed:
        if (auto done = cancel_and_settle(db, op_id); !done) return tl::unexpected(done.error());
        return (*op)->spool_name;
    }
    return std::optional<std::string>();
  });
}

// All or nothing: a first pass refuses with Busy if any deletion has left the queued state, before
// the second one writes. Finding no deletions counts as success.
tl::expected<void, SyncError> cancel_queued_delete(Store& store, const Uuid& unit, const Uuid& node) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto& db = tx.db();
    auto deletions = unfinished_deletions(db, unit, node);
    if (!deletions) return tl::unexpected(deletions.error());
    for (const auto& op : *deletions) {
      if (op.state != OpState::queued) return tl::unexpected(SyncError(SyncError::Busy{unit}));
    }
    for (const auto& op : *deletions) {
      if (auto done = cancel_and_settle(db, op.op_id); !done) return tl::unexpected(done.error());
    }
    return {};
  });
}

// Unlike cancel_queued_delete this skips deletions that are no longer queued. It is true only if
// the node's own deletion was cancelled, not when just other members of its group were.
tl::expected<bool, SyncError> cancel_queued_deletion(Store& store, const Uuid& unit, const Uuid& node) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto deletions = unfinished_deletions(db, unit, node);
    if (!deletions) return tl::unexpected(deletions.error());
    bool own = false;
    for (const auto& op : *deletions) {
      if (op.state != OpState::queued) continue;
      if (auto done = cancel_and_settle(db, op.op_id); !done) return tl::unexpected(done.error());
      own = own || op.node_id == node;
    }
    return own;
  });
}

tl::expected<void, SyncError> cancel_op(Store& store, SyncFs& fs, std::int64_t op_id) {
  auto spool = cancel_op_tx(store, op_id);
  if (!spool) return tl::unexpected(spool.error());
  client::log::debug(kOutboxTarget, "opdracht geannuleerd", {{"op_id", op_id}});
  // Removing the file comes after the transaction, so a rollback cannot leave a live op whose file
  // is gone.
  if (!*spool) return {};
  return remove_spool_file(store, fs, **spool);
}

}  // namespace lockwren::sync
