#include "db.hpp"

namespace lockwren::testserver {

namespace {
[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
}
}  // namespace

Query::~Query() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX))
    throw DbError("bind: " + std::to_string(value) + " is beyond SQLite's integers");
  return bind(index, static_cast<std::int64_t>(value));
}

namespace {
// An empty blob still binds as a blob, not as NULL.
const std::uint8_t kEmptyBlob = 0;
}  // namespace

Query& Query::bind(int index, ByteView value) {
  const void* data = value.empty() ? &kEmptyBlob : value.data();
  if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind_in_place(int index, ByteView value) {
  const void* data = value.empty() ? &kEmptyBlob : value.data();
  if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind(int index, Null) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

bool Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(stmt_), "step");
}

void Query::run() {
  while (step()) {
  }
}

bool Query::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Query::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

Bytes Query::blob(int col) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? Bytes(p, p + n) : Bytes{};
}

Id Query::id(int col) const {
  Id out{};
  auto b = blob(col);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
  return out;
}

Hash Query::hash(int col) const {
  Hash out{};
  auto b = blob(col);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
  return out;
}

std::string Query::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string(p, n) : std::string{};
}

Conn::Conn(const std::filesystem::path& file) {
  // The server alone uses its data directory: "unix-excl" locks the file for
  // this process once and keeps the WAL index in its memory, so the locks of
  // a transaction cost no system calls. Connections of this process still
  // share the file.
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      "unix-excl") != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "open";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("open: " + msg);
  }
  sqlite3_busy_timeout(db_, 30'000);
  // WAL with synchronous=FULL: a commit is on disk before the reply that
  // acknowledges it is sent.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA foreign_keys=ON");
  // Sorts and temporary tables never go to a file.
  exec("PRAGMA temp_store=MEMORY");
  // Room for the pages of a large folder (its blocks and its links), which
  // every request would otherwise read again.
  exec("PRAGMA cache_size=-16384");
  // A row that INSERT OR REPLACE takes away fires the delete triggers too, so
  // the running totals of block bytes stay right.
  exec("PRAGMA recursive_triggers=ON");
}

Conn::~Conn() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Query Conn::query(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      fail(db_, "prepare");
    it = cache_.emplace(sql, stmt).first;
  }
  return Query(it->second);
}

void Conn::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "exec";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

Txn::Txn(Conn& conn, bool write) : conn_(&conn) {
  // Prepared once per connection, as every other statement.
  conn_->query(write ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

Txn::~Txn() {
  if (open_) {
    try {
      conn_->query("ROLLBACK").run();
    } catch (const DbError&) {
      // The connection rolled back on its own.
    }
  }
}

void Txn::commit() {
  conn_->query("COMMIT").run();
  open_ = false;
}

}  // namespace lockwren::testserver
