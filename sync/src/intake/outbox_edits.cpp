/*
 * Turns deletions and renames into outbox ops. For a node that has a row, an op is written with
 * the caller's base version. Without a row, enqueue_delete and enqueue_rename ask classify_node_op
 * about its creation: one still queued is cancelled or rewritten in place, a failed one gets an op
 * built from the creation's own fields. enqueue_delete_tree needs the row and queues the whole
 * subtree in one write transaction.
 */
#include <lockwren/sync/intake/outbox_edits.hpp>

#include <set>
#include <string>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/intake/queue_ops.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

namespace {

SyncError busy(const Uuid& unit) { return SyncError(SyncError::Busy{unit}); }

// Needs context.node to be present; callers test that first.
bool is_unit_root(const UnitContext& context, const Uuid& node) {
  return !context.node->parent_id || context.root_node == node;
}

// Nodes whose deletion is queued, uploading or committing.
sqlite::Result<std::set<Uuid>> pending_deletions(sqlite::Connection& db, const Uuid& unit) {
  auto ops = list_unfinished_ops(db, unit);
  if (!ops) return tl::unexpected(ops.error());
  std::set<Uuid> nodes;
  for (const auto& op : *ops) {
    if (op.kind == OpKind::Delete && is_pending(op.state)) nodes.insert(op.node_id);
  }
  return nodes;
}

// A creation below the folder that is still on its way (or failed, or done
// with an outcome the unit has not caught up with) keeps it from going.
sqlite::Result<bool> creations_hold_folder(sqlite::Connection& db, const Uuid& unit, const Uuid& folder) {
  auto creates = list_unlanded_creates_under(db, unit, folder);
  if (!creates) return tl::unexpected(creates.error());
  for (const auto& op : *creates) {
    // These creations do not hold the folder. A done one does so only while its outcome is
    // unsettled, and in any other state it holds at once.
    if (op.state == OpState::conflict || op.state == OpState::cancelled) continue;
    if (op.state != OpState::done) return true;
    auto unsettled = outcome_unsettled_in_unit(db, op);
    if (!unsettled) return tl::unexpected(unsettled.error());
    if (*unsettled) return true;
  }
  return false;
}

OutboxOp delete_op(const Uuid& unit, const Uuid& node, std::uint64_t base_version, const std::optional<Uuid>& parent,
                   core::Bytes name, std::int64_t now_ms) {
  OutboxOp op = new_outbox_op(unit, node, OpKind::Delete, now_ms);
  op.base_version = base_version;
  op.parent_id = parent;
  op.name = std::move(name);
  return op;
}

tl::expected<std::int64_t, SyncError> write_single_delete(const QueueSite& site, const OutboxOp& op) {
  auto op_id = write_delete_op(site.store, op);
  if (op_id) client::log::debug(kOutboxTarget, "verwijdering in de outbox", {{"op_id", *op_id}});
  return op_id;
}

tl::expected<std::int64_t, SyncError> write_rename(const QueueSite& site, const OutboxOp& op) {
  auto op_id = insert_queued_op(site, op, std::nullopt);
  if (op_id) client::log::debug(kOutboxTarget, "hernoeming in de outbox", {{"op_id", *op_id}});
  return op_id;
}

}  // namespace

