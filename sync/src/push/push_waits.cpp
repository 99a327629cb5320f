/*
 * Puts a unit or its ops into a waiting state and answers what push_units_in_order asks while it
 * plans its walk. The two postponing calls check the lease inside the same write transaction as
 * their changes and pass the status on to store_waiting_status, which opens no transaction of its
 * own. The two planning calls only read, each within one read transaction, so the facts they
 * combine belong to the same state of the store.
 */
#include "push/push_waits.hpp"

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

sqlite::Result<void> store_waiting_status(sqlite::Connection& db, const Uuid& unit, WaitKind kind,
                                          std::int64_t now_ms) {
  if (kind == WaitKind::busy) return {};
  // The row is looked up first so that a unit without one ends in an error here, before a status
  // is recorded for it.
  if (kind == WaitKind::offline) {
    if (auto row = required_folder(db, unit); !row) return tl::unexpected(row.error());
  }
  // The mark and the status below are written through the same connection, so they share the
  // caller's transaction; an error from either must reach the caller, which then has to give up
  // both.
  if (kind == WaitKind::read_only) {
    if (auto marked = set_folder_read_only(db, unit, true); !marked) return tl::unexpected(marked.error());
  }
  auto stored = record_folder_status(db, unit, FolderStatus{FolderStatus::Waiting{kind}}, now_ms);
  if (!stored) return tl::unexpected(stored.error());
  return {};
}

tl::expected<void, SyncError> wait_offline_if_leased(Store& store, const Uuid& unit, std::string_view holder) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    // One reading of the clock serves both the lease check and the stored status, so the two
    // cannot disagree about whether the lease had run out.
    const std::int64_t now = tx.now_ms();
    auto held = holds_lease(tx.db(), unit, holder, now);
    if (!held) return tl::unexpected(held.error());
    if (!*held) return {};
    return store_waiting_status(tx.db(), unit, WaitKind::offline, now);
  });
}

tl::expected<void, SyncError> postpone_if_leased(Store& store, const Uuid& unit, std::string_view holder,
                                                 const std::vector<std::int64_t>& op_ids, bool store_status,
                                                 WaitKind kind) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto& db = tx.db();
    const std::int64_t now = tx.now_ms();
    auto held = holds_lease(db, unit, holder, now);
    if (!held) return tl::unexpected(held.error());
    if (!*held) {
      client::log::debug(kPushTarget, kPostponedWithoutLeaseLog);
      return {};
    }
    // The first op that cannot be requeued ends the call with its error, before the status is
    // touched. An empty op_ids is fine and goes straight on to the status.
    for (const auto op_id : op_ids) {
      if (auto requeued = requeue_op(db, op_id); !requeued) return tl::unexpected(requeued.error());
    }
    if (!store_status) return {};
    // With kind busy this writes nothing, even when store_status is true: the ops are back in the
    // queue and the unit keeps the status it had.
    return store_waiting_status(db, unit, kind, now);
  });
}

tl::expected<PushWork, SyncError> unit_has_push_work(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<PushWork, SyncError> {
    auto pending = list_unit_active_ops(tx.db(), unit);
    if (!pending) return tl::unexpected(pending.error());
    auto deletions = count_move_deps_in_folder(tx.db(), unit);
    if (!deletions) return tl::unexpected(deletions.error());
    // The walk skips a unit whose open_ops is false whatever the second flag says; with open ops,
    // move_deletions puts the unit after the plain ones.
    return PushWork{!pending->empty(), *deletions};
  });
}

tl::expected<bool, SyncError> move_deletions_ready(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto deletions = count_move_deps_in_folder(tx.db(), unit);
    if (!deletions) return tl::unexpected(deletions.error());
    // Without open move deletions the answer is false, not true, so that a source whose deletions
    // have gone out is left out of the next repeat pass.
    if (!*deletions) return false;
    auto waiting = moves_waiting_for_creates(tx.db(), unit);
    if (!waiting) return tl::unexpected(waiting.error());
    return !*waiting;
  });
}

}  // namespace lockwren::sync
