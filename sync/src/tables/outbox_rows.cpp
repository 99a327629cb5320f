/*
 * Inserts, finds, lists and counts rows of the outbox table, and keeps the root node of delete
 * groups. Most reads join a FROM tail to kOutboxColumns through select_ops, so the columns arrive
 * in the order read_outbox_row takes them; the listing of waiting creates has its own shorter
 * column list and reader. The SQL spells states as numbers: 1 queued, 2 uploading, 3 committing, 4
 * done, 5 conflict, 6 failed, 7 cancelled. Kinds 1, 2 and 7 are the creations of a file, a folder
 * and a mount. Changing an enum value therefore means changing these texts as well.
 */
#include <lockwren/sync/tables/outbox_rows.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/move_rows.hpp>

namespace lockwren::sync {

namespace {

// Callers keep the result in a function static, so each text is put together once. The tail must
// come from the code, never from data; values go in as parameters.
std::string select_ops(std::string_view tail) {
  return "SELECT " + std::string(kOutboxColumns) + " " + std::string(tail);
}

sqlite::Result<std::vector<OutboxOp>> ops_where(sqlite::Connection& db, const std::string& sql, sqlite::Params params) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, params, read_outbox_row);
}

// The optional inside the result keeps "no such row" apart from a failed query.
sqlite::Result<std::optional<OutboxOp>> op_where(sqlite::Connection& db, const std::string& sql,
                                                 sqlite::Params params) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, params, read_outbox_row);
}

// Serves both COUNT(*) and EXISTS queries, as EXISTS gives 0 or 1.
sqlite::Result<bool> count_above_zero(sqlite::Connection& db, std::string_view sql, sqlite::Params params) {
  return db.query_one<std::int64_t>(sql, params).map([](std::int64_t n) { return n > 0; });
}

// SQLite integers are signed 64-bit: 9223372036854775807 passes and 9223372036854775808 does not.
// An absent value is stored as null and passes.
bool fits_signed(const std::optional<std::uint64_t>& value) {
  return !value || *value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The node ids a query of (node_id, effective_node_id) rows names, both columns.
sqlite::Result<std::set<Uuid>> node_and_effective_ids(sqlite::Connection& db, std::string_view sql, const Uuid& unit) {
  auto rows = db.query_all<std::tuple<Uuid, std::optional<Uuid>>>(sql, {unit});
  if (!rows) return tl::unexpected(rows.error());
  std::set<Uuid> ids;
  for (const auto& [node, effective] : *rows) {
    ids.insert(node);
    // An op without an effective node adds just its node_id; the set merges ids that turn up in
    // both columns or in several rows.
    if (effective) ids.insert(*effective);
  }
  return ids;
}

// A row of list_waiting_creates_under, its columns checked as
// read_outbox_row checks them. The unit and parent are those the statement
// matched, so they are not read again.
sqlite::Result<WaitingCreate> read_waiting_create_row(const sqlite::Row& row, const Uuid& unit, const Uuid& parent) {
  WaitingCreate waiting;
  OutboxOp& op = waiting.op;
  op.folder_id = unit;
  op.parent_id = parent;
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  // The order of the takes below must match the SELECT list in list_waiting_creates_under; change
  // both together.
  sqlite::RowFields take(row);
  take(op.op_id);
  take(op.node_id);
  take(kind);
  take(op.name);
  take(op.content_hash);
  take(op.size);
  take(op.modified_ms);
  take(state);
  take(op.created_ms);
  take(op.outcome_json);
  // The statement hands over extra for kind 7 and null for the others. set_stored_codes refuses a
  // mount without it, so it has to be read before that call.
  take(op.extra);
  if (auto read = take.done(); !read) return tl::unexpected(std::move(read.error()));
  auto coded = set_stored_codes(op, kind, state);
  if (!coded) return tl::unexpected(coded.error());
  return waiting;
}

}  // namespace

