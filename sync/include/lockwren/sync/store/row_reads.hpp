#pragma once
// Reading the rows of a prepared statement through a row mapper: the whole
// list or the first error, never part of a list; the statement is reset
// afterwards either way, so a cached one can be used again.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync::detail {

template <class Map>
using MappedRow = typename std::invoke_result_t<Map&, const sqlite::Row&>::value_type;

// expected_rows, when known, is room made up front: a long list of large
// rows is not moved from one growing buffer into the next.
template <class Map>
sqlite::Result<std::vector<MappedRow<Map>>> read_rows(sqlite::Statement& statement, sqlite::Params params, Map map,
                                                      std::size_t expected_rows = 0) {
  std::vector<MappedRow<Map>> rows;
  rows.reserve(expected_rows);
  auto done = statement.query_each(params, [&](const sqlite::Row& row) -> sqlite::Result<void> {
    auto value = map(row);
    if (!value) return tl::unexpected(std::move(value.error()));
    if (rows.empty()) rows.reserve(4);  // no allocation for an empty list
    rows.push_back(std::move(*value));
    return {};
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  return rows;
}

// The first row, or none when there is no row; further rows are not read.
template <class Map>
sqlite::Result<std::optional<MappedRow<Map>>> read_first_row(sqlite::Statement& statement, sqlite::Params params,
                                                             Map map) {
  if (auto bound = statement.bind(params); !bound) return tl::unexpected(std::move(bound.error()));
  sqlite::Result<std::optional<MappedRow<Map>>> outcome{std::nullopt};
  auto stepped = statement.step();
  if (!stepped) {
    outcome = tl::unexpected(std::move(stepped.error()));
  } else if (*stepped) {
    auto value = map(statement.row());
    if (value) {
      outcome = std::optional<MappedRow<Map>>(std::move(*value));
    } else {
      outcome = tl::unexpected(std::move(value.error()));
    }
  }
  statement.reset();
  return outcome;
}

}  // namespace lockwren::sync::detail
