/*
 * Collects the rows behind one answer, such as an item, a folder's children, a parent, open
 * operations or a whole unit. Functions that take a Store open one read transaction for all their
 * lookups, while those that take a connection run in the caller's. A node row is preferred, and an
 * outbox create stands in when there is none. Mounts are crossed in both directions:
 * `list_children` goes down from a mount point into the mounted unit, and `resolve_parent_key`
 * goes up from a unit's root to its mount point.
 */
#include <lockwren/sync/reads/facade_reads.hpp>

#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

namespace {

// Adds the number of active operations to a node row. The count is taken before `node` is moved
// into the result, since it needs the ids in it.
sqlite::Result<NodeItemRows> node_item(sqlite::Connection& db, NodeRow node, std::optional<Uuid> root_node) {
  auto active = count_active_ops_for_node(db, node.folder_id, node.node_id);
  if (!active) return tl::unexpected(active.error());
  return NodeItemRows{std::move(node), root_node, *active};
}

// Keeps stored nodes and waiting creates in separate lists for the caller to combine. Both are
// read in the same transaction, so they show the same moment even if an operation finishes
// meanwhile.
sqlite::Result<ChildRows> child_rows(sqlite::Connection& db, const Uuid& unit, const Uuid& folder,
                                     std::optional<Uuid> root_node) {
  auto nodes = live_children(db, unit, folder);
  if (!nodes) return tl::unexpected(nodes.error());
  auto pending = list_pending_creates_under(db, unit, folder);
  if (!pending) return tl::unexpected(pending.error());
  return ChildRows{unit, root_node, std::move(*nodes), std::move(*pending)};
}

}  // namespace

// Decides whether a create may stand in for a node that has no row. An operation of another kind
// never may, and one that is neither done, in conflict nor cancelled always may. One in those
// three states may do so only while its outcome is unsettled in the unit.
sqlite::Result<bool> create_op_describes_item(sqlite::Connection& db, const OutboxOp& op) {
  if (!is_creating(op.kind)) return false;
  if (op.state == OpState::done || op.state == OpState::conflict || op.state == OpState::cancelled) {
    return outcome_unsettled_in_unit(db, op);
  }
  return true;
}

sqlite::Result<std::optional<NodeRow>> mount_point_of(sqlite::Connection& db, const Uuid& unit) {
  auto points = mount_points_of_unit(db, unit);
  if (!points) return tl::unexpected(points.error());
  for (auto& point : *points) {
    // A mount of the unit inside itself is passed over, because it would make the unit its own
    // parent. The first remaining point wins if there are several.
    if (point.folder_id != unit) return std::optional<NodeRow>(std::move(point));
  }
  return std::optional<NodeRow>{};
}

tl::expected<std::optional<OutboxOp>, SyncError> read_op(Store& store, std::int64_t op_id) {
  return with_read_tx(store, [&](Transaction& tx) { return get_op(tx.db(), op_id); });
}

tl::expected<std::optional<NodeRow>, SyncError> read_node(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) { return get_node(tx.db(), unit, node); });
}

tl::expected<std::optional<std::pair<Uuid, Uuid>>, SyncError> read_moved_origin(Store& store, const Uuid& unit,
                                                                                const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) { return moved_from(tx.db(), unit, node); });
}

// Returns either a node with its operation count or the create that stands in for it, so callers
// must handle both alternatives of `ItemRows`. An empty optional means that neither describes the
// item.
tl::expected<std::optional<ItemRows>, SyncError> describe_item(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<ItemRows>, SyncError> {
    auto& db = tx.db();
    auto row = get_node(db, unit, node);
    if (!row) return tl::unexpected(row.error());
    if (*row) {
      auto root = unit_root_node(db, unit);
      if (!root) return tl::unexpected(root.error());
      auto item = node_item(db, std::move(**row), *root);
      if (!item) return tl::unexpected(item.error());
      return std::optional<ItemRows>(std::move(*item));
    }
    auto create = latest_create_for_node(db, unit, node);
    if (!create) return tl::unexpected(create.error());
    if (!*create) return std::optional<ItemRows>{};
    auto describes = create_op_describes_item(db, **create);
    if (!describes) return tl::unexpected(describes.error());
    // A create that no longer describes the item is treated as if it were not there, which gives
    // an empty answer and no error.
    if (!*describes) return std::optional<ItemRows>{};
    return std::optional<ItemRows>(std::move(**create));
  });
}

// Goes from the stored root unit to its root node and then to that node's row. The answer is empty
// if any of the three is missing, as can happen before the root unit's content is stored; only a
// failed read is an error.
tl::expected<std::optional<NodeItemRows>, SyncError> describe_root_item(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<NodeItemRows>, SyncError> {
    auto& db = tx.db();
    auto unit = stored_root_folder(db);
    if (!unit) return tl::unexpected(unit.error());
    if (!*unit) return std::optional<NodeItemRows>{};
    auto root = unit_root_node(db, **unit);
    if (!root) return tl::unexpected(root.error());
    if (!*root) return std::optional<NodeItemRows>{};
    auto row = get_node(db, **unit, **root);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<NodeItemRows>{};
    auto item = node_item(db, std::move(**row), *root);
    if (!item) return tl::unexpected(item.error());
    return std::optional<NodeItemRows>(std::move(*item));
  });
}

