#pragma once
// Tamper reports of units (server anomalies): a kind and a message that names
// no files or paths. Reports are only ever added; their ids rise over all
// units. Runs on the connection of the caller's transaction; failures are
// storage errors.
#include <cstdint>
#include <string_view>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

// Adds one report and gives its id ("id buiten bereik" for a negative one).
sqlite::Result<std::uint64_t> insert_tamper_log(sqlite::Connection& db, const Uuid& folder_id, std::string_view kind,
                                                std::string_view detail, std::int64_t at_ms);

// The id of the unit's newest report; 0 when it has none. A caller that reads
// it before and after a long load learns whether a report arrived meanwhile.
sqlite::Result<std::uint64_t> latest_tamper_id(sqlite::Connection& db, const Uuid& folder_id);

}  // namespace lockwren::sync
