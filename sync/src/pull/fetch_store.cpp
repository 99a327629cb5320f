/*
 * Gathers from the local store the rows a content fetch works from, and logs a tamper report
 * against a unit. The read narrows step by step: the unit's stop state, the node row, its kind,
 * the version row, then the outbox. The first check that fails decides the error, so reordering
 * them changes what callers are told.
 */
#include "pull/fetch_store.hpp"

#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

tl::expected<FetchContext, SyncError> read_fetch_context(Store& store, const Uuid& unit, const Uuid& node,
                                                         const Uuid& report_id, std::optional<std::uint64_t> version,
                                                         bool count_open_ops) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<FetchContext, SyncError> {
    auto& db = tx.db();
    // Three layers to unwrap in order: a failed read, an empty optional for a unit without a row,
    // then the flag itself.
    auto stopped = folder_stopped(db, unit);
    if (!stopped) return tl::unexpected(stopped.error());
    if (!*stopped) return tl::unexpected(SyncError(SyncError::NotFound{}));
    // A stopped unit answers blocked for every item, known or not.
    if (**stopped) return tl::unexpected(SyncError(SyncError::Blocked{report_id}));
    auto node_row = get_node(db, unit, node);
    if (!node_row) return tl::unexpected(node_row.error());
    if (!*node_row) {
      auto presence = node_presence(db, unit, node);
      if (!presence) return tl::unexpected(presence.error());
      if (*presence == Presence::absent) return tl::unexpected(SyncError(SyncError::NotFound{}));
      return tl::unexpected(SyncError(SyncError::Busy{report_id}));
    }
    NodeRow& found = **node_row;
    if (found.kind == 2 || found.mount) {
      return tl::unexpected(SyncError(SyncError::InvalidName{std::string(kFolderHasNoContentText)}));
    }
    // With no version asked for and the node row at 7, this reads 7; asked for 5, it reads 5. It
    // has to run before found is moved from below.
    auto version_row = get_version(db, unit, node, version.value_or(found.version));
    if (!version_row) return tl::unexpected(version_row.error());
    if (!*version_row || (*version_row)->purged) return tl::unexpected(SyncError(SyncError::NotFound{}));
    bool pending = false;
    if (count_open_ops) {
      auto counted = count_active_ops_for_node(db, unit, node);
      if (!counted) return tl::unexpected(counted.error());
      pending = *counted;
    }
    return FetchContext{std::move(found), std::move(**version_row), pending};
  });
}

tl::expected<void, SyncError> record_fetch_tamper(Store& store, const Uuid& unit, const BlockKind& report) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto& db = tx.db();
    // The row's contents are not used; requiring it ends the transaction with an error before
    // anything is logged for an unknown unit.
    auto row = required_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    return log_tamper(db, unit, report, tx.now_ms());
  });
}

}  // namespace lockwren::sync
