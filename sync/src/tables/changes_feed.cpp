/*
 * Appends entries to the changes_feed table and reads them back in cursor order. The cursor is the
 * row id SQLite assigns on insert: append_feed returns it, and read_feed takes one to continue
 * after. Numbers pass through stored_u64 before they are bound, so a value beyond the signed range
 * ends in an error and not in a wrong row.
 */
#include <lockwren/sync/tables/changes_feed.hpp>

#include <algorithm>

#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/store/stored_number.hpp>

namespace lockwren::sync {

namespace {

sqlite::Result<FeedEntry> read_feed_entry(const sqlite::Row& row) {
  // The types stand in the column order of the SELECT in read_feed, and FeedEntry is built from
  // them in that same order.
  auto columns = row.get_all<std::uint64_t, Uuid, Uuid, std::uint8_t, std::uint64_t>();
  if (!columns) return tl::unexpected(columns.error());
  return std::make_from_tuple<FeedEntry>(std::move(*columns));
}

}  // namespace

sqlite::Result<sqlite::Statement> prepare_append_feed(sqlite::Connection& db) {
  return db.prepare_cached("INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?2, ?3, ?4)");
}

sqlite::Result<std::uint64_t> append_feed(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                          std::uint8_t kind, std::uint64_t seq) {
  auto statement = prepare_append_feed(db);
  if (!statement) return tl::unexpected(statement.error());
  return append_feed(*statement, db, folder_id, node_id, kind, seq);
}

sqlite::Result<std::uint64_t> append_feed(sqlite::Statement& statement, sqlite::Connection& db, const Uuid& folder_id,
                                          const Uuid& node_id, std::uint8_t kind, std::uint64_t seq) {
  // Checked before the insert runs, so a seq that does not fit leaves no entry behind.
  auto stored_seq = stored_u64(seq);
  if (!stored_seq) return tl::unexpected(stored_seq.error());
  if (auto ran = statement.execute({folder_id, node_id, kind, *stored_seq}); !ran) {
    return tl::unexpected(ran.error());
  }
  // The last row id belongs to the connection, so it is read before another insert can replace it;
  // statement must come from this same db.
  return inserted_row_id(db, "cursor buiten bereik");
}

sqlite::Result<std::vector<FeedEntry>> read_feed(sqlite::Connection& db, std::uint64_t after, std::uint32_t limit) {
  auto statement = db.prepare_cached(
      "SELECT cursor, folder_id, node_id, kind, seq FROM changes_feed WHERE cursor > ?1 ORDER BY cursor LIMIT ?2");
  if (!statement) return tl::unexpected(statement.error());
  auto stored_after = stored_u64(after);
  if (!stored_after) return tl::unexpected(stored_after.error());
  return detail::read_rows(*statement, {*stored_after, limit}, read_feed_entry);
}

// sqlite_sequence keeps the highest row id ever given out, so deleting old entries does not move
// the cursor back. Before the first insert it has no row for the table, which gives 0.
sqlite::Result<std::uint64_t> feed_cursor(sqlite::Connection& db) {
  auto statement = db.prepare_cached("SELECT seq FROM sqlite_sequence WHERE name = 'changes_feed'");
  if (!statement) return tl::unexpected(statement.error());
  auto highest = statement->query_optional<std::uint64_t>();
  if (!highest) return tl::unexpected(highest.error());
  return highest->value_or(0);
}

sqlite::Result<std::uint64_t> max_feed_floor(sqlite::Connection& db) {
  auto statement = db.prepare_cached("SELECT MAX(feed_floor) FROM folders");
  if (!statement) return tl::unexpected(statement.error());
  auto highest = statement->query_one<std::optional<std::int64_t>>();
  if (!highest) return tl::unexpected(highest.error());
  // MAX over no folders is a row holding NULL, hence the optional. A negative floor is raised to
  // 0, as the cast would turn it into a huge number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(highest->value_or(0), 0));
}

}  // namespace lockwren::sync
