/*
 * Adds entries to the tamper log and finds the highest entry id of a folder.
 */
#include <lockwren/sync/tables/tamper_log.hpp>

#include <algorithm>

#include <lockwren/sync/store/stored_number.hpp>

namespace lockwren::sync {

sqlite::Result<std::uint64_t> insert_tamper_log(sqlite::Connection& db, const Uuid& folder_id, std::string_view kind,
                                                std::string_view detail, std::int64_t at_ms) {
  auto statement = db.prepare_cached("INSERT INTO tamper_log (folder_id, kind, detail, at_ms) VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return tl::unexpected(statement.error());
  auto ran = statement->execute({folder_id, kind, detail, at_ms});
  if (!ran) return tl::unexpected(ran.error());
  // The id is asked of the connection, not of the statement, so no other insert may run on it in
  // between.
  return inserted_row_id(db, "id buiten bereik");
}

sqlite::Result<std::uint64_t> latest_tamper_id(sqlite::Connection& db, const Uuid& folder_id) {
  auto statement = db.prepare_cached("SELECT MAX(id) FROM tamper_log WHERE folder_id = ?1");
  if (!statement) return tl::unexpected(statement.error());
  auto newest = statement->query_one<std::optional<std::int64_t>>({folder_id});
  if (!newest) return tl::unexpected(newest.error());
  // MAX over no rows gives one NULL row, which becomes 0 here. A negative id is raised to 0 before
  // the cast, which would turn -1 into a huge number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(newest->value_or(0), 0));
}

}  // namespace lockwren::sync
