#pragma once
// What the store operations read about one item before they act on it: its
// unit's row with the root node id of the stored snapshot, its node row and
// its presence. Each runs in the caller's transaction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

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
// row, no root while the unit was never loaded. An unreadable snapshot fails.
sqlite::Result<std::optional<UnitAndRoot>> read_unit_and_root(sqlite::Connection& db, const Uuid& unit);

// A unit without a row: not_found. A node without a row is an answer.
sqlite::Result<UnitContext> load_unit_and_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

// present: a node row, or the latest create op is queued, uploading,
// committing or failed; in_transit: that op is the create half of a move
// across units still pending or lapsed (checked first), or an op naming the
// item (as node, effective node or parent) is not settled: unfinished,
// failed, or with an outcome the unit has not caught up with; else absent.
sqlite::Result<Presence> node_presence(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

// meta "root_folder" as an id; none when missing or not UUID text.
sqlite::Result<std::optional<Uuid>> stored_root_folder(sqlite::Connection& db);

}  // namespace lockwren::sync
