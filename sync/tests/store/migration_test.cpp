/*
 * Runs migrate_schema on databases of older, current, newer and invalid versions and checks what
 * it leaves behind: the version number, the schema text, the rows and the log lines. Old databases
 * are made backwards, by creating the current schema and removing what later steps add. A test
 * then starts a log capture, opens the file again and migrates it. Upgraded schemas are compared
 * with a freshly made one through describe_schema, so the steps and the script for new databases
 * have to stay in agreement.
 */
#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include "schema_description.hpp"
#include "store/schema.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::migration_test {
namespace {

constexpr std::string_view kTarget = "lockwren_sync::store";

std::string storage_text(std::string_view detail) {
  return "De lokale toestand is niet te lezen of te schrijven (" + std::string(detail) + ").";
}

// Only opens the file; migrating is a separate call, so a test can first write rows, drop tables
// or start a log capture.
sqlite::Connection open_db(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path.string());
  if (!db) throw std::runtime_error(sync_error_text(db.error()));
  return std::move(*db);
}

void run(sqlite::Connection& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  if (!r) throw std::runtime_error(sync_error_text(r.error()) + " in " + std::string(sql));
}

// A database of an older schema version: the version-8 schema without what
// the steps from that version on add.
void make_old_database(const std::filesystem::path& path, int version) {
  auto db = open_db(path);
  // Going back from the full schema saves keeping copies of old scripts. A new schema step needs
  // its reverse added below.
  if (!migrate_schema(db)) throw std::runtime_error("fresh schema");
  // The outbox work marks came after every version, so no old database has them.
  run(db,
      "DROP INDEX outbox_by_state; DROP INDEX outbox_remapped; DROP INDEX outbox_unlanded_creates;"
      "DROP INDEX outbox_waiting_creates; DROP INDEX outbox_creates_by_name;"
      "ALTER TABLE outbox DROP COLUMN node_landed;"
      "DROP TABLE link_pins; DROP TABLE member_kinds;");
  // Each condition undoes the step that leads to the version it names. Version 5, for example,
  // loses trash_removals, delete_groups, nodes_by_mount and released, but keeps unlisted and
  // pull_count.
  if (version < 8) run(db, "DROP TABLE trash_removals; DROP TABLE delete_groups;");
  if (version < 7) run(db, "DROP INDEX nodes_by_mount;");
  if (version < 6) run(db, "ALTER TABLE folders DROP COLUMN released;");
  if (version < 5) run(db, "ALTER TABLE folders DROP COLUMN unlisted;");
  if (version < 4) run(db, "ALTER TABLE folders DROP COLUMN pull_count;");
  if (version < 3) run(db, "DROP TABLE splits;");
  if (version < 2) {
    run(db,
        "DROP TABLE moves; DROP TABLE op_deps; DROP TABLE moved;"
        "ALTER TABLE outbox DROP COLUMN extra; ALTER TABLE nodes DROP COLUMN meta_version;");
  }
  run(db, "PRAGMA user_version = " + std::to_string(version));
}

// Uses a file of its own beside the tested one. A second call in the same test opens that file
// again, by then at version 8, and describes the same schema.
std::string fresh_schema_description(const std::filesystem::path& dir) {
  auto db = open_db(dir / "vers.sqlite");
  if (!migrate_schema(db)) throw std::runtime_error("fresh schema");
  return test::describe_schema(db);
}

class Migration : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "toestand.sqlite"; }
  test::TempDir dir_;
};

