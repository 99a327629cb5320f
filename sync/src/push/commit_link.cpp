#include "push/commit_link.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/content_link.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/push/block_upload.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/push/push_op.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "push/landing.hpp"
#include "push/push_failures.hpp"
#include "push/push_report.hpp"
#include "push/push_waits.hpp"
#include "push/reencrypt.hpp"
#include "push/settle.hpp"

namespace lockwren::sync {

// The removals started and ended; a wake-up whenever one ends. The waiter
// checks the count after each wake-up, so one buffered wake-up is enough.
struct SpoolRemovals {
  explicit SpoolRemovals(const boost::asio::any_io_executor& executor) : ended_signal(executor, 1) {}
  std::size_t started = 0;  // by the commit's own task only
  std::atomic<std::size_t> ended{0};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_signal;
};

namespace {

using CommitResult = tl::expected<BatchResult, SyncError>;
using Step = tl::expected<void, SyncError>;

BatchResult again() { return BatchResult{BatchResult::Again{true}}; }
BatchResult stop(FolderStatus status) { return BatchResult{BatchResult::Status{std::move(status)}}; }
FolderStatus waiting(WaitKind kind) { return FolderStatus{FolderStatus::Waiting{kind}}; }

// The outcome, final state and successor of an op whose link was accepted.
struct Landed {
  OpOutcome outcome;
  OpState state = OpState::done;
  std::optional<std::pair<Uuid, Uuid>> renode;
};

Landed outcome_for_link(const PreparedOp& prepared, const Uuid& unit, std::uint64_t seq) {
  if (prepared.merged_into) return {OpOutcome{OpOutcome::MergedInto{unit, *prepared.merged_into}}, OpState::done, {}};
  if (!prepared.conflict_copy) {
    return {OpOutcome{OpOutcome::Done{unit, prepared.effective_node, seq}}, OpState::done, {}};
  }
  const auto& copy = *prepared.conflict_copy;
  Landed landed{
      OpOutcome{OpOutcome::ConflictCopy{unit, copy.original, prepared.effective_node, name_text(copy.name), seq}},
      OpState::conflict,
      {}};
  if (prepared.op.kind == OpKind::Modify && prepared.effective_node != copy.original) {
    landed.renode = std::make_pair(prepared.op.node_id, prepared.effective_node);
  }
  return landed;
}

// The signer of a head: only the writer identity of the held keys.
client::tree::AccountContext head_signer(const EngineKeys& keys) {
  client::tree::AccountContext signer;
  signer.user_id = keys.user_id;
  signer.writer_id = keys.writer_id;
  signer.writer_signing_key = keys.writer_secret;
  return signer;
}

std::vector<std::int64_t> open_ids(const LinkCommit& commit) {
  std::vector<std::int64_t> ids;
  ids.reserve(commit.open.size());
  for (const auto& [op_id, prepared] : commit.open) ids.push_back(op_id);
  return ids;
}

std::vector<PreparedOp> take_open(LinkCommit& commit) {
  std::vector<PreparedOp> ops;
  ops.reserve(commit.open.size());
  for (auto& [op_id, prepared] : commit.open) ops.push_back(std::move(*prepared));
  commit.open.clear();
  return ops;
}

// The spool copies of a recorded link go while the next link goes out; the
// commit waits for every removal before it ends (see wait_for_removals).
boost::asio::awaitable<void> remove_recorded_spools(LinkCommit& commit, std::vector<std::string> spools) {
  UploadSite site = upload_site(commit.engine);
  if (!commit.removals) {
    co_await remove_spool_copies(std::move(site), std::move(spools));
    co_return;
  }
  if (spools.empty()) co_return;
  ++commit.removals->started;
  auto task = [site = std::move(site), spools = std::move(spools)]() mutable -> boost::asio::awaitable<void> {
    co_await remove_spool_copies(std::move(site), std::move(spools));
  };
  auto ended = [removals = commit.removals](std::exception_ptr) {
    removals->ended.fetch_add(1);
    removals->ended_signal.try_send(boost::system::error_code{});
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(task), std::move(ended));
}

boost::asio::awaitable<void> wait_for_removals(SpoolRemovals& removals) {
  while (removals.ended.load() < removals.started) {
    (void)co_await removals.ended_signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// Every op no group settled waits with status.
boost::asio::awaitable<Step> postpone_open(LinkCommit& commit, FolderStatus status) {
  std::vector<PreparedOp> ops = take_open(commit);
  std::vector<OpKey> keys;
  co_return co_await postpone_push(commit.engine, commit.unit, std::move(ops), std::move(keys), std::move(status),
                                   commit.report);
}

// How the commit leaves off: the ops in `returning` go back to upload, then
// every op still open waits with `postponing`, and the commit answers
// `result`.
struct CommitExit {
  std::optional<std::vector<std::int64_t>> returning;
  std::optional<FolderStatus> postponing;
  BatchResult result;
};

boost::asio::awaitable<CommitResult> leave_commit(LinkCommit& commit, CommitExit exit) {
  if (exit.returning) {
    auto back = co_await return_ops_to_upload(commit.engine, std::move(*exit.returning));
    if (!back) co_return tl::unexpected(std::move(back.error()));
  }
  if (exit.postponing) {
    auto postponed = co_await postpone_open(commit, std::move(*exit.postponing));
    if (!postponed) co_return tl::unexpected(std::move(postponed.error()));
  }
  co_return std::move(exit.result);
}

// The status to postpone with only while some op is open: with none open,
// no status is stored either.
std::optional<FolderStatus> while_any_open(const LinkCommit& commit, FolderStatus status) {
  if (commit.open.empty()) return std::nullopt;
  return status;
}

std::optional<std::int64_t> owner_of(const LinkCommit& commit, const Uuid& node) {
  auto found = commit.owners.find(node);
  if (found == commit.owners.end()) return std::nullopt;
  return found->second;
}

std::vector<std::int64_t> ops_of_group(const LinkCommit& commit, const LinkGroup& group) {
  std::vector<std::int64_t> ids;
  ids.reserve(group.entries.size() + group.removed.size());
  for (const auto& entry : group.entries) {
    if (auto owner = owner_of(commit, entry.node_id)) ids.push_back(*owner);
  }
  for (const auto& node : group.removed) {
    if (auto owner = owner_of(commit, node)) ids.push_back(*owner);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Takes an op's entries and removed ids out of a group.
void drop_op_from_group(const LinkCommit& commit, GroupInCommit& group, std::int64_t op_id) {
  auto owned = [&](const Uuid& node) { return owner_of(commit, node) == op_id; };
  std::erase_if(group.group.entries, [&](const NodeEntry& entry) { return owned(entry.node_id); });
  std::erase_if(group.group.removed, owned);
  std::erase(group.op_ids, op_id);
}

// Each listed op still open leaves the map failed with text.
boost::asio::awaitable<Step> fail_open_ops(LinkCommit& commit, const std::vector<std::int64_t>& op_ids,
                                           std::string text) {
  for (const auto op_id : op_ids) {
    auto found = commit.open.find(op_id);
    if (found == commit.open.end()) continue;
    OutboxOp op = std::move(found->second->op);
    commit.open.erase(found);
    OpOutcome failed{OpOutcome::Failed{text}};
    auto recorded = co_await record_round_results(commit.engine, std::move(op), commit.report,
                                                  commit.view.state.anchor_seq, std::move(failed), OpState::failed);
    if (!recorded) co_return recorded;
  }
  co_return Step{};
}

boost::asio::awaitable<tl::expected<GroupClaim, SyncError>> claim_group(LinkCommit& commit,
                                                                        std::vector<std::int64_t> op_ids) {
  auto claim = [unit = commit.unit, holder = commit.engine.config.holder, op_ids = std::move(op_ids)](Store& store) {
    return claim_group_ops(store, unit, holder, op_ids);
  };
  co_return co_await run_on_store(commit.engine.runtime, commit.engine.store, claim);
}

// What a group's link is sealed from, owned, so that the sealing can run on
// the pool.
struct GroupSealInput {
  std::vector<core::NodeChange> changes;
  std::vector<Uuid> removed;
  core::FolderKeyRing ring;
  core::FolderState state;
  Uuid unit{};
  core::WriterIdentity writer;
};

using SealedGroup = tl::expected<core::LinkWithPayload, std::string>;

GroupSealInput group_seal_input(const LinkCommit& commit, const LinkGroup& group, const EngineKeys& keys,
                                const core::FolderState& state) {
  core::WriterIdentity writer{keys.writer_secret, keys.user_id, keys.writer_id};
  GroupSealInput input{{}, group.removed, commit.view.key_ring, state, commit.unit, std::move(writer)};
  input.changes.reserve(group.entries.size());
  for (const auto& entry : group.entries) {
    input.changes.push_back(core::NodeChange{entry.node_id, *entry.node_key, entry.meta, entry.chunk_ids});
  }
  return input;
}

SealedGroup seal_group_input(const GroupSealInput& input) {
  const core::LoadedFolder folder{input.ring, input.state, input.unit};
  auto sealed = core::seal_content_payload(folder, input.writer, input.changes, input.removed, core::system_random());
  if (!sealed) return tl::unexpected(client_error_to_sync(client::integrity_error(sealed.error().text)));
  return std::move(*sealed);
}

SealedGroup seal_group(const LinkCommit& commit, const LinkGroup& group, const EngineKeys& keys) {
  return seal_group_input(group_seal_input(commit, group, keys, commit.view.state));
}

// A group sealed on the pool while its claim runs; none when the pool
// dropped the work.
struct GroupSealInFlight {
  explicit GroupSealInFlight(const boost::asio::any_io_executor& executor) : ended(executor, 1) {}
  std::optional<SealedGroup> sealed;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

// Sealed on top of state: the view's own, or the one a link in flight will
// leave once it is recorded.
boost::asio::awaitable<std::shared_ptr<GroupSealInFlight>> start_sealing(LinkCommit& commit, const LinkGroup& group,
                                                                         const EngineKeys& keys,
                                                                         const core::FolderState& state) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto flight = std::make_shared<GroupSealInFlight>(executor);
  auto input = std::make_shared<const GroupSealInput>(group_seal_input(commit, group, keys, state));
  auto task = [&pool = commit.engine.runtime.blocking_pool(), input, flight]() -> boost::asio::awaitable<void> {
    auto job = [input] { return seal_group_input(*input); };
    auto sealed = co_await client::run_blocking(pool, job);
    if (sealed) flight->sealed = std::move(*sealed);
  };
  auto ended = [flight](std::exception_ptr failure) {
    flight->failure = failure;
    flight->done = true;
    flight->ended.try_send(boost::system::error_code{});
  };
  boost::asio::co_spawn(executor, std::move(task), std::move(ended));
  co_return flight;
}

// The next group's link, sealed while the link before it is offered and
// recorded, on top of the state that link leaves. It is used only when the
// view reached that state and the claim kept every op of the group.
struct NextGroupSeal {
  std::shared_ptr<GroupSealInFlight> flight;
  core::FolderState state;
};

boost::asio::awaitable<std::optional<SealedGroup>> finish_sealing(GroupSealInFlight& flight) {
  while (!flight.done) {
    (void)co_await flight.ended.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (flight.failure) std::rethrow_exception(flight.failure);
  co_return std::move(flight.sealed);
}

// The reply was lost: the group's ops stay committing for the next round's
// landing check, the unit waits offline, and the rest of the batch waits too.
boost::asio::awaitable<CommitResult> reply_lost(LinkCommit& commit, const GroupInCommit& group) {
  std::uint64_t count = 0;
  for (const auto op_id : group.op_ids) {
    auto found = commit.open.find(op_id);
    if (found == commit.open.end()) continue;
    record_op_result(commit.report, found->second->op, OpOutcome{OpOutcome::Deferred{WaitKind::offline}});
    commit.open.erase(found);
    ++count;
  }
  client::log::warn(kPushTarget, kReplyLostLog, {{"ops", count}});
  auto mark = [unit = commit.unit, holder = commit.engine.config.holder](Store& store) {
    return wait_offline_if_leased(store, unit, holder);
  };
  auto marked = co_await run_on_store(commit.engine.runtime, commit.engine.store, mark);
  if (!marked) co_return tl::unexpected(std::move(marked.error()));
  CommitExit exit{std::nullopt, while_any_open(commit, waiting(WaitKind::offline)), stop(waiting(WaitKind::offline))};
  co_return co_await leave_commit(commit, std::move(exit));
}

// After an unknown block: each of the group's open ops with a spool copy is
// sealed again under a fresh key for the node it is committed as.
boost::asio::awaitable<Step> reseal_group_ops(LinkCommit& commit, const GroupInCommit& group) {
  for (const auto op_id : group.op_ids) {
    auto found = commit.open.find(op_id);
    if (found == commit.open.end() || !found->second->op.spool_name) continue;
    PreparedOp& prepared = *found->second;
    auto key = std::make_shared<const core::Key32>(core::system_random().array<32>());
    const std::uint32_t block_size = prepared.content && prepared.content->chunk_size > 0 ? prepared.content->chunk_size
                                                                                          : commit.engine.size_limit;
    UploadSite site = upload_site(commit.engine);
    auto resealed = co_await reencrypt_from_spool(std::move(site), std::move(key), prepared.effective_node, prepared.op,
                                                  commit.view.key_ring, block_size);
    if (!resealed) co_return tl::unexpected(std::move(resealed.error()));
    commit.report.rekeyed.insert(*resealed);
  }
  co_return Step{};
}

bool is_lost_reply(const client::ClientError& error) {
  return error.get<client::ClientError::Transport>() != nullptr || is_transient_server_error(error);
}

bool is_deletion(const PreparedOp& prepared) { return prepared.entries.empty() && !prepared.removed.empty(); }

// Read before the entries move to the groups.
bool is_deletion(const LinkCommit& commit, const PreparedOp& prepared) {
  return commit.deletions.contains(prepared.op.op_id);
}

}  // namespace

boost::asio::awaitable<tl::expected<void, SyncError>> record_accepted_link(LinkCommit& commit,
                                                                           const GroupInCommit& group,
                                                                           client::api::FolderHead head,
                                                                           const EngineKeys& keys) {
  commit.view.state.anchor_seq = head.seq;
  commit.view.state.anchor_hash = head.hash;
  const client::tree::AccountContext signer = head_signer(keys);
  auto published = co_await client::tree::publish_head(*commit.engine.api, signer, head, commit.unit);
  if (!published) client::log::warn(kPushTarget, kHeadNotPublishedLog, {{"seq", head.seq}});

  // The base mark of each taken op: all that is read of it below.
  std::map<std::int64_t, std::optional<std::int64_t>> taken;
  std::vector<LinkOpResult> results;
  results.reserve(group.op_ids.size());
  for (const auto op_id : group.op_ids) {
    auto found = commit.open.find(op_id);
    if (found == commit.open.end()) continue;
    PreparedOp prepared = std::move(*found->second);
    commit.open.erase(found);
    Landed landed = outcome_for_link(prepared, commit.unit, head.seq);
    if (prepared.rekeyed) commit.report.rekeyed.insert(rekeyed_node(commit.unit, prepared.effective_node));
    results.push_back(LinkOpResult{std::move(prepared.op), landed.state, std::move(landed.outcome), std::nullopt,
                                   landed.renode, std::nullopt});
    taken.emplace(op_id, prepared.base_mark);
  }

  std::vector<LinkRebase> rebase;
  auto add_rebase = [&](const Uuid& node, std::optional<Hash32> content_hash) {
    auto owner = owner_of(commit, node);
    if (!owner) return;
    auto found = taken.find(*owner);
    if (found == taken.end() || !found->second) return;
    const RebaseEntry entry{node, static_cast<std::uint64_t>(*found->second), head.seq, content_hash};
    for (auto& alias : remap_aliases(entry, commit.remaps)) rebase.push_back(LinkRebase{*owner, std::move(alias)});
  };
  for (const auto& entry : group.group.entries) add_rebase(entry.node_id, entry.meta.content_hash);
  for (const auto& node : group.group.removed) add_rebase(node, std::nullopt);

  // Shared, not copied: the job is copied on its way to the pool.
  auto shared_results = std::make_shared<const std::vector<LinkOpResult>>(std::move(results));
  auto shared_rebase = std::make_shared<const std::vector<LinkRebase>>(std::move(rebase));
  auto record = [unit = commit.unit, seq = head.seq, bound = commit.highest_op_id, shared_results,
                 shared_rebase](Store& store) {
    return record_committed_link(store, unit, seq, bound, *shared_results, *shared_rebase);
  };
  auto committed = co_await run_on_store(commit.engine.runtime, commit.engine.store, record);
  if (!committed) co_return tl::unexpected(std::move(committed.error()));
  // Only read from here on: the job may still hold its share.
  const std::vector<LinkOpResult>& recorded = *shared_results;

  for (auto& notice : committed->notices) add_move_notice(commit.report, std::move(notice));
  std::vector<std::string> spools;
  std::vector<std::string> large_spools;
  for (const auto& result : recorded) {
    if (!committed->not_overwritten.contains(result.op.op_id) && result.op.spool_name) {
      const bool large = result.op.size && *result.op.size >= kSpoolSetAsideBytes;
      (large ? large_spools : spools).push_back(*result.op.spool_name);
    }
  }
  co_await set_spool_copies_aside(upload_site(commit.engine), std::move(large_spools));
  co_await remove_recorded_spools(commit, std::move(spools));
  for (const auto& result : recorded) {
    if (committed->not_overwritten.contains(result.op.op_id)) {
      record_op_result(commit.report, result.op, OpOutcome{OpOutcome::Deferred{WaitKind::busy}});
      continue;
    }
    record_op_result(commit.report, result.op, result.outcome);
  }
  client::log::info(kPushTarget, kLinkRecordedLog, {{"seq", head.seq}});
  co_return tl::expected<void, SyncError>{};
}

namespace {

// A batch's changes, moved out of its ops on their way to the groups.
struct BatchChanges {
  std::vector<NodeEntry> entries;
  std::vector<Uuid> removed;
};

// The commit holds the batch's ops, all open, each node owned by the last op
// that names it. The entries move to the groups rather than being copied:
// nothing reads an op's entries after this but is_deletion, which is noted
// here.
BatchChanges hold_ops(LinkCommit& commit, std::vector<PreparedOp> prepared) {
  std::size_t entry_count = 0;
  std::size_t removed_count = 0;
  for (const auto& op : prepared) {
    entry_count += op.entries.size();
    removed_count += op.removed.size();
  }
  BatchChanges changes;
  changes.entries.reserve(entry_count);
  changes.removed.reserve(removed_count);
  commit.owners.reserve(entry_count + removed_count);
  commit.held = std::move(prepared);
  for (auto& op : commit.held) {
    const std::int64_t op_id = op.op.op_id;
    if (is_deletion(op)) {
      commit.deletions.insert(op_id);
    } else {
      commit.deletions.erase(op_id);
    }
    for (auto& entry : op.entries) {
      commit.owners.insert_or_assign(entry.node_id, op_id);
      changes.entries.push_back(std::move(entry));
    }
    op.entries.clear();
    for (const auto& node : op.removed) {
      changes.removed.push_back(node);
      commit.owners.insert_or_assign(node, op_id);
    }
    commit.open.insert_or_assign(op_id, &op);
  }
  return changes;
}

// A batch too large to group fails every op; any other error ends the commit.
boost::asio::awaitable<CommitResult> fail_ungrouped(LinkCommit& commit, SyncError error) {
  if (error.kind() != SyncErrorKind::too_large) co_return tl::unexpected(std::move(error));
  const std::vector<std::int64_t> all = open_ids(commit);
  auto failed = co_await fail_open_ops(commit, all, sync_error_text(error));
  if (!failed) co_return tl::unexpected(std::move(failed.error()));
  co_return BatchResult{BatchResult::Done{}};
}

// The groups with their ops. An entry that fits no link fails its own op;
// the op's other changes go out of the groups with it.
boost::asio::awaitable<tl::expected<std::vector<GroupInCommit>, SyncError>> groups_in_commit(LinkCommit& commit,
                                                                                             LinkGrouping grouping) {
  std::vector<GroupInCommit> groups;
  for (auto& group : grouping.groups) groups.push_back(GroupInCommit{std::move(group), {}});
  for (const auto& refused : grouping.refused) {
    auto owner = owner_of(commit, refused.node_id);
    if (!owner) continue;
    for (auto& group : groups) drop_op_from_group(commit, group, *owner);
    const std::vector<std::int64_t> failing{*owner};
    auto failed = co_await fail_open_ops(commit, failing, refused.text);
    if (!failed) co_return tl::unexpected(std::move(failed.error()));
  }
  for (auto& group : groups) group.op_ids = ops_of_group(commit, group.group);
  co_return groups;
}

// The claim took these ops out of the group: each still open is settled as
// no longer in progress.
boost::asio::awaitable<Step> settle_gone_ops(LinkCommit& commit, GroupInCommit& group,
                                             const std::vector<std::int64_t>& gone) {
  for (const auto op_id : gone) {
    auto found = commit.open.find(op_id);
    if (found != commit.open.end()) {
      OutboxOp op = std::move(found->second->op);
      commit.open.erase(found);
      auto settled = co_await settle_op_not_in_progress(commit.engine, std::move(op), commit.report);
      if (!settled) co_return tl::unexpected(std::move(settled.error()));
    }
    drop_op_from_group(commit, group, op_id);
  }
  co_return Step{};
}

// What a group answers: the commit's result when the group ends it, else
// none and the next group follows.
using GroupEnd = tl::expected<std::optional<BatchResult>, SyncError>;

GroupEnd next_group() { return GroupEnd(std::optional<BatchResult>()); }

GroupEnd ends_commit(CommitResult result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  return GroupEnd(std::move(*result));
}

// The quota refused the link and the batch has deletions: the group's ops go
// back to upload, the open ops but the deletions wait for room, and the
// deletions go out apart in a commit of their own, which takes the writer
// lock itself.
boost::asio::awaitable<CommitResult> commit_deletions_apart(LinkCommit& commit, const GroupInCommit& group,
                                                            client::AsyncMutex::Guard& writer_lock) {
  client::log::warn(kPushTarget, kQuotaDeletionsApartLog);
  std::vector<std::int64_t> returning = group.op_ids;
  auto back = co_await return_ops_to_upload(commit.engine, std::move(returning));
  if (!back) co_return tl::unexpected(std::move(back.error()));
  std::vector<PreparedOp> deletions;
  std::vector<PreparedOp> rest;
  for (auto& op : take_open(commit)) (is_deletion(commit, op) ? deletions : rest).push_back(std::move(op));
  if (!rest.empty()) {
    std::vector<OpKey> no_keys;
    auto postponed = co_await postpone_push(commit.engine, commit.unit, std::move(rest), std::move(no_keys),
                                            waiting(WaitKind::quota_full), commit.report);
    if (!postponed) co_return tl::unexpected(std::move(postponed.error()));
  }
  if (deletions.empty()) co_return stop(waiting(WaitKind::quota_full));
  writer_lock.release();
  auto inner = co_await commit_link(commit.engine, std::move(deletions), commit.view, commit.remaps, commit.report,
                                    commit.unit, commit.highest_op_id, true);
  if (!inner) co_return inner;
  if (!std::holds_alternative<BatchResult::Done>(inner->value)) co_return inner;
  co_return stop(waiting(WaitKind::quota_full));
}

// The server refused the group's link: a chain conflict or an unknown block
// sends every open op back to upload for another try; a lost reply, a wait
// or a full quota stops the unit; any other refusal fails the group's ops.
boost::asio::awaitable<GroupEnd> handle_refusal(LinkCommit& commit, const GroupInCommit& group,
                                                const client::ClientError& error, bool apart,
                                                client::AsyncMutex::Guard& writer_lock) {
  if (is_chain_rejected_unknown_block(error)) {
    client::log::warn(kPushTarget, kUnknownBlockLog);
    auto resealed = co_await reseal_group_ops(commit, group);
    if (!resealed) co_return tl::unexpected(std::move(resealed.error()));
    CommitExit exit{open_ids(commit), std::nullopt, again()};
    auto left = co_await leave_commit(commit, std::move(exit));
    co_return ends_commit(std::move(left));
  }
  if (is_lost_reply(error)) {
    auto left = co_await reply_lost(commit, group);
    co_return ends_commit(std::move(left));
  }

  const auto kind = push_failure_kind(error);
  if (kind && (*kind != WaitKind::quota_full || apart)) {
    client::log::warn(kPushTarget, kLinkRefusedLog, {{"status", wait_kind_name(*kind)}});
    CommitExit exit{group.op_ids, waiting(*kind), stop(waiting(*kind))};
    auto left = co_await leave_commit(commit, std::move(exit));
    co_return ends_commit(std::move(left));
  }
  if (kind) {
    auto left = co_await commit_deletions_apart(commit, group, writer_lock);
    co_return ends_commit(std::move(left));
  }

  client::log::warn(kPushTarget, kLinkRefusedOpsFailLog);
  std::string text = client_error_to_sync(error);
  auto failed = co_await fail_open_ops(commit, group.op_ids, std::move(text));
  if (!failed) co_return tl::unexpected(std::move(failed.error()));
  co_return next_group();
}

// The server's answer to the group's link. An accepted link is recorded.
boost::asio::awaitable<GroupEnd> handle_offer_answer(LinkCommit& commit, const GroupInCommit& group,
                                                     client::ClientResult<client::tree::OfferOutcome> offered,
                                                     const EngineKeys& keys, bool apart,
                                                     client::AsyncMutex::Guard& writer_lock) {
  if (!offered) co_return co_await handle_refusal(commit, group, offered.error(), apart, writer_lock);
  if (std::holds_alternative<client::tree::OfferConflict>(*offered)) {
    client::log::info(kPushTarget, kChainConflictLog);
    CommitExit exit{open_ids(commit), std::nullopt, again()};
    auto left = co_await leave_commit(commit, std::move(exit));
    co_return ends_commit(std::move(left));
  }
  const auto head = std::get<client::tree::OfferAccepted>(*offered).head;
  auto recorded = co_await record_accepted_link(commit, group, head, keys);
  if (!recorded) co_return tl::unexpected(std::move(recorded.error()));
  co_return next_group();
}

// One group: its ops are claimed while its link is sealed on the pool (or
// was sealed ahead while the link before it was in flight), and the link is
// offered while the next group's link is sealed ahead. A claim that takes
// ops out of the group has the link sealed again; a link that cannot be
// sealed fails the group's ops.
boost::asio::awaitable<GroupEnd> commit_group(LinkCommit& commit, GroupInCommit& group, std::size_t index,
                                              std::size_t total, const EngineKeys& keys, bool apart,
                                              client::AsyncMutex::Guard& writer_lock, GroupInCommit* next,
                                              std::optional<NextGroupSeal>& ahead) {
  std::shared_ptr<GroupSealInFlight> sealing;
  if (ahead && ahead->state == commit.view.state) sealing = std::move(ahead->flight);
  ahead.reset();
  if (!sealing) sealing = co_await start_sealing(commit, group.group, keys, commit.view.state);
  std::vector<std::int64_t> claiming = group.op_ids;
  auto claimed = co_await claim_group(commit, std::move(claiming));
  auto early = co_await finish_sealing(*sealing);
  if (!claimed) co_return tl::unexpected(std::move(claimed.error()));
  if (auto* status = std::get_if<FolderStatus>(&*claimed)) {
    CommitExit exit{std::nullopt, *status, stop(*status)};
    auto left = co_await leave_commit(commit, std::move(exit));
    co_return ends_commit(std::move(left));
  }
  const auto& gone = std::get<std::vector<std::int64_t>>(*claimed);
  if (!gone.empty()) early.reset();
  auto settled = co_await settle_gone_ops(commit, group, gone);
  if (!settled) co_return tl::unexpected(std::move(settled.error()));
  if (group.group.entries.empty() && group.group.removed.empty()) co_return next_group();

  SealedGroup sealed = early ? std::move(*early) : seal_group(commit, group.group, keys);
  if (!sealed) {
    std::string text = std::move(sealed.error());
    auto failed = co_await fail_open_ops(commit, group.op_ids, std::move(text));
    if (!failed) co_return tl::unexpected(std::move(failed.error()));
    co_return next_group();
  }
  if (next && !next->op_ids.empty()) {
    core::FolderState after = commit.view.state;
    after.anchor_seq = sealed->link.change.seq;
    after.anchor_hash = core::link_hash(sealed->link);
    auto flight = co_await start_sealing(commit, next->group, keys, after);
    ahead = NextGroupSeal{std::move(flight), std::move(after)};
  }
  client::log::debug(kPushTarget, kOfferingLinkLog,
                     {{"group", static_cast<std::uint64_t>(index + 1)},
                      {"total", static_cast<std::uint64_t>(total)},
                      {"entries", static_cast<std::uint64_t>(group.group.entries.size())},
                      {"removed", static_cast<std::uint64_t>(group.group.removed.size())}});
  auto offered = co_await client::tree::offer_link(*commit.engine.api, sealed->link, std::move(sealed->payload),
                                                   commit.unit);
  co_return co_await handle_offer_answer(commit, group, std::move(offered), keys, apart, writer_lock);
}

boost::asio::awaitable<tl::expected<BatchResult, SyncError>> commit_groups(
    Engine& engine, std::vector<PreparedOp> prepared, client::tree::UnitView& view, const RemapMap& remaps,
    RoundReport& report, Uuid unit, std::int64_t highest_op_id, bool apart, std::shared_ptr<SpoolRemovals> removals) {
  LinkCommit commit{engine, view, remaps, report, unit, highest_op_id, {}, {}, std::move(removals), {}, {}};
  BatchChanges changes = hold_ops(commit, std::move(prepared));
  auto grouping = group_link_entries(std::move(changes.entries), std::move(changes.removed));
  if (!grouping) co_return co_await fail_ungrouped(commit, std::move(grouping.error()));
  auto groups = co_await groups_in_commit(commit, std::move(*grouping));
  if (!groups) co_return tl::unexpected(std::move(groups.error()));

  co_await engine.keys.mutex.lock();
  auto writer_lock = engine.keys.mutex.adopt();
  const EngineKeys& keys = engine.keys.value;
  const std::size_t total = groups->size();
  std::optional<NextGroupSeal> ahead;
  for (std::size_t index = 0; index < total; ++index) {
    GroupInCommit& group = (*groups)[index];
    if (group.op_ids.empty()) continue;
    GroupInCommit* next = index + 1 < total ? &(*groups)[index + 1] : nullptr;
    auto ended = co_await commit_group(commit, group, index, total, keys, apart, writer_lock, next, ahead);
    if (!ended) co_return tl::unexpected(std::move(ended.error()));
    if (*ended) co_return std::move(**ended);
  }
  writer_lock.release();
  CommitExit exit{std::nullopt, while_any_open(commit, waiting(WaitKind::busy)), BatchResult{BatchResult::Done{}}};
  co_return co_await leave_commit(commit, std::move(exit));
}

}  // namespace

boost::asio::awaitable<tl::expected<BatchResult, SyncError>> commit_link(
    Engine& engine, std::vector<PreparedOp> prepared, client::tree::UnitView& view, const RemapMap& remaps,
    RoundReport& report, Uuid unit, std::int64_t highest_op_id, bool apart) {
  auto removals = std::make_shared<SpoolRemovals>(co_await boost::asio::this_coro::executor);
  auto result = co_await commit_groups(engine, std::move(prepared), view, remaps, report, unit, highest_op_id, apart,
                                       removals);
  co_await wait_for_removals(*removals);
  co_return result;
}

}  // namespace lockwren::sync