// Stores every field but op_id, which the database assigns and which is returned; the op passed in
// is not updated. mounted_unit travels inside extra, and node_landed is not named, so it starts at
// the column's default. The values are bound by position and must keep the order of the column
// list.
sqlite::Result<std::int64_t> insert_op(sqlite::Connection& db, const OutboxOp& op) {
  // Checked before anything is written, so an op out of range leaves no row behind.
  if (!fits_signed(op.base_version) || !fits_signed(op.size)) {
    return tl::unexpected(storage_error("waarde buiten bereik"));
  }
  auto ran = db.execute(
      "INSERT INTO outbox (folder_id, node_id, effective_node_id, kind, base_version, base_content_hash, "
      "parent_id, name, spool_name, content_hash, size, modified_ms, wrapped_node_key, wrap_generation, state, "
      "attempts, created_ms, outcome_json, error, successor, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
      {op.folder_id,
       op.node_id,
       op.effective_node_id,
       static_cast<int>(op.kind),
       op.base_version,
       op.base_content_hash,
       op.parent_id,
       op.name,
       op.spool_name,
       op.content_hash,
       op.size,
       op.modified_ms,
       op.wrapped_node_key,
       op.wrap_generation,
       static_cast<int>(op.state),
       op.attempts,
       op.created_ms,
       op.outcome_json,
       op.error,
       static_cast<int>(op.successor),
       op.extra});
  if (!ran) return tl::unexpected(ran.error());
  // The id belongs to this connection's latest insert, so no other insert may come between the two
  // calls.
  return db.last_insert_rowid();
}

sqlite::Result<std::optional<OutboxOp>> get_op(sqlite::Connection& db, std::int64_t op_id) {
  static const std::string sql = select_ops("FROM outbox WHERE op_id = ?1");
  return op_where(db, sql, {op_id});
}

// Looks at ops in any state, finished and cancelled ones included; the highest op_id is taken as
// the latest.
sqlite::Result<std::optional<OutboxOp>> latest_op_of_kind(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                                          OpKind kind) {
  static const std::string sql = select_ops(
      "FROM outbox WHERE folder_id = ?1 AND node_id = ?2 AND kind = ?3 ORDER BY op_id DESC LIMIT 1");
  return op_where(db, sql, {unit, node, static_cast<int>(kind)});
}

// A create counts while it is queued, uploading, committing, in conflict or failed, and also when
// done as long as nodes has no row for it. With op 5 failed and op 9 cancelled for the same node,
// the answer is op 5.
sqlite::Result<std::optional<OutboxOp>> latest_create_for_node(sqlite::Connection& db, const Uuid& unit,
                                                               const Uuid& node) {
  static const std::string sql = select_ops(
      "FROM outbox o WHERE o.folder_id = ?1 AND o.node_id = ?2 AND o.kind IN (1, 2, 7) AND (o.state NOT IN (4, 7) "
      "OR (o.state = 4 AND NOT EXISTS ( SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id AND n.node_id = "
      "o.node_id))) ORDER BY o.op_id DESC LIMIT 1");
  return op_where(db, sql, {unit, node});
}

sqlite::Result<std::vector<OutboxOp>> list_unit_active_ops(sqlite::Connection& db, const Uuid& unit) {
  static const std::string sql = select_ops("FROM outbox WHERE folder_id = ?1 AND state IN (1, 2, 3) ORDER BY op_id");
  // Counted from the index first: a unit's whole queue can be thousands of rows.
  auto count = db.query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE folder_id = ?1 AND state IN (1, 2, 3)",
                                          {unit});
  if (!count) return tl::unexpected(count.error());
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  // The floor of zero matters for the cast: a negative count would turn into an enormous size_t.
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
  return detail::read_rows(*statement, {unit}, read_outbox_row, expected);
}

// A null unit turns the folder condition off and lists the ops of all units. Unfinished takes in
// conflict and failed, which list_unit_active_ops leaves out.
sqlite::Result<std::vector<OutboxOp>> list_unfinished_ops(sqlite::Connection& db, const std::optional<Uuid>& unit) {
  static const std::string sql = select_ops(
      "FROM outbox WHERE state NOT IN (4, 7) AND (?1 IS NULL OR folder_id = ?1) ORDER BY op_id");
  return ops_where(db, sql, {unit});
}