TEST_F(Migration, Version1UpgradesStepByStepInOneTransactionWithItsLogLines) {
  make_old_database(path(), 1);
  {
    // These rows are written under the version-1 schema, so the upgrade has data to carry over.
    // The node versions 3 and 9 differ, so that a copied value can be told from a constant.
    auto db = open_db(path());
    run(db,
        "INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json, status, "
        "is_root) VALUES (x'01', 0, x'', x'', x'', x'', '{}', 0, 1);"
        "INSERT INTO nodes (folder_id, node_id, version, name, name_key, kind, size, modified_ms, content_hash, flags, "
        "chunk_size, chunks, extra, wrapped_node_key, wrap_generation, key_generation, appended, timestamp_ms, "
        "trashed) "
        "VALUES (x'01', x'0a', 3, x'', 'a', 1, 0, 0, x'', 0, 0, x'', x'', x'', 0, 0, 0, 0, 0),"
        "       (x'01', x'0b', 9, x'', 'b', 1, 0, 0, x'', 0, 0, x'', x'', x'', 0, 0, 0, 0, 0);"
        "INSERT INTO outbox (folder_id, node_id, kind, state, created_ms) VALUES (x'01', x'0a', 3, 1, 5);");
  }

  client::log::Capture capture;
  auto db = open_db(path());
  auto migrated = migrate_schema(db);
  ASSERT_TRUE(migrated) << sync_error_text(migrated.error());

  // One line for each step, in order; the step to version 2 has a text of its own.
  EXPECT_EQ(capture.texts(kTarget), (std::vector<std::string>{
                                        "lokale toestand van plan 5 wordt bijgewerkt naar schemaversie 2",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 3",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 4",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 5",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 6",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 7",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 8",
                                    }));
  EXPECT_EQ(read_user_version(db).value(), 8);
  EXPECT_TRUE(db.is_autocommit());
  // Columns compare in stored order, so a column that a step appends has to be in the same place
  // in the script for new databases.
  EXPECT_EQ(test::describe_schema(db), fresh_schema_description(dir_.path()));
  // The upgrade fills meta_version from each node's own version instead of leaving the column's
  // default of 0.
  EXPECT_EQ(db.query_all<std::int64_t>("SELECT meta_version FROM nodes ORDER BY node_id").value(),
            (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(db.query_one<std::optional<core::Bytes>>("SELECT extra FROM outbox").value(), std::nullopt);
  // A NULL in one of the three columns would make the whole sum NULL, so 0 also shows that the old
  // row got its defaults.
  EXPECT_EQ(db.query_one<std::int64_t>("SELECT pull_count + unlisted + released FROM folders").value(), 0);
}

TEST_F(Migration, Version5RunsExactlyTheLastThreeSteps) {
  // pull_count and unlisted exist at version 5 already, so running an earlier step again would
  // fail on a duplicate column.
  make_old_database(path(), 5);
  client::log::Capture capture;
  auto db = open_db(path());
  ASSERT_TRUE(migrate_schema(db));
  EXPECT_EQ(capture.texts(kTarget), (std::vector<std::string>{
                                        "lokale toestand wordt bijgewerkt naar schemaversie 6",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 7",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 8",
                                    }));
  for (const auto& record : capture.records()) {
    if (record.target == kTarget) {
      EXPECT_EQ(record.level, client::log::Level::info);
    }
  }
  EXPECT_EQ(read_user_version(db).value(), 8);
  EXPECT_EQ(test::describe_schema(db), fresh_schema_description(dir_.path()));
}

// A new file has user_version 0 but is not led through the steps: it gets version 8 at once and
// nothing is logged.
TEST_F(Migration, ANewDatabaseGetsTheScriptOnceWithoutLogLines) {
  client::log::Capture capture;
  auto db = open_db(path());
  ASSERT_TRUE(migrate_schema(db));
  EXPECT_TRUE(capture.texts(kTarget).empty());
  EXPECT_EQ(read_user_version(db).value(), 8);
  EXPECT_EQ(db.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'meta'").value(), 1);
}

// What every database gains without a new version: the outbox work marks,
// and the links and members' kinds as first seen, which a program that kept
// them in memory only has no tables for. Rows already there stay.
TEST_F(Migration, AVersion8DatabaseGainsWhatCameWithoutANewVersionAndStaysVersion8) {
  // Each case takes away one group of objects and leaves user_version at 8, so the version number
  // cannot tell migrate_schema that something is missing.
  const struct {
    const char* name;
    const char* drop;
  } cases[] = {
      {"outbox work marks",
       "DROP INDEX outbox_by_state; DROP INDEX outbox_remapped; DROP INDEX outbox_unlanded_creates;"
       "DROP INDEX outbox_waiting_creates; DROP INDEX outbox_creates_by_name;"
       "ALTER TABLE outbox DROP COLUMN node_landed;"},
      {"sighting tables", "DROP TABLE link_pins; DROP TABLE member_kinds;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir_.path() / (std::string(c.name) + ".sqlite");
    {
      auto db = open_db(file);
      ASSERT_TRUE(migrate_schema(db));
      // The pin has to survive the additions; its fingerprint is read back below.
      run(db,
          "INSERT INTO pins (user_id, account_public_keys, fingerprint, email, first_seen_ms, confirmed) VALUES "
          "(x'0102', x'03', 'vingerafdruk', NULL, 5, 1);");
      run(db, c.drop);
    }
    client::log::Capture capture;
    auto db = open_db(file);
    ASSERT_TRUE(migrate_schema(db));
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(read_user_version(db).value(), 8);
    EXPECT_TRUE(capture.texts(kTarget).empty());
    EXPECT_EQ(test::describe_schema(db), fresh_schema_description(dir_.path()));
    EXPECT_EQ(db.query_one<std::string>("SELECT fingerprint FROM pins").value(), "vingerafdruk");
    // Adding node_landed a second time would fail on the existing column, so this run has to
    // notice that nothing is missing.
    ASSERT_TRUE(migrate_schema(db)) << "a second open finds them in place";
    EXPECT_EQ(test::describe_schema(db), fresh_schema_description(dir_.path()));
  }
}

TEST_F(Migration, AVersion8DatabaseWithTheMarksIsOnlyReadEvenWhileAnotherConnectionWrites) {
  {
    auto db = open_db(path());
    ASSERT_TRUE(migrate_schema(db));
  }
  const auto before = test::read_file(path());
  auto writer = open_db(path());
  // Takes the write lock at once and holds it. Other connections can still read, but a migration
  // that began a write of its own would run into the lock, so its success shows that it only read.
  run(writer, "BEGIN IMMEDIATE");
  client::log::Capture capture;
  auto db = open_db(path());
  ASSERT_TRUE(migrate_schema(db)) << "no write transaction waits for the writer";
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(read_user_version(db).value(), 8);
  EXPECT_TRUE(capture.texts(kTarget).empty());
  run(writer, "ROLLBACK");
  // Comparing the bytes also rules out a write that leaves schema and version as they were.
  EXPECT_EQ(test::read_file(path()), before);
}

// 9 and 123 lie above the known version 8 and give the advice to update the program; -1 is no
// valid version and gives the general storage error. In each case the refusal has to come before
// the first write, so version and file bytes stay the same.
TEST_F(Migration, NewerOrNegativeVersionsAreRefusedUnchanged) {
  struct Case {
    std::int64_t version;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {9, "De lokale toestand komt van een nieuwere versie van Lockwren; werk Lockwren bij."},
      {123, "De lokale toestand komt van een nieuwere versie van Lockwren; werk Lockwren bij."},
      {-1, storage_text("onbekende schemaversie")},
  };
  for (const auto& c : cases) {
    const auto file = dir_.path() / ("v" + std::to_string(c.version) + ".sqlite");
    {
      auto db = open_db(file);
      run(db, "CREATE TABLE iets (x); PRAGMA user_version = " + std::to_string(c.version));
    }
    const auto before = test::read_file(file);
    client::log::Capture capture;
    auto db = open_db(file);
    auto migrated = migrate_schema(db);
    if (c.text.empty()) {
      EXPECT_TRUE(migrated) << c.version;
    } else {
      ASSERT_FALSE(migrated) << c.version;
      EXPECT_EQ(sync_error_text(migrated.error()), c.text);
    }
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(read_user_version(db).value(), c.version);
    EXPECT_TRUE(capture.texts(kTarget).empty());
    EXPECT_EQ(test::read_file(file), before) << c.version;
  }
}

TEST_F(Migration, AStepThatFailsHalfwayLeavesTheOldVersionAndNoHalfStep) {
  make_old_database(path(), 3);
  {
    // The column of step 4 to 5 is there already, so that step fails after
    // step 3 to 4 has run in the same transaction.
    auto db = open_db(path());
    run(db, "ALTER TABLE folders ADD COLUMN unlisted INTEGER NOT NULL DEFAULT 0;");
  }
  client::log::Capture capture;
  auto db = open_db(path());
  auto migrated = migrate_schema(db);
  ASSERT_FALSE(migrated);
  // Only the start is compared, as the part in brackets depends on how SQLite reports the failure.
  EXPECT_TRUE(sync_error_text(migrated.error()).starts_with("De lokale toestand is niet te lezen of te schrijven ("));
  // A step is logged before it runs, so the line for version 5 is there although that step failed.
  EXPECT_EQ(capture.texts(kTarget), (std::vector<std::string>{
                                        "lokale toestand wordt bijgewerkt naar schemaversie 4",
                                        "lokale toestand wordt bijgewerkt naar schemaversie 5",
                                    }));
  EXPECT_TRUE(db.is_autocommit());
  // user_version is stored in the database and follows the transaction, so the rollback brings
  // back 3 and also removes pull_count, which the step to version 4 had added.
  EXPECT_EQ(read_user_version(db).value(), 3);
  EXPECT_EQ(
      db.query_one<std::int64_t>("SELECT count(*) FROM pragma_table_info('folders') WHERE name = 'pull_count'").value(),
      0);
}

}  // namespace
}  // namespace lockwren::sync::migration_test
