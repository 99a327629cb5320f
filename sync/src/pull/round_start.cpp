/*
 * Opens a pull round, closes a failed one and claims a folder's outbox ops for a push, with one
 * write transaction per entry point. The lease ties them together: begin_pull acquires it for a
 * holder, claim_push_batch answers busy unless that holder still has it, and finish_failed_pull
 * releases it unless told to keep it. A skip, a busy lease or a stopped folder comes back as an
 * ordinary value; an error return rolls back what the transaction wrote.
 */
#include <lockwren/sync/pull/round_start.hpp>

#include <algorithm>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/tamper_log.hpp>

namespace lockwren::sync {

namespace {

constexpr std::string_view kRemapsObservedLog = "remaps waargenomen";

// A confirmation status that carries a unit_name gives false, so the owner_confirmation flag alone
// cannot get a pull past it.
bool unnamed_owner_confirmation(const FolderStatus& status) {
  const auto* confirm = std::get_if<FolderStatus::NeedsOwnerConfirmation>(&status.value);
  return confirm != nullptr && !confirm->unit_name;
}

}  // namespace

// The gates come before the lease, so a skipped pull leaves no lease behind. The loads come after
// it in the same transaction, so if one fails, the lease just taken is rolled back too.
tl::expected<PullGate, SyncError> begin_pull(Store& store, const Uuid& unit, std::string_view holder,
                                             const PullGateFlags& flags) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<PullGate, SyncError> {
    auto& db = tx.db();
    const std::int64_t now = tx.now_ms();
    auto row = required_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    FolderStatus status = folder_row_status(*row);
    std::optional<FolderStatus> confirmation;
    if (status_stops_unit(status)) {
      const bool confirm = flags.owner_confirmation && unnamed_owner_confirmation(status);
      if (!flags.even_if_blocked && !confirm) return PullGate(PullSkip{std::move(status)});
      // Copied rather than moved, because the retry check below may still hand status back in a
      // skip. It stays empty when even_if_blocked alone let the pull through.
      if (confirm) confirmation = status;
    }
    // A confirmed or forced pull still waits here unless ignore_retry_time is set. The bound is
    // exclusive: with next_retry_ms at 5000, a pull at 4999 is skipped and one at 5000 goes on.
    if (!flags.ignore_retry_time && row->next_retry_ms && now < *row->next_retry_ms) {
      return PullGate(PullSkip{std::move(status)});
    }
    auto leased = acquire_lease(db, unit, holder, now, kUnitLeaseMs);
    if (!leased) return tl::unexpected(leased.error());
    if (!*leased) return PullGate(PullBusy{});
    auto pins = load_pins(db);
    if (!pins) return tl::unexpected(pins.error());
    auto hashes = load_link_hashes(db, unit, row->known_seq);
    if (!hashes) return tl::unexpected(hashes.error());
    auto tamper = latest_tamper_id(db, unit);
    if (!tamper) return tl::unexpected(tamper.error());
    return PullGate(PullStart{std::move(*row), std::move(confirmation), std::move(*pins), std::move(*hashes), *tamper});
  });
}

// The true in the result means the lease was still held, not that the outcome was stored: the
// status beside it is read back from the folder and may differ from the one passed in.
tl::expected<FailedPullRecord, SyncError> finish_failed_pull(Store& store, const Uuid& unit, std::string_view holder,
                                                             const std::variant<FolderStatus, SyncError>& outcome,
                                                             const PullEnd& end) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<FailedPullRecord, SyncError> {
    auto& db = tx.db();
    const std::int64_t now = tx.now_ms();
    auto row = required_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    auto held = holds_lease(db, unit, holder, now);
    if (!held) return tl::unexpected(held.error());
    const auto* status = std::get_if<FolderStatus>(&outcome);
    const auto* blocked = status ? std::get_if<FolderStatus::Blocked>(&status->value) : nullptr;
    // Logged before the lease result is acted on, so a holder that has lost its lease still leaves
    // the tamper entry: that path returns a value, not an error, and the entry is committed.
    if (blocked) {
      auto logged = log_tamper(db, unit, blocked->block, now);
      if (!logged) return tl::unexpected(logged.error());
    }
    if (!*held || (!status && end.record)) {
      // Only a status can be stored: an error outcome rolls everything back.
      if (!status) return tl::unexpected(std::get<SyncError>(outcome));
      return FailedPullRecord{false, *status};
    }
    // Compare and set: when end.expected is given and the column status has changed since, the
    // newer status stays. A Blocked outcome skips this write, having gone through log_tamper
    // above.
    if (status && !blocked && end.record && (!end.expected || folder_column_status(*row) == *end.expected)) {
      auto stored = record_folder_status(db, unit, *status, now);
      if (!stored) return tl::unexpected(stored.error());
    }
    if (!end.keep_lease) {
      auto released = release_lease(db, unit, holder);
      if (!released) return tl::unexpected(released.error());
    }
    // The row loaded at the top predates the writes above, so the answer needs a fresh read.
    auto after = required_folder(db, unit);
    if (!after) return tl::unexpected(after.error());
    return FailedPullRecord{true, folder_row_status(*after)};
  });
}

