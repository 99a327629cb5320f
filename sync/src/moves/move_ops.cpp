#include "moves/move_ops.hpp"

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

}  // namespace

tl::expected<MovePlan, SyncError> read_move_plan(Store& store, const MoveRequest& request) {
  return with_read_tx(store, [&](Transaction& tx) { return check_move_plan(tx.db(), request); });
}

tl::expected<MovePlan, SyncError> prepare_move_plan(Store& store, const MoveRequest& request,
                                                    const UnitKeyRingLoader& open_ring, core::RandomSource& random) {
  auto plan = read_move_plan(store, request);
  if (!plan) return plan;
  auto ring = open_ring(plan->target);
  if (!ring) return tl::unexpected(ring.error());
  if (!*ring) return tl::unexpected(ring_unreadable_error());
  const core::FolderKey current = core::current_folder_key(**ring);
  for (auto& item : plan->items) {
    if (item.earlier_copy && !item.earlier_copy->content_differs) continue;
    if (needs_fresh_key(item, current.generation)) {
      core::Key32 node_key;
      random.fill(node_key.mutable_view());
      const core::Bytes aad = core::node_key_aad(plan->target.folder_id, item.new_id);
      item.wrapped_key = core::seal_with_folder_key(current.key, current.generation, aad, node_key, random);
      item.wrap_generation = current.generation;
    } else {
      item.wrapped_key = item.earlier_copy->copy.wrapped_node_key;
      item.wrap_generation = item.earlier_copy->copy.wrap_generation;
    }
  }
  return plan;
}

tl::expected<WrittenMove, SyncError> write_move_across(Store& store, SyncFs& fs, const MovePlan& plan,
                                                       const MoveIds& ids) {
  const std::int64_t now = store.now_ms();
  return with_write_tx(store, [&](Transaction& tx) {
    return write_move_plan(tx.db(), fs, store.spool_dir(), plan, ids.source_unit, ids.source_node, ids.target_unit,
                           ids.target_node, now);
  });
}

}  // namespace lockwren::sync
