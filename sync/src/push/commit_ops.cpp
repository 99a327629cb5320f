/*
 * Runs the store side of a push round, mostly as one write transaction per function. A group of
 * ops is claimed under the unit's lease by moving them from uploading to committing; afterwards
 * their outcomes are written either for one op alone or for a whole accepted link. Both of those
 * paths finish the op's row first, then move later ops to the new base and gather notices about
 * moves, so they share the small helpers at the top. Another function takes the same lease for an
 * action and reads the context it needs, and two plain reads take no lease.
 */
#include <lockwren/sync/push/commit_ops.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

namespace {

// Used when a single op settles; the next text is for a whole link. Both are logged only when at
// least one op was rebased.
constexpr std::string_view kRebasedLog = "R17a: latere opdrachten herbaseerd";
constexpr std::string_view kLinkRebasedLog = "R17: latere opdrachten herbaseerd";

// These two states override a cancel: settle_op_tx finishes a cancelled op when its new state is
// one of them, and leaves it cancelled otherwise.
bool lands(OpState state) { return state == OpState::done || state == OpState::conflict; }

// Writes a finished op's outcome; false when the row had left the round.
sqlite::Result<bool> finish_settled_op(sqlite::Connection& db, std::int64_t op_id, OpState state,
                                       const OpOutcome& outcome, const std::optional<std::string>& error,
                                       std::uint64_t settled_seq, std::uint64_t pull_count) {
  return finish_op(db, op_id, state, outcome_json(outcome, settled_seq, pull_count),
                   failure_text(state, outcome, error));
}

sqlite::Result<std::uint64_t> rebase_entry_ops(sqlite::Connection& db, const Uuid& unit, std::int64_t op_id,
                                               const RebaseEntry& entry) {
  auto count = rebase_later_ops(db, unit, entry.node, op_id, entry.old_base, entry.new_base, entry.content_hash);
  if (!count) return tl::unexpected(count.error());
  return *count;
}

sqlite::Result<std::uint64_t> unit_pull_count(sqlite::Connection& db, const Uuid& unit) {
  auto folder = get_folder(db, unit);
  if (!folder) return tl::unexpected(folder.error());
  // A unit without a folder row counts as zero pulls, so an op can still be settled when the row
  // is gone.
  return *folder ? (*folder)->pull_count : 0;
}

}  // namespace

// An explicit error always wins. Without one, only a failed op gets a text, taken from its Failed
// outcome; for other states the result stays empty.
std::optional<std::string> failure_text(OpState state, const OpOutcome& outcome,
                                        const std::optional<std::string>& error) {
  if (error || state != OpState::failed) return error;
  if (const auto* failed = std::get_if<OpOutcome::Failed>(&outcome.value)) return failed->message;
  return error;
}

// Answers with a status when the unit is busy or stopped, else with the ids that could not be
// claimed; an empty list means the whole group is ours. With ids 4, 5 and 6, where 5 was cancelled
// meanwhile, 4 and 6 go to committing and the answer is {5}.
tl::expected<GroupClaim, SyncError> claim_group_ops(Store& store, const Uuid& unit, std::string_view holder,
                                                    const std::vector<std::int64_t>& op_ids) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<GroupClaim, SyncError> {
    auto& db = tx.db();
    auto leased = acquire_lease(db, unit, holder, tx.now_ms(), kUnitLeaseMs);
    if (!leased) return tl::unexpected(leased.error());
    if (!*leased) return GroupClaim(FolderStatus{FolderStatus::Waiting{WaitKind::busy}});
    auto row = required_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    FolderStatus status = folder_row_status(*row);
    // Both status answers come before the loop, so no op has left uploading when the caller gets
    // one.
    if (status_stops_unit(status)) return GroupClaim(std::move(status));
    std::vector<std::int64_t> gone;
    for (const auto op_id : op_ids) {
      // The move depends on the current state, so an op that left uploading in the meantime is
      // reported as gone instead of being overwritten.
      auto moved = set_op_state_if(db, op_id, OpState::uploading, OpState::committing);
      if (!moved) return tl::unexpected(moved.error());
      if (!*moved) gone.push_back(op_id);
    }
    return GroupClaim(std::move(gone));
  });
}

