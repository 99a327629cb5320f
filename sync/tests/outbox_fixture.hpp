#pragma once
// Outbox rows for the table tests: queued records with a few fields set,
// written straight into the database in the state a scenario needs.
#include <optional>
#include <string>

#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include "local_state.hpp"

// GCC 12 warns about members left out of a designated initializer even when
// they have defaults; the specs below rely on exactly that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lockwren::sync::test {

inline core::Bytes name_bytes(std::string_view name) { return core::Bytes(name.begin(), name.end()); }

struct OpSpec {
  Uuid unit{};
  Uuid node{};
  OpKind kind = OpKind::CreateFile;
  OpState state = OpState::queued;
  std::optional<Uuid> parent;
  std::optional<std::string> error;
  std::optional<std::string> spool;
  std::optional<std::string> outcome;
  std::optional<Uuid> mounted;
  std::int64_t created_ms = 1000;
  std::optional<std::uint64_t> base_version;
  std::optional<std::string> name;
};

inline std::int64_t add_op(sqlite::Connection& db, const OpSpec& spec) {
  OutboxOp op = new_outbox_op(spec.unit, spec.node, spec.kind, spec.created_ms, spec.mounted);
  op.state = spec.state;
  op.parent_id = spec.parent;
  op.error = spec.error;
  op.spool_name = spec.spool;
  op.outcome_json = spec.outcome;
  op.base_version = spec.base_version;
  if (spec.name) op.name = name_bytes(*spec.name);
  auto id = insert_op(db, op);
  if (!id) throw std::runtime_error(sync_error_text(id.error()));
  return *id;
}

inline OutboxOp op_row(sqlite::Connection& db, std::int64_t op_id) {
  auto op = get_op(db, op_id);
  if (!op || !*op) throw std::runtime_error("no op row");
  return **op;
}

// The unit's lease row as another process (or this one) left it.
inline void lease_unit(sqlite::Connection& db, const Uuid& unit, std::string_view holder, std::int64_t until_ms) {
  auto done = db.execute("INSERT OR REPLACE INTO leases (folder_id, holder, until_ms) VALUES (?1, ?2, ?3)",
                         {unit, holder, until_ms});
  if (!done) throw std::runtime_error(sync_error_text(done.error()));
}

// A nodes row with only what the outbox and move queries look at.
inline void insert_node(sqlite::Connection& db, const Uuid& unit, const Uuid& node, std::optional<Uuid> parent = {},
                        int kind = 2, bool trashed = false, std::optional<Uuid> mount = {}, std::int64_t version = 1) {
  auto done = db.execute(
      "INSERT INTO nodes (folder_id, node_id, version, parent_id, name, name_key, kind, size, modified_ms, "
      "content_hash, flags, chunk_size, chunks, extra, mount, wrapped_node_key, wrap_generation, key_generation, "
      "appended, timestamp_ms, trashed) VALUES (?1, ?2, ?3, ?4, x'6e', 'n', ?5, 0, 0, zeroblob(32), 0, 0, x'', x'', "
      "?6, x'', 0, 0, 0, 0, ?7)",
      {unit, node, version, parent, kind, mount, trashed ? 1 : 0});
  if (!done) throw std::runtime_error(sync_error_text(done.error()));
}

// A database with one bare folders row for the ops to belong to.
inline const Uuid kOpsUnit = id_of(0x10);

class OpsUnitTest : public LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    insert_folder(db(), kOpsUnit);
  }
};

}  // namespace lockwren::sync::test
