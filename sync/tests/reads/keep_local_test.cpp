// Keep-local across unit borders: mount points, units mounted twice, mounts
// that form a cycle, and a parent row that is missing.
#include <lockwren/sync/reads/item_checks.hpp>

#include "loaded_unit.hpp"

namespace lockwren::sync::keep_local_test {
namespace {

using test::id_of;
using test::insert_node;

const Uuid kUnit = test::kLoadedUnit;
const Uuid kRoot = test::kLoadedRoot;

class KeepLocalTest : public test::LoadedUnitTest {
 protected:
  void set_policy(const Uuid& unit, const Uuid& node, std::optional<int> policy) {
    ASSERT_TRUE(
        db().execute("UPDATE nodes SET policy = ?3 WHERE folder_id = ?1 AND node_id = ?2", {unit, node, policy}));
  }
  bool keep(const Uuid& unit, const Uuid& node, bool always_local) {
    auto answer = with_read_tx(
        store(), [&](Transaction& tx) { return effective_keep_local(tx.db(), unit, node, always_local); });
    if (!answer) throw std::runtime_error(sync_error_text(answer.error()));
    return *answer;
  }
};

TEST_F(KeepLocalTest, StoredChoicesAndTheDefault) {
  const Uuid folder = id_of(0x21), file = id_of(0x22);
  insert_node(db(), kUnit, folder, kRoot);
  insert_node(db(), kUnit, file, folder, 1);
  struct Case {
    const char* name;
    std::optional<int> own, parent;
    bool always_local, expected;
  } cases[] = {
      {"kept under an online-only folder", 2, 1, false, true},
      {"inherits online only", {}, 1, true, false},
      {"inherits kept local", {}, 2, false, true},
      {"an unknown value inherits", 7, {}, true, true},
      {"nothing stored: the default", {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(kUnit, file, c.own);
    set_policy(kUnit, folder, c.parent);
    EXPECT_EQ(keep(kUnit, file, c.always_local), c.expected);
  }
  auto unknown = with_read_tx(store(),
                              [&](Transaction& tx) { return effective_keep_local(tx.db(), kUnit, id_of(0x99), true); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SyncError(SyncError::NotFound{}));
}

TEST_F(KeepLocalTest, AcrossMountPointsWithACycleGuard) {
  // Unit A is mounted in the root unit under a kept folder, and in unit B
  // under an online-only folder: the mount point first by unit id decides.
  const Uuid a = id_of(0x01), a_root = id_of(0x31);
  const Uuid b = id_of(0x70), b_root = id_of(0x71);
  test::put_loaded_unit(db(), a, a_root, true);
  test::put_loaded_unit(db(), b, b_root, true);
  const Uuid kept = id_of(0x24);
  insert_node(db(), kUnit, kept, kRoot);
  insert_node(db(), kUnit, id_of(0x25), kept, 2, false, a);
  insert_node(db(), b, id_of(0x72), b_root, 2, false, a);
  set_policy(kUnit, kept, 2);
  set_policy(b, b_root, 1);
  EXPECT_TRUE(keep(a, a_root, false));
  // A trashed mount point does not count.
  ASSERT_TRUE(db().execute("UPDATE nodes SET trashed = 1 WHERE node_id = ?1", {id_of(0x25)}));
  EXPECT_FALSE(keep(a, a_root, true));

  // C and D are mounted only in each other: each unit is entered once.
  const Uuid c = id_of(0x03), c_root = id_of(0x33);
  const Uuid d = id_of(0x04), d_root = id_of(0x34);
  test::put_loaded_unit(db(), c, c_root, true);
  test::put_loaded_unit(db(), d, d_root, true);
  insert_node(db(), c, id_of(0x35), c_root, 2, false, d);
  insert_node(db(), d, id_of(0x36), d_root, 2, false, c);
  EXPECT_FALSE(keep(c, c_root, false));
  EXPECT_TRUE(keep(d, d_root, true));
  // A unit mounted nowhere gives the default.
  EXPECT_TRUE(keep(kUnit, kRoot, true));
}

TEST_F(KeepLocalTest, AMissingParentContinuesAtTheUnitsRoot) {
  const Uuid orphan = id_of(0x26);
  insert_node(db(), kUnit, orphan, id_of(0x5f), 1);
  set_policy(kUnit, kRoot, 2);
  EXPECT_TRUE(keep(kUnit, orphan, false));
  const Uuid lost_unit = id_of(0x02);
  test::insert_folder(db(), lost_unit);
  insert_node(db(), lost_unit, orphan, id_of(0x5f), 1);
  EXPECT_TRUE(keep(lost_unit, orphan, true)) << "no snapshot root: the default";
  EXPECT_FALSE(keep(lost_unit, orphan, false));
}

}  // namespace
}  // namespace lockwren::sync::keep_local_test
