#pragma once
// The engine facade's reads about items, operations and units, each one
// deferred transaction on the caller's thread. They hand back the rows an
// item record is built from; the facade's record builders turn them into
// what the provider sees.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

// An item known by its node row.
struct NodeItemRows {
  NodeRow node;
  std::optional<Uuid> root_node;  // of the item's unit
  bool active_ops = false;        // queued, uploading, committing or failed ops on it
  bool operator==(const NodeItemRows&) const = default;
};
// An item is described by its node row, or by the create op that brings it.
using ItemRows = std::variant<NodeItemRows, OutboxOp>;

// A folder's listing: its live children in name order, then the creates
// still waiting under it.
struct ChildRows {
  Uuid unit{};  // the unit listed (the mounted unit for a mount point)
  std::optional<Uuid> root_node;
  std::vector<NodeRow> nodes;
  std::vector<OutboxOp> pending;
  bool operator==(const ChildRows&) const = default;
};

struct OpProgress {
  OutboxOp op;
  std::uint32_t confirmed = 0;
  std::uint32_t total = 0;
  bool operator==(const OpProgress&) const = default;
};

struct UnitRows {
  FolderRow unit;
  LinkHashes link_hashes;
  std::vector<NodeRow> nodes;  // by node id
  std::map<Uuid, std::vector<VersionRow>> versions;
};

// In the caller's transaction: whether a create op still stands for its item
// (creating kinds only; a done, conflicting or cancelled one only while the
// unit has not caught up with its outcome).
sqlite::Result<bool> create_op_describes_item(sqlite::Connection& db, const OutboxOp& op);
// The live node elsewhere that mounts the unit; none when it is mounted nowhere.
sqlite::Result<std::optional<NodeRow>> mount_point_of(sqlite::Connection& db, const Uuid& unit);

tl::expected<std::optional<OutboxOp>, SyncError> read_op(Store& store, std::int64_t op_id);
tl::expected<std::optional<NodeRow>, SyncError> read_node(Store& store, const Uuid& unit, const Uuid& node);
tl::expected<std::optional<std::pair<Uuid, Uuid>>, SyncError> read_moved_origin(Store& store, const Uuid& unit,
                                                                                const Uuid& node);
tl::expected<std::optional<ItemRows>, SyncError> describe_item(Store& store, const Uuid& unit, const Uuid& node);
// From meta "root_folder"; a missing or unreadable value is no root.
tl::expected<std::optional<NodeItemRows>, SyncError> describe_root_item(Store& store);
// The root of a mounted unit is known by its mount point's key.
tl::expected<std::pair<Uuid, Uuid>, SyncError> resolve_parent_key(Store& store, const Uuid& unit, const Uuid& node);
tl::expected<ChildRows, SyncError> list_children(Store& store, const Uuid& unit, const Uuid& node);
tl::expected<std::vector<PinRow>, SyncError> read_pins(Store& store);
tl::expected<std::vector<OpProgress>, SyncError> list_open_ops_with_progress(Store& store,
                                                                             const std::optional<Uuid>& unit);
// None when the unit has no row, knows no link or has no snapshot.
tl::expected<std::optional<UnitRows>, SyncError> read_unit_rows(Store& store, const Uuid& unit);

}  // namespace lockwren::sync