// Returns the new op ids with contents before their folder and the item itself last, or an empty
// list if its deletion is already pending. The walk, the tests and the inserts share one
// transaction, so they work on the same rows.
tl::expected<std::vector<std::int64_t>, SyncError> enqueue_delete_tree(const QueueSite& site, const Item& item,
                                                                       std::uint64_t base_version) {
  const auto& [unit, node] = item;
  const std::int64_t now = site.store.now_ms();
  auto queued = with_write_tx(site.store, [&](Transaction& tx) -> tl::expected<std::vector<std::int64_t>, SyncError> {
    auto& db = tx.db();
    auto context = load_unit_and_node(db, unit, node);
    if (!context) return tl::unexpected(context.error());
    // A node without a row is NotFound only when it is absent altogether; otherwise the answer is
    // Busy, so that the caller can try again.
    if (!context->node) {
      auto presence = node_presence(db, unit, node);
      if (!presence) return tl::unexpected(presence.error());
      if (*presence == Presence::absent) return tl::unexpected(SyncError(SyncError::NotFound{}));
      return tl::unexpected(busy(unit));
    }
    if (is_unit_root(*context, node)) return tl::unexpected(invalid_name_error(std::string(kRootNotDeletableText)));
    auto pending = pending_deletions(db, unit);
    if (!pending) return tl::unexpected(pending.error());
    if (pending->contains(node)) return std::vector<std::int64_t>{};

    // Depth first with a stack, so every node is listed after its contents.
    struct Work {
      NodeRow row;
      // The caller's base version for the item itself, and for everything below it the version of
      // its own row.
      std::uint64_t base = 0;
      // Set when the folder is put back beneath its children; the second time it comes off the
      // stack its contents have been listed.
      bool expanded = false;
    };
    // If R holds folder A and file b, and A holds c, then b comes off first, next A is put back
    // under c, and the list becomes b, c, A, R.
    std::vector<Work> stack{{*context->node, base_version, false}};
    std::vector<std::pair<NodeRow, std::uint64_t>> deletions;
    while (!stack.empty()) {
      Work work = std::move(stack.back());
      stack.pop_back();
      // A mount is deleted as a single item; its contents are not walked.
      if (work.row.kind != kFolderKind || work.row.mount || work.expanded) {
        deletions.emplace_back(std::move(work.row), work.base);
        continue;
      }
      auto held = creations_hold_folder(db, unit, work.row.node_id);
      if (!held) return tl::unexpected(held.error());
      if (*held) return tl::unexpected(busy(unit));
      auto children = live_children(db, unit, work.row.node_id);
      if (!children) return tl::unexpected(children.error());
      // Goes on the stack before the children, so that it comes off after them. The row is moved
      // from here, so its id had to be used above.
      stack.push_back(Work{std::move(work.row), work.base, true});
      for (auto& child : *children) {
        // A child that is already being deleted is passed over together with everything below it.
        if (pending->contains(child.node_id)) continue;
        const std::uint64_t version = child.version;
        stack.push_back(Work{std::move(child), version, false});
      }
    }

    std::vector<std::int64_t> op_ids;
    for (auto& [row, base] : deletions) {
      // An item that takes part in a move is left to that move, and the whole tree deletion is
      // refused.
      auto moving = count_move_deps_for_node(db, unit, row.node_id);
      if (!moving) return tl::unexpected(moving.error());
      if (*moving) return tl::unexpected(busy(unit));
      auto op_id = insert_op(db, delete_op(unit, row.node_id, base, row.parent_id, std::move(row.name), now));
      if (!op_id) return tl::unexpected(op_id.error());
      // Each op, the item's own included, carries the item as group root; cancelling the deletion
      // later finds the rest of the tree by it.
      if (auto grouped = set_delete_group_root(db, *op_id, node); !grouped) return tl::unexpected(grouped.error());
      op_ids.push_back(*op_id);
    }
    return op_ids;
  });
  if (queued && !queued->empty()) {
    client::log::debug(kOutboxTarget, "boom verwijderd in de outbox", {{"aantal", queued->size()}});
  }
  return queued;
}

