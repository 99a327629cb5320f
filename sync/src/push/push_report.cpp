/*
 * Collects what happens to each operation during a push round and turns it into the report handed
 * out at the end. Results go into a RoundReport keyed by op id; a part of the round can fill a
 * report of its own, which is merged in afterwards, and build_push_report copies the caller-facing
 * share into a PushReport. The postponing coroutines narrow down to postpone_ops, which first
 * marks the ops deferred in the report and then updates the store through run_on_store. Engine and
 * report are held by reference, so both must outlive the awaited coroutine.
 */
#include "push/push_report.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "push/push_batch_ops.hpp"
#include "push/push_waits.hpp"

namespace lockwren::sync {

OpKey op_key(const OutboxOp& op) { return OpKey{op.op_id, op.kind, op.mounted_unit}; }

std::vector<OpKey> op_keys(const std::vector<OutboxOp>& ops) {
  std::vector<OpKey> keys;
  keys.reserve(ops.size());
  for (const auto& op : ops) keys.push_back(op_key(op));
  return keys;
}

// Only op_id decides what is replaced; the whole key is stored with the outcome, so a result still
// identifies its op once it is taken out of the map.
void record_op_result(RoundReport& report, const OpKey& key, OpOutcome outcome) {
  report.outcomes.insert_or_assign(key.op_id, OpResult{std::move(outcome), key});
}

void record_op_result(RoundReport& report, const OutboxOp& op, OpOutcome outcome) {
  record_op_result(report, op_key(op), std::move(outcome));
}

void add_move_notice(RoundReport& report, MoveNotice notice) {
  // Only move_id is compared, so a notice that differs in other fields still counts as known and
  // the first one stays.
  const bool known = std::any_of(report.move_notices.begin(), report.move_notices.end(),
                                 [&](const MoveNotice& held) { return held.move_id == notice.move_id; });
  if (!known) report.move_notices.push_back(std::move(notice));
}

void merge_round_report(RoundReport& report, RoundReport part) {
  report.temporary_spool_files.insert(report.temporary_spool_files.end(),
                                      std::make_move_iterator(part.temporary_spool_files.begin()),
                                      std::make_move_iterator(part.temporary_spool_files.end()));
  for (MoveNotice& notice : part.move_notices) add_move_notice(report, std::move(notice));
  // Here the later entry wins, the reverse of the notices above: if both reports hold op 7, the
  // part's result replaces the round's.
  for (auto& [op_id, result] : part.outcomes) report.outcomes.insert_or_assign(op_id, std::move(result));
  report.rekeyed.merge(part.rekeyed);
  report.uploaded_ops.merge(part.uploaded_ops);
}

PushReport build_push_report(const Uuid& unit, const RoundReport& report, FolderStatus status) {
  PushReport built;
  built.outcomes.reserve(report.outcomes.size());
  for (const auto& [op_id, result] : report.outcomes) built.outcomes.push_back(result);
  built.rekeyed.assign(report.rekeyed.begin(), report.rekeyed.end());
  built.move_notices = report.move_notices;
  // The detail must be copied before status is moved from below, because blocked points into
  // status.
  if (const auto* blocked = std::get_if<FolderStatus::Blocked>(&status.value)) built.blocked_detail = blocked->block;
  built.status = std::move(status);
  built.unit_id = unit;
  return built;
}

std::string revoked_in_unit_message(std::string_view detail) {
  std::string text = "Dit apparaat is in deze map ingetrokken en kan daar niet meer schrijven. ";
  text += detail;
  return text;
}

boost::asio::awaitable<tl::expected<void, SyncError>> postpone_ops(Engine& engine, Uuid unit, std::vector<OpKey> keys,
                                                                   RoundReport& report, WaitKind kind,
                                                                   bool store_status) {
  std::vector<std::int64_t> op_ids;
  op_ids.reserve(keys.size());
  for (const auto& key : keys) {
    // The report is filled before the store step is awaited, so a store error does not undo these
    // results.
    record_op_result(report, key, OpOutcome{OpOutcome::Deferred{kind}});
    op_ids.push_back(key.op_id);
  }
  // The closure owns its values instead of referring to the engine's config or the key list. With
  // no keys the store step still runs, so a waiting status can be written without any rows.
  auto postpone = [unit, holder = engine.config.holder, op_ids = std::move(op_ids), store_status, kind](Store& store) {
    return postpone_if_leased(store, unit, holder, op_ids, store_status, kind);
  };
  co_return co_await run_on_store(engine.runtime, engine.store, postpone);
}

boost::asio::awaitable<tl::expected<void, SyncError>> postpone_push(Engine& engine, Uuid unit,
                                                                    std::vector<PreparedOp> prepared,
                                                                    std::vector<OpKey> keys, FolderStatus status,
                                                                    RoundReport& report) {
  // With three keys and two prepared ops, five ops are deferred and logged.
  for (const auto& op : prepared) keys.push_back(op_key(op.op));
  // Parameters live in the coroutine frame until it ends, so clearing here frees the prepared ops
  // before the store is awaited.
  prepared.clear();
  const auto* waiting = std::get_if<FolderStatus::Waiting>(&status.value);
  const WaitKind kind = waiting ? waiting->kind : WaitKind::busy;
  client::log::info(kPushTarget, kPushPostponedLog,
                    {{"status", folder_status_name(status)}, {"ops", static_cast<std::uint64_t>(keys.size())}});
  co_return co_await postpone_ops(engine, unit, std::move(keys), report, kind, true);
}

boost::asio::awaitable<tl::expected<void, SyncError>> postpone_unit_ops(Engine& engine, Uuid unit, RoundReport& report,
                                                                        WaitKind kind) {
  auto read = [unit](Store& store) { return read_queued_ops(store, unit); };
  auto open = co_await run_on_store(engine.runtime, engine.store, read);
  // A failed read returns before the report is touched, so no op is marked deferred.
  if (!open) co_return tl::unexpected(std::move(open.error()));
  std::vector<OpKey> keys = op_keys(*open);
  co_return co_await postpone_ops(engine, unit, std::move(keys), report, kind, true);
}

}  // namespace lockwren::sync
