/*
 * Reads and writes text values by key in the meta table. Writing replaces an earlier value, and a
 * key without a row reads as an empty optional, which keeps it apart from a key set to an empty
 * text.
 */
#include <lockwren/sync/tables/meta.hpp>

namespace lockwren::sync {

sqlite::Result<std::optional<std::string>> get_meta(sqlite::Connection& db, std::string_view key) {
  auto statement = db.prepare_cached("SELECT value FROM meta WHERE key = ?1");
  if (!statement) return tl::unexpected(statement.error());
  return statement->query_optional<std::string>({key});
}

sqlite::Result<void> set_meta(sqlite::Connection& db, std::string_view key, std::string_view value) {
  auto statement = db.prepare_cached(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!statement) return tl::unexpected(statement.error());
  auto ran = statement->execute({key, value});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

}  // namespace lockwren::sync