// Returns the id of the new Delete op, or the id of the creation when cancelling that was enough
// and no Delete was written.
tl::expected<std::int64_t, SyncError> enqueue_delete(const QueueSite& site, const Item& item,
                                                     std::uint64_t base_version) {
  const auto& [unit, node] = item;
  auto context = with_read_tx(site.store, [&](Transaction& tx) { return load_unit_and_node(tx.db(), unit, node); });
  if (!context) return tl::unexpected(context.error());
  if (context->node) {
    if (is_unit_root(*context, node)) return tl::unexpected(invalid_name_error(std::string(kRootNotDeletableText)));
    return write_single_delete(
        site, delete_op(unit, node, base_version, context->node->parent_id, context->node->name, site.store.now_ms()));
  }
  auto pending = classify_node_op(site.store, unit, node);
  if (!pending) return tl::unexpected(pending.error());
  switch (pending->kind) {
    case NodeOpClass::Kind::none: return tl::unexpected(no_create_answer(*pending, unit));
    case NodeOpClass::Kind::failed_create: {
      // There is no row to read, so parent and name come from the failed creation; a missing name
      // becomes an empty one.
      const OutboxOp& create = *pending->op;
      return write_single_delete(site, delete_op(unit, node, base_version, create.parent_id,
                                                 create.name.value_or(core::Bytes{}), site.store.now_ms()));
    }
    case NodeOpClass::Kind::queued_create: break;
  }
  const std::int64_t create_id = pending->op->op_id;
  // The classification was read before this transaction, so the creation may have left the queue
  // since. An empty outer answer means that it was not cancelled and gives Busy; the inner
  // optional is the spool file to remove, if there is one.
  auto cancelled = with_write_tx(site.store, [&](Transaction& tx) { return cancel_queued_op(tx.db(), create_id); });
  if (!cancelled) return tl::unexpected(cancelled.error());
  if (!*cancelled) return tl::unexpected(busy(unit));
  if (**cancelled) {
    if (auto removed = remove_spool_file(site.store, site.fs, ***cancelled); !removed) {
      return tl::unexpected(removed.error());
    }
  }
  client::log::debug(kOutboxTarget, "nooit verzonden aanmaak geannuleerd", {{"op_id", create_id}});
  return create_id;
}

// Covers both a new name and a new folder within the same unit; a destination in another unit is
// refused. A creation still queued is rewritten instead, and then its own id is returned and
// base_version plays no part.
tl::expected<std::int64_t, SyncError> enqueue_rename(const QueueSite& site, const Item& item,
                                                     std::uint64_t base_version, const Item& destination,
                                                     core::ByteView new_name) {
  const auto& [unit, node] = item;
  const std::string_view name_text(reinterpret_cast<const char*>(new_name.data()), new_name.size());
  if (auto valid = validate_name(name_text); !valid) return tl::unexpected(valid.error());
  if (destination.first != unit) return tl::unexpected(invalid_name_error(std::string(kMoveIntoSharedText)));
  auto target = check_move_within_unit(site.store, unit, node, destination.second);
  if (!target) return tl::unexpected(target.error());
  OutboxOp rename = new_outbox_op(unit, node, OpKind::Rename, site.store.now_ms());
  rename.base_version = base_version;
  rename.parent_id = target->parent;
  rename.name = core::Bytes(new_name.begin(), new_name.end());
  if (const auto& row = target->item.node) {
    if (is_unit_root(target->item, node)) return tl::unexpected(invalid_name_error(std::string(kRootNotMovableText)));
    // The op takes the node's wrapped key and generation along unchanged.
    rename.wrapped_node_key = row->wrapped_node_key;
    rename.wrap_generation = row->wrap_generation;
    return write_rename(site, rename);
  }
  auto pending = classify_node_op(site.store, unit, node);
  if (!pending) return tl::unexpected(pending.error());
  switch (pending->kind) {
    case NodeOpClass::Kind::none: return tl::unexpected(no_create_answer(*pending, unit));
    case NodeOpClass::Kind::failed_create:
      rename.wrapped_node_key = pending->op->wrapped_node_key;
      // A creation without a generation counts as generation 0.
      rename.wrap_generation = pending->op->wrap_generation.value_or(0);
      return write_rename(site, rename);
    case NodeOpClass::Kind::queued_create: break;
  }
  // The prepared Rename op is dropped here: the queued creation itself gets the new parent and
  // name. An empty answer means it could no longer be rewritten, hence Busy.
  auto rewritten = rename_queued_op(site.store, pending->op->op_id, target->parent, new_name);
  if (!rewritten) return tl::unexpected(rewritten.error());
  if (!*rewritten) return tl::unexpected(busy(unit));
  return pending->op->op_id;
}

}  // namespace lockwren::sync
