/*
 * Keeps the store side of an upload: the check-ins an uploader makes between blocks, the op's
 * stored block rows, and the naming of its spool copy. The check-in functions all lead to
 * upload_progress_of_blocks, which takes the unit's lease, records confirmed blocks, looks at the
 * unit and only then at each op. check_upload_progress and check_in_uploaded_blocks open a write
 * transaction of their own, while upload_progress_in and upload_progress_of_ops join the one the
 * caller already has. A verdict tells the uploader whether to go on; a SyncError means the
 * check-in itself failed.
 */
#include <lockwren/sync/push/upload_ops.hpp>

#include <lockwren/sync/intake/move_plan.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

tl::expected<std::vector<UploadChunk>, SyncError> read_upload_chunks(Store& store, std::int64_t op_id) {
  return with_read_tx(store, [&](Transaction& tx) { return load_upload_chunks(tx.db(), op_id); });
}

namespace {

// The check-in of the given ops with every given block of them confirmed.
tl::expected<std::vector<UploadVerdict>, SyncError> upload_progress_of_blocks(
    Transaction& tx, const Uuid& unit, std::string_view holder, std::span<const std::uint32_t> confirmed_idx,
    std::span<const std::int64_t> op_ids) {
  using Verdicts = std::vector<UploadVerdict>;
  auto& db = tx.db();
  // One transaction, one clock reading: the lease and the unit's state are
  // the same for every op, so they are taken and read once.
  auto held = acquire_lease(db, unit, holder, tx.now_ms(), kUnitLeaseMs);
  if (!held) return tl::unexpected(held.error());
  // The lease is asked for before anything is confirmed, so a holder that lost the unit returns
  // here without having touched a block row.
  if (!*held) return Verdicts(op_ids.size(), UploadVerdict{UploadVerdict::LeaseLost{}});
  // Blocks are confirmed before any state is read, so a block that did arrive is recorded even
  // when the verdict then says to stop. Two blocks and three ops make six confirm_chunk calls.
  for (const std::uint32_t idx : confirmed_idx) {
    for (const std::int64_t op_id : op_ids) {
      if (auto confirmed = confirm_chunk(db, op_id, idx); !confirmed) return tl::unexpected(confirmed.error());
    }
  }
  auto state = unit_upload_state(db, unit);
  if (!state) return tl::unexpected(state.error());
  if (!*state) return tl::unexpected(SyncError(SyncError::NotFound{}));
  // Tampering is looked at before the stored status is decoded; the status handed back is then
  // built from the whole folder row instead of from the two status columns.
  if ((*state)->tampered) {
    auto row = get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
    return Verdicts(op_ids.size(), UploadVerdict{UploadVerdict::Stop{folder_row_status(**row)}});
  }
  FolderStatus status = decode_folder_status((*state)->status, (*state)->status_detail, unit);
  // The unit outranks its ops: an op that was cancelled in a stopped unit gets Stop, not
  // OpMovedOn.
  if (status_stops_unit(status)) return Verdicts(op_ids.size(), UploadVerdict{UploadVerdict::Stop{std::move(status)}});
  Verdicts verdicts;
  verdicts.reserve(op_ids.size());
  // Verdicts keep the order of op_ids. For ops 4 and 9, with 4 uploading and 9 cancelled, the
  // answer is Continue, then OpMovedOn.
  for (const std::int64_t op_id : op_ids) {
    auto op_state = stored_op_state(db, op_id);
    if (!op_state) return tl::unexpected(op_state.error());
    if (*op_state == OpState::uploading) {
      verdicts.push_back(UploadVerdict{UploadVerdict::Continue{}});
    } else {
      verdicts.push_back(UploadVerdict{UploadVerdict::OpMovedOn{}});
    }
  }
  return verdicts;
}

// The one block a check-in confirms, if any.
std::span<const std::uint32_t> blocks_of(const std::optional<std::uint32_t>& confirmed_idx) {
  // The span points into the caller's optional, which must therefore outlive it; here that is a
  // parameter of the calling function, alive until the check-in returns.
  return confirmed_idx ? std::span<const std::uint32_t>(&*confirmed_idx, 1) : std::span<const std::uint32_t>();
}

// The check-in of one op.
tl::expected<UploadVerdict, SyncError> upload_progress_of_op(Transaction& tx, const Uuid& unit, std::string_view holder,
                                                             std::span<const std::uint32_t> confirmed_idx,
                                                             std::int64_t op_id) {
  const std::int64_t one[] = {op_id};
  auto verdicts = upload_progress_of_blocks(tx, unit, holder, confirmed_idx, one);
  if (!verdicts) return tl::unexpected(std::move(verdicts.error()));
  // front() is valid because each successful return above holds one verdict per op id, and exactly
  // one id went in.
  return std::move(verdicts->front());
}

}  // namespace

// Without a confirmed block this still renews the lease and reads the states, which makes it
// usable as a plain check before an upload starts.
tl::expected<UploadVerdict, SyncError> check_upload_progress(Store& store, const Uuid& unit, std::string_view holder,
                                                             std::optional<std::uint32_t> confirmed_idx,
                                                             std::int64_t op_id) {
  return with_write_tx(store,
                       [&](Transaction& tx) { return upload_progress_in(tx, unit, holder, confirmed_idx, op_id); });
}

// Several blocks are confirmed in a single transaction and share one lease check and one verdict.
tl::expected<UploadVerdict, SyncError> check_in_uploaded_blocks(Store& store, const Uuid& unit, std::string_view holder,
                                                                std::span<const std::uint32_t> confirmed_idx,
                                                                std::int64_t op_id) {
  return with_write_tx(store,
                       [&](Transaction& tx) { return upload_progress_of_op(tx, unit, holder, confirmed_idx, op_id); });
}

tl::expected<UploadVerdict, SyncError> upload_progress_in(Transaction& tx, const Uuid& unit, std::string_view holder,
                                                          std::optional<std::uint32_t> confirmed_idx,
                                                          std::int64_t op_id) {
  return upload_progress_of_op(tx, unit, holder, blocks_of(confirmed_idx), op_id);
}

tl::expected<std::vector<UploadVerdict>, SyncError> upload_progress_of_ops(Transaction& tx, const Uuid& unit,
                                                                           std::string_view holder,
                                                                           std::optional<std::uint32_t> confirmed_idx,
                                                                           std::span<const std::int64_t> op_ids) {
  return upload_progress_of_blocks(tx, unit, holder, blocks_of(confirmed_idx), op_ids);
}

// Gives the copy its final name and stores that name in the op's row. Each step returns its error
// before the next begins, so a failed rename or flush leaves the row with the name it had. The
// final name is returned because the caller's own copy of the op has to take it over.
tl::expected<std::string, SyncError> set_op_spool_copy(Store& store, SyncFs& fs, std::int64_t op_id,
                                                       std::string_view spool_name) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::string, SyncError> {
    auto final_name = finish_spool_copy(fs, store.spool_dir(), spool_name);
    if (!final_name) return tl::unexpected(final_name.error());
    // The rename reaches the disk before the row that names the copy.
    if (auto flushed = fs.flush_dir(store.spool_dir()); !flushed) return tl::unexpected(flushed.error());
    if (auto named = set_spool_name(tx.db(), op_id, *final_name); !named) return tl::unexpected(named.error());
    return *final_name;
  });
}

}  // namespace lockwren::sync
