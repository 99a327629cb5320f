#pragma once
// What the store operations read about one item before they act on it: its
// unit's row with the root node id of the stored snapshot, its node row, its
// presence, what a done operation made of it, and the spool copy a new
// operation row adopts. Each runs in the caller's transaction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lockwren/sync/folder_rows.hpp"
#include "lockwren/sync/node_rows.hpp"
#include "lockwren/sync/outbox_op.hpp"
#include "lockwren/sync/sqlite.hpp"
#include "lockwren/sync/sync_fs.hpp"
#include "lockwren/sync/uuid.hpp"

namespace lockwren::sync {

inline constexpr std::string_view kSpoolCopyGoneText = "een spoolkopie is verdwenen voordat haar rij geschreven was";
inline constexpr std::string_view kSpoolPrepPrefix = "prep-";
inline constexpr std::string_view kSpoolFinalPrefix = "tmp-";

// An item's presence as the provider asks for it.
enum class Presence : std::uint8_t { present = 0, in_transit = 1, absent = 2 };

struct UnitAndRoot {
  FolderRow unit;
  std::optional<Uuid> root_node;  // none while the unit was never loaded here
};

struct UnitContext {
  FolderRow unit;
  std::optional<Uuid> root_node;
  std::optional<NodeRow> node;  // none: the item has no node row
};

// The unit's row and the root node of its stored snapshot; none without a
// row. An unreadable snapshot fails.
sqlite::Result<std::optional<UnitAndRoot>> read_folder_and_snapshot(sqlite::Connection& db, const Uuid& unit);

// A unit without a row: not_found. A node without a row is an answer.
sqlite::Result<UnitContext> load_unit_and_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

// present: a node row, or the latest create op is queued, uploading,
// committing or failed; in_transit: that op is the create half of a move
// across units, or a done op naming the item (as node, effective node or
// parent) has an outcome the unit has not caught up with; else absent.
sqlite::Result<Presence> node_presence(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

// Where an item lives now, following what done operations made of it: the
// remaps of its unit (recreated, merged into a folder), then a settled move
// to another unit. The answer names the unit and node; not_found when the
// unit has no row.
struct ItemTarget {
  Uuid unit{};
  Uuid node{};
  bool operator==(const ItemTarget&) const = default;
};
sqlite::Result<ItemTarget> resolve_item_target(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

// meta "root_folder" as an id; none when missing or not UUID text.
sqlite::Result<std::optional<Uuid>> stored_root_folder(sqlite::Connection& db);

// Renames "prep-<name>" in the spool to "tmp-<name>" and gives that final
// name; a missing copy is the storage error kSpoolCopyGoneText.
FsResult<std::string> finish_spool_copy(const std::filesystem::path& spool_dir, SyncFs& fs, std::string_view name);

}  // namespace lockwren::sync
