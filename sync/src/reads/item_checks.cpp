/*
 * Answers questions about one item before the app acts on it: which storage policy applies,
 * whether it is present, which versions it has and whether it may move under a given parent. The
 * helpers that take a connection run inside a transaction the caller already holds. The functions
 * that take a Store open one read transaction and do their lookups in it, so a single answer does
 * not mix two states of the database. Failed reads are passed up as errors, apart from NotFound
 * for missing rows.
 */
#include <lockwren/sync/reads/item_checks.hpp>

#include <set>

#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

namespace {

SyncError invalid_name(std::string_view text) { return SyncError::InvalidName{std::string(text)}; }

}  // namespace

// Walks from the node towards the top and takes the nearest policy set, going through mount points
// into the units that hold them. With 2 on a folder and 1 on its grandparent, a file below without
// its own policy gets 1, the result for a stored 2.
sqlite::Result<std::uint8_t> effective_policy(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                              std::uint8_t default_policy) {
  auto row = get_node(db, unit, node);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
  // Units already walked. If A is mounted in B and B in A, a walk from A enters B, finds only A
  // again and ends with the default.
  std::set<Uuid> visited{unit};
  NodeRow current = std::move(**row);
  // The limit counts parent steps and mount steps together, so damaged parent links cannot loop
  // forever.
  for (int step = 0; step < kPolicyWalkLimit; ++step) {
    if (current.policy == 1) return std::uint8_t{0};
    if (current.policy == 2) return std::uint8_t{1};
    std::optional<NodeRow> next;
    if (current.parent_id) {
      auto parent = get_node(db, current.folder_id, *current.parent_id);
      if (!parent) return tl::unexpected(parent.error());
      next = std::move(*parent);
      // The parent has no row, so the walk goes on from the unit's root. It stops if this node is
      // the root, which would otherwise follow itself.
      if (!next) {
        auto folder = read_unit_and_root(db, current.folder_id);
        if (!folder) return tl::unexpected(folder.error());
        if (!*folder || !(*folder)->root_node || *(*folder)->root_node == current.node_id) return default_policy;
        auto root = get_node(db, current.folder_id, *(*folder)->root_node);
        if (!root) return tl::unexpected(root.error());
        next = std::move(*root);
      }
    } else {
      auto points = mount_points_of_unit(db, current.folder_id);
      if (!points) return tl::unexpected(points.error());
      for (auto& point : *points) {
        if (!visited.contains(point.folder_id)) {
          next = std::move(point);
          break;
        }
      }
      if (next) visited.insert(next->folder_id);
    }
    if (!next) return default_policy;
    current = std::move(*next);
  }
  return default_policy;
}

sqlite::Result<bool> effective_keep_local(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                          bool always_local) {
  auto policy = effective_policy(db, unit, node, always_local ? 1 : 0);
  if (!policy) return tl::unexpected(std::move(policy.error()));
  return *policy == 1;
}

// Starts at the new parent itself, so moving a node into itself fails on the first step. For A > B
// > C, moving A under C visits C, B, then A and is refused.
sqlite::Result<void> check_no_parent_cycle(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                           const Uuid& parent) {
  Uuid current = parent;
  for (int step = 0; step < kAncestorWalkLimit; ++step) {
    if (current == node) return tl::unexpected(invalid_name(kMoveIntoItselfText));
    auto row = get_node(db, unit, current);
    if (!row) return tl::unexpected(row.error());
    std::optional<Uuid> up;
    if (*row) {
      up = (*row)->parent_id;
    } else {
      // A folder still waiting to be created has no node row; its queued creation names the
      // parent.
      auto create = latest_create_for_node(db, unit, current);
      if (!create) return tl::unexpected(create.error());
      if (*create) up = (*create)->parent_id;
    }
    if (!up) return {};
    current = *up;
  }
  // A chain too long to finish is refused like a cycle, since its end was not seen.
  return tl::unexpected(invalid_name(kMoveIntoItselfText));
}

tl::expected<std::uint8_t, SyncError> read_effective_policy(Store& store, const Uuid& unit, const Uuid& node,
                                                            std::uint8_t default_policy) {
  return with_read_tx(store, [&](Transaction& tx) { return effective_policy(tx.db(), unit, node, default_policy); });
}

// node_presence reads the node, its creation and the queue in turn; one transaction keeps an item
// that lands in between from looking absent.
tl::expected<Presence, SyncError> read_node_presence(Store& store, const Uuid& unit, const Uuid& node) {
  return with_read_tx(store, [&](Transaction& tx) { return node_presence(tx.db(), unit, node); });
}

tl::expected<std::pair<FolderRow, std::vector<VersionRow>>, SyncError> read_node_versions(Store& store,
                                                                                          const Uuid& unit,
                                                                                          const Uuid& node) {
  using Answer = std::pair<FolderRow, std::vector<VersionRow>>;
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<Answer, SyncError> {
    auto& db = tx.db();
    auto folder = get_folder(db, unit);
    if (!folder) return tl::unexpected(folder.error());
    if (!*folder) return tl::unexpected(SyncError(SyncError::NotFound{}));
    auto row = get_node(db, unit, node);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
    auto versions = list_versions(db, unit, node);
    if (!versions) return tl::unexpected(versions.error());
    return Answer{std::move(**folder), std::move(*versions)};
  });
}

tl::expected<MoveCheck, SyncError> check_move_within_unit(Store& store, const Uuid& unit, const Uuid& node,
                                                          const Uuid& new_parent) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<MoveCheck, SyncError> {
    auto& db = tx.db();
    // Only a missing unit fails here. A missing node comes back as an empty row inside the result.
    auto item = load_unit_and_node(db, unit, node);
    if (!item) return tl::unexpected(item.error());
    auto row = get_node(db, unit, new_parent);
    if (!row) return tl::unexpected(row.error());
    Uuid parent = new_parent;
    if (*row) {
      // Tested before the kind, so a mount point gets this message and not NotFound.
      if ((*row)->mount) return tl::unexpected(invalid_name(kMoveIntoSharedText));
      if ((*row)->kind != 2 || (*row)->trashed) return tl::unexpected(SyncError(SyncError::NotFound{}));
    } else {
      auto successor = follow_successor(db, unit, new_parent);
      if (!successor) return tl::unexpected(successor.error());
      parent = *successor;
    }
    // Walks from the resolved parent, the same id the result hands back.
    if (auto walked = check_no_parent_cycle(db, unit, node, parent); !walked) return tl::unexpected(walked.error());
    return MoveCheck{std::move(*item), parent};
  });
}

tl::expected<std::pair<FolderRow, Uuid>, SyncError> resolve_parent_target(Store& store, const Uuid& unit,
                                                                          const Uuid& parent) {
  return with_read_tx(store, [&](Transaction& tx) { return resolve_item_target(tx.db(), unit, parent); });
}

}  // namespace lockwren::sync
