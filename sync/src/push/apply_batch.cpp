#include "push/apply_batch.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/node_replay.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/round_start.hpp>
#include <lockwren/sync/push/block_upload.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/push/push_op.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include "push/commit_link.hpp"
#include "push/conflicts.hpp"
#include "push/landing.hpp"
#include "push/op_planning.hpp"
#include "push/push_batch_ops.hpp"
#include "push/push_report.hpp"
#include "push/settle.hpp"
#include "push/writer_standing.hpp"

namespace lockwren::sync {

namespace {

namespace log = client::log;
using client::tree::UnitView;

constexpr std::string_view kHeldDeletionsLog = "verwijderingen wachten tot de verplaatsing in het doel vastligt";
constexpr std::string_view kAlreadyLandedLog = "al vastgelegd; geen nieuwe schakel";
constexpr std::string_view kDoubtLiftedLog = "twijfel opgeheven: niet geland, opnieuw aanbieden";

using BatchEnd = tl::expected<BatchResult, SyncError>;
using Done = tl::expected<void, SyncError>;

BatchResult status_result(FolderStatus status) { return BatchResult{BatchResult::Status{std::move(status)}}; }

// What the batch carries from one step to the next.
struct Batch {
  Engine& engine;
  UnitView& view;  // lent by the round; a commit moves its known head
  RoundReport& report;
  Uuid unit{};
  RemapMap remaps;                           // the unit's, as the claim loaded them
  RemapMap resolved_remaps;                  // the same, extended by the conflict pass
  std::vector<OutboxOp> ops;                 // claimed, in op-id order
  std::vector<std::optional<Uuid>> earlier;  // by position: the effective node each row held before this round
  std::vector<OpKey> keys;                   // of every claimed op
  std::int64_t highest_op_id = 0;
};

// push_op keeps the engine it is given for the call only; the round's caller
// owns the engine for longer than that.
std::shared_ptr<Engine> borrowed(Engine& engine) { return std::shared_ptr<Engine>(std::shared_ptr<Engine>{}, &engine); }

// The local date of conflict names, from the engine's clock.
std::string local_date(const Clock& clock) {
  const std::int64_t local_ms = clock.now_ms() + std::int64_t{clock.utc_offset_minutes()} * 60'000;
  return client::tree::calendar_date(static_cast<std::uint64_t>(std::max<std::int64_t>(local_ms, 0)));
}

boost::asio::awaitable<tl::expected<std::variant<FolderStatus, PushBatch>, SyncError>> claim(Batch& batch) {
  const UnitView* view = &batch.view;  // lent: the round waits while the claim runs
  auto body = [unit = batch.unit, holder = batch.engine.config.holder, view](Store& store) {
    const RemapView seen{
        [view](const Uuid& id) { return view->nodes.contains(id); },
        [view](const Uuid& id) { return view->nodes.contains(id) || newest_trash_record(*view, id) != nullptr; }};
    const WaitingOnLapsed waiting = [view](const std::vector<OutboxOp>& pending, const std::set<Uuid>& lapsed,
                                           const RemapMap& remaps) {
      return ops_under_dead_nodes(pending, lapsed, *view, remaps);
    };
    return claim_push_batch(store, unit, holder, seen, waiting);
  };
  co_return co_await run_on_store(batch.engine.runtime, batch.engine.store, body);
}

void report_moves(Batch& batch, const MoveSettlement& moves) {
  if (!moves.held.empty()) log::debug(kPushTarget, kHeldDeletionsLog, {{"ops", moves.held.size()}});
  for (const auto& [op, move] : moves.cancelled) {
    record_op_result(batch.report, op, OpOutcome{OpOutcome::Failed{std::string(kMoveAbortedText)}});
    add_move_notice(batch.report, MoveNotice{move.move_id, move.source_folder, move.source_node, MoveOutcome::cancelled,
                                             std::string(kMoveAbortedText)});
  }
  for (const auto& [op, move, outcome] : moves.duplicates) {
    record_op_result(batch.report, op, outcome);
    add_move_notice(batch.report, MoveNotice{move.move_id, move.source_folder, move.source_node, MoveOutcome::duplicate,
                                             std::string(kMoveDuplicateText)});
  }
}

// The writer standing decides whether the batch goes on; a result ends it.
boost::asio::awaitable<tl::expected<std::optional<BatchResult>, SyncError>> settle_standing(Batch& batch) {
  using Answer = tl::expected<std::optional<BatchResult>, SyncError>;
  auto step = co_await check_writer_standing(batch.engine, batch.view);
  if (!step) co_return tl::unexpected(std::move(step.error()));
  if (std::holds_alternative<StandingStep::GoOn>(step->value)) co_return Answer(std::nullopt);
  if (std::holds_alternative<StandingStep::Registered>(step->value)) {
    co_return Answer(BatchResult{BatchResult::Again{false}});
  }
  if (const auto* wait = std::get_if<StandingStep::Postpone>(&step->value)) {
    const FolderStatus status{FolderStatus::Waiting{wait->kind}};
    auto postponed = co_await postpone_push(batch.engine, batch.unit, {}, batch.keys, status, batch.report);
    if (!postponed) co_return tl::unexpected(std::move(postponed.error()));
    co_return Answer(status_result(status));
  }
  const std::string message = std::get<StandingStep::FailAll>(step->value).message;
  for (const OutboxOp& op : batch.ops) {
    // Named first: GCC 12 destroys a braced temporary in a co_await operand twice.
    OpOutcome outcome{OpOutcome::Failed{message}};
    auto failed = co_await record_round_results(batch.engine, op, batch.report, batch.view.state.anchor_seq,
                                                std::move(outcome), OpState::failed);
    if (!failed) co_return tl::unexpected(std::move(failed.error()));
  }
  co_return Answer(BatchResult{BatchResult::Done{}});
}

// Ops whose link already landed are settled at the head before that link;
// the rest stay. True when a settlement rebased later ops.
boost::asio::awaitable<tl::expected<bool, SyncError>> settle_landed(Batch& batch) {
  bool rebased = false;
  // The staying ops move up in place: no second list of them.
  std::size_t staying = 0;
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    const OutboxOp& op = batch.ops[i];
    auto landing = check_landed(op, batch.view, batch.remaps, batch.engine.identity.user_id,
                                batch.engine.identity.writer_id);
    if (!landing) {
      if (staying != i) {
        batch.ops[staying] = std::move(batch.ops[i]);
        batch.earlier[staying] = batch.earlier[i];
      }
      ++staying;
      continue;
    }
    log::debug(kPushTarget, kAlreadyLandedLog, {{"op_id", op.op_id}});
    std::vector<RebaseEntry> entries;
    if (landing->rebase) entries = remap_aliases(*landing->rebase, batch.remaps);
    rebased = rebased || !entries.empty();
    // Settled at the head before the carrying link, so that the view that
    // already holds the link counts it as settled.
    const std::uint64_t mark = landing->version > 0 ? landing->version - 1 : batch.view.state.anchor_seq;
    auto settled = co_await settle_round_ops(batch.engine, std::move(entries), std::move(landing->outcome),
                                             landing->state, op, batch.report, mark);
    if (!settled) co_return tl::unexpected(std::move(settled.error()));
  }
  batch.ops.erase(batch.ops.begin() + static_cast<std::ptrdiff_t>(staying), batch.ops.end());
  batch.earlier.resize(staying);
  co_return rebased;
}

// Ops left committing by a lost reply that did not land go back to uploading.
boost::asio::awaitable<Done> lift_doubt(Batch& batch) {
  std::vector<std::int64_t> doubted;
  for (const OutboxOp& op : batch.ops) {
    if (op.state == OpState::committing) doubted.push_back(op.op_id);
  }
  if (doubted.empty()) co_return Done{};
  log::debug(kPushTarget, kDoubtLiftedLog, {{"ops", doubted.size()}});
  auto returned = co_await return_ops_to_upload(batch.engine, doubted);
  if (!returned) co_return tl::unexpected(std::move(returned.error()));
  for (OutboxOp& op : batch.ops) {
    if (op.state == OpState::committing) op.state = OpState::uploading;
  }
  co_return Done{};
}

// A settlement may have rebased the staying ops: read them again; an op
// whose row is gone leaves the batch.
boost::asio::awaitable<Done> reread_staying(Batch& batch) {
  std::vector<std::pair<std::int64_t, std::optional<Uuid>>> ids;
  ids.reserve(batch.ops.size());
  for (std::size_t i = 0; i < batch.ops.size(); ++i) ids.emplace_back(batch.ops[i].op_id, batch.earlier[i]);
  auto body = [ids = std::move(ids)](Store& store) { return reload_batch_ops(store, ids); };
  auto read = co_await run_on_store(batch.engine.runtime, batch.engine.store, body);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  batch.ops.clear();
  batch.earlier.clear();
  for (auto& [op, earlier] : *read) {
    batch.ops.push_back(std::move(op));
    batch.earlier.push_back(earlier);
  }
  co_return Done{};
}

boost::asio::awaitable<tl::expected<ConflictResolution, SyncError>> resolve(Batch& batch) {
  std::vector<std::int64_t> deletions;
  for (const OutboxOp& op : batch.ops) {
    if (op.kind == OpKind::Delete) deletions.push_back(op.op_id);
  }
  auto body = [deletions = std::move(deletions)](Store& store) { return read_move_roles(store, deletions); };
  auto roles = co_await run_on_store(batch.engine.runtime, batch.engine.store, body);
  if (!roles) co_return tl::unexpected(std::move(roles.error()));
  OwnIdentity own{batch.engine.identity.user_id, batch.engine.identity.writer_id, {}};
  for (const auto& [op_id, role] : *roles) {
    if (role.role == kDeleteRole) own.move_deletes.insert(op_id);
  }
  // Resolution extends a map of its own: the ops and the commit start from
  // the unit's remaps and add the batch's successors themselves, while the
  // rest of the round places items by the extended map, so that an item
  // goes into the folder its own folder was merged with.
  batch.resolved_remaps = batch.remaps;
  ConflictResolution resolution = resolve_conflicts(batch.view, batch.ops, batch.resolved_remaps,
                                                    batch.engine.identity.label, local_date(*batch.engine.clock),
                                                    std::move(own));
  co_return resolution;
}

// The node each staying op acts on in this attempt, stored with its successor
// mark; the candidates planning takes, in op-id order.
boost::asio::awaitable<tl::expected<std::vector<PlanCandidate>, SyncError>> effective_nodes(
    Batch& batch, ConflictResolution& resolution) {
  // The resolutions by op id (the first of an id counts): positions into the
  // list, which hands each over to its candidate.
  ResolutionList& decided = resolution.resolutions;
  std::vector<std::size_t> by_id(decided.size());
  for (std::size_t k = 0; k < by_id.size(); ++k) by_id[k] = k;
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](std::size_t a, std::size_t b) { return decided[a].first < decided[b].first; });
  const auto decision_of = [&](std::int64_t op_id) -> Resolution* {
    auto found = std::lower_bound(by_id.begin(), by_id.end(), op_id,
                                  [&](std::size_t k, std::int64_t id) { return decided[k].first < id; });
    return found != by_id.end() && decided[*found].first == op_id ? &decided[*found].second : nullptr;
  };
  std::vector<PlanCandidate> candidates;
  std::vector<EffectiveNode> entries;
  candidates.reserve(batch.ops.size());
  entries.reserve(batch.ops.size());
  // The ops move into the candidates: nothing after planning reads batch.ops.
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    OutboxOp& op = batch.ops[i];
    const std::int64_t op_id = op.op_id;
    auto replaced = resolution.effective_nodes.find(op_id);
    const Uuid node = replaced != resolution.effective_nodes.end() ? replaced->second
                                                                   : follow_remaps(op.node_id, batch.remaps);
    Resolution* decision = decision_of(op_id);
    const std::uint8_t successor = successor_kind(resolution, op_id, decision);
    entries.push_back(EffectiveNode{node, op_id, successor});
    PlanCandidate candidate{std::move(op), batch.earlier[i],
                            decision != nullptr ? std::move(*decision) : Resolution{Resolution::Drop{}}, node};
    candidate.op.effective_node_id = node;
    candidate.op.successor = successor;
    candidates.push_back(std::move(candidate));
  }
  batch.ops.clear();
  auto body = [entries = std::move(entries)](Store& store) { return set_effective_nodes(store, entries); };
  auto written = co_await run_on_store(batch.engine.runtime, batch.engine.store, body);
  if (!written) co_return tl::unexpected(std::move(written.error()));
  co_return candidates;
}

