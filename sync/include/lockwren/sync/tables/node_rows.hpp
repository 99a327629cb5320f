#pragma once
// The nodes table: per unit one row per node, its current version as the
// unit's chain describes it (a trashed node keeps its last version), and the
// trash_removals table. Every operation runs on the connection of the
// caller's transaction and neither begins nor ends one; failures are storage
// errors ("waarde buiten bereik" for an unsigned value above 2^63 - 1 before
// anything is written, "onverwachte waarde in een kolom" for a damaged row).
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

// The stored kind of a folder (a file is 1).
inline constexpr std::uint8_t kFolderKind = 2;

using ChunkId = core::ByteArray<32>;

// One chunk of a node's content: its id and its length.
struct ChunkRef {
  ChunkId id{};
  std::uint32_t length = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct NodeRow {
  Uuid folder_id{};
  Uuid node_id{};
  std::uint64_t version = 0;  // seq of the link with the node's current (or last) version
  std::optional<Uuid> parent_id;
  core::Bytes name;       // as the metadata gives it; not necessarily UTF-8
  std::uint8_t kind = 0;  // 1 file, 2 folder
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  core::ByteArray<32> content_hash{};
  std::uint32_t flags = 0;
  std::uint32_t chunk_size = 0;
  std::vector<ChunkRef> chunks;
  core::Bytes extra;
  std::optional<Uuid> mount;  // the unit this node mounts
  core::Bytes wrapped_node_key;
  std::uint32_t wrap_generation = 0;
  std::uint32_t key_generation = 0;
  bool appended = false;
  std::int64_t timestamp_ms = 0;
  bool trashed = false;
  bool corrupt = false;
  std::optional<std::uint8_t> policy;  // none: inherited
  bool materialized = false;
  std::uint64_t meta_version = 0;  // seq of the last change of name or place
  bool operator==(const NodeRow&) const = default;
};

inline constexpr std::string_view kNodeColumns =
    "folder_id, node_id, version, parent_id, name, kind, size, modified_ms, content_hash, flags, chunk_size, "
    "chunks, extra, mount, wrapped_node_key, wrap_generation, key_generation, appended, timestamp_ms, trashed, "
    "corrupt, policy, materialized, meta_version";

// 36 bytes per chunk: the id, then the length little-endian; no header.
core::Bytes encode_chunk_list(const std::vector<ChunkRef>& chunks);
// A blob whose length the caller checked to be a multiple of 36.
std::vector<ChunkRef> decode_chunk_list(core::ByteView blob);

// Maps a row of kNodeColumns.
sqlite::Result<NodeRow> read_node_row(const sqlite::Row& row);

// Writes the row whole, local flags included, with the name_key of its name;
// an existing row is updated in place.
sqlite::Result<void> upsert_node(sqlite::Connection& db, const NodeRow& node);

sqlite::Result<std::optional<NodeRow>> get_node(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id);

// upsert_node and get_node with a statement prepared once, for many rows in
// one transaction.
sqlite::Result<sqlite::Statement> prepare_upsert_node(sqlite::Connection& db);
sqlite::Result<void> upsert_node(sqlite::Statement& statement, const NodeRow& node);
sqlite::Result<sqlite::Statement> prepare_get_node(sqlite::Connection& db);
sqlite::Result<std::optional<NodeRow>> get_node(sqlite::Statement& statement, const Uuid& folder_id,
                                                const Uuid& node_id);

// The ids of the unit's node rows, trashed ones included.
sqlite::Result<std::set<Uuid>> node_ids(sqlite::Connection& db, const Uuid& folder_id);

// Live children of a folder node, by name_key, then node id.
sqlite::Result<std::vector<NodeRow>> live_children(sqlite::Connection& db, const Uuid& folder_id,
                                                   const Uuid& parent_id);
// What a walk up the tree needs of a node: its parent, and whether the walk
// may pass it (a live folder that mounts nothing).
struct NodeLink {
  std::optional<Uuid> parent_id;
  bool passable = false;
};
sqlite::Result<std::optional<NodeLink>> get_node_link(sqlite::Connection& db, const Uuid& folder_id,
                                                      const Uuid& node_id);
// The distinct parents the unit's rows name, trashed rows included, none for
// a row without one; from the parent index alone, no row is read.
sqlite::Result<std::vector<std::optional<Uuid>>> parents_in_unit(sqlite::Connection& db, const Uuid& folder_id);
// Live nodes without a parent, by node id.
sqlite::Result<std::vector<NodeRow>> live_parentless_nodes(sqlite::Connection& db, const Uuid& folder_id);
// Every node of the unit, trashed ones included, by node id.
sqlite::Result<std::vector<NodeRow>> folder_nodes(sqlite::Connection& db, const Uuid& folder_id);
sqlite::Result<std::vector<NodeRow>> live_nodes(sqlite::Connection& db, const Uuid& folder_id);
sqlite::Result<std::vector<NodeRow>> trashed_nodes(sqlite::Connection& db, const Uuid& folder_id);
// The live mount points of a unit, in any unit, by unit id, then node id.
sqlite::Result<std::vector<NodeRow>> mount_points_of_unit(sqlite::Connection& db, const Uuid& mounted_unit);
// The live mount point of mounted_unit in folder_id with the smallest node id.
sqlite::Result<std::optional<NodeRow>> mount_point_in_folder(sqlite::Connection& db, const Uuid& folder_id,
                                                             const Uuid& mounted_unit);

// Sets the corrupt mark; the previous mark, or none (nothing written) when
// the node has no row.
sqlite::Result<std::optional<bool>> set_node_corrupt(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                                     bool corrupt);

// The engine's policy change: not_found without a row; nothing written when
// the policy is already the stored one; otherwise the update and a feed
// entry (updated, the node's version) so the provider looks at it again.
tl::expected<void, SyncError> set_node_policy(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                              std::optional<std::uint8_t> policy);

// not_found when no row changed; no feed entry.
tl::expected<void, SyncError> set_node_materialized(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                                    bool materialized);

// After a full reload: removes every node of the unit that is not in keep,
// with its versions and its trash removal; the removed ids.
sqlite::Result<std::vector<Uuid>> clear_folder_contents(sqlite::Connection& db, const Uuid& folder_id,
                                                        const std::set<Uuid>& keep);

// With a seq the node went to the trash in that link (the newest wins);
// without one it came back and its row goes.
sqlite::Result<void> record_trash_removal(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                          std::optional<std::uint64_t> seq);

// Whether any node of the unit has a trash_removals row.
sqlite::Result<bool> any_trash_removal(sqlite::Connection& db, const Uuid& folder_id);
// Whether the unit has any node row.
sqlite::Result<bool> any_node(sqlite::Connection& db, const Uuid& folder_id);

}  // namespace lockwren::sync
