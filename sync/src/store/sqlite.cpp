/*
 * Wraps a SQLite connection, its prepared statements and its result rows in owning C++ types that
 * report errors as values. SQL text goes through prepare_one, becomes a Statement, gets its
 * parameters bound by position and is then stepped. prepare_cached lends statements out of the
 * connection's StatementCache, and releasing such a Statement puts it back reset and unbound. The
 * Statement keeps a plain pointer to that cache, so it must be gone before its Connection is. One
 * thread at a time may use a connection with its statements and rows, because SQLite's own locking
 * is switched off for it.
 */
#include <lockwren/sync/store/sqlite.hpp>

#include <list>

#include <sqlite3.h>

#include <lockwren/core/utf8.hpp>

namespace lockwren::sync::sqlite {

namespace {

// Bounds the idle statements only; those lent out are not in the list and do not count.
constexpr std::size_t kCacheCapacity = 64;
constexpr std::size_t kStatementInDetail = 1000;  // a script is cut after this many bytes

// NOMUTEX leaves it to the callers to keep two threads off one connection. With URI, a path that
// starts with "file:" is read as a URI rather than as a plain file name.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// With memory statistics on, every allocation and free of SQLite takes one
// process-wide lock to count bytes nothing here reads. The setting only takes
// before SQLite starts, so it is made when the program is loaded.
[[maybe_unused]] const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

std::string statement_text(std::string_view sql) { return std::string(sql.substr(0, kStatementInDetail)); }

// SQLite keeps the text of the one statement it compiled, so for a script this names just the
// failing statement. A null statement gives an empty text, which the error detail leaves out.
std::string statement_text(sqlite3_stmt* stmt) {
  const char* sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
  return sql != nullptr ? statement_text(std::string_view(sql)) : std::string();
}

// The message is copied here because a later call on the same connection may overwrite it. Without
// a connection it stays empty.
Failure failure_of(FailureKind kind, int code, sqlite3* db, std::string statement) {
  Failure failure{kind, code};
  if (db != nullptr) failure.message = sqlite3_errmsg(db);
  failure.statement = std::move(statement);
  return failure;
}

tl::unexpected<SyncError> fail_code(sqlite3* db, int rc, std::string statement = {}) {
  // The low byte of an extended code is its primary code: 2067 & 0xff is 19, so 2067 on the handle
  // agrees with an rc of 19 and the more precise 2067 is reported.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The handle's code is the latest; it only disagrees when rc came from an
  // API that does not record one (misuse), where rc is the better answer.
  const bool same = (extended & 0xff) == (rc & 0xff);
  Failure failure = failure_of(FailureKind::sqlite_code, same ? extended : rc, db, std::move(statement));
  // The message read from the handle belongs to the other error here, so the general text for rc
  // replaces it.
  if (!same) failure.message = sqlite3_errstr(rc);
  return fail(failure);
}

bool is_only_space_or_comment(sqlite3* db, const char* tail, const char* end) {
  // Preparing the rest is the reliable test: SQLite skips white space and
  // comments and gives no statement when nothing else is left.
  if (tail >= end) return true;
  sqlite3_stmt* next = nullptr;
  const int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr);
  // An error counts as "something is left": after "SELECT 1;" the tail " -- done" passes, while
  // both " SELECT 2" and unparsable text do not.
  const bool empty = rc == SQLITE_OK && next == nullptr;
  sqlite3_finalize(next);
  return empty;
}

// One statement from the start of sql; *tail receives where the next begins.
// A null statement means the text held only white space and comments.
Result<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql, const char** tail) {
  // SQLite stops reading at the first NUL even when it is given a length, so the text behind it
  // would be dropped without an error.
  if (sql.find('\0') != std::string_view::npos) {
    return fail(failure_of(FailureKind::nul_in_text, 0, nullptr, statement_text(sql)));
  }
  // The length is passed as an int; a larger size could turn negative, which SQLite takes as "read
  // up to the NUL", and a view need not end in one.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(FailureKind::sqlite_code, SQLITE_TOOBIG);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    // An offset of zero or more points at a token in the text, so the SQL itself is to blame.
    // Failures without such a place, such as a locked database, keep their SQLite code.
    if (sqlite3_error_offset(db) >= 0) {
      return fail(failure_of(FailureKind::invalid_sql, sqlite3_extended_errcode(db), db, statement_text(sql)));
    }
    return fail_code(db, rc, statement_text(sql));
  }
  return stmt;
}

