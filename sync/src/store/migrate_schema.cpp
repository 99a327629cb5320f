// Upgrading an older database to schema version 8, and the outbox work
// marks every database gains.
#include <string>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include "store/schema.hpp"
#include "store/schema_statements.hpp"

namespace lockwren::sync {

namespace {

struct Step {
  std::string_view message;
  std::string script;
};

// Step i upgrades version i + 1 to version i + 2.
const std::vector<Step>& upgrade_steps() {
  using namespace schema_sql;
  static const std::vector<Step> steps = [] {
    auto join = [](std::initializer_list<std::string_view> parts) {
      std::string out;
      for (auto part : parts) out += part;
      return out;
    };
    return std::vector<Step>{
        {"lokale toestand van plan 5 wordt bijgewerkt naar schemaversie 2",
         join({"ALTER TABLE outbox ADD COLUMN extra BLOB;\n",
               "ALTER TABLE nodes ADD COLUMN meta_version INTEGER NOT NULL DEFAULT 0;\n",
               "UPDATE nodes SET meta_version = version;\n", kMoves, kOpDeps, kOpDepsByOp, kMoved, kMovedByNew})},
        {"lokale toestand wordt bijgewerkt naar schemaversie 3", join({kSplits, kSplitsByUnit})},
        {"lokale toestand wordt bijgewerkt naar schemaversie 4",
         "ALTER TABLE folders ADD COLUMN pull_count INTEGER NOT NULL DEFAULT 0;"},
        {"lokale toestand wordt bijgewerkt naar schemaversie 5",
         "ALTER TABLE folders ADD COLUMN unlisted INTEGER NOT NULL DEFAULT 0;"},
        {"lokale toestand wordt bijgewerkt naar schemaversie 6",
         "ALTER TABLE folders ADD COLUMN released INTEGER NOT NULL DEFAULT 0;"},
        {"lokale toestand wordt bijgewerkt naar schemaversie 7", std::string(kNodesByMount)},
        {"lokale toestand wordt bijgewerkt naar schemaversie 8", join({kTrashRemovals, kDeleteGroups})},
    };
  }();
  return steps;
}

SyncError newer_schema_error() { return SyncError::Storage{std::string(kNewerSchemaText)}; }

// Beyond the version-8 schema, so that the status count and the push claim
// do not grow with the finished ops: the outbox by state (the counts of open
// and failed ops), the few rows that name another node (the claim's remaps),
// and the done creates whose node the pull has not seen land yet
// (node_landed, set by the pull). The mark only narrows a walk that still
// checks the nodes table, so a program that does not know it stays correct
// on the same database. The columns of the last index steer the planner: in
// op-id order under two equalities it beats both the state index (rows in
// op-id order under one) and the folder index, so the walk and the mark
// read only the unlanded creates; kind is left out of the state index so
// that the per-item reads keep the folder index. The two node indexes keep
// a move's per-item tests (open or unpulled work on one node) to that
// node's rows: without them each test read every open or done op of the
// unit, so moving a folder's children one by one grew with the folder.
// The waiting creations keep a folder listing to the creations that can
// still show, in op order, not every done create under the folder.
// The creations by name keep the check for a repeated create of a new file
// to that name's rows, not every creation of the folder; the name comes
// before the parent so that the checks for a parent's open creations keep
// the state index and never read the parent's settled ones.
constexpr std::string_view kOutboxWorkMarks =
    "ALTER TABLE outbox ADD COLUMN node_landed INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE outbox SET node_landed = 1 WHERE state = 4 AND kind IN (1, 2, 7) AND EXISTS (SELECT 1 FROM nodes n "
    "WHERE n.folder_id = outbox.folder_id AND n.node_id = outbox.node_id);\n";
constexpr std::string_view kOutboxWorkIndexes =
    "CREATE INDEX IF NOT EXISTS outbox_by_state ON outbox (state);\n"
    "CREATE INDEX IF NOT EXISTS outbox_remapped ON outbox (folder_id) WHERE effective_node_id IS NOT NULL AND "
    "effective_node_id != node_id;\n"
    "CREATE INDEX IF NOT EXISTS outbox_unlanded_creates ON outbox (state, node_landed, op_id) WHERE state = 4 AND "
    "kind IN (1, 2, 7) AND node_landed = 0;\n"
    "CREATE INDEX IF NOT EXISTS outbox_by_node ON outbox (folder_id, node_id, state);\n"
    "CREATE INDEX IF NOT EXISTS outbox_by_effective_node ON outbox (folder_id, effective_node_id, state) WHERE "
    "effective_node_id IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS outbox_waiting_creates ON outbox (folder_id, parent_id, op_id) WHERE kind IN (1, 2, "
    "7) AND (state IN (1, 2, 3, 6) OR (state = 4 AND node_landed = 0));\n"
    "CREATE INDEX IF NOT EXISTS outbox_creates_by_name ON outbox (folder_id, name, parent_id) WHERE kind IN (1, 2, "
    "7);\n";

// Beside the pins of account keys: the links (link id to file, expiry) and
// the members' kinds (person or pseudo member) as this device first saw
// them, so that after a restart the server cannot re-point a link, make it
// due, or turn a person into a revoked pseudo member. Added to every
// database without a new version; a program that does not know them only
// leaves them unread.
constexpr std::string_view kSightingPins =
    "CREATE TABLE IF NOT EXISTS link_pins (\n"
    "    link_id    BLOB PRIMARY KEY,\n"
    "    node_id    BLOB,\n"
    "    expires_ms INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS member_kinds (\n"
    "    user_id BLOB PRIMARY KEY,\n"
    "    pseudo  INTEGER NOT NULL\n"
    ");\n";

// Whether the database already has the column, all seven indexes and the
// two sighting tables: a read without a transaction, so that a store that
// has them opens without waiting for a writer.
sqlite::Result<bool> has_outbox_work_marks(sqlite::Connection& db) {
  auto count = db.query_one<std::int64_t>(
      "SELECT (SELECT count(*) FROM pragma_table_info('outbox') WHERE name = 'node_landed') + (SELECT count(*) FROM "
      "sqlite_master WHERE type = 'index' AND name IN ('outbox_by_state', 'outbox_remapped', "
      "'outbox_unlanded_creates', 'outbox_by_node', 'outbox_by_effective_node', 'outbox_waiting_creates', "
      "'outbox_creates_by_name')) + (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
      "('link_pins', 'member_kinds'))");
  if (!count) return tl::unexpected(count.error());
  return *count == 10;
}

// Inside the caller's write transaction; what is there already is kept.
sqlite::Result<void> add_outbox_work_marks(sqlite::Connection& db) {
  auto has_column = db.query_one<std::int64_t>(
      "SELECT count(*) FROM pragma_table_info('outbox') WHERE name = 'node_landed'");
  if (!has_column) return tl::unexpected(has_column.error());
  if (*has_column == 0) {
    if (auto ran = db.execute_batch(std::string(kOutboxWorkMarks)); !ran) return ran;
  }
  if (auto ran = db.execute_batch(std::string(kOutboxWorkIndexes)); !ran) return ran;
  return db.execute_batch(std::string(kSightingPins));
}

// Everything after BEGIN IMMEDIATE; the caller rolls back on failure.
sqlite::Result<void> migrate_in_transaction(sqlite::Connection& db) {
  auto version = read_user_version(db);
  if (!version) return tl::unexpected(version.error());
  if (*version > kSchemaVersion) return tl::unexpected(newer_schema_error());
  if (*version < 0) return tl::unexpected(storage_error("onbekende schemaversie"));
  if (*version == 0) {
    if (auto created = db.execute_batch(schema_script()); !created) return created;
  } else {
    const auto& steps = upgrade_steps();
    for (auto from = *version; from < kSchemaVersion; ++from) {
      const auto& step = steps[static_cast<std::size_t>(from - 1)];
      client::log::info(kStoreTarget, step.message);
      if (auto ran = db.execute_batch(step.script); !ran) return ran;
    }
  }
  if (auto added = add_outbox_work_marks(db); !added) return added;
  if (auto set = db.execute_batch("PRAGMA user_version = 8"); !set) return set;
  return db.execute_batch("COMMIT");
}

}  // namespace

sqlite::Result<std::int64_t> read_user_version(sqlite::Connection& db) {
  return db.query_one<std::int64_t>("PRAGMA user_version");
}

sqlite::Result<void> migrate_schema(sqlite::Connection& db) {
  auto version = read_user_version(db);
  if (!version) return tl::unexpected(version.error());
  if (*version > kSchemaVersion) return tl::unexpected(newer_schema_error());
  if (*version == kSchemaVersion) {
    auto has = has_outbox_work_marks(db);
    if (!has) return tl::unexpected(has.error());
    if (*has) return {};
  }

  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  auto migrated = migrate_in_transaction(db);
  if (!migrated && !db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
  return migrated;
}

}  // namespace lockwren::sync
