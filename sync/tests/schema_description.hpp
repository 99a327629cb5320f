/*
 * Turns a database's schema into text, line by line, so that a test can compare a migrated
 * database with a fresh one or with a written-out schema and see which line differs. Tables come
 * first, each with its columns and foreign keys, then the named indexes. Both are sorted by name,
 * so the order in which they were created does not show.
 */
#pragma once
// A canonical text of a database's tables, columns, foreign keys and named
// indexes, read from sqlite_master and the table/index pragmas. Two databases
// with the same text have the same schema; the objects SQLite makes by itself
// (sqlite_sequence, automatic primary-key indexes) are left out.
#include <string>

#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync::test {

inline std::string describe_schema(sqlite::Connection& db) {
  std::string out;
  auto tables = db.query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  for (const auto& table : tables.value()) {
    out += "table " + table + "\n";
    auto columns =
        db.query_all<std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>>(
            "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid", {table});
    // Columns keep their stored order, so one that ALTER TABLE appended only matches a script that
    // has it last as well.
    for (const auto& [name, type, notnull, dflt, pk] : columns.value()) {
      out += "  " + name + " " + type;
      if (notnull) out += " notnull";
      if (dflt) out += " default " + *dflt;
      // pk is the column's place in the primary key, counted from 1, and 0 outside it; a key of
      // two columns gives pk1 and pk2.
      if (pk) out += " pk" + std::to_string(pk);
      out += "\n";
    }
    auto keys = db.query_all<std::tuple<std::string, std::string, std::string, std::string>>(
        "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY id, seq", {table});
    for (const auto& [from, target, to, on_delete] : keys.value()) {
      out += "  fk " + from + " -> " + target + "." + to + " on delete " + on_delete + "\n";
    }
  }
  auto indexes = db.query_all<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>(
      "SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m "
      "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
      "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name");
  for (const auto& [name, table, unique, partial] : indexes.value()) {
    out += "index " + name + " on " + table + " (";
    auto columns = db.query_all<std::string>("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {name});
    bool first = true;
    for (const auto& column : columns.value()) {
      out += (first ? "" : ", ") + column;
      first = false;
    }
    out += ")";
    if (unique) out += " unique";
    if (partial) {
      auto sql = db.query_one<std::string>("SELECT sql FROM sqlite_master WHERE name = ?1", {name}).value();
      out += " partial" + sql.substr(sql.find(" WHERE"));
    }
    out += "\n";
  }
  return out;
}

}  // namespace lockwren::sync::test
