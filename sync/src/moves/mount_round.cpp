/*
 * Puts mount points for shared units into the account's root folder, one round at a time.
 * mount_round reads a plan in one store job, then queues the deletion of doubles, cancels stuck
 * ops and queues create-mounts, with a separate store job for every step. Names are picked against
 * a listing of the root folder that grows as mount points are queued. A storage error ends the
 * round, while other errors of a single deletion, cancellation or mount are logged and skipped.
 */
#include "moves/mount_pass.hpp"

#include <set>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/intake/outbox_edits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "moves/sharer_ops.hpp"

namespace lockwren::sync {

namespace {

namespace log = client::log;

template <class T>
using Answer = boost::asio::awaitable<tl::expected<T, SyncError>>;

// Separates the errors that end the round from those that cost a single step.
bool is_storage(const SyncError& error) { return error.kind() == SyncErrorKind::storage; }

void log_skipped(std::string_view message, const SyncError& error) {
  log::info(kEngineTarget, message, {{"kind", sync_error_kind(error)}});
}

std::vector<Uuid> units_of(const std::vector<MountCandidate>& candidates) {
  std::vector<Uuid> units;
  units.reserve(candidates.size());
  for (const auto& candidate : candidates) units.push_back(candidate.unit_id);
  return units;
}

// What the queueing of a deletion needs of the engine, for one store job.
struct QueueJob {
  std::shared_ptr<SyncFs> fs;
  std::shared_ptr<const client::tree::AccountContext> account;

