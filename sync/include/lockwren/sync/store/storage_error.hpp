#pragma once
// The storage kind of SyncError: every failure of the local state database.
#include <string_view>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite_failure.hpp>

namespace lockwren::sync {

// Whole texts, not wrapped in the storage sentence.
inline constexpr std::string_view kNewerSchemaText =
    "De lokale toestand komt van een nieuwere versie van Lockwren; werk Lockwren bij.";
inline constexpr std::string_view kOtherAccountText = "De lokale toestand hoort bij een ander account.";

// "De lokale toestand is niet te lezen of te schrijven (<detail>)."
SyncError storage_error(std::string_view detail);

// The storage error of a failure of the SQLite layer; an error code is named
// by its primary code ("sqlite DatabaseBusy, code 5"), never by SQLite's
// message, which goes with the statement and the column into the detail.
SyncError storage_error_from_sqlite(const sqlite::Failure& failure);

// The name of SQLite's primary result code (low 8 bits of an extended code).
std::string_view sqlite_code_name(int extended_code);

// True for the storage errors of an unreadable database file (NotADatabase,
// DatabaseCorrupt), which sign-out goes past.
bool is_damaged_database(const SyncError& error);

}  // namespace lockwren::sync