// Values are bound by position, so ":id", "@id" and "$id" count as named, while "?" (which has no
// name) and "?2" do not. The count is the highest parameter number: "?3" alone gives 3, and the
// unused numbers 1 and 2 have a null name.
bool has_named_parameter(sqlite3_stmt* stmt) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (name != nullptr && name[0] != '?') return true;
  }
  return false;
}

}  // namespace

// ---- statement cache ------------------------------------------------------

class StatementCache {
 public:
  ~StatementCache() { clear(); }

  // The statement and its key, moved out rather than copied again per use.
  sqlite3_stmt* take(std::string_view sql, std::string& key) {
    // The text must match byte for byte. A statement in use is not in this list, so asking for the
    // same text again meanwhile misses and leads to a second statement; both may later sit here
    // side by side.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* stmt = it->second;
        key = std::move(it->first);
        // Moving the node allocates nothing. In spare_ it is just storage: its text is moved out
        // and its pointer now belongs to the borrower, so nothing may finalize a statement through
        // spare_.
        spare_.splice(spare_.begin(), entries_, it);  // the node comes back with the statement
        return stmt;
      }
    }
    return nullptr;
  }

  // Resetting ends a read that was not stepped to its end, and clearing drops pointers to values
  // that were bound in place. The result of the reset is ignored, as it only repeats the error of
  // the last step.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // No node is spare when a freshly prepared statement comes back and no other is lent out. This
    // branch allocates and may throw; Statement::release then finalizes the statement.
    if (spare_.empty()) {
      entries_.emplace_front(std::move(sql), stmt);
    } else {
      spare_.front() = {std::move(sql), stmt};
      entries_.splice(entries_.begin(), spare_, spare_.begin());
    }
    // The 65th idle statement pushes out the one at the back, the least recently returned.
    while (entries_.size() > kCacheCapacity) {
      sqlite3_finalize(entries_.back().second);
      entries_.pop_back();
    }
  }

  // Statements lent out are not touched: they are not in entries_, and their Statement still owns
  // them.
  void clear() {
    for (auto& entry : entries_) sqlite3_finalize(entry.second);
    entries_.clear();
    spare_.clear();
  }

 private:
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;  // most recently used first
  std::list<std::pair<std::string, sqlite3_stmt*>> spare_;    // nodes of the statements in use
};

// ---- row ------------------------------------------------------------------

namespace {

bool has_column(sqlite3_stmt* stmt, int index) { return index >= 0 && index < sqlite3_column_count(stmt); }

tl::unexpected<SyncError> unknown_column(sqlite3_stmt* stmt, int index) {
  Failure failure = failure_of(FailureKind::unknown_column, 0, nullptr, statement_text(stmt));
  failure.column = std::to_string(index);
  return fail(failure);
}

}  // namespace

// Each column is read through its value: one call to find it, then the
// value's own readers, instead of a lookup of the column for its type, its
// contents and its length. An index outside the row finds SQLite's NULL
// value, so the index is only checked when the value is not what was asked.
// The connection is used by one thread at a time, so the unprotected value is
// as safe to read as the column.
int Row::column_count() const noexcept { return sqlite3_column_count(stmt_); }

// Called after a type mismatch to tell two cases apart: an index outside the row, which SQLite
// showed as NULL, and a real column holding another type or unusable text.
tl::unexpected<SyncError> Row::bad_value(int index) const {
  if (!has_column(stmt_, index)) return unknown_column(stmt_, index);
  Failure failure = failure_of(FailureKind::bad_column_value, 0, nullptr, statement_text(stmt_));
  const char* name = sqlite3_column_name(stmt_, index);
  failure.column = name != nullptr ? name : std::to_string(index);
  return fail(failure);
}

Result<ColumnType> Row::type(int index) const {
  switch (sqlite3_value_type(sqlite3_column_value(stmt_, index))) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default:
      // A stored NULL and an index outside the row look alike up to this point: index 5 of a
      // three-column row is an error, a NULL in column 2 is not.
      if (!has_column(stmt_, index)) return unknown_column(stmt_, index);
      return ColumnType::null;
  }
}