namespace {

// The order matters. The names are read first because the update erases them, and the chunks go
// before the update because their subquery finds ops by a spool_name that is still set. The caller
// gets the names once; a repeat call finds none of these rows.
sqlite::Result<std::vector<std::string>> release_cancelled_spools(sqlite::Connection& db, const Uuid& unit) {
  auto names = db.query_all<std::string>(
      "SELECT spool_name FROM outbox WHERE folder_id = ?1 AND state = 7 AND spool_name IS NOT NULL ORDER BY op_id",
      {unit});
  if (!names || names->empty()) return names;
  auto chunks = db.execute(
      "DELETE FROM upload_chunks WHERE op_id IN (SELECT op_id FROM outbox WHERE folder_id = ?1 AND state = 7 AND "
      "spool_name IS NOT NULL)",
      {unit});
  if (!chunks) return tl::unexpected(chunks.error());
  auto cleared = db.execute(
      "UPDATE outbox SET spool_name = NULL WHERE folder_id = ?1 AND state = 7 AND spool_name IS NOT NULL", {unit});
  if (!cleared) return tl::unexpected(cleared.error());
  return names;
}

}  // namespace

// A FolderStatus answer means no op was claimed. An error at any op undoes the claims and requeues
// made before it in the loop.
tl::expected<std::variant<FolderStatus, PushBatch>, SyncError> claim_push_batch(Store& store, const Uuid& unit,
                                                                                std::string_view holder,
                                                                                const RemapView& view,
                                                                                const WaitingOnLapsed& waiting) {
  using Answer = std::variant<FolderStatus, PushBatch>;
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<Answer, SyncError> {
    auto& db = tx.db();
    auto held = holds_lease(db, unit, holder, tx.now_ms());
    if (!held) return tl::unexpected(held.error());
    if (!*held) return Answer(FolderStatus{FolderStatus::Waiting{WaitKind::busy}});
    auto row = required_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    FolderStatus status = folder_row_status(*row);
    if (status_stops_unit(status)) return Answer(std::move(status));
    // Must precede load_remaps, so that the remaps handed to the callback and the batch include
    // those recorded here.
    auto observed = record_observed_remaps(db, unit, view);
    if (!observed) return tl::unexpected(observed.error());
    if (*observed > 0) client::log::debug(kPushTarget, kRemapsObservedLog, {{"observed", *observed}});
    PushBatch batch;
    auto remaps = load_remaps(db, unit);
    if (!remaps) return tl::unexpected(remaps.error());
    batch.remaps = std::move(*remaps);
    auto moves = settle_moves(db, unit);
    if (!moves) return tl::unexpected(moves.error());
    batch.moves = std::move(*moves);
    auto spools = release_cancelled_spools(db, unit);
    if (!spools) return tl::unexpected(spools.error());
    batch.cancelled_spools = std::move(*spools);
    auto pending = list_unit_active_ops(db, unit);
    if (!pending) return tl::unexpected(pending.error());
    auto lapsed = lapsed_create_ids(db, unit);
    if (!lapsed) return tl::unexpected(lapsed.error());
    // An empty callback means no op waits. Otherwise it runs inside the write transaction.
    const std::set<std::int64_t> wait = waiting ? waiting(*pending, *lapsed, batch.remaps) : std::set<std::int64_t>{};
    auto cancelled = cancelled_folder_ids(db, unit);
    if (!cancelled) return tl::unexpected(cancelled.error());
    const std::set<std::int64_t> never_placed = waiting && !cancelled->empty()
                                                    ? waiting(*pending, *cancelled, batch.remaps)
                                                    : std::set<std::int64_t>{};
    // True for an empty list as well. An op in state committing does not block the bulk path by
    // waiting, but a held move does, whatever its state.
    const bool every_op = std::none_of(pending->begin(), pending->end(), [&](const OutboxOp& op) {
      return batch.moves.held.contains(op.op_id) || (op.state != OpState::committing && wait.contains(op.op_id));
    });
    if (every_op) {  // two statements instead of three per op
      if (auto begun = begin_unit_attempts(db, unit, *pending); !begun) return tl::unexpected(begun.error());
      batch.ops = std::move(*pending);
      return Answer(std::move(batch));
    }
    for (const auto& op : *pending) {
      // Held ops are passed over untouched: neither requeued nor attempted.
      if (batch.moves.held.contains(op.op_id)) continue;
      // Tested before wait, because an op in both sets would otherwise be requeued every round and
      // never reach orphaned. For example, op 12 without the mark is requeued with it this round;
      // next round the mark matches, and the op is claimed into orphaned instead of ops.
      if (op.state != OpState::committing && never_placed.contains(op.op_id)) {
        // Its folder never comes: one round out once that is known (the mark
        // says so, whatever earlier rounds it took part in), then the batch fails it.
        if (op.error != kFolderCancelledMark) {
          auto requeued = requeue_counted(db, op.op_id, kFolderCancelledMark);
          if (!requeued) return tl::unexpected(requeued.error());
          continue;
        }
        auto claimed = begin_attempt(db, op.op_id);
        if (!claimed) return tl::unexpected(claimed.error());
        // An empty result is not an error; the op is just left out of this batch.
        if (*claimed) batch.orphaned.push_back(std::move(**claimed));
        continue;
      }
      if (op.state != OpState::committing && wait.contains(op.op_id)) {
        auto requeued = requeue_op(db, op.op_id);
        if (!requeued) return tl::unexpected(requeued.error());
        continue;
      }
      // Ops in state committing arrive here even if they are in wait or never_placed, so an op
      // that far along is attempted again rather than requeued.
      auto claimed = begin_attempt(db, op.op_id);
      if (!claimed) return tl::unexpected(claimed.error());
      if (*claimed) batch.ops.push_back(std::move(**claimed));
    }
    return Answer(std::move(batch));
  });
}

}  // namespace lockwren::sync