// An op whose upload took on another node is found under either id, and one that matches by both
// columns still comes back once.
sqlite::Result<std::vector<OutboxOp>> list_open_ops_for_node(sqlite::Connection& db, const Uuid& unit,
                                                             const Uuid& node) {
  static const std::string sql = select_ops(
      "FROM outbox WHERE folder_id = ?1 AND (node_id = ?2 OR effective_node_id = ?2) AND state IN (1, 2, 3, 5, 6) "
      "ORDER BY op_id");
  return ops_where(db, sql, {unit, node});
}

// The widest of the node searches: any state counts, and so do ops that merely have the node as
// their parent.
sqlite::Result<std::vector<OutboxOp>> list_ops_touching_node(sqlite::Connection& db, const Uuid& unit,
                                                             const Uuid& node) {
  static const std::string sql = select_ops(
      "FROM outbox WHERE folder_id = ?1 AND (node_id = ?2 OR effective_node_id = ?2 OR parent_id = ?2) ORDER BY "
      "op_id");
  return ops_where(db, sql, {unit, node});
}

// Goes by state alone. A done create is left out here even while its node is still absent from
// nodes; list_unlanded_creates_under is the one that keeps it.
sqlite::Result<std::vector<OutboxOp>> list_pending_creates_under(sqlite::Connection& db, const Uuid& unit,
                                                                 const Uuid& parent) {
  static const std::string sql = select_ops(
      "FROM outbox WHERE folder_id = ?1 AND parent_id = ?2 AND kind IN (1, 2, 7) AND state IN (1, 2, 3, 5, 6) ORDER "
      "BY op_id");
  return ops_where(db, sql, {unit, parent});
}

// Closes the gap between commit and pull: a done create stays listed until nodes has its row, so
// the child is found either here or there.
sqlite::Result<std::vector<OutboxOp>> list_unlanded_creates_under(sqlite::Connection& db, const Uuid& unit,
                                                                  const Uuid& parent) {
  static const std::string sql = select_ops(
      "FROM outbox o WHERE o.folder_id = ?1 AND o.parent_id = ?2 AND o.kind IN (1, 2, 7) AND (o.state NOT IN (4, 7) "
      "OR (o.state = 4 AND NOT EXISTS ( SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id AND n.node_id = "
      "o.node_id))) ORDER BY o.op_id");
  return ops_where(db, sql, {unit, parent});
}

sqlite::Result<std::vector<OutboxOp>> list_unlanded_creates_named(sqlite::Connection& db, const Uuid& unit,
                                                                  const Uuid& parent, core::ByteView name) {
  // The kind condition as outbox_creates_by_name has it, so that index serves.
  static const std::string sql = select_ops(
      "FROM outbox o WHERE o.folder_id = ?1 AND o.parent_id = ?2 AND o.name = ?3 AND o.kind IN (1, 2, 7) AND "
      "(o.state NOT IN (4, 7) OR (o.state = 4 AND NOT EXISTS ( SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id "
      "AND n.node_id = o.node_id))) ORDER BY o.op_id");
  return ops_where(db, sql, {unit, parent, name});
}

