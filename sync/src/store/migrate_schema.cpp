// Upgrading an older database to schema version 8.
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
  if (*version == kSchemaVersion) return {};
  if (*version > kSchemaVersion) return tl::unexpected(newer_schema_error());

  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  auto migrated = migrate_in_transaction(db);
  if (!migrated && !db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
  return migrated;
}

}  // namespace lockwren::sync