// Translates a unit's root into the place where the unit is mounted. If unit U has root R and is
// mounted as node M in folder P, then (U, R) becomes (P, M), while (U, X) comes back unchanged.
tl::expected<std::pair<Uuid, Uuid>, SyncError> resolve_parent_key(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::pair<Uuid, Uuid>, SyncError> {
    auto root = unit_root_node(tx.db(), unit);
    if (!root) return tl::unexpected(root.error());
    // `*root` is an optional, and an empty one equals no node, so a unit without a known root
    // returns the key as given. A root without a mount point does the same.
    if (*root == node) {
      auto point = mount_point_of(tx.db(), unit);
      if (!point) return tl::unexpected(point.error());
      if (*point) return std::pair{(*point)->folder_id, (*point)->node_id};
    }
    return std::pair{unit, node};
  });
}

// Tries the sources in order: an ordinary stored node, a stored mount, and last a node known only
// from the outbox. The unit in the returned `ChildRows` is the one the children belong to, which
// for a mount differs from the unit asked for.
tl::expected<ChildRows, SyncError> list_children(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<ChildRows, SyncError> {
    auto& db = tx.db();
    auto row = get_node(db, unit, node);
    if (!row) return tl::unexpected(row.error());
    if (*row && !(*row)->mount) {
      auto root = unit_root_node(db, unit);
      if (!root) return tl::unexpected(root.error());
      return child_rows(db, unit, node, *root);
    }
    if (*row) {
      const Uuid mounted = *(*row)->mount;
      auto root = unit_root_node(db, mounted);
      if (!root) return tl::unexpected(root.error());
      // The mount is known but its unit has no root node to list under. This is reported as
      // Unavailable and not as an empty folder, so the caller can tell the two apart.
      if (!*root) return tl::unexpected(SyncError(SyncError::Unavailable{mounted}));
      return child_rows(db, mounted, **root, *root);
    }
    auto presence = node_presence(db, unit, node);
    if (!presence) return tl::unexpected(presence.error());
    // No row was found above, so an absent node is ruled out before the outbox is searched for a
    // create.
    if (*presence == Presence::absent) return tl::unexpected(SyncError(SyncError::NotFound{}));
    auto create = latest_create_for_node(db, unit, node);
    if (!create) return tl::unexpected(create.error());
    // Starts without a root node, nodes or pending creates; only a waiting folder fills in the
    // last of these below.
    ChildRows empty{unit, std::nullopt, {}, {}};
    // The node is not absent, yet it has neither a row nor a create, so the answer is an empty
    // list and not an error.
    if (!*create) return empty;
    const bool pending = is_pending((*create)->state);
    // Items can be queued under a folder that is itself still waiting, and these creates are its
    // only children so far.
    if (pending && (*create)->kind == OpKind::CreateFolder) {
      auto waiting = list_pending_creates_under(db, unit, node);
      if (!waiting) return tl::unexpected(waiting.error());
      empty.pending = std::move(*waiting);
      return empty;
    }
    // A waiting mount exists but has no content to show yet. What remains, such as a waiting file
    // or a create that is no longer pending, is NotFound.
    if (pending && (*create)->kind == OpKind::CreateMount) return empty;
    return tl::unexpected(SyncError(SyncError::NotFound{}));
  });
}

tl::expected<std::vector<PinRow>, SyncError> read_pins(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) { return load_pins(tx.db()); });
}

// Reads the chunk progress operation by operation in the transaction that listed them, so no
// operation can vanish or advance between the two reads. One failed progress read fails the whole
// list.
tl::expected<std::vector<OpProgress>, SyncError> list_open_ops_with_progress(Store& store,
                                                                             const std::optional<Uuid>& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::vector<OpProgress>, SyncError> {
    auto ops = list_unfinished_ops(tx.db(), unit);
    if (!ops) return tl::unexpected(ops.error());
    std::vector<OpProgress> listed;
    listed.reserve(ops->size());
    for (auto& op : *ops) {
      auto progress = chunk_progress(tx.db(), op.op_id);
      if (!progress) return tl::unexpected(progress.error());
      listed.push_back(OpProgress{std::move(op), progress->first, progress->second});
    }
    return listed;
  });
}

// Gathers a unit's folder row, link hashes, nodes and versions as they stood at one moment;
// reading them in separate transactions could mix two states of the unit.
tl::expected<std::optional<UnitRows>, SyncError> read_unit_rows(Store& store, const Uuid& unit) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<UnitRows>, SyncError> {
    auto& db = tx.db();
    auto folder = get_folder(db, unit);
    if (!folder) return tl::unexpected(folder.error());
    // A unit that is unknown, still at sequence 0 or without a snapshot gives an empty optional,
    // and nothing further is read.
    if (!*folder || (*folder)->known_seq == 0 || (*folder)->snapshot.empty()) return std::optional<UnitRows>{};
    auto hashes = load_link_hashes(db, unit, (*folder)->known_seq);
    if (!hashes) return tl::unexpected(hashes.error());
    auto nodes = folder_nodes(db, unit);
    if (!nodes) return tl::unexpected(nodes.error());
    std::map<Uuid, std::vector<VersionRow>> versions;
    for (const auto& node : *nodes) {
      auto listed = list_versions(db, unit, node.node_id);
      if (!listed) return tl::unexpected(listed.error());
      // Each node gets an entry, even when its version list is empty, so a lookup by the id of a
      // returned node finds one.
      versions.emplace(node.node_id, std::move(*listed));
    }
    return std::optional<UnitRows>(
        UnitRows{std::move(**folder), std::move(*hashes), std::move(*nodes), std::move(versions)});
  });
}

}  // namespace lockwren::sync
