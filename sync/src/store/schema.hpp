#pragma once
// The schema of the local state database (version 8, kept in PRAGMA
// user_version) and its migration.
#include <cstdint>
#include <string_view>

#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

inline constexpr std::int64_t kSchemaVersion = 8;

// The complete creation script of a fresh database: 20 tables, 9 indexes.
std::string_view schema_script();

// PRAGMA user_version.
sqlite::Result<std::int64_t> read_user_version(sqlite::Connection& db);

// Brings the database to version 8 in one immediate transaction: a new
// database (version 0) gets the creation script, versions 1 to 7 run their
// upgrade steps in order, each announced at INFO on lockwren_sync::store.
// Every database also gains, in that transaction and without a new
// version, the outbox column node_landed (done creates whose node landed are
// marked at once) and the outbox indexes that keep the status count, the
// push claim and a folder's waiting creations flat, and the tables of the
// links and members' kinds as first seen (link_pins, member_kinds); a
// version-8 database that has them is only read, without a transaction. A newer version is
// refused with kNewerSchemaText, a negative one with "onbekende schemaversie"; on any
// failure the database and its version are exactly as before.
// Runs on the bare connection, before the Store exists.
sqlite::Result<void> migrate_schema(sqlite::Connection& db);

}  // namespace lockwren::sync