struct Plan {
  std::vector<PreparedOp> prepared;
  std::vector<OpKey> deferred;  // one change per node per link: wait for a next one
};

boost::asio::awaitable<tl::expected<Plan, SyncError>> plan(Batch& batch, std::vector<PlanCandidate>& candidates) {
  const PlanSets sets = plan_sets(batch.view, batch.remaps, candidates);
  PlanContext context{batch.view,
                      batch.remaps,
                      sets,
                      batch.engine.identity.label,
                      local_date(*batch.engine.clock),
                      batch.engine.size_limit,
                      batch.engine.clock->now_ms(),
                      {},
                      &batch.resolved_remaps};
  Plan out;
  out.prepared.reserve(candidates.size());
  for (PlanCandidate& candidate : candidates) {
    PlanResult planned = plan_op_taking_op(context, candidate);
    if (auto* prepared = std::get_if<PreparedOp>(&planned)) {
      if (!prepared->rows_node) prepared->rows_node = prepared->earlier_effective_node;
      out.prepared.push_back(std::move(*prepared));
    } else if (auto* deferred = std::get_if<DeferredOp>(&planned)) {
      out.deferred.push_back(deferred->key);
    } else {
      auto& outcome = std::get<PlannedOutcome>(planned);
      const std::uint64_t seq = batch.view.state.anchor_seq;
      Done written;
      if (outcome.settle) {
        written = co_await settle_round_ops(batch.engine, {}, std::move(outcome.outcome), outcome.state, candidate.op,
                                            batch.report, seq, outcome.standing_node);
      } else {
        written = co_await record_round_results(batch.engine, candidate.op, batch.report, seq,
                                                std::move(outcome.outcome), outcome.state);
      }
      if (!written) co_return tl::unexpected(std::move(written.error()));
    }
  }
  if (!out.deferred.empty()) {
    log::debug(kPushTarget, kDeferredLinkLog, {{"ops", out.deferred.size()}});
    std::vector<std::int64_t> ids;
    for (const OpKey& key : out.deferred) ids.push_back(key.op_id);
    auto body = [ids = std::move(ids)](Store& store) { return requeue_ops(store, ids); };
    auto requeued = co_await run_on_store(batch.engine.runtime, batch.engine.store, body);
    if (!requeued) co_return tl::unexpected(std::move(requeued.error()));
  }
  co_return out;
}

