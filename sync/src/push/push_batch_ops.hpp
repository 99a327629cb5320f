#pragma once
// Transactions of a push round around its batch: reading the unit's open
// operations, re-reading a batch before its changes are built, and handing
// claimed operations back when a round does not get to the end. Each is one
// transaction on the store (writes immediate, reads deferred); every state
// change is guarded by the state it expects, so a row that another process
// moved on is left alone.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

// The unit's queued, uploading and committing ops, in op-id order.
tl::expected<std::vector<OutboxOp>, SyncError> read_queued_ops(Store& store, const Uuid& unit);
// The keys of the same ops, but a unit without a row is not_found.
tl::expected<std::vector<OpKey>, SyncError> read_unit_queued_keys(Store& store, const Uuid& unit);

// Each op that still has a row, as it reads now, with the value the caller
// carries along; ids without a row are left out. The given order is kept.
template <class T>
tl::expected<std::vector<std::pair<OutboxOp, T>>, SyncError> reload_batch_ops(
    Store& store, const std::vector<std::pair<std::int64_t, T>>& ops) {
  using Ops = std::vector<std::pair<OutboxOp, T>>;
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<Ops, SyncError> {
    Ops found;
    for (const auto& [op_id, value] : ops) {
      auto op = get_op(tx.db(), op_id);
      if (!op) return tl::unexpected(op.error());
      if (*op) found.emplace_back(std::move(**op), value);
    }
    return found;
  });
}

// The given ops that belong to a move across units (have an op_deps row).
tl::expected<std::set<std::int64_t>, SyncError> ops_in_moves(Store& store, const std::vector<std::int64_t>& op_ids);

// The move and role ("create" or "delete") of each given op that belongs to
// a move across units, by op id; ops without an op_deps row are left out.
struct MoveRole {
  std::int64_t move_id = 0;
  std::string role;
  bool operator==(const MoveRole&) const = default;
};
tl::expected<std::map<std::int64_t, MoveRole>, SyncError> read_move_roles(Store& store,
                                                                          const std::vector<std::int64_t>& op_ids);

// Claimed ops go back to the queue: uploading becomes queued, other states stay.
tl::expected<void, SyncError> requeue_ops(Store& store, const std::vector<std::int64_t>& op_ids);

struct EffectiveNode {
  Uuid node{};
  std::int64_t op_id = 0;
  std::uint8_t successor = 0;  // 0 conflict copy and the rest, 1 new id, 2 merge into a folder
};
// The nodes the ops' blocks are sealed under in this attempt; an op whose
// node changes loses its upload blocks, a missing op is skipped.
tl::expected<void, SyncError> set_effective_nodes(Store& store, const std::vector<EffectiveNode>& entries);

// Committing ops go back to uploading; other states stay.
tl::expected<void, SyncError> return_ops_to_upload(Store& store, const std::vector<std::int64_t>& op_ids);

// For an op cancelled while it was pushed: drops its upload blocks and its
// spool name. False, with nothing written, when the op is gone or not cancelled.
tl::expected<bool, SyncError> drop_cancelled_op_spool(Store& store, std::int64_t op_id);

}  // namespace lockwren::sync
