/*
 * Holds the store transactions around committing operations. claim_group_ops takes the unit's
 * lease and moves operations from uploading to committing; settle_op_tx later writes the result,
 * provided the same holder still has the lease. take_action_lease takes the same lease and loads
 * the context for an action, and the two readers need no lease. A lease held elsewhere is a normal
 * answer, not an error.
 */
#include <lockwren/sync/commit_ops.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/leases.hpp>
#include <lockwren/sync/item_context.hpp>
#include <lockwren/sync/outbox_rows.hpp>
#include <lockwren/sync/outbox_transitions.hpp>
#include <lockwren/sync/transaction.hpp>

namespace lockwren::sync {

namespace {

constexpr std::string_view kPushTarget = "lockwren_sync::push";

// The states in which a result is recorded even over a cancelled operation.
bool lands(OpState state) { return state == OpState::done || state == OpState::conflict; }

}  // namespace

// An error given by the caller wins. Otherwise only a failed state takes the message from its
// outcome, so done without an error stays without a text.
std::optional<std::string> failure_text(OpState state, const OpOutcome& outcome,
                                        const std::optional<std::string>& error) {
  if (error || state != OpState::failed) return error;
  if (const auto* failed = std::get_if<OpOutcome::Failed>(&outcome.value)) return failed->message;
  return error;
}

tl::expected<GroupClaim, SyncError> claim_group_ops(Store& store, const Uuid& unit, std::string_view holder,
                                                    const std::vector<std::int64_t>& op_ids) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<GroupClaim, SyncError> {
    auto& db = tx.db();
    auto leased = acquire_lease(db, unit, holder, tx.now_ms(), kUnitLeaseMs);
    if (!leased) return tl::unexpected(leased.error());
    // Another holder has the unit, so the group is told to wait and no operation has changed
    // state.
    if (!*leased) return GroupClaim(FolderStatus{FolderStatus::Waiting{WaitKind::busy}});
    auto row = get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
    FolderStatus status = folder_row_status(**row);
    // Tested before any operation moves, so a stopped unit leaves them all in uploading.
    if (status_stops_unit(status)) return GroupClaim(std::move(status));
    std::vector<std::int64_t> gone;
    for (const auto op_id : op_ids) {
      // Moves an operation only if it is still uploading. If 5 of the operations 4, 5 and 6 was
      // cancelled meanwhile, 4 and 6 go to committing and 5 is returned as gone.
      auto moved = set_op_state_if(db, op_id, OpState::uploading, OpState::committing);
      if (!moved) return tl::unexpected(moved.error());
      if (!*moved) gone.push_back(op_id);
    }
    return GroupClaim(std::move(gone));
  });
}

// Writes the final state, moves later operations to the new base and records the notice, all in
// one transaction, so readers don't see a finished operation with its followers on the old base.
tl::expected<SettleAnswer, SyncError> settle_op_tx(Store& store, const SettleRequest& request) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<SettleAnswer, SyncError> {
    auto& db = tx.db();
    const std::int64_t now = tx.now_ms();
    // Only tests the lease and does not take it: a holder that lost it since the claim must not
    // write a result.
    auto held = holds_lease(db, request.unit, request.holder, now);
    if (!held) return tl::unexpected(held.error());
    if (!*held) return SettleAnswer(NotThisRound{});
    auto current = get_op(db, request.op.op_id);
    if (!current) return tl::unexpected(current.error());
    // A cancelled operation stays cancelled when the new state is, say, failed. With done or
    // conflict the result is recorded after all.
    if (*current && (*current)->state == OpState::cancelled && !lands(request.new_state)) {
      auto cleared = clear_cancelled_spool_name(db, request.op.op_id);
      if (!cleared) return tl::unexpected(cleared.error());
      // current was read before the name was cleared, so it still holds the spool name for the
      // caller.
      return SettleAnswer(KeptCancelled{(*current)->spool_name});
    }
    auto folder = get_folder(db, request.unit);
    if (!folder) return tl::unexpected(folder.error());
    // A folder row that is gone counts as zero pulls; the operation can still be settled.
    const std::uint64_t pull_count = *folder ? (*folder)->pull_count : 0;
    const std::string json = outcome_json(request.outcome, request.settled_seq, pull_count);
    auto finished = finish_op(db, request.op.op_id, request.new_state, json,
                              failure_text(request.new_state, request.outcome, request.error));
    if (!finished) return tl::unexpected(finished.error());
    // finish_op changed nothing, so the rebase and the notice must not follow.
    if (!*finished) return SettleAnswer(NotThisRound{});
    std::uint64_t rebased = 0;
    // Each entry moves operations queued after this one from the old base to the new; the counts
    // are summed for the log only.
    for (const auto& entry : request.rebase) {
      auto count = rebase_later_ops(db, request.unit, entry.node, request.op.op_id, entry.old_base, entry.new_base,
                                    entry.content_hash);
      if (!count) return tl::unexpected(count.error());
      rebased += *count;
    }
    if (rebased > 0) client::log::debug(kPushTarget, kRebasedLog, {{"rebased", rebased}});
    auto notice = record_move_outcome(db, request.op, request.new_state, request.outcome, request.effective_node, now);
    if (!notice) return tl::unexpected(notice.error());
    return SettleAnswer(Settled{std::move(*notice)});
  });
}

// Unlike claim_group_ops, this neither fails on a missing folder row nor checks its status. The
// row goes into the context as an optional, and the caller has to test it.
tl::expected<std::variant<LeaseHeldElsewhere, ActionContext>, SyncError> take_action_lease(Store& store,
                                                                                           const Uuid& unit,
                                                                                           std::string_view holder) {
  using Answer = std::variant<LeaseHeldElsewhere, ActionContext>;
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<Answer, SyncError> {
    auto& db = tx.db();
    auto leased = acquire_lease(db, unit, holder, tx.now_ms(), kUnitLeaseMs);
    if (!leased) return tl::unexpected(leased.error());
    if (!*leased) return Answer(LeaseHeldElsewhere{});
    auto row = get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    auto pins = load_pins(db);
    if (!pins) return tl::unexpected(pins.error());
    auto root = stored_root_folder(db);
    if (!root) return tl::unexpected(root.error());
    return Answer(ActionContext{std::move(*row), std::move(*pins), *root});
  });
}

// An unknown id gives an empty optional, not an error.
tl::expected<std::optional<SplitRow>, SyncError> read_split(Store& store, std::int64_t split_id) {
  return with_read_tx(store, [&](Transaction& tx) { return get_split(tx.db(), split_id); });
}

tl::expected<std::optional<FolderRow>, SyncError> read_unit_row(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) { return get_folder(tx.db(), unit); });
}

}  // namespace lockwren::sync