tl::expected<SettleAnswer, SyncError> settle_op_tx(Store& store, const SettleRequest& request) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<SettleAnswer, SyncError> {
    auto& db = tx.db();
    const std::int64_t now = tx.now_ms();
    auto held = holds_lease(db, request.unit, request.holder, now);
    if (!held) return tl::unexpected(held.error());
    // A holder that no longer has the lease writes nothing, since another one may be working on
    // the unit.
    if (!*held) return SettleAnswer(NotThisRound{});
    auto current = get_op(db, request.op.op_id);
    if (!current) return tl::unexpected(current.error());
    // The op stays cancelled when the new state is neither done nor conflict. Its chunk rows and
    // stored spool name go, and the answer carries the name from the row read earlier, before it
    // was cleared.
    if (*current && (*current)->state == OpState::cancelled && !lands(request.new_state)) {
      if (auto dropped = delete_upload_chunks(db, request.op.op_id); !dropped) return tl::unexpected(dropped.error());
      auto cleared = clear_cancelled_spool_name(db, request.op.op_id);
      if (!cleared) return tl::unexpected(cleared.error());
      return SettleAnswer(KeptCancelled{(*current)->spool_name});
    }
    auto pull_count = unit_pull_count(db, request.unit);
    if (!pull_count) return tl::unexpected(pull_count.error());
    auto finished = finish_settled_op(db, request.op.op_id, request.new_state, request.outcome, request.error,
                                      request.settled_seq, *pull_count);
    if (!finished) return tl::unexpected(finished.error());
    // This has to come before the rebase: later ops must not move to a base from an outcome that
    // was not written.
    if (!*finished) return SettleAnswer(NotThisRound{});
    std::uint64_t rebased = 0;
    for (const auto& entry : request.rebase) {
      auto count = rebase_entry_ops(db, request.unit, request.op.op_id, entry);
      if (!count) return tl::unexpected(count.error());
      rebased += *count;
    }
    if (rebased > 0) client::log::debug(kPushTarget, kRebasedLog, {{"rebased", rebased}});
    auto notice = record_move_outcome(db, request.op, request.new_state, request.outcome, request.effective_node, now);
    if (!notice) return tl::unexpected(notice.error());
    return SettleAnswer(Settled{std::move(*notice)});
  });
}

// Results are settled per op, so one op that left the round does not hold back the others. The
// lease is not checked here, unlike in settle_op_tx.
tl::expected<CommittedLink, SyncError> record_committed_link(Store& store, const Uuid& unit, std::uint64_t link_seq,
                                                             std::int64_t bound_op_id,
                                                             const std::vector<LinkOpResult>& results,
                                                             const std::vector<LinkRebase>& rebase) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<CommittedLink, SyncError> {
    auto& db = tx.db();
    auto pull_count = unit_pull_count(db, unit);
    if (!pull_count) return tl::unexpected(pull_count.error());
    // Ops are settled at the head before their link: link 8 gives 7. The test keeps a link_seq of
    // 0 from wrapping around to a huge unsigned number.
    const std::uint64_t head_before = link_seq > 0 ? link_seq - 1 : 0;
    CommittedLink committed;
    for (const auto& result : results) {
      const std::int64_t op_id = result.op.op_id;
      auto finished = finish_settled_op(db, op_id, result.new_state, result.outcome, result.error, head_before,
                                        *pull_count);
      if (!finished) return tl::unexpected(finished.error());
      // The row had left the round: its id goes back to the caller, and it gets no retargeting and
      // no notice.
      if (!*finished) {
        committed.not_overwritten.insert(op_id);
        continue;
      }
      if (result.renode) {
        auto moved = retarget_earlier_ops(db, unit, result.renode->first, result.renode->second, bound_op_id, op_id);
        if (!moved) return tl::unexpected(moved.error());
      }
      auto notice = record_move_outcome(db, result.op, result.new_state, result.outcome, result.effective_node,
                                        tx.now_ms());
      if (!notice) return tl::unexpected(notice.error());
      if (*notice) committed.notices.push_back(std::move(**notice));
    }
    std::uint64_t rebased = 0;
    // Runs once all results are written, and also for ops in not_overwritten, because their
    // changes are in the accepted link all the same.
    for (const auto& item : rebase) {
      auto count = rebase_entry_ops(db, unit, item.op_id, item.entry);
      if (!count) return tl::unexpected(count.error());
      rebased += *count;
    }
    if (rebased > 0) client::log::debug(kPushTarget, kLinkRebasedLog, {{"rebased", rebased}});
    // An accepted link shows that this device may write to the unit, so a read-only mark from
    // before is lifted.
    auto writable = set_folder_read_only(db, unit, false);
    if (!writable) return tl::unexpected(writable.error());
    return committed;
  });
}

// The lease and the reads share one transaction, so the parts of the context belong to the same
// moment. The folder row may be empty here, where claim_group_ops requires one.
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
    auto links = load_link_pins(db);
    if (!links) return tl::unexpected(links.error());
    auto kinds = load_member_kinds(db);
    if (!kinds) return tl::unexpected(kinds.error());
    return Answer(ActionContext{std::move(*row), std::move(*pins), *root, std::move(*links), std::move(*kinds)});
  });
}

tl::expected<std::optional<SplitRow>, SyncError> read_split(Store& store, std::int64_t split_id) {
  return with_read_tx(store, [&](Transaction& tx) { return get_split(tx.db(), split_id); });
}

// No lease is taken, so the row may be out of date as soon as this returns.
tl::expected<std::optional<FolderRow>, SyncError> read_unit_row(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) { return get_folder(tx.db(), unit); });
}

}  // namespace lockwren::sync
