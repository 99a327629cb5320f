/*
 * Stores moves of nodes between folders in three tables: moves holds the outcome, op_deps ties
 * outbox ops to a move under a create or delete role, and moved maps old ids to new ones. A moved
 * row begins as a plan with a null at_ms and shows up in lookups once land_moved_row stamps it.
 * The outcome leaves pending once and is then fixed. classify_move_op judges how a single op
 * ended, and the queries about waiting and failed moves build on that verdict.
 */
#include <lockwren/sync/tables/move_rows.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>

namespace lockwren::sync {

namespace {

// The position of a text is the numeric value of its MoveOutcome, in both directions:
// read_move_row casts the index to the enum and move_outcome_text indexes with it. The order must
// therefore match the enum, and the texts must stay as they are because stored rows contain them.
constexpr std::array<std::string_view, 4> kOutcomeTexts = {"pending", "done", "duplicate", "cancelled"};

// Columns are read by position, so this tuple must follow the order of kMoveColumns.
sqlite::Result<MoveRow> read_move_row(const sqlite::Row& row) {
  auto columns = sqlite::detail::RowReader<std::tuple<std::int64_t, Uuid, Uuid, Uuid, std::string, std::int64_t>>::read(
      row);
  if (!columns) return tl::unexpected(std::move(columns.error()));
  auto& [id, source_folder, source_node, target_folder, outcome, created] = *columns;
  // A text none of ours wrote reads as unknown: callers treat it as no move.
  const auto found = std::find(kOutcomeTexts.begin(), kOutcomeTexts.end(), outcome);
  // For an unknown text the index is 4, one past the last entry, which equals none of the listed
  // outcomes and which move_outcome_text turns into "unknown".
  const auto read = static_cast<MoveOutcome>(found - kOutcomeTexts.begin());
  return MoveRow{id, source_folder, source_node, target_folder, read, created};
}

// Shared by moved_to and moved_from. No matching row is a normal answer and gives an empty
// optional, not an error.
sqlite::Result<std::optional<std::pair<Uuid, Uuid>>> id_pair(sqlite::Connection& db, std::string_view sql,
                                                             sqlite::Params params) {
  auto row = db.query_optional<std::tuple<Uuid, Uuid>>(sql, params);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::pair<Uuid, Uuid>>();
  return std::optional(std::pair{std::get<0>(**row), std::get<1>(**row)});
}

}  // namespace

std::string_view move_outcome_text(MoveOutcome outcome) {
  const auto index = static_cast<std::size_t>(outcome);
  return index < kOutcomeTexts.size() ? kOutcomeTexts[index] : std::string_view("unknown");
}

// The first column gets NULL so that SQLite assigns the id, which last_insert_rowid then returns.
// No other insert may run on this connection between the two calls.
sqlite::Result<std::int64_t> insert_move(sqlite::Connection& db, const Uuid& source_folder, const Uuid& source_node,
                                         const Uuid& target_folder, std::int64_t created_ms) {
  static const std::string sql = "INSERT INTO moves (" + std::string(kMoveColumns) +
                                 ") VALUES (NULL, ?1, ?2, ?3, ?4, ?5)";
  auto ran = db.execute(
      sql, {source_folder, source_node, target_folder, move_outcome_text(MoveOutcome::pending), created_ms});
  if (!ran) return tl::unexpected(ran.error());
  return db.last_insert_rowid();
}

sqlite::Result<void> insert_op_dep(sqlite::Connection& db, std::int64_t move_id, std::int64_t op_id,
                                   std::string_view role) {
  return db.run("INSERT INTO op_deps (move_id, op_id, role) VALUES (?1, ?2, ?3)", {move_id, op_id, role});
}

// The null at_ms marks the row as planned. Where it collides with an existing unique key the old
// row is replaced, even one that had landed, and lookups then find nothing until the new one
// lands.
sqlite::Result<void> insert_planned_moved(sqlite::Connection& db, const Uuid& old_folder, const Uuid& old_node,
                                          const Uuid& new_folder, const Uuid& new_node) {
  return db.run(
      "INSERT OR REPLACE INTO moved (old_folder, old_node, new_folder, new_node, at_ms) VALUES (?1, ?2, ?3, "
      "?4, NULL)",
      {old_folder, old_node, new_folder, new_node});
}

// Gives the move id first and the role second; an op that belongs to no move gives an empty
// optional.
sqlite::Result<std::optional<std::pair<std::int64_t, std::string>>> op_move_role(sqlite::Connection& db,
                                                                                 std::int64_t op_id) {
  auto row = db.query_optional<std::tuple<std::int64_t, std::string>>(
      "SELECT move_id, role FROM op_deps WHERE op_id = ?1", {op_id});
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::pair<std::int64_t, std::string>>();
  return std::optional(std::pair{std::get<0>(**row), std::move(std::get<1>(**row))});
}

sqlite::Result<std::optional<MoveRow>> get_move(sqlite::Connection& db, std::int64_t move_id) {
  static const std::string sql = "SELECT " + std::string(kMoveColumns) + " FROM moves WHERE move_id = ?1";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {move_id}, read_move_row);
}

