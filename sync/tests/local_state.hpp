#pragma once
// A real local state database in a temporary directory for the table tests:
// schema version 8, foreign keys on, a busy timeout, and transaction frames
// on a bare connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "lockwren/sync/schema.hpp"
#include "lockwren/sync/sqlite.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::test {

inline std::string storage_text(std::string_view detail) {
  return "De lokale toestand is niet te lezen of te schrijven (" + std::string(detail) + ").";
}

// An id whose 16 bytes are all `fill`.
inline Uuid id_of(std::uint8_t fill) {
  Uuid id{};
  id.fill(fill);
  return id;
}

// Opens (creating and migrating when needed) the database at path the way
// every connection of the local state is set up.
inline sqlite::Connection open_local_state(const std::filesystem::path& path) {
  auto opened = sqlite::Connection::open(path.string());
  if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
  sqlite::Connection db = std::move(*opened);
  auto wal = db.query_one<std::string>("PRAGMA journal_mode = WAL");
  if (!wal) throw std::runtime_error(sync_error_text(wal.error()));
  for (auto step : {db.set_busy_timeout(std::chrono::seconds(5)), db.execute_batch("PRAGMA foreign_keys = ON"),
                    migrate_schema(db)}) {
    if (!step) throw std::runtime_error(sync_error_text(step.error()));
  }
  return db;
}

// BEGIN IMMEDIATE (write) or DEFERRED (read), the body, then COMMIT, or
// ROLLBACK when the body failed.
template <class F>
auto in_tx(sqlite::Connection& db, bool write, F&& body) -> decltype(body()) {
  if (auto begun = db.execute_batch(write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun) {
    return tl::unexpected(begun.error());
  }
  auto result = body();
  if (!result) {
    (void)db.execute_batch("ROLLBACK");
    return result;
  }
  if (auto committed = db.execute_batch("COMMIT"); !committed) {
    (void)db.execute_batch("ROLLBACK");
    return tl::unexpected(committed.error());
  }
  return result;
}

template <class F>
auto write_tx(sqlite::Connection& db, F&& body) {
  return in_tx(db, true, std::forward<F>(body));
}

template <class F>
auto read_tx(sqlite::Connection& db, F&& body) {
  return in_tx(db, false, std::forward<F>(body));
}

// A minimal folders row, so that rows referring to the unit may exist.
inline void insert_folder(sqlite::Connection& db, const Uuid& id, std::int64_t feed_floor = 0) {
  auto done = db.execute(
      "INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json, "
      "status, is_root, feed_floor) VALUES (?1, 0, zeroblob(32), x'', x'', x'', '{}', 0, 0, ?2)",
      {id, feed_floor});
  if (!done) throw std::runtime_error(sync_error_text(done.error()));
}

class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(open_local_state(path())); }
  std::filesystem::path path() const { return dir_.path() / "toestand.sqlite"; }
  sqlite::Connection& db() { return *db_; }

  TempDir dir_;
  std::optional<sqlite::Connection> db_;
};

}  // namespace lockwren::sync::test