// The unit's remaps with the new ids the batch's successors carry on under.
RemapMap working_remaps(const Batch& batch, const std::vector<PreparedOp>& prepared) {
  RemapMap working = batch.remaps;
  for (const PreparedOp& p : prepared) {
    if (p.op.successor != kSuccessorNewId) continue;
    const Uuid resolved = follow_remaps(p.op.node_id, batch.remaps);
    if (resolved != p.effective_node) working[resolved] = p.effective_node;
  }
  return working;
}

struct Content {
  std::vector<PreparedOp> ready;
  std::vector<OpKey> postponed;
  std::optional<FolderStatus> stop;
  bool quota_full = false;
};

bool pure_deletion(const PreparedOp& p) { return p.entries.empty() && !p.removed.empty(); }

// Upload tasks that run at the same time (an op's own, each on a connection
// of its own, or one for several one-block ops), and the content bytes their
// ops may hold between them (a single larger op still goes, alone).
constexpr std::size_t kOpsAtOnce = 8;
constexpr std::uint64_t kBytesAtOnce = 64ULL << 20;

using OpUpload = tl::expected<UploadOutcome, SyncError>;
using OpSlot =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<OpUpload>)>;

// One op's upload running as a task of its own, or as one of the ops of a
// task that uploads several one-block ops. It writes into a report of its
// own, merged into the round's when the walk reaches it.
struct Running {
  PreparedOp* prepared = nullptr;
  std::uint64_t bytes = 0;
  std::shared_ptr<RoundReport> report;
  std::shared_ptr<OpSlot> slot;
  bool ends_task = true;  // the last op of its task
};

