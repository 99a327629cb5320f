/*
 * Carries out the split of a folder into a unit of its own, as a stored state machine: creating,
 * moving, finishing, then done or failed. One call of split_folder is a pass that goes as far as
 * it can and reports the state reached and whether anything changed; work that depends on queued
 * ops is left to a later pass. Each change of state goes through save_split_state, and when that
 * answers false the pass stops and reports the state that is stored. Errors classed as local go to
 * the caller and leave the state alone, while a split that cannot go on ends as failed with a
 * reason. resume_splits runs one pass for each unfinished split.
 */
#include <lockwren/sync/moves/split_folder.hpp>

#include <utility>
#include <variant>

#include <lockwren/client/log.hpp>
#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/intake/outbox_edits.hpp>
#include <lockwren/sync/moves/with_unlocked.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "moves/split_ops.hpp"
#include "moves/split_steps.hpp"
#include "moves/split_unit.hpp"

namespace lockwren::sync {

namespace {

namespace log = client::log;

// The error side means that the pass itself broke off; a split that was stopped for good comes
// back as a value, a report with the failed state.
template <class T>
using SplitAnswer = boost::asio::awaitable<tl::expected<T, SyncError>>;
using ReportResult = tl::expected<SplitReport, SyncError>;

template <class F>
auto on_store(Engine& engine, F work) {
  return run_on_store(engine.runtime, engine.store, work);
}

// Leaves the progress empty; moving_report is the one that fills it in.
SplitReport report_of(SplitState state, bool changed) { return SplitReport{std::move(state), changed, std::nullopt}; }

// Done counts as well: the op has finished, but the caller asks this while the stored rows do not
// show its effect yet, and a second op must not be queued in that gap.
bool on_its_way(OpState state) {
  return state == OpState::queued || state == OpState::uploading || state == OpState::committing ||
         state == OpState::done;
}

// Used after a save that was not accepted: the stored state wins over the one this pass had in
// mind.
SplitAnswer<SplitReport> reload_split_state(const std::shared_ptr<Engine>& engine, std::int64_t split_id,
                                            bool changed) {
  auto state = co_await read_split_decision(engine->runtime.blocking_pool(), engine->store, split_id);
  if (!state) co_return tl::unexpected(std::move(state.error()));
  co_return report_of(std::move(*state), changed);
}

// Cancels an op the split gave up on; failing that is only worth a line.
boost::asio::awaitable<void> cancel_quietly(const std::shared_ptr<Engine>& engine, std::int64_t op_id,
                                            std::string_view message) {
  auto cancel = [fs = engine->fs, op_id](Store& store) { return cancel_op(store, *fs, op_id); };
  auto cancelled = co_await on_store(*engine, cancel);
  if (!cancelled) log::debug(kSplitTarget, message, {{"op_id", op_id}, {"kind", sync_error_kind(cancelled.error())}});
}

// False means the split has used up its rounds, and the callers then stop it. This keeps a source
// that changes again and again from sending the split around forever.
SplitAnswer<bool> count_round(const std::shared_ptr<Engine>& engine, std::int64_t split_id) {
  co_return co_await on_store(*engine, [split_id](Store& store) { return count_split_round(store, split_id); });
}

// The creation step. Continue: the unit is here; otherwise the pass ends
// with the report (or the error).
struct Continue {};
using Step = std::variant<Continue, SplitReport>;

SplitAnswer<Step> creation_step(const std::shared_ptr<Engine>& engine, const SplitRow& split) {
  const Uuid unit = split.unit;
  const Uuid user = engine->identity.user_id;
  // None: not here yet, or without its top node. A unit here that is not this account's alone (the
  // server listed someone else's folder under the chosen id) is refused as
  // create_split_unit refuses it.
  auto unit_here = [unit, user](Store& store) {
    return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<bool>, SyncError> {
      auto row = get_folder(tx.db(), unit);
      if (!row) return tl::unexpected(row.error());
      // A row without a snapshot counts as not here, and is sorted out before the read below that
      // needs one.
      if (!*row || (*row)->snapshot.empty()) return std::optional<bool>();
      auto stored = read_folder_and_snapshot(tx.db(), unit);
      if (!stored) return tl::unexpected(stored.error());
      const UnitSnapshot& snapshot = stored->second;
      // A unit made but without its top node (the run that made it ended
      // early) is made again: the creation finds it and adds the node.
      if (!snapshot.root_node) return std::optional<bool>();
      const bool own = !(*row)->is_root && client::check_root_folder_is_own(snapshot.state, snapshot.ever_shared, user);
      return std::optional<bool>(own);
    });
  };
  // Sorts an error three ways: a local one goes to the caller with the state untouched, one worth
  // waiting for reports creating so that a later pass tries again, and the rest stop the split. It
  // captures by reference and takes the error by reference, so each call is awaited at once, while
  // creation_step still holds both.
  auto sorted = [&](const SyncError& error) -> SplitAnswer<Step> {
    const SyncErrorClass sort = classify_sync_error(error);
    if (sort == SyncErrorClass::local) co_return tl::unexpected(error);
    if (sort == SyncErrorClass::wait) {
      log::debug(kSplitTarget, "eenheid nog niet gemaakt", {{"split_id", split.id}, {"kind", sync_error_kind(error)}});
      co_return Step(report_of(SplitState{SplitState::Creating{}}, false));
    }
    log::warn(kSplitTarget, "eenheid niet te maken", {{"split_id", split.id}, {"kind", sync_error_kind(error)}});
    std::string reason(kSplitUnitNotMadeText);
    auto stopped = co_await stop_split(engine, split.id, std::move(reason));
    if (!stopped) co_return tl::unexpected(std::move(stopped.error()));
    co_return Step(std::move(*stopped));
  };

