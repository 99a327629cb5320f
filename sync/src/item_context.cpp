/*
 * Answers where an item is and what state it is in, by combining folder, node, outbox, remap and
 * move rows on a connection the caller holds. Missing rows are told apart from failed reads: the
 * smaller readers return an empty optional, and the callers above them decide whether that means
 * NotFound. A separate helper gives a prepared spool file its final name.
 */
#include "lockwren/sync/item_context.hpp"

#include <utility>

#include <lockwren/client/wire/uuid.hpp>

#include "lockwren/sync/meta.hpp"
#include "lockwren/sync/move_rows.hpp"
#include "lockwren/sync/op_outcome.hpp"
#include "lockwren/sync/outbox_rows.hpp"
#include "lockwren/sync/remaps.hpp"
#include "lockwren/sync/snapshot.hpp"
#include "lockwren/sync/storage_error.hpp"

namespace lockwren::sync {

namespace {

// A chain of moves across units longer than this is not followed further.
constexpr int kMoveFollowLimit = 64;

}  // namespace

// A folder without a row gives an empty answer, and one with an empty snapshot gives an answer
// without root node. A snapshot that is there but does not decode is an error.
sqlite::Result<std::optional<UnitAndRoot>> read_folder_and_snapshot(sqlite::Connection& db, const Uuid& unit) {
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

// Only a missing unit is NotFound. A missing node comes back as an empty node field, which callers
// must test before use.
sqlite::Result<UnitContext> load_unit_and_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto folder = read_folder_and_snapshot(db, unit);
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
    const OpState state = (*create)->state;
    // A pending or failed create has no node row yet but still counts as present. The remaining
    // states fall through to the move and settle checks.
    if (is_pending(state) || state == OpState::failed) return Presence::present;
    auto moving = move_create_result(db, **create);
    if (!moving) return tl::unexpected(moving.error());
    if (*moving) return Presence::in_transit;
  }
  auto touching = list_ops_touching_node(db, unit, node);
  if (!touching) return tl::unexpected(touching.error());
  for (const auto& op : *touching) {
    if (op.state != OpState::done) continue;
    auto marks = unit_settle_marks(db, unit);
    if (!marks) return tl::unexpected(marks.error());
    // A done op may have changed the node in a way the local rows do not show yet. Until the
    // unit's marks cover it, the missing row does not prove the node absent.
    if (!outcome_is_settled(op, marks->first, marks->second)) return Presence::in_transit;
  }
  return Presence::absent;
}

sqlite::Result<ItemTarget> resolve_item_target(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  ItemTarget target{unit, node};
  // Remaps are applied before the move look-up, since moves are looked up under the current id. An
  // item moved from A to B to C is returned in the third step. With 64 moves the loop runs out and
  // the answer is Unavailable, naming the starting unit; this also ends a circle of moves.
  for (int step = 0; step < kMoveFollowLimit; ++step) {
    auto folder = get_folder(db, target.unit);
    if (!folder) return tl::unexpected(folder.error());
    if (!*folder) return tl::unexpected(SyncError(SyncError::NotFound{}));
    auto remaps = load_remaps(db, target.unit);
    if (!remaps) return tl::unexpected(remaps.error());
    target.node = follow_remaps(*remaps, target.node);
    auto moved = moved_to(db, target.unit, target.node);
    if (!moved) return tl::unexpected(moved.error());
    if (!*moved) return target;
    target = ItemTarget{(*moved)->first, (*moved)->second};
  }
  return tl::unexpected(SyncError(SyncError::Unavailable{unit}));
}

sqlite::Result<std::optional<Uuid>> stored_root_folder(sqlite::Connection& db) {
  auto text = get_meta(db, "root_folder");
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<Uuid>{};
  auto parsed = client::wire::uuid_field(**text);
  // Text that does not parse as an id is treated like a root that was never stored, not as an
  // error.
  if (!parsed) return std::optional<Uuid>{};
  return std::optional<Uuid>(*parsed);
}

// Takes the bare name, without either prefix, and returns the final name without the directory.
// The directory is not flushed here, so a caller that needs the rename to be durable must do that.
// A second call for the same name fails, because the prepared file is gone.
FsResult<std::string> finish_spool_copy(const std::filesystem::path& spool_dir, SyncFs& fs, std::string_view name) {
  const std::string prep = std::string(kSpoolPrepPrefix) + std::string(name);
  const std::string final_name = std::string(kSpoolFinalPrefix) + std::string(name);
  auto found = fs.stat(spool_dir / prep);
  if (!found) return tl::unexpected(found.error());
  if (!*found || (*found)->kind != FsKind::file) return tl::unexpected(storage_error(kSpoolCopyGoneText));
  if (auto renamed = fs.rename(spool_dir / prep, spool_dir / final_name); !renamed) {
    return tl::unexpected(renamed.error());
  }
  return final_name;
}

}  // namespace lockwren::sync
