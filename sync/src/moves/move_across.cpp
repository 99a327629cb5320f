/*
 * Moves items from one unit to another by preparing a copy in the target and queueing the ops for
 * it. A batch passes through name checks, one read of all plans, spool copies of the file contents
 * and one write. The index of a request ties requests, plans, ids and copy jobs together, so plans
 * are only ever cut from the end. When a stage fails at a request, the ones before it go on and
 * the spool copies from there on are removed.
 */
#include <lockwren/sync/moves/move_across.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "moves/move_across_batch.hpp"
#include "moves/move_ops.hpp"

namespace lockwren::sync {
namespace {

namespace log = client::log;

using Result = tl::expected<MoveAcrossResult, SyncError>;

// Both stages of every copy ("prep-" and, after a write that renamed it
// and then failed, "tmp-"); a copy that will not go is only logged.
boost::asio::awaitable<void> remove_copies(Engine& engine, std::vector<std::string> names) {
  if (names.empty()) co_return;
  auto fs = engine.fs;
  // Runs as a store job because the removal needs the Store. One stubborn name does not stop the
  // loop, and the caller's result stays what it was.
  auto remove = [fs, names = std::move(names)](Store& store) -> tl::expected<void, SyncError> {
    for (const std::string& name : names) {
      if (!remove_spool_leftovers(store, *fs, name)) log::warn(kMoveAcrossTarget, kMoveSpoolUndeletableLog);
    }
    return {};
  };
  auto removed = co_await run_on_store(engine.runtime, engine.store, remove);
  if (!removed) log::warn(kMoveAcrossTarget, kMoveSpoolUndeletableLog);
}

}  // namespace

// Folders and other kinds have no content to fetch, and a file whose earlier copy still matches
// can use that copy. So a file with no earlier copy gives true, and one with an unchanged copy
// gives false.
bool move_item_needs_copy(const MovePlanItem& item) {
  if (item.source.kind != static_cast<std::uint8_t>(core::NodeKind::File)) return false;
  return !item.earlier_copy || item.earlier_copy->content_differs;
}

namespace {

// One file's content fetched into the spool under "prep-" + name and
// checked against the snapshot.
boost::asio::awaitable<tl::expected<void, SyncError>> fetch_spool_copy(std::shared_ptr<Engine> engine, Uuid unit,
                                                                       NodeRow source, std::string name,
                                                                       const CancelToken& cancel) {
  using Copied = tl::expected<void, SyncError>;
  // The prefix exists only on disk: the plan later records the bare name.
  const std::filesystem::path path = engine->store->spool_dir() / (std::string(kSpoolPrepPrefix) + name);
  auto fetched = co_await fetch_content(engine, unit, source.node_id, source.version, path, cancel);
  if (!fetched) co_return Copied(tl::unexpect, fetched.error());
  auto hash = [fs = engine->fs, path](Store&) { return hash_spool_file(*fs, path); };
  auto hashed = co_await run_on_store(engine->runtime, engine->store, hash);
  if (!hashed) co_return Copied(tl::unexpect, hashed.error());
  // The fetched bytes must match the row the plan was made from in both size and hash; otherwise
  // the move fails here, before an op could refer to the wrong content.
  if (hashed->first != source.size || hashed->second != source.content_hash) {
    co_return Copied(tl::unexpect, storage_error(std::string(kMoveContentMismatchText)));
  }
  co_return Copied{};
}

// Reports through the pointer, so the caller must keep both the slot and the cancel token alive
// until the task has ended.
boost::asio::awaitable<void> copy_task(std::shared_ptr<Engine> engine, Uuid unit, NodeRow source, std::string name,
                                       const CancelToken& cancel, std::optional<SyncError>* failure) {
  auto copied = co_await fetch_spool_copy(std::move(engine), unit, std::move(source), std::move(name), cancel);
  if (!copied) *failure = copied.error();
}

// Ties one spool copy to its place in the batch: request indexes the plans, item the entries of
// that plan.
struct CopyJob {
  std::size_t request = 0;
  std::size_t item = 0;
  std::string name;
  std::optional<SyncError> failure;
  // Set once a name is drawn, so the name is found for removal even if the fetch broke off
  // halfway.
  bool started = false;
};

// The spool copies of the plans' files, up to kMoveCopiesInFlight at once,
// each copy's name drawn when it starts. The index of the first plan with a
// copy that failed (or was never started), with its error; every copy task
// has ended when this returns.
boost::asio::awaitable<std::optional<std::pair<std::size_t, SyncError>>> make_spool_copies(
    std::shared_ptr<Engine> engine, const std::vector<MoveAcrossRequest>& requests, std::vector<MovePlan>& plans,
    std::vector<CopyJob>& jobs, const CancelToken& cancel) {
  for (std::size_t r = 0; r < plans.size(); ++r) {
    for (std::size_t i = 0; i < plans[r].items.size(); ++i) {
      // Jobs are in request order, which makes the lowest failed job belong to the earliest failed
      // request. Plans needing 2, 0 and 1 copies give three jobs, for requests 0, 0 and 2.
      if (move_item_needs_copy(plans[r].items[i])) jobs.push_back(CopyJob{r, i, {}, std::nullopt, false});
    }
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  using Ended = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
  // One slot per job, and a job ends once, so try_send finds room even when all of them end before
  // the loop below receives.
  auto ended = std::make_shared<Ended>(executor, jobs.size());
  std::size_t started = 0;
  std::size_t running = 0;
  std::optional<std::size_t> first_failed;  // a job index
  auto fail = [&](std::size_t job) {
    if (!first_failed || job < *first_failed) first_failed = job;
  };
  auto start_more = [&] {
    // With 20 jobs, 8 start at once and every end lets one more in; after the first failure no
    // further job starts.
    while (!first_failed && started < jobs.size() && running < kMoveCopiesInFlight) {
      CopyJob& job = jobs[started];
      job.name = new_spool_name();
      job.started = true;
      // The cancelled job is not counted as started or running, so the loop below does not wait
      // for an end that would not come.
      if (auto go = cancel.check_cancelled(); !go) {
        job.failure = go.error();
        fail(started);
        return;
      }
      const NodeRow& source = plans[job.request].items[job.item].source;
      const std::size_t index = started;
      // The task writes into this job's failure slot. The jobs vector must not grow from here on,
      // or the pointer would dangle.
      auto task = copy_task(engine, requests[job.request].source_unit, source, job.name, cancel, &job.failure);
      auto end = [ended, index](std::exception_ptr thrown) {
        ended->try_send(thrown ? boost::asio::error::operation_aborted : boost::system::error_code{}, index);
      };
      boost::asio::co_spawn(executor, std::move(task), end);
      ++started;
      ++running;
    }
  };
  start_more();
  const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Drains all running tasks even after a failure, since they still use jobs and cancel.
  while (running > 0) {
    auto [code, index] = co_await ended->async_receive(token);
    --running;
    // A task that ended by an exception left no error of its own, so it gets one here; otherwise
    // its copy would pass as good.
    if (code && !jobs[index].failure) jobs[index].failure = storage_error("taak afgebroken");
    if (jobs[index].failure) fail(index);
    start_more();
  }
  // Jobs start in order, so an unstarted one lies behind a failed one and the scan returns before
  // reaching it. If jobs 6 and 2 both failed, jobs 0 and 1 get their spool names and the error of
  // job 2 is returned.
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (!jobs[j].failure) {
      if (jobs[j].started) plans[jobs[j].request].items[jobs[j].item].spool_name = jobs[j].name;
      continue;
    }
    co_return std::make_pair(jobs[j].request, std::move(*jobs[j].failure));
  }
  co_return std::nullopt;
}

// The copies drawn for the requests from `from` on.
std::vector<std::string> copies_from(const std::vector<CopyJob>& jobs, std::size_t from) {
  std::vector<std::string> names;
  for (const CopyJob& job : jobs) {
    // Includes failed copies, whose files may be partly written.
    if (job.started && job.request >= from) names.push_back(job.name);
  }
  return names;
}

}  // namespace

boost::asio::awaitable<MoveBatchResult> move_batch_across_units(std::shared_ptr<Engine> engine,
                                                                std::vector<MoveAcrossRequest> requests,
                                                                const CancelToken& cancel) {
  if (requests.empty()) co_return MoveBatchResult{};
  // A request's failure, by its index; the requests after it are dropped.
  std::optional<std::pair<std::size_t, SyncError>> failure;
  std::vector<MoveRequest> moves;
  for (const MoveAcrossRequest& request : requests) {
    MoveRequest move{engine->identity.user_id, request.source_unit,   request.source_node,
                     request.target_unit,      request.target_parent, std::nullopt};
    if (request.new_name) {
      if (auto valid = validate_name(*request.new_name); !valid) {
        // The index is the number of requests accepted so far, which is the position of this one.
        failure.emplace(moves.size(), valid.error());
        break;
      }
      move.new_name = core::Bytes(request.new_name->begin(), request.new_name->end());
    }
    moves.push_back(std::move(move));
  }
  // The list of requests was not empty, so no moves means the very first name was refused and
  // failure is set.
  if (moves.empty()) co_return MoveBatchResult{{}, std::move(failure->second)};
  if (auto go = cancel.check_cancelled(); !go) co_return MoveBatchResult{{}, go.error()};

  // The plans, with the node key each item carries into the target.
  auto account = co_await trusted_account(*engine);
  auto prepare = [moves, open = stored_ring_loader(account)](Store& store) -> tl::expected<PreparedMoves, SyncError> {
    return prepare_move_plans(store, moves, open);
  };
  auto prepared = co_await run_on_store(engine->runtime, engine->store, prepare);
  if (!prepared) co_return MoveBatchResult{{}, prepared.error()};
  std::vector<MovePlan> plans = std::move(prepared->plans);
  // Only requests ahead of a refused name were prepared, so this failure comes earlier in the
  // batch and replaces that one.
  if (prepared->failure) failure.emplace(plans.size(), std::move(*prepared->failure));
  // A plan with no item is of an item that is gone.
  for (std::size_t r = 0; r < plans.size(); ++r) {
    if (!plans[r].items.empty()) continue;
    // Shrinking to r also ends the loop, so the first empty plan decides.
    plans.resize(r);
    failure.emplace(r, SyncError(SyncError::NotFound{}));
  }

  if (!plans.empty()) {
    auto fs = engine->fs;
    // The directory has to exist before the first fetch. No spool name has been drawn yet, so a
    // failure here leaves nothing to remove.
    auto make_dir = [fs](Store& store) -> tl::expected<void, SyncError> {
      if (auto made = fs->create_dir_all(store.spool_dir()); !made) return tl::unexpected(made.error());
      return {};
    };
    if (auto dir = co_await run_on_store(engine->runtime, engine->store, make_dir); !dir) {
      co_return MoveBatchResult{{}, dir.error()};
    }
  }

  // Contents into spool copies, each checked against the snapshot; every
  // name drawn is kept so a partly written copy goes with the rest.
  std::vector<CopyJob> jobs;
  auto copied = co_await make_spool_copies(engine, requests, plans, jobs, cancel);
  // Copies were made just for the plans still left, so a failed copy precedes any failure noted
  // before.
  if (copied) failure = std::move(copied);
  // Nothing has been written yet: index 0 cuts all plans, and every copy made goes with them.
  if (!failure && cancel.is_cancelled()) failure.emplace(0, SyncError(SyncError::Cancelled{}));
  if (failure) {
    // Say the name of request 3 was refused and then a copy of request 1 failed: failure now holds
    // index 1, the plans shrink to one, the copies of requests 1 and 2 are removed, and request 0
    // is still written.
    plans.resize(std::min(plans.size(), failure->first));
    std::vector<std::string> dropped = copies_from(jobs, plans.size());
    log::debug(kMoveAcrossTarget, kMoveNotPreparedLog, {{"copies", dropped.size()}});
    co_await remove_copies(*engine, std::move(dropped));
  }
  MoveBatchResult out;
  if (plans.empty()) {
    if (failure) out.failure = std::move(failure->second);
    co_return out;
  }

  std::vector<MoveIds> ids;
  for (std::size_t r = 0; r < plans.size(); ++r) {
    ids.push_back(
        MoveIds{requests[r].source_unit, requests[r].source_node, requests[r].target_unit, requests[r].target_parent});
  }
  // The write job and the result loop below share one set of plans; the local vector has been
  // moved from and must not be used again.
  auto shared_plans = std::make_shared<const std::vector<MovePlan>>(std::move(plans));
  auto write = [fs = engine->fs, shared_plans, ids](Store& store) -> tl::expected<WrittenMoves, SyncError> {
    return write_move_batch(store, *fs, *shared_plans, ids);
  };
  auto stored = co_await run_on_store(engine->runtime, engine->store, write);
  // An error of the whole transaction becomes a batch with nothing written, so the code below
  // treats it as a failure at request 0.
  WrittenMoves written = stored ? std::move(*stored) : WrittenMoves{{}, stored.error()};
  const std::size_t kept = written.written.size();
  // A refusal during the write hits a request before the one that failed in preparation, so its
  // error is the one to report.
  if (kept < shared_plans->size()) {
    std::vector<std::string> unwritten = copies_from(jobs, kept);
    co_await remove_copies(*engine, std::move(unwritten));
    out.failure = std::move(written.failure);
  } else if (failure) {
    out.failure = std::move(failure->second);
  }
  for (std::size_t r = 0; r < kept; ++r) {
    const WrittenMove& move = written.written[r];
    const MovePlan& plan = (*shared_plans)[r];
    log::info(kMoveAcrossTarget, kMoveQueuedLog, {{"move_id", move.move_id}, {"ops", move.op_ids.size()}});
    const MovePlanItem& first = plan.items.front();
    // An item that was copied before keeps the node id of that copy; otherwise the id drawn for
    // the plan applies.
    const Uuid new_node = first.earlier_copy ? first.earlier_copy->copy.node_id : first.new_id;
    // The unit the item lands in: for a mount point, the mounted one, not the parent key's.
    out.moved.push_back(MoveAcrossResult{move.move_id, move.op_ids, plan.target.folder_id, new_node});
  }
  co_return out;
}

// Runs a batch of one, so a single move goes through the same checks and cleanup.
boost::asio::awaitable<Result> move_across_units(std::shared_ptr<Engine> engine, MoveAcrossRequest request,
                                                 const CancelToken& cancel) {
  std::vector<MoveAcrossRequest> one;
  one.push_back(std::move(request));
  MoveBatchResult moved = co_await move_batch_across_units(std::move(engine), std::move(one), cancel);
  if (moved.failure) co_return Result(tl::unexpect, std::move(*moved.failure));
  // Without a failure there is exactly one result: the item limit does not stop the first plan of
  // a batch, and an empty plan has become not_found.
  co_return std::move(moved.moved.front());
}

}  // namespace lockwren::sync