  // To be called inside the store job, where the Store is at hand; the shared pointers keep fs and
  // account alive until that job has run.
  QueueSite site(Store& store) const { return QueueSite{store, *fs, stored_ring_loader(account)}; }
};

}  // namespace

// Builds the op without queueing it. The node key is made and wrapped in a store job first, and a
// failure there returns before an op exists.
Answer<OutboxOp> new_mount_op(std::shared_ptr<Engine> engine, FolderRow unit, Uuid node, Uuid mounted,
                              std::optional<Uuid> parent, std::string name) {
  // Awaited on its own: GCC 12 frees a temporary of a co_await inside a
  // braced initialiser twice.
  auto account = co_await trusted_account(*engine);
  const QueueJob job{engine->fs, std::move(account)};
  auto wrap = [job, unit, node](Store& store) { return new_wrapped_node_key(job.site(store), unit, node); };
  auto key = co_await run_on_store(engine->runtime, engine->store, wrap);
  if (!key) co_return tl::unexpected(std::move(key.error()));

  const std::int64_t now = engine->clock->now_ms();
  OutboxOp op = new_outbox_op(unit.folder_id, node, OpKind::CreateMount, now, mounted);
  op.parent_id = parent;
  op.name = core::Bytes(name.begin(), name.end());
  // The mount point carries no content of its own, so size 0 goes with the hash of zero bytes; the
  // two have to agree.
  op.size = 0;
  op.modified_ms = now;
  op.content_hash = core::primitives::blake3({});
  // Key and generation come from the same call and belong together: the generation says which
  // folder key the wrap was made with.
  op.wrapped_node_key = std::move(key->wrapped);
  op.wrap_generation = key->generation;
  co_return op;
}

Answer<TakenNames> taken_names(std::shared_ptr<Engine> engine, const MountPlan& plan) {
  auto items = co_await folder_children(engine, plan.root.folder_id, plan.mount_parent);
  if (!items) co_return tl::unexpected(std::move(items.error()));
  const std::vector<Uuid> candidates = units_of(plan.to_mount);
  const std::set<Uuid> mounting(candidates.begin(), candidates.end());
  TakenNames taken;
  for (const ItemRecord& item : *items) {
    // An item that already points at a unit about to be mounted must not block that unit's own
    // name, or the unit would find its name taken by itself.
    if (item.mount && mounting.contains(*item.mount)) continue;
    taken.insert(name_key(core::ByteView(item.name_bytes)));
  }
  co_return taken;
}

// Borrows plan, candidate and taken across its awaits, so the caller has to keep them in place
// until it returns, as mount_round does in its own frame. The result is false when queue_mount_op
// declined without an error.
Answer<bool> create_mount_point(std::shared_ptr<Engine> engine, const MountPlan& plan, const MountCandidate& candidate,
                                TakenNames& taken) {
  const std::string name = free_mount_name(
      std::string_view(reinterpret_cast<const char*>(candidate.name.data()), candidate.name.size()), taken);
  auto op = co_await new_mount_op(engine, plan.root, new_random_uuid(), candidate.unit_id, plan.mount_parent, name);
  if (!op) co_return tl::unexpected(std::move(op.error()));
  auto write = [unit = candidate.unit_id, failed = candidate.failed_ops, op = std::move(*op)](Store& store) {
    return queue_mount_op(store, unit, failed, op);
  };
  auto queued = co_await run_on_store(engine->runtime, engine->store, write);
  if (!queued) co_return tl::unexpected(std::move(queued.error()));
  // A queued name counts for the candidates after it: of two units both called "Foto", the second
  // finds the name taken. A declined one leaves the name free.
  if (*queued) taken.insert(name_key(name));
  co_return *queued;
}

Answer<MountReport> mount_round(std::shared_ptr<Engine> engine) {
  const std::int64_t now = engine->clock->now_ms();
  auto read = [user = engine->identity.user_id, now](Store& store) { return read_mount_plan(store, user, now); };
  auto planned = co_await run_on_store(engine->runtime, engine->store, read);
  if (!planned) co_return tl::unexpected(std::move(planned.error()));
  MountReport report;
  if (!*planned) co_return report;
  const MountPlan plan = std::move(**planned);

  // A root the account may only read takes no new mount point and loses
  // none: everything waits, the held-back units too.
  if (!plan.root_writable) {
    report.held = units_of(plan.to_mount);
    report.held.insert(report.held.end(), plan.held.begin(), plan.held.end());
    if (!report.held.empty()) log::info(kEngineTarget, kMountsHeldReadOnlyLog, {{"units", report.held.size()}});
    co_return report;
  }
  report.held = plan.held;

  auto account = co_await trusted_account(*engine);
  const QueueJob job{engine->fs, std::move(account)};
  for (const NodeRow& double_node : plan.doubles) {
    const Item item{double_node.folder_id, double_node.node_id};
    // The deletion is based on the version the plan read, not on one looked up when the job runs.
    auto remove = [job, item, base = double_node.version](Store& store) {
      return enqueue_delete(job.site(store), item, base);
    };
    auto removed = co_await run_on_store(engine->runtime, engine->store, remove);
    if (removed) {
      report.removed.push_back(item);
    } else if (is_storage(removed.error())) {
      // Deletions queued earlier in the loop stand, but the caller gets the error instead of the
      // report.
      co_return tl::unexpected(std::move(removed.error()));
    } else {
      log_skipped(kDoubleNotRemovedLog, removed.error());
    }
  }

  for (const std::int64_t op_id : plan.stale_ops) {
    auto cancel = [fs = engine->fs, op_id](Store& store) { return cancel_op(store, *fs, op_id); };
    auto cancelled = co_await run_on_store(engine->runtime, engine->store, cancel);
    if (cancelled) continue;
    if (is_storage(cancelled.error())) co_return tl::unexpected(std::move(cancelled.error()));
    log_skipped(kStaleMountOpLeftLog, cancelled.error());
  }

  // Only new mount points wait. An unloaded unit may already hold a mount of a candidate, and
  // mounting now could make a double; the removals above do not depend on that.
  if (plan.waiting) {
    report.waiting = units_of(plan.to_mount);
    if (!report.waiting.empty()) log::info(kEngineTarget, kMountsWaitForUnitLog, {{"units", report.waiting.size()}});
    co_return report;
  }
  if (plan.to_mount.empty()) co_return report;

  // Listed after the deletions and cancellations, so the names are judged as those steps left the
  // folder.
  auto taken = co_await taken_names(engine, plan);
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  for (const MountCandidate& candidate : plan.to_mount) {
    auto made = co_await create_mount_point(engine, plan, candidate, *taken);
    if (made) {
      // A declined candidate appears in no list of the report and is not logged as an error.
      if (*made) report.mounted.push_back(candidate.unit_id);
    } else if (is_storage(made.error())) {
      co_return tl::unexpected(std::move(made.error()));
    } else {
      log_skipped(kMountPointNotMadeLog, made.error());
    }
  }
  if (!report.mounted.empty()) log::info(kEngineTarget, kMountsQueuedLog, {{"units", report.mounted.size()}});
  co_return report;
}

}  // namespace lockwren::sync
