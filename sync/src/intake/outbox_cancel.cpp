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

sqlite::Result<void> cancel_and_settle(sqlite::Connection& db, std::int64_t op_id) {
  if (auto cancelled = set_op_error(db, op_id, OpState::cancelled, std::nullopt); !cancelled) {
    return tl::unexpected(cancelled.error());
  }
  return op_move_outcome(db, op_id);
}

}  // namespace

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

tl::expected<bool, SyncError> withdraw_latest_op(Store& store, const Uuid& unit, const Uuid& node) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto ops = list_unfinished_ops(db, unit);
    if (!ops) return tl::unexpected(ops.error());
    const OutboxOp* latest = nullptr;
    for (const auto& op : *ops) {
      if (op.node_id == node) latest = &op;
    }
    if (latest == nullptr) return false;
    std::vector<const OutboxOp*> set{latest};
    auto root = delete_group_root(db, latest->op_id);
    if (!root) return tl::unexpected(root.error());
    if (*root == std::optional<Uuid>(node)) {
      for (const auto& op : *ops) {
        if (op.op_id == latest->op_id) continue;
        auto other = delete_group_root(db, op.op_id);
        if (!other) return tl::unexpected(other.error());
        if (*other == std::optional<Uuid>(node)) set.push_back(&op);
      }
    }
    for (const auto* op : set) {
      if (op->state != OpState::queued) return tl::unexpected(SyncError(SyncError::Busy{unit}));
    }
    for (const auto* op : set) {
      if (auto done = cancel_and_settle(db, op->op_id); !done) return tl::unexpected(done.error());
    }
    return true;
  });
}

tl::expected<bool, SyncError> cancel_queued_deletion(Store& store, const Uuid& unit, const Uuid& node) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto ops = list_unfinished_ops(db, unit);
    if (!ops) return tl::unexpected(ops.error());
    bool own = false;
    for (const auto& op : *ops) {
      if (op.state != OpState::queued) continue;
      const bool deletion_of_node = op.kind == OpKind::Delete && op.node_id == node;
      bool in_group = false;
      if (!deletion_of_node) {
        auto root = delete_group_root(db, op.op_id);
        if (!root) return tl::unexpected(root.error());
        in_group = *root == std::optional<Uuid>(node);
      }
      if (!deletion_of_node && !in_group) continue;
      if (auto done = cancel_and_settle(db, op.op_id); !done) return tl::unexpected(done.error());
      own = own || deletion_of_node;
    }
    return own;
  });
}

tl::expected<void, SyncError> cancel_op(Store& store, SyncFs& fs, std::int64_t op_id) {
  auto spool = cancel_op_tx(store, op_id);
  if (!spool) return tl::unexpected(spool.error());
  client::log::debug(kOutboxTarget, "opdracht geannuleerd", {{"op_id", op_id}});
  if (!*spool) return {};
  return remove_spool_file(store, fs, **spool);
}

}  // namespace lockwren::sync
