#pragma once
// Unsigned 64-bit values (sequence numbers, versions, counters, row ids) live
// in SQLite's signed 64-bit integers. These conversions refuse what does not
// fit instead of wrapping around.
#include <cstdint>
#include <string_view>

#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

// The value to bind; above 2^63 - 1 the storage error "waarde buiten bereik",
// before any statement runs.
sqlite::Result<std::int64_t> stored_u64(std::uint64_t value);

// The row id of the connection's last insert as an unsigned value; a negative
// one fails with the storage error of the given detail ("cursor buiten
// bereik", "id buiten bereik").
sqlite::Result<std::uint64_t> inserted_row_id(const sqlite::Connection& db, std::string_view detail);

}  // namespace lockwren::sync
