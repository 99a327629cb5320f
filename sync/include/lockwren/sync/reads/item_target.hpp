#pragma once
// Where a reference to an item really points, while this device's own work
// on it may not have been pulled back yet: what an item without a nodes row
// became (its successor), the folder a mount point shows, and whether an
// item still waits for its own commit. Reads only, in the caller's
// transaction.
#include <optional>
#include <set>
#include <utility>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>

namespace lockwren::sync {

// The unit's row and its decoded state; no row is not_found, a snapshot
// that does not decode the storage error of the snapshot.
tl::expected<std::pair<FolderRow, UnitSnapshot>, SyncError> read_folder_and_snapshot(sqlite::Connection& db,
                                                                                     const Uuid& unit);

// What an item that has no nodes row became within its unit: the item
// itself while its folder is still to be created, a folder it was remapped
// or merged into; busy while its own work is unsettled, not_found otherwise.
tl::expected<Uuid, SyncError> follow_successor(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

// The folder a reference points at: the node itself, a mount point's
// mounted root (unavailable for that unit when it cannot be read here), or
// a successor. A file or an item in the trash is not_found.
tl::expected<std::pair<FolderRow, Uuid>, SyncError> resolve_item_target(sqlite::Connection& db, const Uuid& unit,
                                                                        const Uuid& node);

// A done operation on the node whose outcome names the node itself, is not
// settled in the unit yet, and carries a version newer than the node row's.
sqlite::Result<bool> has_unpulled_commit(sqlite::Connection& db, const Uuid& unit, const Uuid& node);
// The same answer for every node of the unit at once: the nodes for which
// has_unpulled_commit is true. One pass over the unit's done operations,
// for callers that ask about more items than the unit is likely to hold
// done operations; a few items are cheaper asked one by one.
sqlite::Result<std::set<Uuid>> nodes_with_unpulled_commits(sqlite::Connection& db, const Uuid& unit);

}  // namespace lockwren::sync