Running running_op(Batch& batch, PreparedOp& p, const boost::asio::any_io_executor& executor) {
  Running running{&p, p.op.size.value_or(0), std::make_shared<RoundReport>(), std::make_shared<OpSlot>(executor, 1)};
  if (batch.report.uploaded_ops.contains(p.op.op_id)) running.report->uploaded_ops.insert(p.op.op_id);
  return running;
}

Running start_push_op(Batch& batch, PreparedOp& p, const boost::asio::any_io_executor& executor) {
  Running running = running_op(batch, p, executor);
  auto task = [engine = borrowed(batch.engine), view = &batch.view, prepared = &p, report = running.report,
               slot = running.slot]() -> boost::asio::awaitable<void> {
    auto outcome = co_await push_op(engine, *view, *prepared, *report);
    slot->try_send(boost::system::error_code{}, std::make_shared<OpUpload>(std::move(outcome)));
  };
  auto ended = [slot = running.slot](std::exception_ptr escaped) {
    if (escaped) slot->try_send(boost::system::error_code{}, nullptr);
  };
  boost::asio::co_spawn(executor, task, ended);
  return running;
}

// One task for several one-block ops; each answer goes to its op's slot.
std::vector<Running> start_one_block_ops(Batch& batch, const std::vector<PreparedOp*>& ops,
                                         const boost::asio::any_io_executor& executor) {
  std::vector<Running> running;
  std::vector<std::shared_ptr<RoundReport>> reports;
  std::vector<RoundReport*> report_of;
  std::vector<std::shared_ptr<OpSlot>> slots;
  for (PreparedOp* p : ops) {
    running.push_back(running_op(batch, *p, executor));
    running.back().ends_task = false;
    reports.push_back(running.back().report);
    report_of.push_back(running.back().report.get());
    slots.push_back(running.back().slot);
  }
  running.back().ends_task = true;
  auto task = [engine = borrowed(batch.engine), view = &batch.view, ops, reports, report_of,
               slots]() -> boost::asio::awaitable<void> {
    auto outcomes = co_await push_one_block_ops(engine, *view, ops, report_of);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i]->try_send(boost::system::error_code{}, std::make_shared<OpUpload>(std::move(outcomes[i])));
    }
  };
  auto ended = [slots](std::exception_ptr escaped) {
    if (!escaped) return;
    for (const auto& slot : slots) slot->try_send(boost::system::error_code{}, nullptr);
  };
  boost::asio::co_spawn(executor, task, ended);
  return running;
}

