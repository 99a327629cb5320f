/*
 * Prepares moves across units and stores them, for single moves and batches alike. Preparation
 * checks all requests in one read transaction, then opens the target units' key rings and wraps
 * the node keys after that transaction has ended. Writing puts the prepared plans into one write
 * transaction. Both halves keep the leading requests and stop at the first refusal, and the
 * single-move functions are batches of one.
 */
#include "moves/move_ops.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <lockwren/core/envelope.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

namespace {

// A copy's key can be lent only while it is sealed under the target's
// current generation with the folder key itself.
bool needs_fresh_key(const MovePlanItem& item, std::uint32_t current_generation) {
  if (!item.earlier_copy) return true;
  const NodeRow& copy = item.earlier_copy->copy;
  return copy.key_generation < current_generation || copy.appended;
}

// The node key each item carries into the target, under its current key.
void wrap_move_keys(MovePlan& plan, const core::FolderKeyRing& ring, core::RandomSource& random) {
  const core::FolderKey current = core::current_folder_key(ring);
  for (auto& item : plan.items) {
    // An unchanged earlier copy is used as it stands and needs no key. This is the same condition
    // under which move_item_needs_copy fetches no content.
    if (item.earlier_copy && !item.earlier_copy->content_differs) continue;
    if (needs_fresh_key(item, current.generation)) {
      core::Key32 node_key;
      random.fill(node_key.mutable_view());
      const core::Bytes aad = core::node_key_aad(plan.target.folder_id, item.new_id);
      item.wrapped_key = core::seal_with_folder_key(current.key, current.generation, aad, node_key, random);
      item.wrap_generation = current.generation;
    } else {
      item.wrapped_key = item.earlier_copy->copy.wrapped_node_key;
      item.wrap_generation = item.earlier_copy->copy.wrap_generation;
    }
  }
}

}  // namespace

// Checks one request and stops there: the plan it returns has no wrapped keys yet.
tl::expected<MovePlan, SyncError> read_move_plan(Store& store, const MoveRequest& request) {
  return with_read_tx(store, [&](Transaction& tx) { return check_move_plan(tx.db(), request); });
}

PreparedMoves prepare_move_plans(Store& store, const std::vector<MoveRequest>& requests,
                                 const UnitKeyRingLoader& open_ring, core::RandomSource& random) {
  PreparedMoves out;
  // One transaction for all checks, so every plan sees the same state of the store. The lambda
  // itself does not fail; a refused request is noted in out and keeps the plans before it.
  auto checked = with_read_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    std::size_t items = 0;
    for (const MoveRequest& request : requests) {
      auto plan = check_move_plan(tx.db(), request);
      if (!plan) {
        out.failure = std::move(plan.error());
        break;
      }
      items += plan->items.size();
      // The first plan is taken whatever its size, or a large move could not be made at all. Were
      // the limit 100, plans of 70 and 40 items would give a batch of the first alone, with no
      // failure set.
      if (!out.plans.empty() && items > kMoveBatchItems) break;
      out.plans.push_back(std::move(*plan));
    }
    return {};
  });
  // The transaction itself failed, so plans read in it are dropped too.
  if (!checked) return PreparedMoves{{}, std::move(checked.error())};

  // The split moves every child into one unit: its ring opens once.
  std::vector<std::pair<Uuid, core::FolderKeyRing>> rings;
  for (std::size_t i = 0; i < out.plans.size(); ++i) {
    MovePlan& plan = out.plans[i];
    auto known = std::find_if(rings.begin(), rings.end(),
                              [&](const auto& ring) { return ring.first == plan.target.folder_id; });
    if (known == rings.end()) {
      auto ring = open_ring(plan.target);
      std::optional<SyncError> failure;
      if (!ring) failure = std::move(ring.error());
      // The loader can succeed and still have no ring to give; without one no key can be wrapped,
      // so this counts as a failure.
      if (ring && !*ring) failure = ring_unreadable_error();
      if (failure) {
        // Plan i and those after it go, and the error replaces one noted by the checks, which
        // belonged to a later request.
        out.plans.resize(i);
        out.failure = std::move(*failure);
        break;
      }
      rings.emplace_back(plan.target.folder_id, std::move(**ring));
      // Adding to the vector may have moved its elements, so the iterator is taken anew.
      known = std::prev(rings.end());
    }
    wrap_move_keys(plan, known->second, random);
  }
  return out;
}

tl::expected<MovePlan, SyncError> prepare_move_plan(Store& store, const MoveRequest& request,
                                                    const UnitKeyRingLoader& open_ring, core::RandomSource& random) {
  PreparedMoves prepared = prepare_move_plans(store, {request}, open_ring, random);
  if (prepared.failure) return tl::unexpected(std::move(*prepared.failure));
  // With one request and no failure there is exactly one plan, since the item limit spares the
  // first.
  return std::move(prepared.plans.front());
}

tl::expected<WrittenMove, SyncError> write_move_across(Store& store, SyncFs& fs, const MovePlan& plan,
                                                       const MoveIds& ids) {
  WrittenMoves written = write_move_batch(store, fs, {plan}, {ids});
  if (written.failure) return tl::unexpected(std::move(*written.failure));
  return std::move(written.written.front());
}

WrittenMoves write_move_batch(Store& store, SyncFs& fs, const std::vector<MovePlan>& plans,
                              const std::vector<MoveIds>& ids) {
  // Read once, so all moves of the batch carry the same time.
  const std::int64_t now = store.now_ms();
  auto stored = with_write_tx(store, [&](Transaction& tx) -> tl::expected<WrittenMoves, SyncError> {
    WrittenMoves out;
    // Plans and ids are paired by index and must be in the same order.
    for (std::size_t i = 0; i < plans.size() && i < ids.size(); ++i) {
      const MoveIds& at = ids[i];
      auto written = write_move_plan(tx.db(), fs, store.spool_dir(), plans[i], at.source_unit, at.source_node,
                                     at.target_unit, at.target_node, now);
      if (written) {
        out.written.push_back(std::move(*written));
        continue;
      }
      // Its checks' refusals (busy, not_found) come before it writes
      // anything; after any other error the whole batch goes back.
      const SyncError& error = written.error();
      if (error.get_if<SyncError::Busy>() == nullptr && error.get_if<SyncError::NotFound>() == nullptr) {
        return tl::unexpected(error);
      }
      // The refusal travels inside a successful result, so the transaction keeps the moves already
      // written: if plan 2 is busy, plans 0 and 1 stay and the rest are not tried.
      out.failure = std::move(written.error());
      break;
    }
    return out;
  });
  // Nothing of the batch was kept, so the list is empty even if some plans had gone through before
  // the error.
  if (!stored) return WrittenMoves{{}, std::move(stored.error())};
  return std::move(*stored);
}

}  // namespace lockwren::sync
