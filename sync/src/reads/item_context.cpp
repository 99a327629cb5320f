#include <lockwren/sync/reads/item_context.hpp>

#include <utility>

#include <lockwren/client/wire/uuid.hpp>

#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>

namespace lockwren::sync {

sqlite::Result<std::optional<UnitAndRoot>> read_unit_and_root(sqlite::Connection& db, const Uuid& unit) {
  auto row = get_folder(db, unit);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<UnitAndRoot>{};
  UnitAndRoot answer{std::move(**row), std::nullopt};
  if (!answer.unit.snapshot.empty()) {
    auto snapshot = decode_snapshot(answer.unit.snapshot);
    if (!snapshot) return tl::unexpected(snapshot.error());
    answer.root_node = snapshot->root_node;
  }
  return std::optional<UnitAndRoot>(std::move(answer));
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
