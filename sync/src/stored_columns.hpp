#pragma once
// Column forms of the table rows beyond the plain readers of sqlite.hpp, and
// the one way a whole row becomes its record: every column through the tuple
// reader, then the record built from the values in column order.
#include <tuple>
#include <utility>

#include "lockwren/sync/sqlite.hpp"

namespace lockwren::sync::detail {

// A stored boolean: any value other than 0 is true.
struct StoredFlag {
  bool value = false;
  operator bool() const noexcept { return value; }
};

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