Result<std::int64_t> Row::get_int64(int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  // Nothing is converted: the text "12", the real 12.0 and NULL are all refused.
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return bad_value(index);
  return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

Result<double> Row::get_double(int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  const int type = sqlite3_value_type(value);
  // Integers are accepted and widened, so 3 reads as 3.0; beyond 2^53 the result may be rounded.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(value));
  if (type != SQLITE_FLOAT) return bad_value(index);
  return sqlite3_value_double(value);
}

Result<std::string_view> Row::get_text(int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return bad_value(index);
  // The text is fetched before its length, because fetching may convert it to UTF-8 and the length
  // must be that of the converted bytes. The view points into SQLite's memory and ends with the
  // next step, reset or release of the statement.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
  if (data == nullptr) return std::string_view();
  const std::string_view text(data, size);
  // SQLite stores text without checking its encoding, so bytes that are not UTF-8 can turn up in a
  // text column.
  if (!core::is_utf8(text)) return bad_value(index);
  return text;
}

Result<core::ByteView> Row::get_blob(int index) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, index);
  if (sqlite3_value_type(value) != SQLITE_BLOB) return bad_value(index);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
  // SQLite gives a null pointer for a blob of zero length; that is an empty value, not an error.
  if (data == nullptr) return core::ByteView();
  return core::ByteView(data, size);
}

// ---- statement ------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), cache_(other.cache_), key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given back or finalized before its pointer is overwritten, or
    // it would leak. The self-check above keeps this from releasing the very statement to be kept.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = other.cache_;
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    try {
      // The key goes back with the statement so that a later take() can find it by its text.
      // Returning it may allocate, and as release() must not throw, a failure there costs only the
      // cached statement.
      cache_->give_back(std::move(key_), stmt_);
    } catch (...) {
      sqlite3_finalize(stmt_);
    }
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

// The bindings stay, so the statement can run again with the same values; values bound in place
// must then still be alive.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

tl::unexpected<SyncError> Statement::failure(FailureKind kind) const {
  return fail(failure_of(kind, 0, nullptr, statement_text(stmt_)));
}

namespace {

// lifetime: SQLITE_TRANSIENT to copy text and blobs, SQLITE_STATIC to read
// them where they are.
Result<void> bind_values(sqlite3_stmt* stmt, Params list, sqlite3_destructor_type lifetime) {
  const std::span<const Param> params = list.span();
  auto refuse = [stmt](FailureKind kind) { return fail(failure_of(kind, 0, nullptr, statement_text(stmt))); };
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The number must match exactly, so no parameter is silently left NULL. SQLite reports the
  // highest parameter number, so "?3" alone asks for three values.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
    return refuse(FailureKind::unknown_parameter);
  }
  sqlite3* db = sqlite3_db_handle(stmt);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1: params[0] goes to parameter 1.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& value = params[i].value();
    if (std::holds_alternative<Param::Null>(value)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt, index, *number);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt, index, *real);
    } else if (const auto* text = std::get_if<Param::Text>(&value)) {
      rc = sqlite3_bind_text64(stmt, index, text->text.data(), text->text.size(), lifetime, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<core::ByteView>(&value)) {
      // A null pointer would bind NULL; an empty blob stays an empty blob.
      static const std::uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(stmt, index, blob->empty() ? &kEmpty : blob->data(), blob->size(), lifetime);
    } else {
      // Values before this one are already bound; with SQLITE_STATIC they would leave pointers
      // into the caller's memory behind.
      sqlite3_clear_bindings(stmt);
      return refuse(FailureKind::unwritable_value);
    }
    if (rc != SQLITE_OK) {
      sqlite3_clear_bindings(stmt);
      return fail_code(db, rc, statement_text(stmt));
    }
  }
  return {};
}

}  // namespace

// Text and blobs are copied, so the caller may drop the values as soon as this returns.
Result<void> Statement::bind(Params params) { return bind_values(stmt_, params, SQLITE_TRANSIENT); }

// Text and blobs are not copied: they must stay alive and unchanged until the statement is unbound
// or bound again, as execute() ensures within one call.
Result<void> Statement::bind_in_place(Params params) { return bind_values(stmt_, params, SQLITE_STATIC); }

void Statement::reset_and_unbind() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// True means a row is ready, false that the statement has finished. The failure is built at once,
// while the connection still holds this step's code and message.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail_code(sqlite3_db_handle(stmt_), rc, statement_text(stmt_));
}

