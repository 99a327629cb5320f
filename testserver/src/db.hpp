#pragma once
// A thin layer over SQLite: connections with cached prepared statements,
// positional binds, and the server's one connection that requests take in
// turn. A failing SQLite call throws DbError; the request boundary turns it
// into an "internal" reply, and the transaction rolls back.
#include "text.hpp"

#include <lockwren/platform/file_io.hpp>

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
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
  // Binds the bytes where they are, without a copy: they must stay put until
  // the statement has run.
  Query& bind_in_place(int index, ByteView value);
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

  Query query(std::string_view sql);
  void exec(const char* sql);
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // The log, for sync_log; null when commits always sync it themselves.
  std::shared_ptr<const platform::Fd> log() const;

 private:
  friend class Txn;
  sqlite3* db_ = nullptr;
  // Looked up by the text as it comes, with no string made for each query.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cache_;
};

// BEGIN IMMEDIATE for writers, BEGIN (deferred) for readers; rolls back unless
// committed.
class Txn {
 public:
  Txn(Conn& conn, bool write);
  Txn(Txn&& other) noexcept : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}
  Txn& operator=(Txn&&) = delete;
  ~Txn();
  void commit();
  // Commits leaving the log unsynced, so that the connection is free again
  // before the disk has the log: returns the log to pass to sync_log, or null
  // when the commit is durable already. Until that sync the commit is
  // visible but not durable, so a reply that reports it waits for the sync.
  // A later synced commit or a checkpoint syncs it too (the log is only
  // appended to until a checkpoint has copied and synced it all).
  std::shared_ptr<const platform::Fd> commit_unsynced();

 private:
  Conn* conn_;
  bool open_ = true;
};

// Makes durable what commit_unsynced left in the log.
void sync_log(const platform::Fd& log);

// One connection for every request, taken in turn. In WAL mode a connection
// drops its whole page cache whenever another one has committed, so with
// several each transaction read its pages again; alone, its cache stays warm,
// and the writes were one at a time all the same. Reads that read a lot (a
// page of links) take a connection of a small pool of their own instead:
// their bytes are read from the file whatever the cache, so several are
// served at once, and the one connection's cache keeps what the others need.
class Database {
 public:
  explicit Database(std::filesystem::path file) : file_(std::move(file)), conn_(file_) {}

  class Lease {
   public:
    explicit Lease(Database& db) : lock_(db.mutex_), conn_(&db.conn_) {}
    Lease(Lease&& other) noexcept
        : lock_(std::move(other.lock_)),
          conn_(std::exchange(other.conn_, nullptr)),
          readers_(std::exchange(other.readers_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_; }

   private:
    friend class Database;
    Lease(Database* readers, Conn* conn) : conn_(conn), readers_(readers) {}
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
    Database* readers_ = nullptr;  // the pool a reader goes back to
  };
  Lease acquire() { return Lease(*this); }
  // A connection of the read pool, opened when none is free and the pool
  // has room; else the first one given back. Only for reads.
  Lease acquire_reader();

 private:
  // As many page reads at once as the client asks for, with one to spare.
  static constexpr std::size_t kReaders = 3;
  void give_back(Conn* reader);

  std::filesystem::path file_;
  std::mutex mutex_;
  Conn conn_;
  std::mutex readers_mutex_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::vector<Conn*> free_readers_;
};

}  // namespace lockwren::testserver
