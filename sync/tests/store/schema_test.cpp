/*
 * Holds the schema that migrate_schema gives a new database against a copy written out by hand,
 * and then tries its rules on real rows. FreshSchema makes a new database for each test and
 * switches foreign keys on before migrating. One test compares schema text, counts and the
 * script's heading; the others insert and delete rows and compare error texts, since a constraint
 * only shows itself when a statement breaks it. A schema change has to be made in the script and
 * in the expected text alike.
 */
#include <gtest/gtest.h>

#include "schema_description.hpp"
#include "store/schema.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::schema_test {
namespace {

// The version-8 schema, written out independently of the script.
constexpr std::string_view kExpectedSchema = R"(table changes_feed
  cursor INTEGER pk1
  folder_id BLOB notnull
  node_id BLOB notnull
  kind INTEGER notnull
  seq INTEGER notnull
table delete_groups
  op_id INTEGER pk1
  root_node BLOB notnull
table folders
  folder_id BLOB pk1
  known_seq INTEGER notnull
  known_hash BLOB notnull
  snapshot BLOB notnull
  ring_blob BLOB notnull
  my_grant BLOB notnull
  info_json TEXT notnull
  status INTEGER notnull
  status_detail TEXT
  is_root INTEGER notnull
  read_only INTEGER notnull default 0
  last_pull_ms INTEGER
  next_retry_ms INTEGER
  published_seq INTEGER notnull default 0
  feed_floor INTEGER notnull default 0
  tamper TEXT
  pull_count INTEGER notnull default 0
  unlisted INTEGER notnull default 0
  released INTEGER notnull default 0
table leases
  folder_id BLOB pk1
  holder TEXT notnull
  until_ms INTEGER notnull
table link_hashes
  folder_id BLOB notnull pk1
  seq INTEGER notnull pk2
  hash BLOB notnull
  fk folder_id -> folders.folder_id on delete NO ACTION
table link_pins
  link_id BLOB pk1
  node_id BLOB
  expires_ms INTEGER
table local_index
  root TEXT notnull pk1
  rel_path TEXT notnull pk2
  folder_id BLOB notnull
  node_id BLOB notnull
  synced_hash BLOB notnull
  size INTEGER notnull
  modified_ms INTEGER notnull
  is_dir INTEGER notnull default 0
  synced_version INTEGER notnull default 0
  local_hash BLOB notnull
table member_kinds
  user_id BLOB pk1
  pseudo INTEGER notnull
table meta
  key TEXT pk1
  value TEXT notnull
table moved
  old_folder BLOB pk1
  old_node BLOB pk2
  new_folder BLOB
  new_node BLOB
  at_ms INTEGER
table moves
  move_id INTEGER pk1
  source_folder BLOB
  source_node BLOB
  target_folder BLOB
  outcome TEXT
  created_ms INTEGER
table nodes
  folder_id BLOB notnull pk1
  node_id BLOB notnull pk2
  version INTEGER notnull
  parent_id BLOB
  name BLOB notnull
  name_key TEXT notnull
  kind INTEGER notnull
  size INTEGER notnull
  modified_ms INTEGER notnull
  content_hash BLOB notnull
  flags INTEGER notnull
  chunk_size INTEGER notnull
  chunks BLOB notnull
  extra BLOB notnull
  mount BLOB
  wrapped_node_key BLOB notnull
  wrap_generation INTEGER notnull
  key_generation INTEGER notnull
  appended INTEGER notnull
  timestamp_ms INTEGER notnull
  trashed INTEGER notnull
  corrupt INTEGER notnull default 0
  policy INTEGER
  materialized INTEGER notnull default 0
  meta_version INTEGER notnull default 0
  fk folder_id -> folders.folder_id on delete NO ACTION
table op_deps
  move_id INTEGER notnull pk1
  op_id INTEGER notnull pk2
  role TEXT notnull
table outbox
  op_id INTEGER pk1
  folder_id BLOB notnull
  node_id BLOB notnull
  effective_node_id BLOB
  successor INTEGER notnull default 0
  kind INTEGER notnull
  base_version INTEGER
  base_content_hash BLOB
  parent_id BLOB
  name BLOB
  spool_name TEXT
  content_hash BLOB
  size INTEGER
  modified_ms INTEGER
  wrapped_node_key BLOB
  wrap_generation INTEGER
  state INTEGER notnull
  attempts INTEGER notnull default 0
  created_ms INTEGER notnull
  outcome_json TEXT
  error TEXT
  extra BLOB
  node_landed INTEGER notnull default 0
table pins
  user_id BLOB pk1
  account_public_keys BLOB notnull
  fingerprint TEXT notnull
  email TEXT
  first_seen_ms INTEGER notnull
  confirmed INTEGER notnull
table refresh_lease
  id INTEGER pk1
  holder TEXT
  until_ms INTEGER
table remaps
  folder_id BLOB notnull pk1
  from_id BLOB notnull pk2
  to_id BLOB notnull
table splits
  id INTEGER pk1
  source_folder BLOB
  source_node BLOB
  unit BLOB notnull
  mount_node BLOB
  original_name BLOB
  state TEXT
  rounds INTEGER notnull default 0
  error TEXT
  created_ms INTEGER
table tamper_log
  id INTEGER pk1
  folder_id BLOB notnull
  kind TEXT notnull
  detail TEXT notnull
  at_ms INTEGER notnull
table trash_removals
  folder_id BLOB notnull pk1
  node_id BLOB notnull pk2
  seq INTEGER notnull
table upload_chunks
  op_id INTEGER notnull pk1
  idx INTEGER notnull pk2
  chunk_id BLOB notnull
  len INTEGER notnull
  confirmed INTEGER notnull default 0
  fk op_id -> outbox.op_id on delete CASCADE
table versions
  folder_id BLOB notnull pk1
  node_id BLOB notnull pk2
  seq INTEGER notnull pk3
  meta_blob BLOB notnull
  wrapped_node_key BLOB notnull
  wrap_generation INTEGER notnull
  chunk_ids BLOB notnull
  appended INTEGER notnull
  author BLOB notnull
  author_writer BLOB notnull
  timestamp_ms INTEGER notnull
  purged INTEGER notnull default 0
  corrupt INTEGER notnull default 0
  content_corrupt INTEGER notnull default 0
  corrupt_unreported INTEGER notnull default 0
  fk folder_id -> folders.folder_id on delete NO ACTION
index changes_feed_by_folder on changes_feed (folder_id, cursor)
index local_index_by_node on local_index (folder_id, node_id)
index moved_by_new on moved (new_folder, new_node)
index nodes_by_mount on nodes (mount) partial WHERE mount IS NOT NULL
index nodes_by_parent on nodes (folder_id, parent_id, name_key)
index op_deps_by_op on op_deps (op_id)
index outbox_by_effective_node on outbox (folder_id, effective_node_id, state) partial WHERE effective_node_id IS NOT NULL
index outbox_by_folder on outbox (folder_id, state, op_id)
index outbox_by_node on outbox (folder_id, node_id, state)
index outbox_by_state on outbox (state)
index outbox_creates_by_name on outbox (folder_id, name, parent_id) partial WHERE kind IN (1, 2, 7)
index outbox_remapped on outbox (folder_id) partial WHERE effective_node_id IS NOT NULL AND effective_node_id != node_id
index outbox_unlanded_creates on outbox (state, node_landed, op_id) partial WHERE state = 4 AND kind IN (1, 2, 7) AND node_landed = 0
index outbox_waiting_creates on outbox (folder_id, parent_id, op_id) partial WHERE kind IN (1, 2, 7) AND (state IN (1, 2, 3, 6) OR (state = 4 AND node_landed = 0))
index splits_by_unit on splits (unit)
index tamper_log_by_folder on tamper_log (folder_id, id)
)";

