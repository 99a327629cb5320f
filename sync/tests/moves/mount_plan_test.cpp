/*
 * Checks how a plan for mount points is worked out from the local database alone: which shared
 * units to mount under the account's root folder, which double mount points to delete, and what to
 * hold back or wait for. Tests write folders, nodes, versions and outbox operations straight into
 * a temporary database, ask for a plan and compare its lists. The fixture lays down the root unit
 * first, because mount points and the operations on them are rows of that unit. The current time
 * is passed in as a constant, so the ages of failed operations are exact.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/version_rows.hpp>
#include "moves/mount_plan.hpp"

#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::test::mount_plan_test {
namespace {

// The user the plans are made for; unit() writes the role under this id into a unit's snapshot.
const Uuid kMe = id_of(0xA0);
const Uuid kRootUnit = id_of(0x01);
const Uuid kRootNode = id_of(0x02);
const Uuid kShared = id_of(0x05);
const Uuid kSharedRoot = id_of(0x06);
const Uuid kOwnUnit = id_of(0x07);
// Ten days in milliseconds, 864,000,000, which leaves room to subtract ages: 30 hours earlier is
// still 756,000,000.
constexpr std::int64_t kNow = 10 * 86'400'000LL;
constexpr std::int64_t kHour = 3'600'000;

class MountPlanTest : public LocalStateTest {
 protected:
  void SetUp() override {
    // Must come first, as db() has no connection before it.
    LocalStateTest::SetUp();
    // The plan finds the root unit through this entry, which holds the id as text.
    ASSERT_TRUE(set_meta(db(), "root_folder", client::wire::format_uuid(kRootUnit)));
    unit(kRootUnit, core::Role::Owner, kRootNode);
  }
  // Without a role the user is not among the members, and without a root node the snapshot names
  // none and no node row is written. The folders row goes in before the node that refers to it.
  void unit(const Uuid& id, std::optional<core::Role> role, std::optional<Uuid> root_node) {
    FolderRow row = folder_row(id);
    std::map<Uuid, core::Role> members;
    if (role) members[kMe] = *role;
    row.snapshot = encode_snapshot(state_with_members(id, members), root_node, false, {}, {}, {});
    ASSERT_TRUE(upsert_folder(db(), row));
    if (root_node) {
      ASSERT_TRUE(upsert_node(db(), node_row(id, *root_node, "Gedeeld")));
    }
  }
  // Adds a node to the root unit, directly under its root node, that mounts unit_id. first is the
  // number for its version row; left out, the mount point has no version at all.
  void mount_point(const Uuid& node, const Uuid& unit_id, bool trashed = false,
                   std::optional<std::uint64_t> first = {}) {
    insert_node(db(), kRootUnit, node, kRootNode, 2, trashed, unit_id);
    if (first) {
      ASSERT_TRUE(insert_version(db(), version_row(kRootUnit, node, *first)));
    }
  }
  // Throws where there is an error or no plan, which fails the calling test; tests that expect no
  // plan call plan_mounts themselves.
  MountPlan plan() {
    auto planned = plan_mounts(db(), kMe, kNow);
    if (!planned) throw std::runtime_error(sync_error_text(planned.error()));
    if (!*planned) throw std::runtime_error("no plan");
    return std::move(**planned);
  }
  // Writes one cancelled operation per remount and then one failed one, so 10 remounts give 11
  // rows. Each has a random node, so the unit is all they share, and failed_at dates only the
  // failed one.
  void failed_mounts(const Uuid& unit_id, int remounts, std::int64_t failed_at) {
    for (int i = 0; i < remounts; ++i) {
      add_op(db(), OpSpec{.unit = kRootUnit,
                          .node = new_random_uuid(),
                          .kind = OpKind::CreateMount,
                          .state = OpState::cancelled,
                          .error = std::string("koppelpunt_opnieuw"),
                          .mounted = unit_id});
    }
    add_op(db(), OpSpec{.unit = kRootUnit,
                        .node = new_random_uuid(),
                        .kind = OpKind::CreateMount,
                        .state = OpState::failed,
                        .mounted = unit_id,
                        .created_ms = failed_at});
  }
};

TEST_F(MountPlanTest, NoPlanWithoutAUsableRoot) {
  // An unusable root is no error: the call succeeds and the optional inside it is empty.
  ASSERT_TRUE(set_meta(db(), "root_folder", "geen-uuid"));
  auto planned = plan_mounts(db(), kMe, kNow);
  ASSERT_TRUE(planned);
  EXPECT_FALSE(*planned);
  ASSERT_TRUE(set_meta(db(), "root_folder", client::wire::format_uuid(kRootUnit)));
  // The root's id is valid again by now, so only the changed status can be what prevents a plan.
  ASSERT_TRUE(db().execute("UPDATE folders SET status = 1 WHERE folder_id = ?1", {kRootUnit}));
  planned = plan_mounts(db(), kMe, kNow);
  ASSERT_TRUE(planned);
  EXPECT_FALSE(*planned);
}

TEST_F(MountPlanTest, MountsSharedUnitsOnlyOnceAndNeverOwnOnes) {
  // Three units that differ in role: written to, owned, and without membership. Only the first may
  // turn up in the plan.
  unit(kShared, core::Role::Writer, kSharedRoot);
  unit(kOwnUnit, core::Role::Owner, id_of(0x08));
  unit(id_of(0x09), std::nullopt, id_of(0x0A));
  MountPlan first = plan();
  ASSERT_EQ(first.to_mount.size(), 1u);
  EXPECT_EQ(first.to_mount[0].unit_id, kShared);
  EXPECT_EQ(first.to_mount[0].name, name_bytes("Gedeeld"));
  EXPECT_EQ(first.mount_parent, kRootNode);
  EXPECT_TRUE(first.root_writable);
  // A live create-mount stands for the mount point until it lands.
  add_op(db(), OpSpec{.unit = kRootUnit, .node = id_of(0x30), .kind = OpKind::CreateMount, .mounted = kShared});
  EXPECT_TRUE(plan().to_mount.empty());
}

TEST_F(MountPlanTest, TheStoreReadGivesThePlan) {
  unit(kShared, core::Role::Writer, kSharedRoot);
  // The rows were written through the bare connection and are read here through the Store, which
  // has the same file open.
  auto planned = read_mount_plan(store(), kMe, kNow);
  ASSERT_TRUE(planned) << sync_error_text(planned.error());
  ASSERT_TRUE(planned->has_value());
  ASSERT_EQ((*planned)->to_mount.size(), 1u);
  EXPECT_EQ((*planned)->to_mount[0].unit_id, kShared);
}

TEST_F(MountPlanTest, AMountPointInTheTrashKeepsTheUnitUnmounted) {
  unit(kShared, core::Role::Writer, kSharedRoot);
  // A trashed mount point still counts; otherwise the next plan would bring back what was put in
  // the trash.
  mount_point(id_of(0x30), kShared, true, 4);
  EXPECT_TRUE(plan().to_mount.empty());
}

struct HeldCase {
  const char* name;
  int remounts;
  std::int64_t failed_hours_ago;
  bool held;
};

class HeldBack : public MountPlanTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldBack, AfterTenRemountsWithinADay) {
  unit(kShared, core::Role::Writer, kSharedRoot);
  failed_mounts(kShared, GetParam().remounts, kNow - GetParam().failed_hours_ago * kHour);
  const MountPlan planned = plan();
  // A unit is either held or planned for mounting, so the two lists are checked as opposites.
  EXPECT_EQ(planned.held, GetParam().held ? std::vector<Uuid>{kShared} : std::vector<Uuid>{});
  EXPECT_EQ(planned.to_mount.size(), GetParam().held ? 0u : 1u);
  if (!GetParam().held) {
    // Only the failed operation is handed along, not the cancelled remounts: in ten_old that is 1
    // of 11 rows.
    EXPECT_EQ(planned.to_mount[0].failed_ops.size(), 1u);
  }
}

// The cases sit on both sides of each limit: ten remounts hold the unit when the failure is 23
// hours old but not at 25, and nine are too few even after one hour. The names become part of the
// test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, HeldBack,
                         ::testing::Values(HeldCase{"ten_recent", 10, 23, true}, HeldCase{"ten_old", 10, 25, false},
                                           HeldCase{"nine_recent", 9, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MountPlanTest, TheFirstMountPointInTheChainStaysAndDoublesGo) {
  unit(kShared, core::Role::Writer, kSharedRoot);
  // The node with the lower id gets the higher version number, so choosing by id would keep the
  // wrong one: 5 stays and 9 goes.
  mount_point(id_of(0x31), kShared, false, 9);
  mount_point(id_of(0x32), kShared, false, 5);
  MountPlan planned = plan();
  ASSERT_EQ(planned.doubles.size(), 1u);
  EXPECT_EQ(planned.doubles[0].node_id, id_of(0x31));
  // A queued deletion of the double is not planned again.
  add_op(db(), OpSpec{.unit = kRootUnit, .node = id_of(0x31), .kind = OpKind::Delete});
  EXPECT_TRUE(plan().doubles.empty());
}

TEST_F(MountPlanTest, AMountPointWithoutAVersionKeepsItsDoubles) {
  unit(kShared, core::Role::Writer, kSharedRoot);
  mount_point(id_of(0x31), kShared, false, 9);
  mount_point(id_of(0x32), kShared, false, 5);
  // With no version, this one's place in the chain is unknown, so nothing is deleted yet, not even
  // the double numbered 9.
  mount_point(id_of(0x33), kShared, false);
  EXPECT_TRUE(plan().doubles.empty());
}

TEST_F(MountPlanTest, StuckDeletionsOfDoublesByAgeAndConflict) {
  unit(kShared, core::Role::Writer, kSharedRoot);
  mount_point(id_of(0x31), kShared, false, 9);
  mount_point(id_of(0x32), kShared, false, 5);
  // A deletion that failed 2 hours ago is left alone, one that failed 30 hours ago is stale, and
  // one in conflict is stale at any age, here zero.
  const auto recent = add_op(db(), OpSpec{.unit = kRootUnit,
                                          .node = id_of(0x31),
                                          .kind = OpKind::Delete,
                                          .state = OpState::failed,
                                          .created_ms = kNow - 2 * kHour});
  const auto old = add_op(db(), OpSpec{.unit = kRootUnit,
                                       .node = id_of(0x31),
                                       .kind = OpKind::Delete,
                                       .state = OpState::failed,
                                       .created_ms = kNow - 30 * kHour});
  const auto conflict = add_op(db(), OpSpec{.unit = kRootUnit,
                                            .node = id_of(0x31),
                                            .kind = OpKind::Delete,
                                            .state = OpState::conflict,
                                            .created_ms = kNow});
  (void)recent;
  EXPECT_EQ(plan().stale_ops, (std::vector<std::int64_t>{old, conflict}));
}

TEST_F(MountPlanTest, WaitsForAMountedUnitThatWasNeverLoaded) {
  // Bypasses unit(), so the row gets no snapshot naming a root node, though a mount point for the
  // unit already exists.
  FolderRow row = folder_row(kShared);
  ASSERT_TRUE(upsert_folder(db(), row));
  mount_point(id_of(0x31), kShared, false, 3);
  EXPECT_TRUE(plan().waiting);
}

}  // namespace
}  // namespace lockwren::sync::test::mount_plan_test