Result<std::int64_t> Statement::execute(Params params) {
  if (auto bound = bind_in_place(params); !bound) return tl::unexpected(bound.error());
  auto stepped = step();
  // Done before the outcome is looked at, so that no return path keeps pointers to the caller's
  // values. The error of a failed step was already copied by step().
  reset_and_unbind();
  if (!stepped) return tl::unexpected(stepped.error());
  // A statement that yields a row, such as a SELECT or an INSERT with RETURNING, does not belong
  // here.
  if (*stepped) return failure(FailureKind::unexpected_outcome);
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE. Other statements leave the
  // number as it was, so after a CREATE TABLE it says nothing about that statement.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// ---- connection -----------------------------------------------------------

Connection::Connection(sqlite3* db) noexcept : db_(db), cache_(std::make_unique<StatementCache>()) {}

// The cache lives on the heap and only its owner changes, so Statements that point to it stay
// valid when the Connection moves.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Idle statements are finalized first. For those still lent out, sqlite3_close_v2 puts off the
// real closing until the last one is finalized. On a moved-from connection both parts are skipped.
void Connection::close() noexcept {
  if (cache_) cache_->clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(std::string_view utf8_path) {
  if (!core::is_utf8(utf8_path)) return fail(FailureKind::invalid_path);
  // The path is handed over as a C string, so "a", NUL, "b" would open the file "a".
  if (utf8_path.find('\0') != std::string_view::npos) return fail(FailureKind::nul_in_text);
  const std::string path(utf8_path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; it holds the code and message, so
    // both are read before it is closed. It is null when no memory was left for it.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    Failure failure = failure_of(FailureKind::sqlite_code, code, db, {});
    if (db == nullptr) failure.message = sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(failure);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes the time as an int in milliseconds; zero or less turns the waiting off.
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return fail_code(db_, rc);
  return {};
}

// Each statement is compiled after the ones before it have run, so it can use a table they made.
// There is no transaction around the script: when one fails, the earlier ones stand unless the
// script began a transaction itself.
Result<void> Connection::execute_batch(std::string_view script) {
  while (!script.empty()) {
    const char* tail = nullptr;
    auto prepared = prepare_one(db_, script, &tail);
    if (!prepared) return tl::unexpected(prepared.error());
    Statement statement(*prepared, nullptr, {});
    // The tail points into the script itself: in "A; B;" it lies 2 bytes from the start after the
    // first pass, leaving " B;".
    script.remove_prefix(static_cast<std::size_t>(tail - script.data()));
    if (*prepared == nullptr) continue;  // only white space or comments were left
    auto stepped = statement.step();
    if (!stepped) return tl::unexpected(stepped.error());
    if (*stepped) return statement.failure(FailureKind::unexpected_outcome);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  const char* tail = nullptr;
  auto prepared = prepare_one(db_, sql, &tail);
  if (!prepared) return tl::unexpected(prepared.error());
  // Owned from here on, so each refusal below finalizes it. Without a cache pointer it is
  // finalized at release rather than kept.
  Statement statement(*prepared, nullptr, {});
  auto refuse = [sql](FailureKind kind) { return fail(failure_of(kind, 0, nullptr, statement_text(sql))); };
  if (*prepared == nullptr) return refuse(FailureKind::invalid_query);
  if (!is_only_space_or_comment(db_, tail, sql.data() + sql.size())) return refuse(FailureKind::invalid_query);
  if (has_named_parameter(*prepared)) return refuse(FailureKind::unknown_parameter);
  return statement;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key;
  // A hit needs none of the checks in prepare(): its text passed them when it was first compiled,
  // and give_back() left it reset and unbound.
  if (sqlite3_stmt* cached = cache_->take(sql, key)) return Statement(cached, cache_.get(), std::move(key));
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Set once the statement is accepted, so refused text never enters the cache; the statement
  // itself enters it at its release.
  fresh->cache_ = cache_.get();
  fresh->key_ = std::string(sql);
  return fresh;
}

Result<std::int64_t> Connection::execute(std::string_view sql, Params params) {
  auto statement = prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  // The statement returns to the cache when this scope ends, on failure as well.
  return statement->execute(params);
}

Result<void> Connection::run(std::string_view sql, Params params) {
  auto ran = execute(sql, params);
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

// False between a BEGIN and its COMMIT or ROLLBACK. SQLite also rolls back by itself after some
// errors, so this tells whether a transaction is still open.
bool Connection::is_autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

void Connection::release_memory() noexcept { (void)sqlite3_db_release_memory(db_); }

// Counts the heap memory of this connection's page cache, in bytes; if SQLite cannot tell, the
// result stays 0.
std::int64_t Connection::cache_bytes() const noexcept {
  int used = 0;
  int highwater = 0;
  (void)sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

// Gives 0 when this connection has not inserted a row yet. A later insert on the same connection
// replaces it, so read it right after the insert.
std::int64_t Connection::last_insert_rowid() const noexcept {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

}  // namespace lockwren::sync::sqlite
