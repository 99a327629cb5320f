#include "push/push_rounds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/moves/lease_holds.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/block_upload.hpp>
#include <lockwren/sync/push/push_op.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include "push/push_batch_ops.hpp"
#include "push/push_report.hpp"
#include "push/push_waits.hpp"

namespace lockwren::sync {

namespace {

namespace log = client::log;
using client::tree::UnitView;
using PushResult = tl::expected<PushReport, SyncError>;

// Past four counted and sixty-three free repetitions every op waits as busy.
constexpr std::uint64_t kMaxAttempts = 4;
constexpr std::uint64_t kMaxFreeRounds = 63;
constexpr std::string_view kNoUsableViewText = "geen bruikbare weergave van de eenheid";

const FolderStatus kOk{FolderStatus::Ok{}};
const FolderStatus kBusy{FolderStatus::Waiting{WaitKind::busy}};

// An ending where a failed release changes nothing: the lease lapses anyway.
boost::asio::awaitable<void> release_lease_quietly(Engine& engine, std::shared_ptr<UnitLeaseHold> hold) {
  auto released = co_await give_back_hold(engine, std::move(hold));
  (void)released;
}

boost::asio::awaitable<void> remove_round_files(Engine& engine, RoundReport& report) {
  std::vector<std::string> files = std::exchange(report.temporary_spool_files, {});
  UploadSite site = upload_site(engine);
  co_await remove_spool_copies(std::move(site), std::move(files));
}

// The unit's view from its rows, under the trust state the restore reads;
// the job holds the trust guard and lets go of it as soon as it is done.
boost::asio::awaitable<tl::expected<std::optional<UnitView>, SyncError>> restore_view(std::shared_ptr<Engine> engine,
                                                                                      Uuid unit) {
  using Result = tl::expected<std::optional<UnitView>, SyncError>;
  co_await engine->trust.mutex.lock();
  auto trust = std::make_shared<client::AsyncMutex::Guard>(engine->trust.mutex.adopt());
  auto job = [engine, unit, trust]() -> Result {
    auto restored = restore_unit(*engine->store, unit, engine->trust.value.account);
    trust->release();
    if (!restored) return tl::unexpected(std::move(restored.error()));
    if (!*restored) return std::optional<UnitView>();
    return std::optional<UnitView>(std::move((*restored)->view));
  };
  co_return co_await run_sync_job(engine->runtime.blocking_pool(), job);
}

// A batch changes of its view at most the known head, to each link it
// commits; the rows stay at the stored head until a pull lands those links.
// Set back to that head, the view is the one a restore would build from the
// rows, so the next pull starts from it instead of restoring every node.
// Any other change of the state (a writer registered) drops it, and so does
// a discard of the unit's view while the batch ran.
void keep_stored_view(Engine& engine, const Uuid& unit, UnitView view, const core::FolderState& stored_state,
                      std::uint64_t discarded) {
  view.state.anchor_seq = stored_state.anchor_seq;
  view.state.anchor_hash = stored_state.anchor_hash;
  if (view.state == stored_state) put_unit_view_unless_discarded(engine, unit, std::move(view), discarded);
}

PushReport finish(const Uuid& unit, const RoundReport& report, FolderStatus status) {
  log::info(kPushTarget, "push afgerond",
            {{"status", folder_status_name(status)},
             {"outcomes", static_cast<std::uint64_t>(report.outcomes.size())},
             {"rekeyed", static_cast<std::uint64_t>(report.rekeyed.size())},
             {"move_notices", static_cast<std::uint64_t>(report.move_notices.size())}});
  return build_push_report(unit, report, std::move(status));
}

}  // namespace

boost::asio::awaitable<PushResult> push_unit_rounds(std::shared_ptr<Engine> engine, Uuid unit, bool immediate,
                                                    BatchStep batch) {
  // The unit's one round in this engine, held across the push's own pulls so
  // that an event's pull waits instead of taking over and dropping the lease.
  auto round_mutex = unit_round_mutex(*engine, unit);
  co_await round_mutex->lock();
  auto round = round_mutex->adopt();

  auto read = [unit](Store& store) { return read_unit_queued_keys(store, unit); };
  auto open = co_await run_on_store(engine->runtime, engine->store, read);
  if (!open) co_return PushResult(tl::unexpect, std::move(open.error()));
  const std::vector<OpKey> keys = std::move(*open);
  RoundReport report;
  if (keys.empty()) {
    auto read_status = [unit](Store& store) { return read_unit_status(store, unit); };
    auto status = co_await run_on_store(engine->runtime, engine->store, read_status);
    if (!status) co_return PushResult(tl::unexpect, std::move(status.error()));
    co_return build_push_report(unit, report, std::move(*status));
  }

  // The round's hold of the lease, which its pulls take and keep.
  auto hold = std::make_shared<UnitLeaseHold>(engine->config.holder, unit);
  std::uint64_t attempt = 0;
  std::uint64_t free_rounds = 0;
  while (attempt <= kMaxAttempts && free_rounds <= kMaxFreeRounds) {
    const PullOptions options{immediate, false, true};
    auto pulled = co_await pull_unit(engine, unit, options);
    if (!pulled) co_return PushResult(tl::unexpect, std::move(pulled.error()));
    if (pulled->status != kOk) {
      log::debug(kPushTarget, "push: niets gedaan", {{"status", folder_status_name(pulled->status)}});
      if (const auto* waiting = std::get_if<FolderStatus::Waiting>(&pulled->status.value)) {
        std::vector<OpKey> postponed_keys = keys;
        auto postponed = co_await postpone_ops(*engine, unit, std::move(postponed_keys), report, waiting->kind, false);
        if (!postponed) co_return PushResult(tl::unexpect, std::move(postponed.error()));
      }
      co_await release_lease_quietly(*engine, hold);
      co_return finish(unit, report, std::move(pulled->status));
    }

    std::optional<UnitView> view = take_unit_view(*engine, unit);
    if (!view) {
      auto restored = co_await restore_view(engine, unit);
      if (!restored) co_return PushResult(tl::unexpect, std::move(restored.error()));
      if (!*restored) co_return PushResult(tl::unexpect, storage_error(kNoUsableViewText));
      view = std::move(*restored);
    }

    const core::FolderState stored_state = view->state;
    const std::uint64_t discarded = unit_views_discarded(*engine);
    auto result = co_await batch(*view, *engine, report, unit);
    keep_stored_view(*engine, unit, std::move(*view), stored_state, discarded);
    view.reset();
    co_await remove_round_files(*engine, report);
    if (!result) {
      co_await release_lease_quietly(*engine, hold);
      co_return PushResult(tl::unexpect, std::move(result.error()));
    }
    if (const auto* again = std::get_if<BatchResult::Again>(&result->value)) {
      if (again->counts_as_attempt) {
        ++attempt;
      } else {
        ++free_rounds;
      }
      log::debug(kPushTarget, "push: nieuwe ronde", {{"attempt", attempt}, {"free_rounds", free_rounds}});
      continue;
    }
    if (std::holds_alternative<BatchResult::Done>(result->value)) {
      auto released = co_await give_back_hold(*engine, hold);
      if (!released) co_return PushResult(tl::unexpect, std::move(released.error()));
      // The closing pull is a round of its own: it takes the unit's round
      // and the lease itself, and lets go of both.
      round.release();
      const PullOptions closing{true, false, false};
      auto closed = co_await pull_unit(engine, unit, closing);
      if (!closed) co_return PushResult(tl::unexpect, std::move(closed.error()));
      co_return finish(unit, report, std::move(closed->status));
    }
    FolderStatus status = std::get<BatchResult::Status>(std::move(result->value)).status;
    if (status == kBusy) {
      for (const OpKey& key : keys) {
        if (!report.outcomes.contains(key.op_id))
          record_op_result(report, key, OpOutcome{OpOutcome::Deferred{WaitKind::busy}});
      }
    }
    co_await release_lease_quietly(*engine, hold);
    co_return finish(unit, report, std::move(status));
  }

  log::warn(kPushTarget, "push: te druk; alles blijft in de wachtrij",
            {{"attempt", attempt}, {"free_rounds", free_rounds}});
  auto postponed = co_await postpone_unit_ops(*engine, unit, report, WaitKind::busy);
  if (!postponed) co_return PushResult(tl::unexpect, std::move(postponed.error()));
  co_await release_lease_quietly(*engine, hold);
  co_return finish(unit, report, kBusy);
}

boost::asio::awaitable<std::vector<PushResult>> push_units_in_order(std::shared_ptr<Engine> engine, UnitPushStep push) {
  std::vector<PushResult> results;
  auto list = [](Store& store) { return read_known_seqs(store); };
  auto units = co_await run_on_store(engine->runtime, engine->store, list);
  if (!units) {
    results.emplace_back(tl::unexpect, std::move(units.error()));
    co_return results;
  }

  std::vector<Uuid> plain;
  std::vector<Uuid> sources;  // hold deletions of moves across units
  for (const auto& entry : *units) {
    const Uuid unit = entry.first;
    auto check = [unit](Store& store) { return unit_has_push_work(store, unit); };
    auto work = co_await run_on_store(engine->runtime, engine->store, check);
    if (!work) {
      results.emplace_back(tl::unexpect, std::move(work.error()));
      continue;
    }
    if (!work->open_ops) continue;
    (work->move_deletions ? sources : plain).push_back(unit);
  }

  for (const Uuid& unit : plain) results.push_back(co_await push(engine, unit, false));
  for (const Uuid& unit : sources) results.push_back(co_await push(engine, unit, false));

  // Crossing moves: a source's deletions wait for the creates in the other
  // unit, which may only have gone out in a later unit's push.
  for (std::uint64_t pass = 0; pass < sources.size();) {
    ++pass;
    std::vector<Uuid> again;
    for (const Uuid& unit : sources) {
      auto check = [unit](Store& store) { return move_deletions_ready(store, unit); };
      auto ready = co_await run_on_store(engine->runtime, engine->store, check);
      if (!ready) {
        results.emplace_back(tl::unexpect, std::move(ready.error()));
        continue;
      }
      if (*ready) again.push_back(unit);
    }
    if (again.empty()) break;
    log::debug(kPushTarget, "M16: bronnen van kruisende verplaatsingen nog een keer",
               {{"units", static_cast<std::uint64_t>(again.size())}});
    for (const Uuid& unit : again) results.push_back(co_await push(engine, unit, false));
  }
  co_return results;
}

}  // namespace lockwren::sync
