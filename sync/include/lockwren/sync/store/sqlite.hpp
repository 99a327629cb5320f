#pragma once
// A thin RAII layer over the SQLite C API, the only way the local state
// reaches SQLite. Every call returns tl::expected<T, SyncError>; a failure is
// already the storage error (storage_error_from_sqlite).
//
// Values never enter SQL text: statements carry positional parameters ("?",
// "?1", "?2"...) and values are bound to them. A statement with named
// parameters (":name", "@name", "$name") is refused, as is a parameter list
// whose length differs from the statement's parameter count.
//
//   auto n = db.execute("UPDATE outbox SET state = ?3 WHERE op_id = ?1 AND state = ?2",
//                       {op_id, expected_state, new_state});
//   auto holder = db.query_optional<std::string>(
//       "SELECT holder FROM leases WHERE folder_id = ?1", {core::ByteView(unit)});
//   auto rows = db.query_all<std::tuple<core::Bytes, std::int64_t>>(
//       "SELECT folder_id, seq FROM link_hashes WHERE seq > ?1", {0});
//
// Parameters: integers (an unsigned value above 2^63-1 is refused as
// "onschrijfbare waarde"), double, text (std::string, std::string_view,
// const char*), blobs (core::ByteView, core::Bytes, core::ByteArray<N>),
// std::nullopt for NULL, std::optional<T> for "T or NULL". Text and blob are
// distinct: a std::string is always bound as TEXT, bytes always as BLOB.
//
// Column types read with Row::get<T> / query_*<T>: std::int64_t and other
// integers (range-checked), bool (0 or 1), double, std::string (TEXT, valid
// UTF-8), core::Bytes (BLOB), core::ByteArray<N> (BLOB of exactly N bytes),
// std::optional<T> (NULL gives nullopt). Reading a value of another storage
// class fails with "onverwachte waarde in een kolom"; no silent conversions.
// query_one / query_optional / query_all read T from column 0, or a
// std::tuple<A, B, ...> from columns 0, 1, ...
//
// Statements from prepare_cached() go back to the connection's cache (reset,
// bindings cleared) when dropped. A Statement must not outlive its Connection.
// A Connection is used by one thread at a time (it is opened without SQLite's
// own mutex); the Store's mutex provides that.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite_failure.hpp>
#include <lockwren/sync/store/storage_error.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace lockwren::sync::sqlite {

template <class T>
using Result = tl::expected<T, SyncError>;

inline tl::unexpected<SyncError> fail(const Failure& failure) {
  return tl::unexpected(storage_error_from_sqlite(failure));
}

inline tl::unexpected<SyncError> fail(FailureKind kind, int extended_code = 0) {
  return fail(Failure{kind, extended_code});
}

// A value bound to one positional parameter. It may view the caller's text or
// bytes: bind() has SQLite copy them; execute and query_* read them in place,
// as they outlive that one call.
class Param {
 public:
  struct Null {};
  struct Unwritable {};
  struct Text {
    std::string_view text;
  };
  using Value = std::variant<Null, std::int64_t, double, Text, core::ByteView, Unwritable>;

  Param(std::nullopt_t) noexcept : value_(Null{}) {}
  template <std::integral T>
  Param(T number) noexcept : value_(from_integer(number)) {}
  Param(double number) noexcept : value_(number) {}
  Param(std::string_view text) noexcept : value_(Text{text}) {}
  Param(const std::string& text) noexcept : value_(Text{text}) {}
  Param(const char* text) noexcept : value_(Text{text}) {}
  Param(core::ByteView blob) noexcept : value_(blob) {}
  Param(const core::Bytes& blob) noexcept : value_(core::ByteView(blob)) {}
  template <std::size_t N>
  Param(const core::ByteArray<N>& blob) noexcept : value_(core::ByteView(blob)) {}
  template <class T>
  Param(const std::optional<T>& maybe) : Param(maybe ? Param(*maybe) : Param(std::nullopt)) {}

  const Value& value() const noexcept { return value_; }

 private:
  template <std::integral T>
  static Value from_integer(T number) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
      return std::int64_t{number ? 1 : 0};
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (number > static_cast<T>(std::numeric_limits<std::int64_t>::max())) return Unwritable{};
      return static_cast<std::int64_t>(number);
    } else {
      return static_cast<std::int64_t>(number);
    }
  }

  Value value_;
};

// The parameters of one call: a braced list ({a, b, c}) or a span/vector of
// Params built at run time. It only views them, so it is meant for arguments.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> list) noexcept : params_(list.begin(), list.size()) {}
  Params(std::span<const Param> params) noexcept : params_(params) {}
  Params(const std::vector<Param>& params) noexcept : params_(params) {}
  std::span<const Param> span() const noexcept { return params_; }

 private:
  std::span<const Param> params_;
};

enum class ColumnType { integer, real, text, blob, null };

template <class T>
struct ColumnReader;  // specialised below for each readable type

// The current row of a statement that has just stepped onto it.
class Row {
 public:
  int column_count() const noexcept;
  // The storage class of a column; an index outside the row fails.
  Result<ColumnType> type(int index) const;

