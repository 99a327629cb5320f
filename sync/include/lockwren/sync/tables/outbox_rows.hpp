#pragma once
// Reads and writes of outbox rows, each in the caller's transaction. A
// single-row read with no row answers none; a list fails as a whole on the
// first row that cannot be read.
//
// The per-item tests ask for "state IN (1, 2, 3, 5, 6)" where the obvious
// text is "state NOT IN (4, 7)": the same set for every readable row, but one
// that outbox_by_folder (folder_id, state, op_id) serves with a few range
// lookups, so an item costs a handful of index probes however many finished
// operations the unit has (a move plan asks this per item, 100,000 times).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

// Inserts every field but op_id and returns the new op_id. A base_version or
// size above 2^63 - 1 is refused ("waarde buiten bereik") before anything runs.
sqlite::Result<std::int64_t> insert_op(sqlite::Connection& db, const OutboxOp& op);

sqlite::Result<std::optional<OutboxOp>> get_op(sqlite::Connection& db, std::int64_t op_id);
sqlite::Result<std::optional<OutboxOp>> latest_op_of_kind(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                                          OpKind kind);
// The newest creating operation of an item that is unfinished, or done while
// the item has no nodes row yet (an unlanded create).
sqlite::Result<std::optional<OutboxOp>> latest_create_for_node(sqlite::Connection& db, const Uuid& unit,
                                                               const Uuid& node);

// Lists, in op_id order (mount lists: newest first, or unordered).
sqlite::Result<std::vector<OutboxOp>> list_unit_active_ops(sqlite::Connection& db, const Uuid& unit);
sqlite::Result<std::vector<OutboxOp>> list_unfinished_ops(sqlite::Connection& db, const std::optional<Uuid>& unit);
sqlite::Result<std::vector<OutboxOp>> list_open_ops_for_node(sqlite::Connection& db, const Uuid& unit,
                                                             const Uuid& node);
sqlite::Result<std::vector<OutboxOp>> list_ops_touching_node(sqlite::Connection& db, const Uuid& unit,
                                                             const Uuid& node);
sqlite::Result<std::vector<OutboxOp>> list_pending_creates_under(sqlite::Connection& db, const Uuid& unit,
                                                                 const Uuid& parent);
sqlite::Result<std::vector<OutboxOp>> list_unlanded_creates_under(sqlite::Connection& db, const Uuid& unit,
                                                                  const Uuid& parent);
// list_unlanded_creates_under narrowed to one name (bytes as stored): an
// index lookup, so a folder's count of creations does not matter.
sqlite::Result<std::vector<OutboxOp>> list_unlanded_creates_named(sqlite::Connection& db, const Uuid& unit,
                                                                  const Uuid& parent, core::ByteView name);
// A creation still waiting under a parent, with whether it is the creating
// half of a move across units (its first op_deps row has the role "create");
// a done one, which has its place either way, reads as not.
struct WaitingCreate {
  OutboxOp op;
  bool move_create = false;
};
// The creations under the parent that may still show as waiting items, in
// op order, with their move role: queued, uploading,
// committing or failed, or done while the pull has not yet marked their
// node landed, and whose node has no row. The partial index of these rows
// keeps the read to them, however long the unit's finished queue. Only the
// fields a listing uses are read: op_id, folder_id, node_id, kind (with the
// mounted unit), parent_id, name, content_hash, size, modified_ms, state,
// created_ms and outcome_json; the others stay empty.
sqlite::Result<std::vector<WaitingCreate>> list_waiting_creates_under(sqlite::Connection& db, const Uuid& unit,
                                                                      const Uuid& parent);
sqlite::Result<std::vector<OutboxOp>> list_unlanded_creates(sqlite::Connection& db);
sqlite::Result<std::vector<OutboxOp>> list_mount_ops_of_unit(sqlite::Connection& db, const Uuid& unit);
sqlite::Result<std::vector<OutboxOp>> list_mount_ops(sqlite::Connection& db);

// Queued, uploading, committing or failed operations on the item (its own id
// or the id it is sealed under); conflicts do not count.
sqlite::Result<bool> count_active_ops_for_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node);
// The same with everything but done and cancelled, conflicts included.
sqlite::Result<bool> has_unfinished_ops_for_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node);
sqlite::Result<bool> has_pending_creates_under(sqlite::Connection& db, const Uuid& unit, const Uuid& parent);
sqlite::Result<std::uint64_t> count_pending_ops(sqlite::Connection& db);
sqlite::Result<std::uint64_t> count_failed_with_spool(sqlite::Connection& db);

// Every spool name a row still names; the spool clean-up keeps these files.
sqlite::Result<std::vector<std::string>> spool_names_in_use(sqlite::Connection& db);
// Ids of items whose creation failed and of folders whose creation was
// cancelled (node ids and effective node ids).
sqlite::Result<std::set<Uuid>> lapsed_create_ids(sqlite::Connection& db, const Uuid& unit);
// Only the folders whose creation was cancelled: these never come.
sqlite::Result<std::set<Uuid>> cancelled_folder_ids(sqlite::Connection& db, const Uuid& unit);
// Marks the unit's done creates whose node now has a row, so that the count
// of open work passes over them; the number marked.
sqlite::Result<std::int64_t> mark_landed_creates(sqlite::Connection& db, const Uuid& unit);

// The root node of the throw-away a deletion belonged to; none for a
// deletion that stood alone.
sqlite::Result<std::optional<Uuid>> delete_group_root(sqlite::Connection& db, std::int64_t op_id);
sqlite::Result<void> set_delete_group_root(sqlite::Connection& db, std::int64_t op_id, const Uuid& root_node);

}  // namespace lockwren::sync
