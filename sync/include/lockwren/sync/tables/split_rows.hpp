#pragma once
// The splits table: the progress of turning a folder inside a unit into a
// unit of its own. "done" and "failed" are final: no statement here changes
// the state of such a row, so of two processes that both end a split only
// one succeeds. Rows are never deleted.
//
// Every operation runs on the connection of the caller's transaction;
// failures are storage errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/split_state.hpp>

namespace lockwren::sync {

struct SplitRow {
  std::int64_t id = 0;
  Uuid source_folder{};              // the unit that holds the folder being split off
  Uuid source_node{};                // that folder's node in the source unit
  Uuid unit{};                       // the new unit, chosen before it is created
  std::optional<Uuid> mount_node;    // the mount point taking the folder's place, once known
  core::Bytes original_name;         // the name the mount point receives at the end
  std::string state;                 // read it with parse_split_state(state, error)
  std::uint32_t rounds = 0;          // how often moving the children started again
  std::optional<std::string> error;  // the reason of a failed split
  std::int64_t created_ms = 0;
  bool operator==(const SplitRow&) const = default;
};

// The columns every split read selects, in SplitRow's order.
inline constexpr std::string_view kSplitColumns =
    "id, source_folder, source_node, unit, mount_node, original_name, state, rounds, error, created_ms";

// Maps a row of kSplitColumns. Every column but mount_node and error must
// hold a value, although the table allows NULL in some of them.
sqlite::Result<SplitRow> read_split_row(const sqlite::Row& row);

// Every split that is neither done nor failed, in id order (an unreadable
// state text included); a damaged row fails the whole list.
sqlite::Result<std::vector<SplitRow>> unfinished_splits(sqlite::Connection& db);

sqlite::Result<std::optional<SplitRow>> get_split(sqlite::Connection& db, std::int64_t id);

// Records the mount point's node; no row means nothing changes.
sqlite::Result<void> set_split_mount_node(sqlite::Connection& db, std::int64_t id, const Uuid& mount_node);

// Writes the state's name, and the reason of a failed state (NULL for every
// other state), unless the split is already done or failed. False when no
// row changed: no such split, or it had already ended.
sqlite::Result<bool> set_split_state(sqlite::Connection& db, std::int64_t id, const SplitState& state);

// Counts one more round of moving and gives the new count; a missing split
// fails with "geen rij".
sqlite::Result<std::uint32_t> bump_split_rounds(sqlite::Connection& db, std::int64_t id);

}  // namespace lockwren::sync
