#pragma once
// A thin layer over SQLite: connections with cached prepared statements,
// positional binds, and a small pool so requests on different threads read in
// parallel (WAL). A failing SQLite call throws DbError; the request boundary
// turns it into an "internal" reply, and the transaction rolls back.
#include "text.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lockwren::testserver {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Null {};

class Query {
 public:
  explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query(Query&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  ~Query();

  Query& bind(int index, std::int64_t value);
  // SQLite holds signed 64-bit integers: a larger value is refused (DbError).
  Query& bind(int index, std::uint64_t value);
  Query& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Query& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
  Query& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Query& bind(int index, ByteView value);
  Query& bind(int index, const Id& value) { return bind(index, ByteView(value)); }
  Query& bind(int index, const Hash& value) { return bind(index, ByteView(value)); }
  Query& bind(int index, const Bytes& value) { return bind(index, ByteView(value)); }
  Query& bind(int index, std::string_view value);
  Query& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Query& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Query& bind(int index, Null);
  template <class T>
  Query& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }

  template <class... Args>
  Query& with(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  Bytes blob(int col) const;
  Id id(int col) const;
  Hash hash(int col) const;
  std::string text(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class Conn {
 public:
  explicit Conn(const std::filesystem::path& file);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Query query(const std::string& sql);
  void exec(const char* sql);
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // Held by a writing transaction from BEGIN IMMEDIATE to its end; shared by
  // the connections of one pool.
  void set_writer_lock(std::mutex* lock) { writer_lock_ = lock; }
  std::mutex* writer_lock() const { return writer_lock_; }

 private:
  sqlite3* db_ = nullptr;
  std::mutex* writer_lock_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE for writers, BEGIN (deferred) for readers; rolls back unless
// committed. Writers of one pool take turns on the pool's writer lock first:
// waiting there costs nothing, where SQLite's busy handler sleeps 1-100 ms
// between tries.
class Txn {
 public:
  Txn(Conn& conn, bool write);
  Txn(Txn&& other) noexcept
      : conn_(other.conn_), writer_(std::move(other.writer_)), open_(std::exchange(other.open_, false)) {}
  Txn& operator=(Txn&&) = delete;
  ~Txn();
  void commit();

 private:
  Conn* conn_;
  std::unique_lock<std::mutex> writer_;
  bool open_ = true;
};

class DbPool {
 public:
  DbPool(std::filesystem::path file, std::size_t size);

  class Lease {
   public:
    Lease(DbPool& pool, std::unique_ptr<Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    DbPool* pool_;
    std::unique_ptr<Conn> conn_;
  };
  Lease acquire();

 private:
  friend class Lease;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::mutex writer_;
};

}  // namespace lockwren::testserver
