#pragma once
// Column forms of the table rows beyond the plain readers of sqlite.hpp, and
// the one way a whole row becomes its record: every column through the tuple
// reader, then the record built from the values in column order.
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync::detail {

// A stored boolean: any value other than 0 is true.
struct StoredFlag {
  bool value = false;
  operator bool() const noexcept { return value; }
};

// Prepares sql for this one call and runs it: the number of changed rows.
inline sqlite::Result<std::int64_t> run_once(sqlite::Connection& db, std::string_view sql, sqlite::Params params) {
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(std::move(statement.error()));
  return statement->execute(params);
}

// The same, answering whether any row changed.
inline sqlite::Result<bool> changed_any(sqlite::Connection& db, std::string_view sql, sqlite::Params params) {
  return run_once(db, sql, params).map([](std::int64_t changed) { return changed > 0; });
}

template <class Record, class... Columns>
sqlite::Result<Record> read_record(const sqlite::Row& row) {
  auto columns = sqlite::detail::RowReader<std::tuple<Columns...>>::read(row);
  if (!columns) return tl::unexpected(std::move(columns.error()));
  return std::apply([](auto&&... value) { return Record{std::move(value)...}; }, std::move(*columns));
}

}  // namespace lockwren::sync::detail

namespace lockwren::sync::sqlite {

template <>
struct ColumnReader<sync::detail::StoredFlag> {
  static Result<sync::detail::StoredFlag> read(const Row& row, int index) {
    auto value = row.get_int64(index);
    if (!value) return tl::unexpected(value.error());
    return sync::detail::StoredFlag{*value != 0};
  }
};

}  // namespace lockwren::sync::sqlite