  template <class T>
  Result<T> get(int index) const {
    return ColumnReader<T>::read(*this, index);
  }

  // Primitive readers; get<T> is built on them.
  Result<std::int64_t> get_int64(int index) const;
  Result<double> get_double(int index) const;
  Result<std::string_view> get_text(int index) const;  // valid until the next step or reset
  Result<core::ByteView> get_blob(int index) const;    // valid until the next step or reset

  // Columns 0, 1, ... read as the given types; the first that fails gives the error.
  template <class... Ts>
  Result<std::tuple<Ts...>> get_all() const;

  // "onverwachte waarde in een kolom", naming the column and the statement.
  tl::unexpected<SyncError> bad_value(int index) const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

// A row's columns read in order into fields: take(a); take(b); ... After the
// first column that does not read, the rest are skipped; done() gives its error.
class RowFields {
 public:
  explicit RowFields(const Row& row) noexcept : row_(row) {}
  template <class T>
  void operator()(T& field) {
    if (failed_) return;
    auto value = row_.get<T>(column_++);
    if (value) {
      field = std::move(*value);
    } else {
      failed_ = std::move(value.error());
    }
  }
  Result<void> done() {
    if (failed_) return tl::unexpected(std::move(*failed_));
    return {};
  }

 private:
  const Row& row_;
  int column_ = 0;
  std::optional<SyncError> failed_;
};

class StatementCache;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const noexcept;
  int column_count() const noexcept;

  // Resets the statement and binds params to parameters 1..n.
  Result<void> bind(Params params);
  // True when a row is ready (read it with row()), false when done.
  Result<bool> step();
  Row row() const noexcept { return Row(stmt_); }
  void reset() noexcept;

  // Bind, run to the end and reset. A statement that returns a row fails with
  // "onverwachte uitkomst". Gives the number of rows changed.
  Result<std::int64_t> execute(Params params = {});

  // Bind and read: exactly one row ("geen rij", "meer dan een rij").
  template <class T>
  Result<T> query_one(Params params = {});
  // Zero or one row.
  template <class T>
  Result<std::optional<T>> query_optional(Params params = {});
  // Every row.
  template <class T>
  Result<std::vector<T>> query_all(Params params = {});
  // Calls per_row(const Row&) -> Result<void> for each row; stops at its first error.
  template <class F>
  Result<void> query_each(Params params, F&& per_row);

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, StatementCache* cache, std::string key) noexcept
      : stmt_(stmt), cache_(cache), key_(std::move(key)) {}
  void release() noexcept;
  // bind() without the copies when the values outlive every step, then the
  // reset that drops them.
  Result<void> bind_in_place(Params params);
  void reset_and_unbind() noexcept;
  // A failure of this statement, naming it.
  tl::unexpected<SyncError> failure(FailureKind kind) const;

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // set when the statement returns to a cache
  std::string key_;                  // its SQL text, the cache key
};

