#pragma once
// A unit as a pull leaves it: its folders row with a snapshot that names the
// root node, and the root's node row.
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::test {

inline void put_loaded_unit(sqlite::Connection& db, const Uuid& unit, const Uuid& root, bool with_root_row = false) {
  FolderRow row = folder_row(unit);
  row.snapshot = encode_snapshot(state_with_members(unit, {}), root, false, {}, {}, {});
  auto written = upsert_folder(db, row, KeptFlags{false, false, false});
  if (!written) throw std::runtime_error(sync_error_text(written.error()));
  if (with_root_row) insert_node(db, unit, root);
}

// A database with one loaded unit and its root row.
inline const Uuid kLoadedUnit = id_of(0x10);
inline const Uuid kLoadedRoot = id_of(0x20);

class LoadedUnitTest : public LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    put_loaded_unit(db(), kLoadedUnit, kLoadedRoot, true);
  }
};

}  // namespace lockwren::sync::test