  // A second look after making it: a unit made but not pulled in yet is
  // left to the next pass, which finds it listed and sends no second genesis.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The answer has three values: none means make the unit, false means it is not this account's
    // own and the split stops, true means go on. With a new unit the first look gives none, the
    // creation and its pull run, and the second look normally gives true.
    auto here = co_await on_store(*engine, unit_here);
    if (!here) co_return co_await sorted(here.error());
    if (*here && !**here) {
      const SyncError not_own = sync_error_from_client(client::integrity_error(kSplitUnitNotOwnText), unit);
      co_return co_await sorted(not_own);
    }
    if (*here) co_return Step(Continue{});
    // The second look found nothing either. The loop ends without another creation, and the pass
    // reports creating.
    if (attempt == 1) break;
    const std::string name = name_text(split.original_name);
    UnlockedAction action = [name](UnlockedContext& context,
                                   Uuid id) -> boost::asio::awaitable<client::ClientResult<void>> {
      auto made = co_await create_split_unit(context.api, context.account, id, name);
      if (!made) co_return tl::unexpected(std::move(made.error()));
      co_return client::ClientResult<void>{};
    };
    // The pull after the action is what brings the new unit into the store, where the second look
    // searches for it.
    const PullOptions pull_after{.ignore_retry_time = true, .even_if_held = false, .keep_lease = false};
    auto made = co_await with_unlocked(engine, unit, std::move(action), pull_after);
    if (!made) co_return co_await sorted(made.error());
    log::info(kSplitTarget, "eenheid voor de afsplitsing gemaakt of nagekeken", {{"split_id", split.id}});
  }
  co_return Step(report_of(SplitState{SplitState::Creating{}}, false));
}

// What a finishing pass came to. With queued an op was added and the report says changed; with
// wait something is still under way; back_to_moving means the source needs emptying again; stop
// ends the split as failed with the reason given.
enum class Finish : std::uint8_t { queued, wait, back_to_moving, done, stop };
struct FinishOutcome {
  Finish outcome = Finish::wait;
  std::string reason;  // with stop
};
FinishOutcome finish_stop(std::string_view reason) { return FinishOutcome{Finish::stop, std::string(reason)}; }