// The op's answer; its report joins the round's.
boost::asio::awaitable<OpUpload> finish_push_op(Batch& batch, const Running& running) {
  auto [code, got] = co_await running.slot->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  merge_round_report(batch.report, std::move(*running.report));
  if (code || !got) co_return OpUpload(tl::unexpect, storage_error("taak afgebroken"));
  co_return std::move(*got);
}

// The uploads started ahead of the walk, in op order.
struct Uploads {
  std::deque<Running> running;
  std::uint64_t bytes = 0;  // of the running ops
  std::size_t tasks = 0;    // running
  std::size_t next = 0;     // the first op not yet started
};

// An op the walk postpones; it is not started either.
bool held_back_op(const Content& content, const PreparedOp& p) {
  return content.stop || (content.quota_full && !pure_deletion(p));
}

// Starts ops ahead of the walk while tasks and bytes allow; one-block ops go
// several to a task.
void start_more(Batch& batch, std::vector<PreparedOp>& prepared, const Content& content, Uploads& up,
                const boost::asio::any_io_executor& executor) {
  const auto fits = [&](std::uint64_t more) { return up.running.empty() || up.bytes + more <= kBytesAtOnce; };
  const auto one_block = [&](const PreparedOp& p) {
    return !held_back_op(content, p) && one_block_op(p, batch.view, batch.engine.size_limit);
  };
  while (up.next < prepared.size() && up.tasks < kOpsAtOnce && fits(prepared[up.next].op.size.value_or(0))) {
    PreparedOp& p = prepared[up.next];
    if (held_back_op(content, p)) {
      ++up.next;
      continue;
    }
    if (!one_block(p)) {
      ++up.next;
      up.running.push_back(start_push_op(batch, p, executor));
      up.bytes += up.running.back().bytes;
      ++up.tasks;
      continue;
    }
    std::vector<PreparedOp*> ops;
    std::uint64_t bytes = 0;
    while (up.next < prepared.size() && ops.size() < kOneBlockOpsAtOnce && one_block(prepared[up.next]) &&
           (ops.empty() || up.bytes + bytes + prepared[up.next].op.size.value_or(0) <= kBytesAtOnce)) {
      bytes += prepared[up.next].op.size.value_or(0);
      ops.push_back(&prepared[up.next++]);
    }
    for (Running& r : start_one_block_ops(batch, ops, executor)) up.running.push_back(std::move(r));
    up.bytes += bytes;
    ++up.tasks;
  }
}