class FreshSchema : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use db_ without
  // checking it.
  void SetUp() override {
    auto opened = sqlite::Connection::open((dir_.path() / "toestand.sqlite").string());
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    // SQLite keeps this setting per connection, not in the file, and ignores a change inside a
    // transaction. With foreign keys off they would be declared but not enforced, and neither the
    // 787 errors nor the cascade below would happen.
    ASSERT_TRUE(db_->execute_batch("PRAGMA foreign_keys = ON"));
    auto migrated = migrate_schema(*db_);
    ASSERT_TRUE(migrated) << sync_error_text(migrated.error());
  }

  // Gives success and failure as one string, geslaagd or the error text, so that a failed
  // comparison prints the actual error.
  std::string error_text(std::string_view sql, sqlite::Params params = {}) {
    auto r = db_->execute(sql, params);
    return r ? "geslaagd" : sync_error_text(r.error());
  }

  test::TempDir dir_;
  // Optional, because a Connection comes out of open(), which can fail. Declared after dir_ and so
  // destroyed before it: the database is closed before the TempDir goes.
  std::optional<sqlite::Connection> db_;
};

TEST_F(FreshSchema, HasVersion8AndExactlyTheTablesColumnsAndIndexesOfTheSchema) {
  EXPECT_EQ(read_user_version(*db_).value(), 8);
  // Tables and indexes are in order of name, but columns in the order in which they are stored. A
  // new column goes into the expected text where the script has it.
  EXPECT_EQ(test::describe_schema(*db_), kExpectedSchema);
  // These counts do not pass through describe_schema, so an object which that function left out
  // would still be noticed. They match the expected text, with 22 tables and 16 indexes.
  EXPECT_EQ(db_->query_one<std::int64_t>(
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")
                .value(),
            22);
  EXPECT_EQ(db_->query_one<std::int64_t>(
                   "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'")
                .value(),
            16);
  // The script's heading names the version as well, so a new schema version means changing this
  // text too.
  EXPECT_TRUE(schema_script().starts_with(
      "-- Schema van de lokale toestand van lockwren-sync, versie 8 (PRAGMA user_version).\n"));
}

// Fills just the required columns that have no default, so a new column with a default does not
// break this statement.
constexpr std::string_view kFolderRow =
    "INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json, status, "
    "is_root) VALUES (?1, 0, x'', x'', x'', x'', '{}', 0, 0)";

TEST_F(FreshSchema, ConstraintsHoldWithForeignKeysOn) {
  // The parentheses matter: 16 bytes of value 1, where braces would give two bytes. unit gets a
  // folders row below and stranger does not, so a reference to stranger has to fail.
  const core::Bytes unit(16, 1);
  const core::Bytes stranger(16, 2);
  ASSERT_EQ(error_text(kFolderRow, {unit}), "geslaagd");
  const std::string violation =
      "De lokale toestand is niet te lezen of te schrijven (sqlite ConstraintViolation, code ";
  struct Case {
    const char* name;
    std::string_view sql;
    std::vector<sqlite::Param> params;
    // The end of the message: SQLite's extended result code and the closing bracket. Each code is
    // 19, for a constraint, plus a multiple of 256: 275 = 19 + 256 for a CHECK, 787 = 19 + 3 * 256
    // for a foreign key, 1555 = 19 + 6 * 256 for a primary key.
    std::string code;
  };
  // The other required columns are filled in, so that a missing value cannot be the cause of the
  // error. The leases case needs no earlier row, as its two rows in one statement share a
  // folder_id.
  const std::vector<Case> cases = {
      {"second refresh lease row", "INSERT INTO refresh_lease (id, holder) VALUES (2, 'x')", {}, "275)."},
      {"link hash of an unknown unit", "INSERT INTO link_hashes VALUES (?1, 1, x'00')", {stranger}, "787)."},
      {"node of an unknown unit",
       "INSERT INTO nodes (folder_id, node_id, version, name, name_key, kind, size, modified_ms, content_hash, flags, "
       "chunk_size, chunks, extra, wrapped_node_key, wrap_generation, key_generation, appended, timestamp_ms, trashed) "
       "VALUES (?1, ?1, 1, x'', '', 1, 0, 0, x'', 0, 0, x'', x'', x'', 0, 0, 0, 0, 0)",
       {stranger},
       "787)."},
      {"version of an unknown unit",
       "INSERT INTO versions (folder_id, node_id, seq, meta_blob, wrapped_node_key, wrap_generation, chunk_ids, "
       "appended, author, author_writer, timestamp_ms) VALUES (?1, ?1, 1, x'', x'', 0, x'', 0, x'', x'', 0)",
       {stranger},
       "787)."},
      {"upload chunk without its operation",
       "INSERT INTO upload_chunks (op_id, idx, chunk_id, len) VALUES (99, 0, x'', 1)",
       {},
       "787)."},
      {"second lease for a unit", "INSERT INTO leases VALUES (?1, 'a', 1), (?1, 'b', 2)", {unit}, "1555)."},
  };
  for (const auto& c : cases) {
    auto r = db_->execute(c.sql, c.params);
    EXPECT_EQ(r ? "geslaagd" : sync_error_text(r.error()), violation + c.code) << c.name;
  }
  // The counterpart of the refused link hash: the same statement passes with a known unit. Its row
  // is also what makes the next delete fail, as NO ACTION does not let a folders row go while
  // another row refers to it.
  ASSERT_EQ(error_text("INSERT INTO link_hashes VALUES (?1, 1, x'00')", {unit}), "geslaagd");
  EXPECT_EQ(error_text("DELETE FROM folders WHERE folder_id = ?1", {unit}), violation + "787).");
  // Id 1 passes where id 2 was refused above, so it was the id that the CHECK objected to.
  EXPECT_EQ(error_text("INSERT INTO refresh_lease (id, holder) VALUES (1, 'x')"), "geslaagd");
}

TEST_F(FreshSchema, DeletingAnOperationDeletesItsChunksAndKeysAreNeverReused) {
  const core::Bytes unit(16, 1);
  const std::string_view op =
      "INSERT INTO outbox (folder_id, node_id, kind, state, created_ms) VALUES (?1, ?1, 1, 1, 0)";
  ASSERT_EQ(error_text(op, {unit}), "geslaagd");
  // Read before the next insert, which may change the connection's last rowid.
  const auto first = db_->last_insert_rowid();
  ASSERT_EQ(
      error_text("INSERT INTO upload_chunks (op_id, idx, chunk_id, len) VALUES (?1, 0, x'00', 1), (?1, 1, x'01', 1)",
                 {first}),
      "geslaagd");
  // Names the outbox row only; both chunk rows, idx 0 and 1, have to go with it through ON DELETE
  // CASCADE.
  ASSERT_EQ(error_text("DELETE FROM outbox WHERE op_id = ?1", {first}), "geslaagd");
  EXPECT_EQ(db_->query_one<std::int64_t>("SELECT count(*) FROM upload_chunks").value(), 0);
  ASSERT_EQ(error_text(op, {unit}), "geslaagd");
  // The table was empty before this insert, which is when a plain INTEGER PRIMARY KEY starts over:
  // with first at 1, the new operation would get 1 again. A larger key, as AUTOINCREMENT gives,
  // keeps an old op_id that is still noted somewhere from pointing at a new operation.
  EXPECT_GT(db_->last_insert_rowid(), first);

  ASSERT_EQ(error_text("INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?1, 1, 1)", {unit}),
            "geslaagd");
  const auto cursor = db_->last_insert_rowid();
  ASSERT_EQ(error_text("DELETE FROM changes_feed"), "geslaagd");
  ASSERT_EQ(error_text("INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?1, 1, 2)", {unit}),
            "geslaagd");
  // The same holds for the feed: whoever remembers the last cursor seen would miss a new entry
  // under a number already used.
  EXPECT_GT(db_->last_insert_rowid(), cursor);

  // The key of remaps is folder_id with from_id, so both inserts aim at the same row. OR IGNORE
  // lets the second one succeed without changing anything, and the first target, x'01', stays.
  ASSERT_EQ(error_text("INSERT OR IGNORE INTO remaps VALUES (?1, ?1, x'01')", {unit}), "geslaagd");
  ASSERT_EQ(error_text("INSERT OR IGNORE INTO remaps VALUES (?1, ?1, x'02')", {unit}), "geslaagd");
  EXPECT_EQ(db_->query_one<core::Bytes>("SELECT to_id FROM remaps").value(), core::Bytes{1});
}

}  // namespace
}  // namespace lockwren::sync::schema_test