// The join drops any creation whose node is already in nodes, whatever its state, so a listing
// that also reads nodes does not show it twice. Rows come back by rising op_id, on which the
// search for move roles relies.
sqlite::Result<std::vector<WaitingCreate>> list_waiting_creates_under(sqlite::Connection& db, const Uuid& unit,
                                                                      const Uuid& parent) {
  // A creation in conflict or cancelled never shows, nor does a done one
  // whose node the pull has seen land; the two kind and state terms are
  // those of the partial index outbox_waiting_creates, so that only the
  // waiting rows are read, never the unit's settled queue.
  // Only the columns a listing shows or decides on: the other fields stay
  // empty, and the keys, spool and error texts of a long queue are not copied.
  // The node row is sought in a join, not in a subquery run for each row.
  static const std::string sql =
      "SELECT o.op_id, o.node_id, o.kind, o.name, o.content_hash, o.size, o.modified_ms, o.state, o.created_ms, "
      "o.outcome_json, CASE WHEN o.kind = 7 THEN o.extra END FROM outbox o LEFT JOIN nodes n ON n.folder_id = "
      "o.folder_id AND n.node_id = o.node_id WHERE o.folder_id = ?1 AND o.parent_id = ?2 AND o.kind IN (1, 2, 7) AND "
      "(o.state IN (1, 2, 3, 6) OR (o.state = 4 AND o.node_landed = 0)) AND n.node_id IS NULL ORDER BY o.op_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  auto rows = detail::read_rows(*statement, {unit, parent},
                                [&](const sqlite::Row& row) { return read_waiting_create_row(row, unit, parent); });
  // An empty list has to leave here, since front() and back() below need at least one row.
  if (!rows || rows->empty()) return rows;
  // The move roles: most creations belong to no move, so one search of the
  // op ids the rows span answers for all of them, and only when some op in
  // that span has op_deps rows is each creation's first row looked up.
  auto any = db.query_optional<std::int64_t>("SELECT 1 FROM op_deps WHERE op_id BETWEEN ?1 AND ?2 LIMIT 1",
                                             {rows->front().op.op_id, rows->back().op.op_id});
  if (!any) return tl::unexpected(any.error());
  // The span may contain ops that are not in the list. With creations 12, 15 and 40, op_deps rows
  // for op 20 alone get past this point, and the lookups below then find nothing for the three.
  if (!*any) return rows;
  auto role = db.prepare_cached("SELECT role = ?2 FROM op_deps WHERE op_id = ?1 LIMIT 1");
  if (!role) return tl::unexpected(role.error());
  for (auto& waiting : *rows) {
    // A done creation has its place whatever its move role.
    if (waiting.op.state == OpState::done) continue;
    // The statement compares the role in SQL and yields true or false. No row means the op belongs
    // to no move, and value_or makes that false.
    auto creates = role->query_optional<bool>({waiting.op.op_id, kCreateRole});
    if (!creates) return tl::unexpected(creates.error());
    waiting.move_create = creates->value_or(false);
  }
  return rows;
}

// Covers all units. A create that mark_landed_creates has marked stays out of this list, even if
// its node row is removed later.
sqlite::Result<std::vector<OutboxOp>> list_unlanded_creates(sqlite::Connection& db) {
  static const std::string sql = select_ops(
      // node_landed = 0 narrows the walk to the partial index of the few
      // done creates the pull has not yet seen land.
      "FROM outbox o WHERE o.state = 4 AND o.kind IN (1, 2, 7) AND o.node_landed = 0 AND NOT EXISTS ( SELECT 1 FROM "
      "nodes n WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id) ORDER BY o.op_id");
  return ops_where(db, sql, {});
}

// Newest first and in any state, so callers see cancelled and finished mounts too and must check
// op.state themselves.
sqlite::Result<std::vector<OutboxOp>> list_mount_ops_of_unit(sqlite::Connection& db, const Uuid& unit) {
  static const std::string sql = select_ops("FROM outbox WHERE folder_id = ?1 AND kind = 7 ORDER BY op_id DESC");
  return ops_where(db, sql, {unit});
}

// Has no ORDER BY, so callers must not rely on the order of the rows.
sqlite::Result<std::vector<OutboxOp>> list_mount_ops(sqlite::Connection& db) {
  static const std::string sql = select_ops("FROM outbox WHERE kind = 7");
  return ops_where(db, sql, {});
}

// Two searches, one per node index, here and below: with the OR the planner
// reads every open op of the unit.
sqlite::Result<bool> count_active_ops_for_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  // Answers yes or no, not a number. A failed op counts as active here, while one in conflict (5)
  // does not.
  return count_above_zero(db,
                          "SELECT EXISTS (SELECT 1 FROM outbox WHERE folder_id = ?1 AND node_id = ?2 AND state IN (1, "
                          "2, 3, 6)) OR EXISTS (SELECT 1 FROM outbox WHERE folder_id = ?1 AND effective_node_id = ?2 "
                          "AND state IN (1, 2, 3, 6))",
                          {unit, node});
}

