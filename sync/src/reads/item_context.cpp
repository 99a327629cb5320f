#include <lockwren/sync/reads/item_context.hpp>

#include <utility>
#include <vector>

#include <lockwren/client/wire/uuid.hpp>

#include <lockwren/sync/reads/item_records.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>

namespace lockwren::sync {

namespace {

// The root node a stored snapshot names; none for an empty one.
sqlite::Result<std::optional<Uuid>> snapshot_root_node(const core::Bytes& snapshot) {
  if (snapshot.empty()) return std::optional<Uuid>{};
  // Decoding costs more than the rest of an item's read, and a remote pass
  // reads thousands of items of one unit: each thread keeps its last few
  // blobs with their answer. The answer depends on the bytes alone.
  struct Decoded {
    core::Bytes snapshot;
    std::optional<Uuid> root_node;
  };
  constexpr std::size_t kKept = 8;
  thread_local std::vector<Decoded> kept;
  thread_local std::size_t next = 0;
  for (const Decoded& decoded : kept) {
    if (decoded.snapshot == snapshot) return decoded.root_node;
  }
  auto decoded = decode_snapshot(snapshot);
  if (!decoded) return tl::unexpected(decoded.error());
  Decoded entry{snapshot, decoded->root_node};
  if (kept.size() < kKept) {
    kept.push_back(std::move(entry));
  } else {
    kept[next] = std::move(entry);
    next = (next + 1) % kKept;
  }
  return decoded->root_node;
}

}  // namespace

sqlite::Result<std::optional<Uuid>> unit_root_node(sqlite::Connection& db, const Uuid& unit) {
  // The snapshot alone: the rest of the unit's row is not needed here.
  auto snapshot = db.query_optional<core::Bytes>("SELECT snapshot FROM folders WHERE folder_id = ?1", {unit});
  if (!snapshot) return tl::unexpected(snapshot.error());
  if (!*snapshot) return std::optional<Uuid>{};
  return snapshot_root_node(**snapshot);
}

sqlite::Result<std::optional<UnitAndRoot>> read_unit_and_root(sqlite::Connection& db, const Uuid& unit) {
  auto row = get_folder(db, unit);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<UnitAndRoot>{};
  auto root = snapshot_root_node(row->value().snapshot);
  if (!root) return tl::unexpected(root.error());
  return std::optional<UnitAndRoot>(UnitAndRoot{std::move(**row), *root});
}

sqlite::Result<UnitContext> load_unit_and_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto folder = read_unit_and_root(db, unit);
  if (!folder) return tl::unexpected(folder.error());
  if (!*folder) return tl::unexpected(SyncError(SyncError::NotFound{}));
  auto row = get_node(db, unit, node);
  if (!row) return tl::unexpected(row.error());
  return UnitContext{std::move((*folder)->unit), (*folder)->root_node, std::move(*row)};
}

sqlite::Result<Presence> node_presence(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto row = get_node(db, unit, node);
  if (!row) return tl::unexpected(row.error());
  if (*row) return Presence::present;
  auto create = latest_create_for_node(db, unit, node);
  if (!create) return tl::unexpected(create.error());
  if (*create) {
    // The create half of a move that has not landed is in transit even
    // while it waits: the item is still on its way from the other unit.
    auto moving = move_create_result(db, **create);
    if (!moving) return tl::unexpected(moving.error());
    if (*moving) return Presence::in_transit;
    const OpState state = (*create)->state;
    if (is_pending(state) || state == OpState::failed) return Presence::present;
  }
  auto unsettled = node_has_unsettled_ops(db, unit, node);
  if (!unsettled) return tl::unexpected(unsettled.error());
  return *unsettled ? Presence::in_transit : Presence::absent;
}

sqlite::Result<std::optional<Uuid>> stored_root_folder(sqlite::Connection& db) {
  auto text = get_meta(db, "root_folder");
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<Uuid>{};
  auto parsed = client::wire::uuid_field(**text);
  if (!parsed) return std::optional<Uuid>{};
  return std::optional<Uuid>(*parsed);
}

}  // namespace lockwren::sync