// A move without create rows gives an empty list, which loops over the result take as nothing
// pending and nothing lapsed.
sqlite::Result<std::vector<OutboxOp>> move_create_ops(sqlite::Connection& db, std::int64_t move_id) {
  static const std::string sql = "SELECT " + std::string(kOutboxColumns) +
                                 " FROM outbox WHERE op_id IN (SELECT op_id FROM op_deps WHERE move_id = ?1 AND role = "
                                 "?2) ORDER BY op_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {move_id, kCreateRole}, read_outbox_row);
}

// The test on pending makes the first verdict final: once a move is a duplicate, a later attempt
// to set it to done changes nothing and returns false. True therefore means that this very call
// decided the move, which callers use to log or notify once.
sqlite::Result<bool> set_move_outcome(sqlite::Connection& db, std::int64_t move_id, MoveOutcome outcome) {
  return db
      .execute("UPDATE moves SET outcome = ?2 WHERE move_id = ?1 AND outcome = ?3",
               {move_id, move_outcome_text(outcome), move_outcome_text(MoveOutcome::pending)})
      .map([](std::int64_t n) { return n > 0; });
}

// The node may land under another id than planned, for example as a conflict copy, so new_node is
// rewritten along with the stamp. Rows that already have an at_ms are not touched again.
sqlite::Result<void> land_moved_row(sqlite::Connection& db, const Uuid& new_folder, const Uuid& planned_node,
                                    const Uuid& effective_node, std::int64_t at_ms) {
  return db.run("UPDATE moved SET new_node = ?3, at_ms = ?4 WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NULL",
                {new_folder, planned_node, effective_node, at_ms});
}

// Finds the planned rows through the create ops of the move, so the op_deps and outbox rows must
// still exist when this runs. Rows that have landed are kept, as those items really are in the
// target.
sqlite::Result<void> drop_pending_moved(sqlite::Connection& db, std::int64_t move_id) {
  return db.run(
      "DELETE FROM moved WHERE at_ms IS NULL AND EXISTS ( SELECT 1 FROM op_deps d JOIN outbox o ON o.op_id = "
      "d.op_id WHERE d.move_id = ?1 AND d.role = ?2 AND o.folder_id = moved.new_folder AND o.node_id = "
      "moved.new_node)",
      {move_id, kCreateRole});
}

// Placed means that the content is in the target folder: the op is done, it landed as a conflict
// copy, or the server already had the same content. Everything else that is no longer pending is
// lapsed, including failed and cancelled ops and a conflict without a stored outcome.
MoveOpClass classify_move_op(const OutboxOp& op) {
  if (is_pending(op.state)) return MoveOpClass::pending;
  if (op.state == OpState::done) return MoveOpClass::placed;
  if (op.state == OpState::conflict && op.outcome_json) {
    const auto kind = outcome_kind(*op.outcome_json);
    if (kind == "conflict_copy") return MoveOpClass::placed;
    if (kind == "remote_wins" && outcome_text_member(*op.outcome_json, "reason") == kSameContentText) {
      return MoveOpClass::placed;
    }
  }
  return MoveOpClass::lapsed;
}

// Planned rows are skipped, so a node does not appear moved before its create has landed.
sqlite::Result<std::optional<std::pair<Uuid, Uuid>>> moved_to(sqlite::Connection& db, const Uuid& old_folder,
                                                              const Uuid& old_node) {
  return id_pair(db,
                 "SELECT new_folder, new_node FROM moved WHERE old_folder = ?1 AND old_node = ?2 AND at_ms IS NOT NULL",
                 {old_folder, old_node});
}

// Several old nodes can have landed on one new node, for instance after a merge; the one that
// landed last is returned.
sqlite::Result<std::optional<std::pair<Uuid, Uuid>>> moved_from(sqlite::Connection& db, const Uuid& new_folder,
                                                                const Uuid& new_node) {
  return id_pair(db,
                 "SELECT old_folder, old_node FROM moved WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NOT NULL "
                 "ORDER BY at_ms DESC LIMIT 1",
                 {new_folder, new_node});
}

// Returns whether there is any such op, not how many. States 1 to 3 are the ones settle_move
// counts as unfinished, so a delete still waiting in the queue counts here.
sqlite::Result<bool> count_move_deps_in_folder(sqlite::Connection& db, const Uuid& folder) {
  return db
      .query_one<std::int64_t>(
          "SELECT COUNT(*) FROM op_deps d JOIN outbox o ON o.op_id = d.op_id WHERE d.role = ?1 AND o.folder_id = ?2 "
          "AND o.state IN (1, 2, 3)",
          {kDeleteRole, folder})
      .map([](std::int64_t n) { return n > 0; });
}

