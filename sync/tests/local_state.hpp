#pragma once
// A real local state database in a temporary directory for the table tests:
// a Store with a clock the test sets (transactions run through the real
// frames), and a bare connection to the same file for direct calls and for
// looking at rows.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "store/schema.hpp"
#include "store/store_internals.hpp"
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

// Time stands still until the test moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t now_ms = 0) : now_ms_(now_ms) {}
  std::int64_t now_ms() const override { return now_ms_.load(); }
  std::int32_t utc_offset_minutes() const override { return 0; }
  void set(std::int64_t now_ms) { now_ms_.store(now_ms); }

 private:
  std::atomic<std::int64_t> now_ms_;
};

inline std::shared_ptr<Store> open_test_store(const std::filesystem::path& path, std::shared_ptr<const Clock> clock) {
  auto opened = open_store(path, std::move(clock));
  if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
  return *opened;
}

// A bare connection set up like the store's own; creates and migrates the
// database when needed.
inline sqlite::Connection open_local_state(const std::filesystem::path& path) {
  auto opened = sqlite::Connection::open(path.string());
  if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
  sqlite::Connection db = std::move(*opened);
  for (auto step : {configure_connection(db), migrate_schema(db)}) {
    if (!step) throw std::runtime_error(sync_error_text(step.error()));
  }
  return db;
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
  void SetUp() override {
    store_ = open_test_store(path(), clock_);
    db_.emplace(open_local_state(path()));
  }
  std::filesystem::path path() const { return dir_.path() / "toestand.sqlite"; }
  sqlite::Connection& db() { return *db_; }
  Store& store() { return *store_; }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store_;
  std::optional<sqlite::Connection> db_;
};

}  // namespace lockwren::sync::test