// The answer of the op the walk reached, when it was started ahead.
boost::asio::awaitable<std::optional<OpUpload>> take_started(Batch& batch, Uploads& up, const PreparedOp& p) {
  if (up.running.empty() || up.running.front().prepared != &p) co_return std::nullopt;
  std::optional<OpUpload> outcome = co_await finish_push_op(batch, up.running.front());
  up.bytes -= up.running.front().bytes;
  if (up.running.front().ends_task) --up.tasks;
  up.running.pop_front();
  co_return outcome;
}

// Files an op by its upload's outcome: ready for the commit, postponed (a
// full quota holds back all but pure deletions, any other wait stops the
// unit), settled as no longer in progress, or failed.
boost::asio::awaitable<Done> take_outcome(Batch& batch, Content& content, PreparedOp& p, const UploadOutcome& outcome) {
  if (std::holds_alternative<UploadOutcome::Uploaded>(outcome.value)) {
    content.ready.push_back(std::move(p));
  } else if (const auto* wait = std::get_if<UploadOutcome::Wait>(&outcome.value)) {
    content.postponed.push_back(op_key(p.op));
    if (wait->kind == WaitKind::quota_full) {
      content.quota_full = true;
    } else {
      content.stop = FolderStatus{FolderStatus::Waiting{wait->kind}};
    }
  } else if (std::holds_alternative<UploadOutcome::NotUploading>(outcome.value)) {
    auto settled = co_await settle_op_not_in_progress(batch.engine, p.op, batch.report);
    if (!settled) co_return tl::unexpected(std::move(settled.error()));
  } else if (const auto* failed = std::get_if<UploadOutcome::Failed>(&outcome.value)) {
    // Named first: GCC 12 destroys a braced temporary in a co_await operand twice.
    OpOutcome outcome_failed{OpOutcome::Failed{failed->text}};
    auto recorded = co_await record_round_results(batch.engine, p.op, batch.report, batch.view.state.anchor_seq,
                                                  std::move(outcome_failed), OpState::failed);
    if (!recorded) co_return tl::unexpected(std::move(recorded.error()));
  } else {
    content.postponed.push_back(op_key(p.op));
    content.stop = std::get<UploadOutcome::UnitStatus>(outcome.value).status;
  }
  co_return Done{};
}

// Every planned op's blocks go up until the unit must stop; a full quota
// still lets pure deletions through. Several ops upload at once, ahead of the
// walk; their answers are taken in order, and an op the walk postpones after
// a stop has its answer dropped, as if it had not been sent.
boost::asio::awaitable<tl::expected<Content, SyncError>> upload(Batch& batch, std::vector<PreparedOp> prepared) {
  Content content;
  content.ready.reserve(prepared.size());
  const auto executor = co_await boost::asio::this_coro::executor;
  Uploads up;
  std::optional<SyncError> failure;
  for (PreparedOp& p : prepared) {
    start_more(batch, prepared, content, up, executor);
    std::optional<OpUpload> outcome = co_await take_started(batch, up, p);
    if (held_back_op(content, p)) {
      content.postponed.push_back(op_key(p.op));
      continue;
    }
    if (!outcome) outcome = co_await push_op(borrowed(batch.engine), batch.view, p, batch.report);
    if (!*outcome) {
      failure = std::move(outcome->error());
      break;
    }
    auto taken = co_await take_outcome(batch, content, p, **outcome);
    if (!taken) {
      failure = std::move(taken.error());
      break;
    }
  }
  // No upload outlives the walk: the ones still running hold the ops and the view.
  for (const Running& r : up.running) (void)co_await finish_push_op(batch, r);
  if (failure) co_return tl::unexpected(std::move(*failure));
  co_return content;
}