// Queues the deletion of the emptied source or the mount point's rename.
template <class Queue>
SplitAnswer<FinishOutcome> queue_finishing_op(const std::shared_ptr<Engine>& engine, const SplitRow& split,
                                              std::string_view log_message, std::string_view fail_text, Queue queue) {
  // The account is fetched before the store job starts, because the job cannot await; inside it,
  // the account serves to open the key rings for the new op.
  auto account = co_await trusted_account(*engine);
  auto work = [fs = engine->fs, account, queue](Store& store) {
    return queue(QueueSite{store, *fs, stored_ring_loader(account)});
  };
  auto op_id = co_await on_store(*engine, work);
  if (op_id) {
    log::info(kSplitTarget, log_message, {{"split_id", split.id}, {"op_id", *op_id}});
    co_return FinishOutcome{Finish::queued, {}};
  }
  // The same three-way sorting as in the creation step, except that the stop is only returned
  // here; finishing_step is what stores it.
  const SyncErrorClass sort = classify_sync_error(op_id.error());
  if (sort == SyncErrorClass::local) co_return tl::unexpected(std::move(op_id.error()));
  if (sort == SyncErrorClass::wait) co_return FinishOutcome{Finish::wait, {}};
  co_return finish_stop(fail_text);
}

// Works in a fixed order: first the source is deleted, then the mount point must be there, and
// last the mount point gets the original name. Each call probes the store afresh and takes the
// first step still open, so a pass after a restart picks up at the right place without a record of
// the steps.
SplitAnswer<FinishOutcome> finish_split(const std::shared_ptr<Engine>& engine, const SplitRow& split) {
  auto probe_work = [split](Store& store) {
    return probe_split_source(store, split.source_folder, split.source_node, split.unit);
  };
  auto probed = co_await on_store(*engine, probe_work);
  if (!probed) co_return tl::unexpected(std::move(probed.error()));
  if (std::holds_alternative<SplitFolderGone>(*probed)) co_return finish_stop(kSplitFolderGoneText);
  const SplitSourceProbe probe = std::get<SplitSourceProbe>(std::move(*probed));

  if (!probe.folder.trashed) {
    // A deletion that ended in conflict or failed is cancelled and the split returns to moving, so
    // that the source is checked for children again before another deletion is queued. Each such
    // return uses up a round.
    if (probe.deletion && (probe.deletion->state == OpState::conflict || probe.deletion->state == OpState::failed)) {
      co_await cancel_quietly(engine, probe.deletion->op_id, "verwijdering van de bron niet te annuleren");
      auto another = co_await count_round(engine, split.id);
      if (!another) co_return tl::unexpected(std::move(another.error()));
      if (!*another) co_return finish_stop(kSplitKeepsChangingText);
      co_return FinishOutcome{Finish::back_to_moving, {}};
    }
    // Checked before the wait below, so a child that turns up while the deletion is still under
    // way sends the split back to moving at once.
    if (probe.live_children > 0) co_return FinishOutcome{Finish::back_to_moving, {}};
    if (probe.deletion && on_its_way(probe.deletion->state)) co_return FinishOutcome{Finish::wait, {}};
    const Item source{split.source_folder, split.source_node};
    // The version the probe saw goes with the deletion, tying it to the folder that was found
    // without children.
    const std::uint64_t base = probe.folder.version;
    auto queue = [source, base](const QueueSite& site) { return enqueue_delete(site, source, base); };
    co_return co_await queue_finishing_op(engine, split, "lege bron van de afsplitsing wordt verwijderd",
                                          kSplitChildStuckText, queue);
  }

  // The mount point can be missing even this late, so it is queued again if needed. An outcome of
  // placed still waits, because the probe above did not see the node and its row is needed for the
  // rename.
  if (!probe.mount_point) {
    auto mount = co_await queue_split_mount_point(engine, split);
    if (!mount) co_return tl::unexpected(std::move(mount.error()));
    switch (mount->outcome) {
      case SplitMountOutcome::placed:
      case SplitMountOutcome::pending: co_return FinishOutcome{Finish::wait, {}};
      case SplitMountOutcome::queued: co_return FinishOutcome{Finish::queued, {}};
      case SplitMountOutcome::source_gone: co_return finish_stop(kSplitFolderGoneText);
      case SplitMountOutcome::give_up:
        co_return finish_stop(mount->message.value_or(std::string(kSplitMountGiveUpText)));
    }
    co_return FinishOutcome{Finish::wait, {}};
  }
  const NodeRow& mount = *probe.mount_point;
  const std::string name = name_text(split.original_name);
  if (name_text(mount.name) == name) co_return FinishOutcome{Finish::done, {}};

  if (const auto& rename = probe.mount_rename) {
    // The mount point still has another name here, so even a rename that is done has yet to show
    // in the stored node; a second one would be queued too early.
    if (rename->state == OpState::queued || rename->state == OpState::uploading ||
        rename->state == OpState::committing || rename->state == OpState::done) {
      co_return FinishOutcome{Finish::wait, {}};
    }
    // A conflict that is_rename_lapsed_error accepts is not closed here but passes on to the new
    // rename below.
    if (rename->state == OpState::conflict && !is_rename_lapsed_error(rename->error)) {
      // The name the other side chose stands.
      co_await cancel_quietly(engine, rename->op_id, "beslist conflict van de hernoeming niet te sluiten");
      co_return FinishOutcome{Finish::done, {}};
    }
    // After a failed rename the code goes on below to queue another, unless the rounds are used
    // up.
    if (rename->state == OpState::failed) {
      co_await cancel_quietly(engine, rename->op_id, "hernoeming van het koppelpunt niet te annuleren");
      auto another = co_await count_round(engine, split.id);
      if (!another) co_return tl::unexpected(std::move(another.error()));
      if (!*another) co_return finish_stop(kSplitKeepsChangingText);
    }
  }
  if (!mount.parent_id) co_return finish_stop(kSplitMountGiveUpText);
  // The mount point is a node of the unit the source was in, not of the new unit, so both item and
  // parent carry source_folder.
  const Item item{split.source_folder, mount.node_id};
  const Item parent{split.source_folder, *mount.parent_id};
  const std::uint64_t base = mount.version;
  const core::Bytes new_name(name.begin(), name.end());
  auto queue = [item, parent, base, new_name](const QueueSite& site) {
    return enqueue_rename(site, item, base, parent, new_name);
  };
  co_return co_await queue_finishing_op(engine, split, "koppelpunt krijgt de oude naam", kSplitMountGiveUpText, queue);
}

