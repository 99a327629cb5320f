/*
 * Stores and reads versions, which are unique by folder, node and sequence number. A sequence
 * number passes through stored_u64 first, and a failure there ends the call before any row is
 * touched. The reads share kVersionColumns and read_version_row, and the insert uses the same
 * column list, so its order must match the type list and the bound values. Corruption is marked by
 * mark_content_corrupt and handed out once by take_unreported_corrupt.
 */
#include <lockwren/sync/tables/version_rows.hpp>

#include <algorithm>
#include <string>

#include <lockwren/sync/store/row_reads.hpp>
#include <lockwren/sync/store/stored_columns.hpp>
#include <lockwren/sync/store/stored_number.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

namespace detail {

// The chunk_ids column: a whole number of 32-byte ids.
struct ChunkIdsColumn {
  std::vector<core::ByteArray<32>> ids;
  // Works only on an expiring column, so the ids are moved into the record instead of copied.
  operator std::vector<core::ByteArray<32>>() && { return std::move(ids); }
};

}  // namespace detail

namespace sqlite {

template <>
struct ColumnReader<sync::detail::ChunkIdsColumn> {
  static Result<sync::detail::ChunkIdsColumn> read(const Row& row, int index) {
    auto blob = row.get_blob(index);
    if (!blob) return tl::unexpected(blob.error());
    // A blob of 64 bytes holds two ids, while 70 bytes is refused instead of dropping the last 6.
    // An empty blob passes and gives no ids.
    if (blob->size() % 32 != 0) return fail(FailureKind::bad_column_value);
    sync::detail::ChunkIdsColumn column;
    column.ids.resize(blob->size() / 32);
    for (std::size_t i = 0; i < column.ids.size(); ++i) {
      // Id number i starts at byte 32 * i, so the second id covers bytes 32 to 63.
      std::copy_n(blob->begin() + static_cast<std::ptrdiff_t>(32 * i), 32, column.ids[i].begin());
    }
    return column;
  }
};

}  // namespace sqlite

namespace {

using detail::StoredFlag;

// The clause is pasted into the SQL as it stands, so values belong in placeholders, as both
// callers do it.
std::string version_query(std::string_view where) {
  return "SELECT " + std::string(kVersionColumns) + " FROM versions " + std::string(where);
}

}  // namespace

// The fourteen types follow the column order. Neighbours of the same type, such as the two leading
// Uuids or the last three flags, can be swapped without a compile error.
sqlite::Result<VersionRow> read_version_row(const sqlite::Row& row) {
  return detail::read_record<VersionRow, Uuid, Uuid, std::uint64_t, core::Bytes, core::Bytes, std::uint32_t,
                             detail::ChunkIdsColumn, StoredFlag, Uuid, Uuid, std::int64_t, StoredFlag, StoredFlag,
                             StoredFlag>(row);
}

// Separate from insert_version so that a caller with many rows can prepare once and pass the
// statement in each time.
sqlite::Result<sqlite::Statement> prepare_insert_version(sqlite::Connection& db) {
  static const std::string sql = "INSERT INTO versions (" + std::string(kVersionColumns) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
                                 "ON CONFLICT (folder_id, node_id, seq) DO NOTHING";
  return db.prepare_cached(sql);
}

sqlite::Result<bool> insert_version(sqlite::Connection& db, const VersionRow& version) {
  auto statement = prepare_insert_version(db);
  if (!statement) return tl::unexpected(statement.error());
  return insert_version(*statement, version);
}

// Returns false when the version is already there. The stored row then stays as it was, including
// its purged and corrupt flags, even if the given version differs.
sqlite::Result<bool> insert_version(sqlite::Statement& statement, const VersionRow& version) {
  auto seq = stored_u64(version.seq);
  if (!seq) return tl::unexpected(seq.error());
  // The ids are joined without separators, so two ids make 64 bytes; ChunkIdsColumn relies on that
  // when it splits them again.
  core::Bytes chunk_ids;
  chunk_ids.reserve(version.chunk_ids.size() * 32);
  for (const auto& id : version.chunk_ids) chunk_ids.insert(chunk_ids.end(), id.begin(), id.end());
  auto ran = statement.execute({version.folder_id, version.node_id, *seq, version.meta_blob, version.wrapped_node_key,
                                version.wrap_generation, chunk_ids, version.appended, version.author,
                                version.author_writer, version.timestamp_ms, version.purged, version.corrupt,
                                version.content_corrupt});
  if (!ran) return tl::unexpected(ran.error());
  return *ran > 0;
}

// An unknown version is an empty optional, not an error.
sqlite::Result<std::optional<VersionRow>> get_version(sqlite::Connection& db, const Uuid& folder_id,
                                                      const Uuid& node_id, std::uint64_t seq) {
  auto stored = stored_u64(seq);
  if (!stored) return tl::unexpected(stored.error());
  static const std::string sql = version_query("WHERE folder_id = ?1 AND node_id = ?2 AND seq = ?3");
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {folder_id, node_id, *stored}, read_version_row);
}

sqlite::Result<std::vector<VersionRow>> list_versions(sqlite::Connection& db, const Uuid& folder_id,
                                                      const Uuid& node_id) {
  static const std::string sql = version_query("WHERE folder_id = ?1 AND node_id = ?2 ORDER BY seq");
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {folder_id, node_id}, read_version_row);
}

// Only sets the flag; the row and its other columns stay. SQLite counts matched rows even if the
// value was already 1, so purging again still changes a row.
sqlite::Result<bool> purge_version(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                   std::uint64_t seq) {
  auto stored = stored_u64(seq);
  if (!stored) return tl::unexpected(stored.error());
  return detail::changed_any(db, "UPDATE versions SET purged = 1 WHERE folder_id = ?1 AND node_id = ?2 AND seq = ?3",
                             {folder_id, node_id, *stored});
}

// The condition corrupt = 0 lets only the first marking through. A version already known as
// corrupt is not queued for reporting again, and its content_corrupt flag is not touched.
sqlite::Result<bool> mark_content_corrupt(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                          std::uint64_t seq) {
  auto stored = stored_u64(seq);
  if (!stored) return tl::unexpected(stored.error());
  return detail::changed_any(db,
                             "UPDATE versions SET corrupt = 1, content_corrupt = 1, corrupt_unreported = 1 "
                             "WHERE folder_id = ?1 AND node_id = ?2 AND seq = ?3 AND corrupt = 0",
                             {folder_id, node_id, *stored});
}

sqlite::Result<std::vector<Uuid>> take_unreported_corrupt(sqlite::Connection& db, const Uuid& folder_id) {
  // One pass over the unit's versions clears the marks and names their nodes.
  auto taking = db.prepare_cached(
      "UPDATE versions SET corrupt_unreported = 0 WHERE folder_id = ?1 AND corrupt_unreported = 1 RETURNING node_id");
  if (!taking) return tl::unexpected(taking.error());
  auto ids = read_id_list(*taking, {folder_id});
  if (!ids) return tl::unexpected(ids.error());
  // The update returns one id per version, so a node with two corrupt versions appears twice.
  // Sorting puts equal ids side by side, which unique needs: A, B, A becomes A, B.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return ids;
}

}  // namespace lockwren::sync
