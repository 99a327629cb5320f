#pragma once
// The engine's reads behind the facade: the feed anchor the provider keeps,
// an item by its ids or by the operation that concerns it, its presence, a
// folder's children and an item's versions across moves between units. Each
// runs its read transactions on the blocking pool; none takes a round lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/core/node_meta.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

// One version as the history shows it: the opened metadata (none when it
// does not open), the stored row, and whether it belongs to an earlier item
// this one was moved from.
struct NodeVersionEntry {
  std::optional<core::NodeMeta> meta;
  VersionRow row;
  bool moved_origin = false;
};

// At most this many earlier items of a moved item are followed.
inline constexpr int kMaxMoveOrigins = 8;

// "generation:counter", both read in one transaction.
boost::asio::awaitable<tl::expected<std::string, SyncError>> feed_anchor(std::shared_ptr<Engine> engine);

// The three item reads below, each one read transaction on the caller's
// thread (the facade's synchronous methods); the awaitable forms run them on
// the blocking pool.
tl::expected<std::optional<ItemRecord>, SyncError> read_item_view(Store& store, const Uuid& unit, const Uuid& node);
tl::expected<std::optional<ItemRecord>, SyncError> read_op_item_view(Store& store, std::int64_t op_id);
// read_op_item_view of each op, in one read.
tl::expected<std::vector<std::optional<ItemRecord>>, SyncError> read_op_item_views(
    Store& store, const std::vector<std::int64_t>& op_ids);
tl::expected<std::vector<ItemRecord>, SyncError> read_child_views(Store& store, const Uuid& unit, const Uuid& folder);
// The children the tree shows under the item, in one read transaction: a
// live mount point shows those of the root of the unit it mounts
// (unavailable while that root is not known here), any other item its own.
tl::expected<std::vector<ItemRecord>, SyncError> read_shown_children(Store& store, const Uuid& unit, const Uuid& node);

// The node under which the item is shown in the one tree: its parent, or
// for a child of a unit's root the node that mounts the unit; none for an
// unknown item or one without a parent. Two read transactions.
tl::expected<std::optional<std::pair<Uuid, Uuid>>, SyncError> tree_parent(Store& store, const Uuid& unit,
                                                                          const Uuid& node);

// From the node row, else from the node's open create op; none without either.
boost::asio::awaitable<tl::expected<std::optional<ItemRecord>, SyncError>> node_info(std::shared_ptr<Engine> engine,
                                                                                     Uuid unit, Uuid node);
// The item the op's outcome names (the copy of a conflict copy), else the
// op's own item; none when the op does not exist.
boost::asio::awaitable<tl::expected<std::optional<ItemRecord>, SyncError>> op_node_info(std::shared_ptr<Engine> engine,
                                                                                        std::int64_t op_id);

boost::asio::awaitable<tl::expected<Presence, SyncError>> node_presence(std::shared_ptr<Engine> engine, Uuid unit,
                                                                        Uuid node);

// The stored children (detached nodes too when the folder is the root),
// then the creates waiting under it; a folder that is itself waiting to be
// created lists only those. not_found for any other folder.
boost::asio::awaitable<tl::expected<std::vector<ItemRecord>, SyncError>> folder_children(std::shared_ptr<Engine> engine,
                                                                                         Uuid unit, Uuid folder);

// Oldest first; without an openable key ring every entry lacks metadata.
boost::asio::awaitable<tl::expected<std::vector<NodeVersionEntry>, SyncError>> node_versions(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, bool moved_origin);

// The versions of the item and of the trashed items it was moved from,
// oldest origin first; a cycle of moves ends where it returns.
boost::asio::awaitable<tl::expected<std::vector<NodeVersionEntry>, SyncError>> node_history(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node);

}  // namespace lockwren::sync