SplitAnswer<SplitReport> moving_report(const std::shared_ptr<Engine>& engine, const SplitRow& split, bool changed) {
  auto read = [split](Store& store) { return read_split_progress(store, split); };
  auto progress = co_await on_store(*engine, read);
  if (!progress) co_return tl::unexpected(std::move(progress.error()));
  co_return SplitReport{SplitState{SplitState::Moving{}}, changed, *progress};
}

// Moves the children once; the report when the pass ends here, none when
// it goes on to finishing.
SplitAnswer<std::optional<SplitReport>> moving_step(const std::shared_ptr<Engine>& engine, const SplitRow& split,
                                                    bool mount_present, bool& changed, const CancelToken& cancel) {
  auto moved = co_await move_split_children(engine, split, cancel);
  if (!moved) co_return tl::unexpected(std::move(moved.error()));
  if (moved->message) {
    // A message means the children cannot be moved any further. What did move before that still
    // counts as a change, and is added because stop_split itself reports none.
    auto stopped = co_await stop_split(engine, split.id, *moved->message);
    if (!stopped) co_return tl::unexpected(std::move(stopped.error()));
    stopped->changed = stopped->changed || changed || moved->moved;
    co_return std::optional<SplitReport>(std::move(*stopped));
  }
  changed = changed || moved->moved;
  // Finishing starts only after a look that found nothing to move, nothing pending and the mount
  // point in place. If a pass moves the last children, it reports moving; the next pass finds
  // nothing left and goes on to finishing.
  if (moved->moved || moved->pending || !mount_present) {
    auto report = co_await moving_report(engine, split, changed);
    if (!report) co_return tl::unexpected(std::move(report.error()));
    co_return std::optional<SplitReport>(std::move(*report));
  }
  const std::int64_t id = split.id;
  auto saved = co_await on_store(
      *engine, [id](Store& store) { return save_split_state(store, id, SplitState{SplitState::Finishing{}}); });
  if (!saved) co_return tl::unexpected(std::move(saved.error()));
  if (!*saved) {
    auto reloaded = co_await reload_split_state(engine, id, changed);
    if (!reloaded) co_return tl::unexpected(std::move(reloaded.error()));
    co_return std::optional<SplitReport>(std::move(*reloaded));
  }
  log::info(kSplitTarget, "afsplitsing: alles over, afronden", {{"split_id", id}});
  co_return std::optional<SplitReport>();
}

