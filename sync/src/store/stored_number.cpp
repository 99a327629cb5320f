/*
 * Carries unsigned 64-bit numbers across SQLite's signed 64-bit integers, answering with a storage
 * error where a value does not fit, so that no large number is stored as a negative one.
 */
#include <lockwren/sync/store/stored_number.hpp>

#include <limits>

namespace lockwren::sync {

sqlite::Result<std::int64_t> stored_u64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::unexpected(storage_error("waarde buiten bereik"));
  }
  return static_cast<std::int64_t>(value);
}

sqlite::Result<std::uint64_t> inserted_row_id(const sqlite::Connection& db, std::string_view detail) {
  const std::int64_t id = db.last_insert_rowid();
  if (id < 0) return tl::unexpected(storage_error(detail));
  return static_cast<std::uint64_t>(id);
}

}  // namespace lockwren::sync
