/*
 * Carries out the steps of a folder split as coroutines: placing the mount point for the new unit
 * and moving the children into it. Each step first reads the stored state through run_on_store,
 * acts on that answer and returns an outcome, so a later call picks up from what the store then
 * says. Errors are returned as unexpected values, while giving up or a stuck child is an outcome
 * with a text. Small helpers name the mount, compare pins and read back a decision made elsewhere.
 */
#include "moves/split_steps.hpp"

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/moves/move_across.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "moves/mount_pass.hpp"
#include "moves/move_across_batch.hpp"

namespace lockwren::sync {

namespace {

namespace log = client::log;

using MountResult = tl::expected<SplitMountStep, SyncError>;
using ChildrenResult = tl::expected<SplitChildrenOutcome, SyncError>;

// Outcomes made here carry no text; give_up is the one that adds a message.
SplitMountStep step_of(SplitMountOutcome outcome) { return SplitMountStep{outcome, std::nullopt}; }
SplitMountStep give_up() { return SplitMountStep{SplitMountOutcome::give_up, std::string(kSplitMountGiveUpText)}; }

// A stuck create-mount op goes before a new one is queued; failing to
// cancel it only leaves the write below answering pending.
boost::asio::awaitable<void> cancel_stuck_mount(Engine& engine, std::int64_t op_id) {
  // The lambda takes its own copy of the file system handle and the op id, so it does not depend
  // on the engine reference while it runs.
  auto fs = engine.fs;
  auto cancel = [op_id, fs](Store& store) -> tl::expected<void, SyncError> {
    auto spool = cancel_op_tx(store, op_id);
    if (!spool) return tl::unexpected(spool.error());
    // Leftovers are removed only after the cancel succeeded and only when it handed back a spool.
    // A failed removal is ignored, since the op itself is already cancelled.
    if (*spool) (void)remove_spool_leftovers(store, *fs, **spool);
    return {};
  };
  auto cancelled = co_await run_on_store(engine.runtime, engine.store, cancel);
  if (!cancelled) {
    log::debug(kSplitTarget, "vastgelopen koppelpunt niet te annuleren",
               {{"op_id", op_id}, {"kind", sync_error_kind(cancelled.error())}});
  }
}

}  // namespace

// The mount gets the same parent as the source folder, so the suffix keeps the two names apart:
// "Foto" becomes "Foto (wordt gedeeld)".
std::string mount_share_name(core::ByteView original_name) { return name_text(original_name) + " (wordt gedeeld)"; }

// Absent profile pins give an empty list, meaning nothing to store. Stored users that the profile
// lacks are not reported either, so the result never asks for a removal.
std::vector<PinRow> changed_pin_rows(const std::optional<std::map<Uuid, client::Pin>>& profile_pins,
                                     const std::map<Uuid, PinRow>& stored) {
  std::vector<PinRow> changed;
  if (!profile_pins) return changed;
  for (const auto& [user, pin] : *profile_pins) {
    PinRow row = pin_row_from_pin(user, pin);
    if (pin_row_differs(stored, row)) changed.push_back(std::move(row));
  }
  return changed;
}

boost::asio::awaitable<tl::expected<SplitState, SyncError>> read_split_decision(boost::asio::thread_pool& pool,
                                                                                std::shared_ptr<Store> store,
                                                                                std::int64_t split_id) {
  auto read = [split_id](Store& s) { return read_split(s, split_id); };
  auto row = co_await run_on_store(pool, std::move(store), read);
  if (!row) co_return tl::unexpected(row.error());
  if (!*row) co_return tl::unexpected(SyncError(SyncError::NotFound{}));
  client::log::debug(kSplitTarget, kDecidedElsewhereLog, {{"split_id", split_id}});
  auto state = parse_split_state((*row)->state, (*row)->error);
  // A state that cannot be parsed is reported as Done, not as an error.
  co_return state ? *state : SplitState{SplitState::Done{}};
}

// Each call makes at most one attempt. The row is taken by value and must be current, because its
// mount node decides whether this attempt counts as a repeat.
boost::asio::awaitable<MountResult> queue_split_mount_point(std::shared_ptr<Engine> engine, SplitRow split) {
  auto read_state = [split](Store& store) {
    return read_split_mount_state(store, split.source_folder, split.source_node, split.unit);
  };
  auto state = co_await run_on_store(engine->runtime, engine->store, read_state);
  if (!state) co_return MountResult(tl::unexpect, state.error());
  if (std::holds_alternative<MountState::Mounted>(state->value)) co_return step_of(SplitMountOutcome::placed);
  if (std::holds_alternative<MountState::Waiting>(state->value)) co_return step_of(SplitMountOutcome::pending);
  if (std::holds_alternative<MountState::Gone>(state->value)) co_return step_of(SplitMountOutcome::source_gone);
  const MountState::NeedsMount needs = std::get<MountState::NeedsMount>(state->value);

  const Uuid source_unit = split.source_folder;
  auto read_row = [source_unit](Store& store) { return read_unit_row(store, source_unit); };
  auto row = co_await run_on_store(engine->runtime, engine->store, read_row);
  if (!row) co_return MountResult(tl::unexpect, row.error());
  // A missing row for the source unit is an error, whereas a missing source node was already
  // answered as source_gone above.
  if (!*row) co_return MountResult(tl::unexpect, SyncError(SyncError::NotFound{}));

  if (needs.retried && needs.op_id) co_await cancel_stuck_mount(*engine, *needs.op_id);
  // The first mount is free, since the mount node is only filled once an op was queued. Every
  // later attempt uses up a round, even when the write below then queues nothing.
  if (split.mount_node) {
    const std::int64_t split_id = split.id;
    auto count = [split_id](Store& store) { return count_split_round(store, split_id); };
    auto another = co_await run_on_store(engine->runtime, engine->store, count);
    if (!another) co_return MountResult(tl::unexpect, another.error());
    if (!*another) co_return give_up();
  }
  const std::string name = mount_share_name(split.original_name);
  // The suffix makes the name longer than the original, so a valid folder name can still fail
  // here.
  if (!validate_name(name)) co_return give_up();

  // The same id goes into the op and onto the split row, which ties the two together.
  const Uuid node = new_random_uuid();
  auto op = co_await new_mount_op(engine, **row, node, split.unit, needs.source.parent_id, name);
  if (!op) co_return MountResult(tl::unexpect, op.error());

  auto write = [split, op = std::move(*op), node](Store& store) {
    return queue_split_mount_op(store, split.source_folder, split.source_node, split.unit, op, split.id, node);
  };
  auto queued = co_await run_on_store(engine->runtime, engine->store, write);
  if (!queued) co_return MountResult(tl::unexpect, queued.error());
  if (queued->outcome == SplitMountOutcome::queued) {
    log::info(kSplitTarget, kSplitMountQueuedLog, {{"split_id", split.id}, {"op_id", queued->op_id.value_or(0)}});
  }
  // The write can also answer placed, pending or source_gone when things changed since the first
  // read; the new op is then dropped.
  co_return step_of(queued->outcome);
}

// The cancel token is held by reference across suspensions, so the caller must keep it alive until
// the coroutine has finished.
boost::asio::awaitable<ChildrenResult> move_split_children(std::shared_ptr<Engine> engine, SplitRow split,
                                                           const CancelToken& cancel) {
  auto scan = [split](Store& store) {
    // The split's creation time is the cutoff, so moves from before this split do not count as its
    // own.
    return plan_split_children(store, split.unit, split.source_folder, split.source_node, split.created_ms);
  };
  auto scanned = co_await run_on_store(engine->runtime, engine->store, scan);
  if (!scanned) co_return ChildrenResult(tl::unexpect, scanned.error());
  if (std::holds_alternative<SplitUnitNotReady>(*scanned)) co_return SplitChildrenOutcome{std::nullopt, true, false};
  const SplitChildrenPlan plan = std::get<SplitChildrenPlan>(std::move(*scanned));
  SplitChildrenOutcome outcome{plan.message, plan.still_moving, false};
  // A stuck child found by the scan stops the step before anything is moved.
  if (plan.message) co_return outcome;

  std::size_t next = 0;
  // Everything before next has been moved or put off until a later call.
  while (next < plan.to_move.size()) {
    if (cancel.is_cancelled()) {
      log::debug(kSplitTarget, "verhuizen onderbroken op verzoek", {{"split_id", split.id}});
      outcome.pending = true;
      break;
    }
    const std::size_t end = std::min(plan.to_move.size(), next + kSplitMoveBatch);
    std::vector<MoveAcrossRequest> batch;
    for (std::size_t i = next; i < end; ++i) {
      batch.push_back(MoveAcrossRequest{split.source_folder, plan.to_move[i], split.unit, plan.new_root, std::nullopt});
    }
    MoveBatchResult moved = co_await move_batch_across_units(engine, std::move(batch), cancel);
    for (const MoveAcrossResult& done : moved.moved) {
      log::debug(kSplitTarget, "kind verhuist", {{"split_id", split.id}, {"move_id", done.move_id}});
      outcome.moved = true;
    }
    if (!moved.failure) {
      // Without progress or a failure next would stay where it is and the loop would not end.
      if (moved.moved.empty()) break;
      next += moved.moved.size();  // all of the batch, or as many as its item limit took
      continue;
    }
    // The failed child comes right after the ones that moved. With next at 20 and 3 moved, index
    // 23 failed and the loop goes on at 24.
    const Uuid child = plan.to_move[next + moved.moved.size()];
    next += moved.moved.size() + 1;
    const SyncError& error = *moved.failure;
    bool stalled = false;
    // Busy can mean work that will finish or ops that are stuck. The outbox tells which: trouble
    // with nothing under way makes the child stalled, and waiting would not help.
    if (error.get_if<SyncError::Busy>() != nullptr) {
      auto check = [split, child](Store& store) {
        return read_subtree_trouble(store, split.source_folder, child, split.unit);
      };
      auto trouble = co_await run_on_store(engine->runtime, engine->store, check);
      if (!trouble) co_return ChildrenResult(tl::unexpect, trouble.error());
      stalled = *trouble;
    }
    const SyncErrorClass sort = classify_sync_error(error);
    if (stalled || sort == SyncErrorClass::fail) {
      log::warn(kSplitTarget, "kind kan niet verhuizen",
                {{"split_id", split.id}, {"kind", sync_error_kind(error)}, {"stalled", stalled}});
      outcome.message = std::string(kSplitChildStuckText);
      // Children after this one are not tried. Those already moved stay moved, and outcome.moved
      // tells the caller so.
      co_return outcome;
    }
    // A local error ends the step as an error, and the outcome gathered so far is not returned.
    if (sort == SyncErrorClass::local) co_return ChildrenResult(tl::unexpect, error);
    log::debug(kSplitTarget, "kind verhuist later", {{"split_id", split.id}, {"kind", sync_error_kind(error)}});
    // Any other error only puts this child off; the loop carries on with the rest, and pending
    // tells the caller that work remains.
    outcome.pending = true;
  }
  co_return outcome;
}

}  // namespace lockwren::sync