// Turns the outcome of finish_split into a stored state and a report. Queued and wait store
// nothing, since the split is already in finishing; they differ only in whether the report says
// changed.
SplitAnswer<SplitReport> finishing_step(const std::shared_ptr<Engine>& engine, const SplitRow& split, bool changed,
                                        const CancelToken& cancel) {
  auto finished = co_await finish_split(engine, split);
  if (!finished) co_return tl::unexpected(std::move(finished.error()));
  const std::int64_t id = split.id;
  switch (finished->outcome) {
    case Finish::queued: co_return report_of(SplitState{SplitState::Finishing{}}, true);
    case Finish::wait: co_return report_of(SplitState{SplitState::Finishing{}}, changed);
    case Finish::stop: {
      auto stopped = co_await stop_split(engine, id, finished->reason);
      if (stopped) stopped->changed = stopped->changed || changed;
      co_return stopped;
    }
    case Finish::done: {
      auto saved = co_await on_store(
          *engine, [id](Store& store) { return save_split_state(store, id, SplitState{SplitState::Done{}}); });
      if (!saved) co_return tl::unexpected(std::move(saved.error()));
      if (!*saved) co_return co_await reload_split_state(engine, id, changed);
      log::info(kSplitTarget, "afsplitsing afgerond", {{"split_id", id}});
      co_return report_of(SplitState{SplitState::Done{}}, changed);
    }
    case Finish::back_to_moving: break;
  }
  // Moving is stored before any child is moved, so if the run ends halfway, the next pass starts
  // with the children and not with the deletion.
  auto saved = co_await on_store(
      *engine, [id](Store& store) { return save_split_state(store, id, SplitState{SplitState::Moving{}}); });
  if (!saved) co_return tl::unexpected(std::move(saved.error()));
  if (!*saved) co_return co_await reload_split_state(engine, id, changed);
  log::info(kSplitTarget, "afsplitsing: de bron is niet leeg meer", {{"split_id", id}});
  // The mount point stands (finishing needed it), so a pass that moved the
  // new child reports moving; finishing comes in a later pass.
  auto moved = co_await moving_step(engine, split, false, changed, cancel);
  if (!moved) co_return tl::unexpected(std::move(moved.error()));
  // There is a report in here whenever there is no error: mount_present was passed as false, which
  // makes moving_step end with a report in each of its branches.
  co_return std::move(**moved);
}

}  // namespace

// Stores the failed state and nothing else: ops already queued and children already moved stay
// where they are. The report says unchanged, so callers that did something earlier in the pass set
// the flag themselves.
boost::asio::awaitable<ReportResult> stop_split(std::shared_ptr<Engine> engine, std::int64_t split_id,
                                                std::string reason) {
  // Named first: GCC 12 destroys a temporary of a co_await operand twice.
  auto save = [split_id, reason](Store& store) {
    return save_split_state(store, split_id, SplitState{SplitState::Failed{reason}});
  };
  auto saved = co_await on_store(*engine, save);
  if (!saved) co_return tl::unexpected(std::move(saved.error()));
  if (!*saved) co_return co_await reload_split_state(engine, split_id, false);
  log::warn(kSplitTarget, "afsplitsing gestopt; alles blijft staan", {{"split_id", split_id}});
  co_return report_of(SplitState{SplitState::Failed{std::move(reason)}}, false);
}

