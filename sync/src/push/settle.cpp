/*
 * Closes an op of the current round in the store first, and only then on disk and in the round's
 * report. The store's answer decides what is reported: the intended outcome, a cancel that came in
 * between, or busy when the op no longer belongs to this round. When the store call itself fails,
 * the error goes back to the caller with no spool copy removed and no result recorded. Ops that
 * have left progress before they could be settled take a shorter path to the same cancelled or
 * busy results.
 */
#include "push/settle.hpp"

#include <memory>
#include <string>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/push/push_op.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "push/push_batch_ops.hpp"
#include "push/push_report.hpp"

namespace lockwren::sync {

namespace {

constexpr std::string_view kNotThisRoundLog =
    "opdracht niet meer van deze ronde (lease verlopen of door een ander afgehandeld); niet overschreven";

// The text stored with an outcome: a remote-wins reason or a failure message.
std::optional<std::string> outcome_error_text(const OpOutcome& outcome) {
  if (const auto* wins = std::get_if<OpOutcome::RemoteWins>(&outcome.value)) return wins->reason;
  if (const auto* failed = std::get_if<OpOutcome::Failed>(&outcome.value)) return failed->message;
  return std::nullopt;
}

// The same outcome push_unit_rounds gives to ops without a result when it ends busy; since it
// skips op ids already in the report, an op recorded here is not recorded again there.
OpOutcome busy_deferred() { return OpOutcome{OpOutcome::Deferred{WaitKind::busy}}; }

// A cancel the user made stays: the copy goes and the round reports the op
// failed as cancelled.
boost::asio::awaitable<void> report_cancelled(Engine& engine, const OutboxOp& op, std::optional<std::string> spool_name,
                                              RoundReport& report) {
  // The name comes from the caller: after a settle it is the one the store answered with,
  // otherwise the one the op in memory carries.
  UploadSite site = upload_site(engine);
  co_await remove_spool_copies(std::move(site), std::move(spool_name));
  record_op_result(report, op, OpOutcome{OpOutcome::Failed{sync_error_text(SyncError::Cancelled{})}});
  client::log::debug(kPushTarget, kCancelledDuringPushLog, {{"op_id", op.op_id}});
}

}  // namespace

boost::asio::awaitable<tl::expected<void, SyncError>> settle_round_ops(Engine& engine, std::vector<RebaseEntry> entries,
                                                                       OpOutcome outcome, OpState state, OutboxOp op,
                                                                       RoundReport& report, std::uint64_t known_seq,
                                                                       std::optional<Uuid> node) {
  // outcome and op are copied into the request because both are needed again after the
  // transaction, for the report and the spool name; only entries is given away.
  SettleRequest request{op.folder_id,
                        engine.config.holder,
                        outcome,
                        known_seq,
                        op,
                        state,
                        outcome_error_text(outcome),
                        std::move(entries),
                        node};
  auto settle = [request = std::move(request)](Store& store) { return settle_op_tx(store, request); };
  auto answer = co_await run_on_store(engine.runtime, engine.store, settle);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));

  // Nothing of this op is ours to clean up in this case, so its spool copy stays where it is and
  // the call still succeeds with a busy result.
  if (std::holds_alternative<NotThisRound>(*answer)) {
    client::log::debug(kPushTarget, kNotThisRoundLog, {{"op_id", op.op_id}});
    record_op_result(report, op, busy_deferred());
    co_return tl::expected<void, SyncError>{};
  }
  // The cancel takes the place of the outcome passed in, which is dropped unreported.
  if (auto* kept = std::get_if<KeptCancelled>(&*answer)) {
    std::optional<std::string> spool = std::move(kept->spool_name);
    co_await report_cancelled(engine, op, std::move(spool), report);
    co_return tl::expected<void, SyncError>{};
  }
  auto& settled = std::get<Settled>(*answer);
  // Runs only once the store has accepted the new state, so a copy is not removed for an op whose
  // settling failed. An op settled as failed keeps its copy.
  if (state != OpState::failed) {
    UploadSite site = upload_site(engine);
    std::optional<std::string> spool = op.spool_name;
    co_await remove_spool_copies(std::move(site), std::move(spool));
  }
  // The request holds its own copy of outcome, so this one can be moved out. A move notice is
  // added only on this path, when the store returned one.
  record_op_result(report, op, std::move(outcome));
  if (settled.notice) add_move_notice(report, std::move(*settled.notice));
  co_return tl::expected<void, SyncError>{};
}

// The plain case of settle_round_ops, for an op whose result brings no rebase entries; node is
// left at its default.
boost::asio::awaitable<tl::expected<void, SyncError>> record_round_results(Engine& engine, OutboxOp op,
                                                                           RoundReport& report, std::uint64_t known_seq,
                                                                           OpOutcome outcome, OpState state) {
  std::vector<RebaseEntry> no_rebase;
  co_return co_await settle_round_ops(engine, std::move(no_rebase), std::move(outcome), state, std::move(op), report,
                                      known_seq);
}

// For an op found to be no longer in progress. The store tells whether a cancel was the cause: if
// so the copy goes and the op is reported as failed, if not it is reported as busy and its copy is
// left alone.
boost::asio::awaitable<tl::expected<void, SyncError>> settle_op_not_in_progress(Engine& engine, OutboxOp op,
                                                                                RoundReport& report) {
  auto drop = [op_id = op.op_id](Store& store) { return drop_cancelled_op_spool(store, op_id); };
  auto cancelled = co_await run_on_store(engine.runtime, engine.store, drop);
  if (!cancelled) co_return tl::unexpected(std::move(cancelled.error()));
  if (*cancelled) {
    std::optional<std::string> spool = op.spool_name;
    co_await report_cancelled(engine, op, std::move(spool), report);
    co_return tl::expected<void, SyncError>{};
  }
  client::log::debug(kPushTarget, kNoLongerInProgressLog, {{"op_id", op.op_id}});
  record_op_result(report, op, busy_deferred());
  co_return tl::expected<void, SyncError>{};
}

boost::asio::awaitable<tl::expected<void, SyncError>> return_ops_to_upload(Engine& engine,
                                                                           std::vector<std::int64_t> op_ids) {
  // The inner call is the overload that takes a Store. The lambda owns the ids, so they stay valid
  // while the work runs on the store.
  auto back = [op_ids = std::move(op_ids)](Store& store) { return return_ops_to_upload(store, op_ids); };
  co_return co_await run_on_store(engine.runtime, engine.store, back);
}

}  // namespace lockwren::sync