// The same search with conflict added: a node whose one op is in state 5 gives true here and false
// from count_active_ops_for_node.
sqlite::Result<bool> has_unfinished_ops_for_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  return count_above_zero(db,
                          "SELECT EXISTS (SELECT 1 FROM outbox WHERE folder_id = ?1 AND node_id = ?2 AND state IN (1, "
                          "2, 3, 5, 6)) OR EXISTS (SELECT 1 FROM outbox WHERE folder_id = ?1 AND effective_node_id = "
                          "?2 AND state IN (1, 2, 3, 5, 6))",
                          {unit, node});
}

// Uses the kinds and states of list_pending_creates_under, so it is true exactly when that list
// would have rows.
sqlite::Result<bool> has_pending_creates_under(sqlite::Connection& db, const Uuid& unit, const Uuid& parent) {
  return count_above_zero(db,
                          "SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND parent_id = ?2 AND kind IN (1, 2, 7) "
                          "AND state IN (1, 2, 3, 5, 6)",
                          {unit, parent});
}

// Counts across all units; conflicts and failures are not pending, as they are in none of the
// three active states.
sqlite::Result<std::uint64_t> count_pending_ops(sqlite::Connection& db) {
  return db.query_one<std::uint64_t>("SELECT count(*) FROM outbox WHERE state IN (1, 2, 3)");
}

// finish_op keeps the spool name of a failed op and clears it for other outcomes, so these are
// failures that still refer to their spooled content.
sqlite::Result<std::uint64_t> count_failed_with_spool(sqlite::Connection& db) {
  return db.query_one<std::uint64_t>("SELECT count(*) FROM outbox WHERE state = 6 AND spool_name IS NOT NULL");
}

// Takes names from rows in any state. A cancelled op still counts as using its spool until
// clear_cancelled_spool_name has run. A name held by two rows is returned twice.
sqlite::Result<std::vector<std::string>> spool_names_in_use(sqlite::Connection& db) {
  return db.query_all<std::string>("SELECT spool_name FROM outbox WHERE spool_name IS NOT NULL");
}

// Gathers failed file and folder creates and cancelled folder creates. A cancelled file create is
// not included, nor is a mount in either state. Both node ids of each row are returned.
sqlite::Result<std::set<Uuid>> lapsed_create_ids(sqlite::Connection& db, const Uuid& unit) {
  // "state IN (6, 7)" lets the index narrow by state: the unit's finished rows are never visited.
  return node_and_effective_ids(
      db,
      "SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND state IN (6, 7) AND "
      "((state = 6 AND kind IN (1, 2)) OR (state = 7 AND kind = 2))",
      unit);
}

// The cancelled half of lapsed_create_ids, without the failed creates.
sqlite::Result<std::set<Uuid>> cancelled_folder_ids(sqlite::Connection& db, const Uuid& unit) {
  return node_and_effective_ids(
      db, "SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND state = 7 AND kind = 2", unit);
}

// Sets the flag that the waiting and unlanded listings narrow by, so it should run after new node
// rows are in. Rows already marked are skipped: a second run with no new nodes returns 0. Nothing
// here sets the flag back.
sqlite::Result<std::int64_t> mark_landed_creates(sqlite::Connection& db, const Uuid& unit) {
  return db.execute(
      "UPDATE outbox SET node_landed = 1 WHERE folder_id = ?1 AND state = 4 AND kind IN (1, 2, 7) AND node_landed = 0 "
      "AND EXISTS (SELECT 1 FROM nodes n WHERE n.folder_id = outbox.folder_id AND n.node_id = outbox.node_id)",
      {unit});
}

// Empty when the op has no delete group, which is not an error.
sqlite::Result<std::optional<Uuid>> delete_group_root(sqlite::Connection& db, std::int64_t op_id) {
  return db.query_optional<Uuid>("SELECT root_node FROM delete_groups WHERE op_id = ?1", {op_id});
}

// REPLACE removes a conflicting row and inserts a new one, so a further column in delete_groups
// would fall back to its default unless it is named here.
sqlite::Result<void> set_delete_group_root(sqlite::Connection& db, std::int64_t op_id, const Uuid& root_node) {
  auto ran = db.execute("INSERT OR REPLACE INTO delete_groups (op_id, root_node) VALUES (?1, ?2)", {op_id, root_node});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

}  // namespace lockwren::sync
