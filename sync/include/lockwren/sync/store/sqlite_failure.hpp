#pragma once
// A failure of the SQLite layer, before it becomes a storage error
// (storage_error_from_sqlite in storage_error.hpp).
#include <cstdint>
#include <string>

namespace lockwren::sync::sqlite {

enum class FailureKind : std::uint8_t {
  sqlite_code,         // SQLite returned an error code
  invalid_sql,         // SQLite refused the SQL text, at a known position
  bad_column_value,    // a column value of another type or out of range, or text that is not UTF-8
  nul_in_text,         // a NUL character inside a text handed to SQLite (path, SQL)
  unknown_parameter,   // wrong number of parameters
  invalid_path,        // a database path that is not valid UTF-8
  unexpected_outcome,  // rows where none were expected, or an unexpected number of changes
  no_row,              // no row where exactly one was required
  more_than_one_row,   // more than one row where exactly one was required
  unknown_column,      // a column index outside the result
  unwritable_value,    // a value SQLite cannot hold (an unsigned number above 2^63 - 1)
  invalid_query,       // an empty statement, or several where one was expected
  other,
};

struct Failure {
  Failure(FailureKind failure_kind = FailureKind::other, int code = 0) : kind(failure_kind), extended_code(code) {}

  FailureKind kind;
  int extended_code;  // for sqlite_code and invalid_sql
  // For the log, beside the Dutch text: SQLite's own message, the statement
  // (its text with the placeholders, never the bound values) and the column.
  std::string message;
  std::string statement;
  std::string column;
};

}  // namespace lockwren::sync::sqlite
