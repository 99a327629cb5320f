#pragma once
// What the provider sees of an item: the record built from a node row (or
// from the create op that brings it), folder listings with the items that
// lost their way to the unit's root, and where a unit is mounted in the
// account's own tree. The reads take the caller's transaction; the facade
// runs each question in one read transaction of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

// The provider's policy codes.
inline constexpr std::uint8_t kPolicyOnlineOnly = 0;
inline constexpr std::uint8_t kPolicyKeptLocal = 1;
inline constexpr std::uint8_t kPolicyInherited = 2;

struct ItemRecord {
  std::string name;        // U+FFFD for each invalid sequence
  core::Bytes name_bytes;  // as stored
  Uuid folder_id{};
  Uuid node_id{};
  std::optional<std::pair<Uuid, Uuid>> parent;  // (unit, node); none for the root
  bool is_folder = false;
  std::optional<Uuid> mount;
  std::uint64_t version = 0;
  std::uint64_t meta_version = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  core::ByteArray<32> content_hash{};
  bool trashed = false;
  bool corrupt = false;
  bool materialized = false;
  bool appended = false;
  bool detached = false;
  bool busy = false;
  std::uint8_t policy = kPolicyInherited;
  bool operator==(const ItemRecord&) const = default;
};

// Stored policy 1 and 2 as the provider's codes; anything else inherits.
std::uint8_t policy_code(const std::optional<std::uint8_t>& stored);
// The provider's code as stored: 0 as 1, 1 as 2, anything else NULL.
std::optional<std::uint8_t> stored_policy(std::uint8_t code);

// A live node cut off from its unit's root: a folder on its way up is
// missing, trashed, not a folder or a mount point, the way ends without
// reaching the root, or takes more than 1024 steps.
sqlite::Result<bool> is_detached(sqlite::Connection& db, const NodeRow& node, const std::optional<Uuid>& root);

// A detached item hangs under the unit's root.
sqlite::Result<ItemRecord> item_record(sqlite::Connection& db, const NodeRow& node, const std::optional<Uuid>& root,
                                       bool busy);
sqlite::Result<ItemRecord> item_record_with_activity(sqlite::Connection& db, const NodeRow& node,
                                                     const std::optional<Uuid>& root);
// The item a creation stands for while it exists only as that op: none for
// other kinds, for a finished creation whose outcome its unit has caught up
// with, and for the creating half of a pending move across units (the move
// shows the item). Modified at the op's own time unless it carries one,
// materialized unless a done creation still waits for its unit, always busy.
sqlite::Result<std::optional<ItemRecord>> pending_item_entry(sqlite::Connection& db, const OutboxOp& op);

// The live children in name order; listing the root also brings every
// detached node of the unit, each once, sorted by name key, then ids.
sqlite::Result<std::vector<ItemRecord>> list_children(sqlite::Connection& db, const Uuid& unit, const Uuid& parent,
                                                      const std::optional<Uuid>& root);
// Items whose creation under the parent waits in the outbox and that have
// no node row yet, in op order.
sqlite::Result<std::vector<ItemRecord>> pending_children(sqlite::Connection& db, const Uuid& unit, const Uuid& parent);

// The root node of the unit's stored snapshot; none without a row or snapshot.
sqlite::Result<std::optional<Uuid>> unit_root_node(sqlite::Connection& db, const Uuid& unit);
// Whether the account's root unit reaches the unit through live mount
// points; false while the root unit is unknown. A cycle of mounts ends.
sqlite::Result<bool> reaches_root_unit(sqlite::Connection& db, const Uuid& unit);
// The live mount points of the unit that lie in the account's own tree.
sqlite::Result<std::vector<NodeRow>> mounts_in_root_tree(sqlite::Connection& db, const Uuid& unit);

// The provider's writes and reads, one store transaction each.
tl::expected<void, SyncError> set_node_policy_store(Store& store, const Uuid& unit, const Uuid& node,
                                                    std::uint8_t code);
tl::expected<void, SyncError> set_node_materialized_store(Store& store, const Uuid& unit, const Uuid& node,
                                                          bool materialized);
tl::expected<bool, SyncError> effective_policy_read(Store& store, const Uuid& unit, const Uuid& node,
                                                    bool always_local);
// Whether the item's local copy may go: it is materialized, has no op in a
// state other than done or cancelled, and its effective policy is online
// only. No node row: not_found.
tl::expected<bool, SyncError> node_state_read(Store& store, const Uuid& unit, const Uuid& node, bool always_local);

}  // namespace lockwren::sync
