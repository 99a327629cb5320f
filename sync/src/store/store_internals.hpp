#pragma once
// The steps of open_store, apart for the store's own tests.
#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

// The per-connection settings: 5-second busy timeout, write-ahead log
// ("WAL niet beschikbaar" when SQLite answers another journal mode),
// synchronous NORMAL and foreign keys on.
sqlite::Result<void> configure_connection(sqlite::Connection& db);

// True for SQLite's answer to "PRAGMA journal_mode = WAL" when the log is on.
bool is_wal_answer(std::string_view answer);

// Makes sure the spool directory exists and is a real directory (a symbolic
// link to one does not count: "de spool is geen map").
tl::expected<void, SyncError> ensure_spool_dir(const std::filesystem::path& spool_dir);

// The database path with ".spool" appended, without a separator.
std::filesystem::path spool_dir_for(const std::filesystem::path& db_path);

}  // namespace lockwren::sync
