/*
 * Reads and updates rows of the splits table. Both reads select kSplitColumns and pass their rows
 * to read_split_row, so that column list, the tuple of types and the fields of SplitRow must agree
 * in order. The states done and failed are final: unfinished_splits leaves them out and
 * set_split_state does not overwrite them.
 */
#include <lockwren/sync/tables/split_rows.hpp>

#include <lockwren/sync/store/row_reads.hpp>

namespace lockwren::sync {

// The ten columns are matched to SplitRow by position alone. Swapping two Uuid columns would still
// compile and read without an error.
sqlite::Result<SplitRow> read_split_row(const sqlite::Row& row) {
  auto columns = row.get_all<std::int64_t, Uuid, Uuid, Uuid, std::optional<Uuid>, core::Bytes, std::string,
                             std::uint32_t, std::optional<std::string>, std::int64_t>();
  if (!columns) return tl::unexpected(columns.error());
  return std::make_from_tuple<SplitRow>(std::move(*columns));
}

sqlite::Result<std::vector<SplitRow>> unfinished_splits(sqlite::Connection& db) {
  static const std::string sql = "SELECT " + std::string(kSplitColumns) +
                                 " FROM splits WHERE state NOT IN ('done', 'failed') ORDER BY id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {}, read_split_row);
}

sqlite::Result<std::optional<SplitRow>> get_split(sqlite::Connection& db, std::int64_t id) {
  static const std::string sql = "SELECT " + std::string(kSplitColumns) + " FROM splits WHERE id = ?1";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {id}, read_split_row);
}

// The number of changed rows is not looked at, so an unknown id also counts as success.
sqlite::Result<void> set_split_mount_node(sqlite::Connection& db, std::int64_t id, const Uuid& mount_node) {
  auto statement = db.prepare_cached("UPDATE splits SET mount_node = ?2 WHERE id = ?1");
  if (!statement) return tl::unexpected(statement.error());
  auto ran = statement->execute({id, mount_node});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

// Returns false when the id is unknown or the split has already finished. The error column is
// written on each change, with a reason only for a failed state.
sqlite::Result<bool> set_split_state(sqlite::Connection& db, std::int64_t id, const SplitState& state) {
  auto statement = db.prepare_cached(
      "UPDATE splits SET state = ?2, error = ?3 WHERE id = ?1 AND state NOT IN ('done', 'failed')");
  if (!statement) return tl::unexpected(statement.error());
  // Only a view into the caller's state, which stays alive until the statement has run.
  std::optional<std::string_view> reason;
  if (const auto* failed = std::get_if<SplitState::Failed>(&state.value)) reason = failed->reason;
  auto changed = statement->execute({id, split_state_name(state), reason});
  if (!changed) return tl::unexpected(changed.error());
  return *changed > 0;
}

// Returns the count after the increase, so a split at 2 gives 3. The update of an unknown id
// changes nothing and is no error in itself; the read that follows then finds no row.
sqlite::Result<std::uint32_t> bump_split_rounds(sqlite::Connection& db, std::int64_t id) {
  auto bump = db.prepare_cached("UPDATE splits SET rounds = rounds + 1 WHERE id = ?1");
  if (!bump) return tl::unexpected(bump.error());
  if (auto ran = bump->execute({id}); !ran) return tl::unexpected(ran.error());
  auto read = db.prepare_cached("SELECT rounds FROM splits WHERE id = ?1");
  if (!read) return tl::unexpected(read.error());
  return read->query_one<std::uint32_t>({id});
}

}  // namespace lockwren::sync