// The commit's answer, with what this round left aside.
boost::asio::awaitable<BatchEnd> finish(Batch& batch, Content content, std::vector<OpKey> deferred) {
  std::vector<OpKey> postponed = std::move(content.postponed);
  postponed.insert(postponed.end(), deferred.begin(), deferred.end());
  if (content.stop) {
    const FolderStatus stop = *content.stop;
    auto done = co_await postpone_push(batch.engine, batch.unit, std::move(content.ready), std::move(postponed), stop,
                                       batch.report);
    if (!done) co_return tl::unexpected(std::move(done.error()));
    co_return status_result(stop);
  }
  const RemapMap remaps = working_remaps(batch, content.ready);
  auto committed = co_await commit_link(batch.engine, std::move(content.ready), batch.view, remaps, batch.report,
                                        batch.unit, batch.highest_op_id, false);
  if (!committed) co_return tl::unexpected(std::move(committed.error()));
  if (std::holds_alternative<BatchResult::Done>(committed->value)) {
    if (content.quota_full) {
      const FolderStatus full{FolderStatus::Waiting{WaitKind::quota_full}};
      auto done = co_await postpone_push(batch.engine, batch.unit, {}, std::move(postponed), full, batch.report);
      if (!done) co_return tl::unexpected(std::move(done.error()));
      co_return status_result(full);
    }
    if (!deferred.empty()) co_return BatchResult{BatchResult::Again{false}};
    co_return BatchResult{BatchResult::Done{}};
  }
  if (const auto* stopped = std::get_if<BatchResult::Status>(&committed->value)) {
    const auto* waiting = std::get_if<FolderStatus::Waiting>(&stopped->status.value);
    const WaitKind kind = waiting ? waiting->kind : WaitKind::busy;
    if (!postponed.empty()) {
      auto done = co_await postpone_ops(batch.engine, batch.unit, std::move(postponed), batch.report, kind, false);
      if (!done) co_return tl::unexpected(std::move(done.error()));
    }
  }
  co_return std::move(*committed);
}

}  // namespace

boost::asio::awaitable<tl::expected<BatchResult, SyncError>> apply_outbox_batch(client::tree::UnitView& view,
                                                                                Engine& engine, RoundReport& report,
                                                                                Uuid unit) {
  Batch batch{engine, view, report, unit, {}, {}, {}, {}, {}, 0};

  auto claimed = co_await claim(batch);
  if (!claimed) co_return tl::unexpected(std::move(claimed.error()));
  if (auto* status = std::get_if<FolderStatus>(&*claimed)) co_return status_result(std::move(*status));
  PushBatch& claim_result = std::get<PushBatch>(*claimed);
  UploadSite site = upload_site(engine);
  co_await remove_spool_copies(std::move(site), std::move(claim_result.cancelled_spools));
  report_moves(batch, claim_result.moves);
  for (OutboxOp& orphan : claim_result.orphaned) {
    // Named first: GCC 12 destroys a braced temporary in a co_await operand twice.
    OpOutcome outcome{OpOutcome::Failed{std::string(kFolderNeverCreatedText)}};
    auto failed = co_await record_round_results(engine, std::move(orphan), report, batch.view.state.anchor_seq,
                                                std::move(outcome), OpState::failed);
    if (!failed) co_return tl::unexpected(std::move(failed.error()));
  }
  batch.remaps = std::move(claim_result.remaps);
  batch.ops = std::move(claim_result.ops);
  batch.keys.reserve(batch.ops.size());
  batch.earlier.reserve(batch.ops.size());
  for (const OutboxOp& op : batch.ops) {
    batch.earlier.push_back(op.effective_node_id);
    batch.keys.push_back(op_key(op));
    batch.highest_op_id = std::max(batch.highest_op_id, op.op_id);
  }
  if (batch.ops.empty()) co_return BatchResult{BatchResult::Done{}};

  auto standing = co_await settle_standing(batch);
  if (!standing) co_return tl::unexpected(std::move(standing.error()));
  if (*standing) co_return std::move(**standing);

  auto rebased = co_await settle_landed(batch);
  if (!rebased) co_return tl::unexpected(std::move(rebased.error()));
  if (batch.ops.empty()) co_return BatchResult{BatchResult::Done{}};
  if (auto lifted = co_await lift_doubt(batch); !lifted) co_return tl::unexpected(std::move(lifted.error()));
  if (*rebased) {
    if (auto read = co_await reread_staying(batch); !read) co_return tl::unexpected(std::move(read.error()));
    if (batch.ops.empty()) co_return BatchResult{BatchResult::Done{}};
  }

  auto resolution = co_await resolve(batch);
  if (!resolution) co_return tl::unexpected(std::move(resolution.error()));
  auto candidates = co_await effective_nodes(batch, *resolution);
  if (!candidates) co_return tl::unexpected(std::move(candidates.error()));
  auto planned = co_await plan(batch, *candidates);
  if (!planned) co_return tl::unexpected(std::move(planned.error()));

  auto content = co_await upload(batch, std::move(planned->prepared));
  if (!content) co_return tl::unexpected(std::move(content.error()));
  co_return co_await finish(batch, std::move(*content), std::move(planned->deferred));
}

}  // namespace lockwren::sync