// Runs one pass from the state in the given row. The row is taken by value, but the cancel token
// by reference, so the caller must keep the token alive until the pass has ended.
boost::asio::awaitable<ReportResult> split_folder(std::shared_ptr<Engine> engine, SplitRow split,
                                                  const CancelToken& cancel) {
  const auto parsed = parse_split_state(split.state, split.error);
  if (!parsed) {
    std::string reason(kSplitUnreadableText);
    co_return co_await stop_split(engine, split.id, std::move(reason));
  }
  const SplitState state = *parsed;
  if (std::holds_alternative<SplitState::Done>(state.value) ||
      std::holds_alternative<SplitState::Failed>(state.value)) {
    co_return report_of(state, false);
  }
  bool changed = false;

  // A split in finishing skips the creation, the mount point and the moving; finish_split looks at
  // the mount point itself and can send the split back.
  if (!std::holds_alternative<SplitState::Finishing>(state.value)) {
    const bool creating = std::holds_alternative<SplitState::Creating>(state.value);
    if (creating) {
      auto created = co_await creation_step(engine, split);
      if (!created) co_return tl::unexpected(std::move(created.error()));
      if (auto* ended = std::get_if<SplitReport>(&*created)) co_return std::move(*ended);
    }

    // Asked in each pass that is creating or moving, not just the first. Only placed sets
    // mount_present; with pending or queued the children may already move, but moving_step will
    // not go on to finishing.
    auto mount = co_await queue_split_mount_point(engine, split);
    if (!mount) co_return tl::unexpected(std::move(mount.error()));
    bool mount_present = false;
    switch (mount->outcome) {
      case SplitMountOutcome::placed: mount_present = true; break;
      case SplitMountOutcome::pending: break;
      case SplitMountOutcome::queued: changed = true; break;
      case SplitMountOutcome::source_gone: {
        std::string reason(kSplitFolderGoneText);
        auto stopped = co_await stop_split(engine, split.id, std::move(reason));
        if (stopped) stopped->changed = changed;
        co_return stopped;
      }
      case SplitMountOutcome::give_up: {
        std::string reason = mount->message.value_or(std::string(kSplitMountGiveUpText));
        auto stopped = co_await stop_split(engine, split.id, std::move(reason));
        if (stopped) stopped->changed = changed;
        co_return stopped;
      }
    }

    // Moving is stored only now, after the unit was found and the mount point was dealt with. If
    // the run ends before this, the next pass starts from creating again, finds the unit and makes
    // no second one.
    if (creating) {
      const std::int64_t id = split.id;
      auto saved = co_await on_store(
          *engine, [id](Store& store) { return save_split_state(store, id, SplitState{SplitState::Moving{}}); });
      if (!saved) co_return tl::unexpected(std::move(saved.error()));
      if (!*saved) co_return co_await reload_split_state(engine, id, changed);
      log::info(kSplitTarget, "afsplitsing: kinderen verhuizen", {{"split_id", id}});
    }

    auto moved = co_await moving_step(engine, split, mount_present, changed, cancel);
    if (!moved) co_return tl::unexpected(std::move(moved.error()));
    // No report means that finishing has been stored, and the same pass continues with it below.
    if (*moved) co_return std::move(**moved);
  }
  co_return co_await finishing_step(engine, split, changed, cancel);
}

// Runs the splits one after another and answers whether any pass changed something. The first
// error ends the run, and the splits after it wait for the next call.
boost::asio::awaitable<tl::expected<bool, SyncError>> resume_splits(std::shared_ptr<Engine> engine,
                                                                    const CancelToken& cancel) {
  auto open = co_await on_store(*engine, [](Store& store) {
    return with_read_tx(store, [](Transaction& tx) { return unfinished_splits(tx.db()); });
  });
  if (!open) co_return tl::unexpected(std::move(open.error()));
  bool progress = false;
  for (const SplitRow& listed : *open) {
    const std::int64_t id = listed.id;
    // Each row is read again just before its pass, because the list was made before the earlier
    // passes ran and the split may have moved on or ended since. Without this a pass could start
    // from an outdated state.
    auto row = co_await on_store(*engine, [id](Store& store) {
      return with_read_tx(store, [id](Transaction& tx) { return get_split(tx.db(), id); });
    });
    if (!row) co_return tl::unexpected(std::move(row.error()));
    if (!*row) co_return tl::unexpected(SyncError(SyncError::NotFound{}));
    // An unreadable state goes to the pass too, which stops it.
    const auto state = parse_split_state((*row)->state, (*row)->error);
    if (state && (std::holds_alternative<SplitState::Done>(state->value) ||
                  std::holds_alternative<SplitState::Failed>(state->value))) {
      continue;
    }
    auto report = co_await split_folder(engine, std::move(**row), cancel);
    if (!report) co_return tl::unexpected(std::move(report.error()));
    progress = progress || report->changed;
  }
  co_return progress;
}

}  // namespace lockwren::sync
