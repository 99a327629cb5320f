#pragma once
// Loose values of the local state, one text per key ("user_id", "server",
// "anchor_generation"...). Runs on the connection of the caller's
// transaction; failures are storage errors.
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

// The key's value; none when the key is missing. A value that is not text
// fails with "onverwachte waarde in een kolom".
sqlite::Result<std::optional<std::string>> get_meta(sqlite::Connection& db, std::string_view key);

// Inserts the key or replaces its value.
sqlite::Result<void> set_meta(sqlite::Connection& db, std::string_view key, std::string_view value);

}  // namespace lockwren::sync