class Connection {
 public:
  // Opens (creating if missing) the database at a UTF-8 path or URI, read
  // and write, without SQLite's own mutex, extended result codes on. A path that is not valid UTF-8
  // fails with "ongeldig pad", one with a NUL with "nulteken in tekst".
  static Result<Connection> open(std::string_view utf8_path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs every statement of a script in order (comments and white space
  // allowed); a statement that returns a row fails with "onverwachte uitkomst".
  Result<void> execute_batch(std::string_view script);

  // Exactly one statement; SQL that SQLite refuses at a known position fails
  // with "ongeldige opdracht, code N", an empty text or several statements
  // with "ongeldige opdracht".
  Result<Statement> prepare(std::string_view sql);
  Result<Statement> prepare_cached(std::string_view sql);

  // The Statement conveniences on a cached statement.
  Result<std::int64_t> execute(std::string_view sql, Params params = {});
  // execute() where only success counts.
  Result<void> run(std::string_view sql, Params params = {});
  template <class T>
  Result<T> query_one(std::string_view sql, Params params = {});
  template <class T>
  Result<std::optional<T>> query_optional(std::string_view sql, Params params = {});
  template <class T>
  Result<std::vector<T>> query_all(std::string_view sql, Params params = {});
  template <class F>
  Result<void> query_each(std::string_view sql, Params params, F&& per_row);

  // True when no transaction is open.
  bool is_autocommit() const noexcept;
  // Drops the cached pages no statement is using; the bytes the page cache
  // holds.
  void release_memory() noexcept;
  std::int64_t cache_bytes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;

 private:
  Connection(sqlite3* db) noexcept;
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// ---- column readers -------------------------------------------------------

template <>
struct ColumnReader<std::int64_t> {
  static Result<std::int64_t> read(const Row& row, int index) { return row.get_int64(index); }
};

template <std::integral T>
requires(!std::is_same_v<T, std::int64_t> && !std::is_same_v<T, bool>) struct ColumnReader<T> {
  static Result<T> read(const Row& row, int index) {
    auto value = row.get_int64(index);
    if (!value) return tl::unexpected(value.error());
    if (!std::in_range<T>(*value)) return row.bad_value(index);
    return static_cast<T>(*value);
  }
};

template <>
struct ColumnReader<bool> {
  static Result<bool> read(const Row& row, int index) {
    auto value = row.get_int64(index);
    if (!value) return tl::unexpected(value.error());
    if (*value != 0 && *value != 1) return row.bad_value(index);
    return *value == 1;
  }
};

template <>
struct ColumnReader<double> {
  static Result<double> read(const Row& row, int index) { return row.get_double(index); }
};

template <>
struct ColumnReader<std::string> {
  static Result<std::string> read(const Row& row, int index) {
    return row.get_text(index).map([](std::string_view text) { return std::string(text); });
  }
};

template <>
struct ColumnReader<core::Bytes> {
  static Result<core::Bytes> read(const Row& row, int index) {
    return row.get_blob(index).map([](core::ByteView blob) { return core::Bytes(blob.begin(), blob.end()); });
  }
};

template <std::size_t N>
struct ColumnReader<core::ByteArray<N>> {
  static Result<core::ByteArray<N>> read(const Row& row, int index) {
    auto blob = row.get_blob(index);
    if (!blob) return tl::unexpected(blob.error());
    if (blob->size() != N) return row.bad_value(index);
    core::ByteArray<N> out{};
    std::copy(blob->begin(), blob->end(), out.begin());
    return out;
  }
};

template <class T>
struct ColumnReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Row& row, int index) {
    auto type = row.type(index);
    if (!type) return tl::unexpected(type.error());
    if (*type == ColumnType::null) return std::optional<T>{};
    auto value = ColumnReader<T>::read(row, index);
    if (!value) return tl::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

namespace detail {

template <class T>
struct RowReader {
  static Result<T> read(const Row& row) { return row.get<T>(0); }
};

template <class... Ts>
struct RowReader<std::tuple<Ts...>> {
  static Result<std::tuple<Ts...>> read(const Row& row) { return read_from(row, std::index_sequence_for<Ts...>{}); }

 private:
  template <std::size_t... I>
  static Result<std::tuple<Ts...>> read_from(const Row& row, std::index_sequence<I...>) {
    std::tuple<Result<Ts>...> parts{row.get<Ts>(static_cast<int>(I))...};
    std::optional<SyncError> first_error;
    ((first_error || std::get<I>(parts) ? void() : void(first_error = std::get<I>(parts).error())), ...);
    if (first_error) return tl::unexpected(std::move(*first_error));
    return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
  }
};

}  // namespace detail

template <class... Ts>
Result<std::tuple<Ts...>> Row::get_all() const {
  return detail::RowReader<std::tuple<Ts...>>::read(*this);
}

// ---- statement templates --------------------------------------------------

template <class F>
Result<void> Statement::query_each(Params params, F&& per_row) {
  if (auto bound = bind_in_place(params); !bound) return bound;
  Result<void> outcome;
  while (true) {
    auto stepped = step();
    if (!stepped) {
      outcome = tl::unexpected(stepped.error());
      break;
    }
    if (!*stepped) break;
    Result<void> handled = per_row(row());
    if (!handled) {
      outcome = std::move(handled);
      break;
    }
  }
  reset_and_unbind();
  return outcome;
}

template <class T>
Result<std::vector<T>> Statement::query_all(Params params) {
  std::vector<T> rows;
  auto done = query_each(params, [&rows](const Row& row) -> Result<void> {
    auto value = detail::RowReader<T>::read(row);
    if (!value) return tl::unexpected(value.error());
    rows.push_back(std::move(*value));
    return {};
  });
  if (!done) return tl::unexpected(done.error());
  return rows;
}

template <class T>
Result<std::optional<T>> Statement::query_optional(Params params) {
  std::optional<T> found;
  bool seen = false;
  auto done = query_each(params, [&](const Row& row) -> Result<void> {
    if (seen) return failure(FailureKind::more_than_one_row);
    seen = true;
    auto value = detail::RowReader<T>::read(row);
    if (!value) return tl::unexpected(value.error());
    found.emplace(std::move(*value));
    return {};
  });
  if (!done) return tl::unexpected(done.error());
  return found;
}

template <class T>
Result<T> Statement::query_one(Params params) {
  auto found = query_optional<T>(params);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return failure(FailureKind::no_row);
  return std::move(**found);
}

template <class T>
Result<T> Connection::query_one(std::string_view sql, Params params) {
  auto statement = prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return statement->query_one<T>(params);
}

template <class T>
Result<std::optional<T>> Connection::query_optional(std::string_view sql, Params params) {
  auto statement = prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return statement->query_optional<T>(params);
}

template <class T>
Result<std::vector<T>> Connection::query_all(std::string_view sql, Params params) {
  auto statement = prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return statement->query_all<T>(params);
}

template <class F>
Result<void> Connection::query_each(std::string_view sql, Params params, F&& per_row) {
  auto statement = prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return statement->query_each(params, std::forward<F>(per_row));
}

}  // namespace lockwren::sync::sqlite