// State 1 is left out, unlike in count_move_deps_in_folder: a delete that is still queued gives
// false, and one that has gone further gives true.
sqlite::Result<bool> count_move_deps_for_node(sqlite::Connection& db, const Uuid& folder, const Uuid& node) {
  return db
      .query_one<std::int64_t>(
          "SELECT COUNT(*) FROM op_deps d JOIN outbox o ON o.op_id = d.op_id WHERE d.role = ?1 AND o.folder_id = ?2 "
          "AND o.node_id = ?3 AND o.state IN (2, 3)",
          {kDeleteRole, folder, node})
      .map([](std::int64_t n) { return n > 0; });
}

// Starts from the open deletes in this folder and follows their moves to the creates, which may
// sit in any folder. The first pending create settles the answer.
sqlite::Result<bool> moves_waiting_for_creates(sqlite::Connection& db, const Uuid& folder) {
  auto statement = db.prepare_cached(
      "SELECT DISTINCT d.move_id FROM op_deps d JOIN outbox o ON o.op_id = d.op_id WHERE d.role = ?1 AND o.folder_id = "
      "?2 AND o.state IN (1, 2, 3)");
  if (!statement) return tl::unexpected(statement.error());
  auto moves = statement->query_all<std::int64_t>({kDeleteRole, folder});
  if (!moves) return tl::unexpected(moves.error());
  for (const auto move_id : *moves) {
    auto creates = move_create_ops(db, move_id);
    if (!creates) return tl::unexpected(creates.error());
    for (const auto& op : *creates) {
      if (classify_move_op(op) == MoveOpClass::pending) return true;
    }
  }
  return false;
}

// True for a create op of a move that has not placed its item, and that includes one still
// pending. Deletes and ops outside any move give false.
sqlite::Result<bool> move_create_result(sqlite::Connection& db, const OutboxOp& op) {
  auto role = op_move_role(db, op.op_id);
  if (!role) return tl::unexpected(role.error());
  if (!*role || (*role)->second != kCreateRole) return false;
  return classify_move_op(op) != MoveOpClass::placed;
}

// The highest move_id counts as the latest; created_ms is not looked at.
sqlite::Result<std::optional<MoveRow>> latest_move(sqlite::Connection& db, const Uuid& source_folder,
                                                   const Uuid& source_node, const Uuid& target_folder) {
  static const std::string sql = "SELECT " + std::string(kMoveColumns) +
                                 " FROM moves WHERE source_folder = ?1 AND source_node = ?2 AND target_folder = ?3 "
                                 "ORDER BY move_id DESC LIMIT 1";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {source_folder, source_node, target_folder}, read_move_row);
}

// Without a source_node the parameter is bound as NULL and the last condition holds for every row,
// so all cancelled moves between the two folders are returned.
sqlite::Result<std::vector<std::int64_t>> cancelled_move_ids(sqlite::Connection& db, const Uuid& source_folder,
                                                             const std::optional<Uuid>& source_node,
                                                             const Uuid& target_folder) {
  return db.query_all<std::int64_t>(
      "SELECT move_id FROM moves WHERE source_folder = ?1 AND target_folder = ?2 AND outcome = ?3 AND (?4 IS NULL OR "
      "source_node = ?4)",
      {source_folder, target_folder, move_outcome_text(MoveOutcome::cancelled), source_node});
}

sqlite::Result<bool> failed_earlier_move(sqlite::Connection& db, const Uuid& source_folder, const Uuid& source_node,
                                         const Uuid& target_folder) {
  auto moves = cancelled_move_ids(db, source_folder, source_node, target_folder);
  if (!moves) return tl::unexpected(moves.error());
  for (const auto move_id : *moves) {
    auto creates = move_create_ops(db, move_id);
    if (!creates) return tl::unexpected(creates.error());
    for (const auto& op : *creates) {
      // A cancelled create is lapsed as well, but it went down with its move and did not fail by
      // itself. The state test keeps it out, so only a conflict or a failure of the create counts.
      if ((op.state == OpState::conflict || op.state == OpState::failed) &&
          classify_move_op(op) == MoveOpClass::lapsed) {
        return true;
      }
    }
  }
  return false;
}

// The limit is inclusive: a duplicate created exactly at since_ms counts.
sqlite::Result<std::uint32_t> count_recent_duplicates(sqlite::Connection& db, const Uuid& source_folder,
                                                      const Uuid& source_node, const Uuid& target_folder,
                                                      std::int64_t since_ms) {
  auto count = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM moves WHERE source_folder = ?1 AND source_node = ?2 AND target_folder = ?3 AND outcome = "
      "?4 AND created_ms >= ?5",
      {source_folder, source_node, target_folder, move_outcome_text(MoveOutcome::duplicate), since_ms});
  if (!count) return tl::unexpected(count.error());
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*count, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace lockwren::sync
