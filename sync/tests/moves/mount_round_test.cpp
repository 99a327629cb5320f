// Mounting rounds on the engine's own store: the root unit is the account's
// real root folder, pulled from the loopback server, so new mount points get
// node keys sealed under its ring; the shared units around it are rows
// written straight into the store in the state each case needs.
#include "moves/mount_pass.hpp"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"
#include "outbox_fixture.hpp"
#include "own_folder.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::test::mount_round_test {
namespace {

constexpr std::string_view kEngineTarget = "lockwren_sync::engine";

// The ids ascend on purpose: reports list units by id, not by when their rows were written. The
// read-only case adds kPhotosLower after kHeld and still expects it first.
const Uuid kPhotos = id_of(0x31);
const Uuid kPhotosLower = id_of(0x32);
const Uuid kNotes = id_of(0x33);
const Uuid kHeld = id_of(0x34);

// Every helper runs in a write transaction of its own, so a case can change rows between two
// rounds and each round sees them committed. Helpers that return a value throw on failure, because
// the ASSERT macros only work in functions that return void.
class MountRoundTest : public OwnEngineTest {
 protected:
  void SetUp() override {
    // A fatal failure inside open_engine only returns from that function. The wrapper makes SetUp
    // stop too, before engine_ is used below.
    ASSERT_NO_FATAL_FAILURE(open_engine());
    device_ = other_device(setup_);
    auto folder = other_loaded_folder(runtime_, engine_, device_, "Lockwren", FolderLoad::pulled, true);
    ASSERT_TRUE(folder) << folder.error();
    root_unit_ = folder->unit;
    root_node_ = folder->root;
    write([&](sqlite::Connection& db) {
      auto root = get_folder(db, root_unit_);
      if (!root || !*root || (*root)->snapshot.empty()) throw std::runtime_error("root unit not pulled");
    });
  }

  // The body has no result to return, so it reports a failure by throwing; an error of the
  // transaction itself is turned into an exception here. Plain reads such as row_of use it as
  // well.
  void write(const std::function<void(sqlite::Connection&)>& body) {
    auto done = with_write_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      body(tx.db());
      return {};
    });
    if (!done) throw std::runtime_error(sync_error_text(done.error()));
  }

  Uuid me() const { return engine_->identity.user_id; }

  // A unit shared with this account as a writer, whose root folder has this
  // name; without a snapshot it was never loaded here.
  void shared_unit(const Uuid& unit, std::string_view name, bool loaded = true) {
    write([&](sqlite::Connection& db) {
      FolderRow row = folder_row(unit);
      const Uuid root = root_of(unit);
      // An unloaded unit gets its folder row and nothing more: no snapshot with members and no
      // root node to carry a name, so the name passed in is not used.
      if (loaded) {
        row.snapshot = encode_snapshot(state_with_members(unit, {{me(), core::Role::Writer}}), root, true, {}, {}, {});
      }
      if (!upsert_folder(db, row)) throw std::runtime_error("folder row");
      if (loaded && !upsert_node(db, node_row(unit, root, name))) throw std::runtime_error("node row");
    });
  }
  static Uuid root_of(const Uuid& unit) {
    Uuid root = unit;
    // Only the last byte changes, so the root id can be worked out again from the unit id wherever
    // a case needs it.
    root[15] = 0xFF;
    return root;
  }

  // A mount point of the unit in the root unit, with a first version at seq.
  void mount_point(const Uuid& node, const Uuid& mounted, std::optional<std::uint64_t> first_seq,
                   bool trashed = false) {
    write([&](sqlite::Connection& db) {
      insert_node(db, root_unit_, node, root_node_, 2, trashed, mounted);
      // The first seq decides which of two mount points of one unit stays, so cases about doubles
      // must pass it. With nullopt the node exists without any version row.
      if (first_seq && !insert_version(db, version_row(root_unit_, node, *first_seq))) {
        throw std::runtime_error("version row");
      }
    });
  }
  // A plain folder under the root with this name.
  void root_child(const Uuid& node, std::string_view name) {
    write([&](sqlite::Connection& db) {
      NodeRow row = node_row(root_unit_, node, name);
      row.parent_id = root_node_;
      row.kind = 2;
      if (!upsert_node(db, row)) throw std::runtime_error("node row");
    });
  }

  std::int64_t op(const OpSpec& spec) {
    std::int64_t id = 0;
    // The id leaves the transaction through the capture, so that row_of can look up the same
    // operation after a round has changed its state.
    write([&](sqlite::Connection& db) { id = add_op(db, spec); });
    return id;
  }
  OutboxOp row_of(std::int64_t op_id) {
    OutboxOp found;
    write([&](sqlite::Connection& db) { found = op_row(db, op_id); });
    return found;
  }
  // The queued create-mounts of the root unit, oldest first.
  std::vector<OutboxOp> queued_mounts() {
    std::vector<OutboxOp> found;
    write([&](sqlite::Connection& db) {
      // Filtering on state 1 keeps the failed create-mount that a case planted out of the count,
      // and the order by op_id lets a case match names to units by position.
      auto ids = db.query_all<std::int64_t>("SELECT op_id FROM outbox WHERE kind = 7 AND state = 1 ORDER BY op_id");
      if (!ids) throw std::runtime_error("ops");
      for (auto id : *ids) found.push_back(op_row(db, id));
    });
    return found;
  }
  // Only for operations that carry a name, as the optional is dereferenced without a check.
  static std::string name_of(const OutboxOp& op) { return std::string(op.name->begin(), op.name->end()); }

  MountReport round() {
    auto report = run_task(runtime_, mount_round(engine_));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  OtherDevice device_;
  Uuid root_unit_{};
  Uuid root_node_{};
};

TEST_F(MountRoundTest, SharedFoldersGetFreeNamesUnderTheRootOnce) {
  shared_unit(kPhotos, "Foto's");
  // Differs from the name above only in case, which is enough to collide: it becomes "foto's (2)",
  // with its own spelling kept. "Notities" meets the existing folder "notities" in the same way.
  shared_unit(kPhotosLower, "foto's");
  shared_unit(kNotes, "Notities");
  root_child(id_of(0x41), "notities");
  // An earlier attempt for kNotes that failed. It must not count as a live create-mount, or kNotes
  // would get no new one.
  const auto failed = op(OpSpec{.unit = root_unit_,
                                .node = id_of(0x42),
                                .kind = OpKind::CreateMount,
                                .state = OpState::failed,
                                .mounted = kNotes});

  client::log::Capture capture;
  const MountReport first = round();
  EXPECT_EQ(first, (MountReport{{kPhotos, kPhotosLower, kNotes}, {}, {}, {}}));
  const auto ops = queued_mounts();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(name_of(ops[0]), "Foto's");
  EXPECT_EQ(name_of(ops[1]), "foto's (2)");
  EXPECT_EQ(name_of(ops[2]), "Notities (2)");
  for (const OutboxOp& queued : ops) {
    EXPECT_EQ(queued.folder_id, root_unit_);
    EXPECT_EQ(queued.parent_id, root_node_);
    EXPECT_EQ(queued.size, 0u);
    // A mount point has no content of its own, so its size is 0 and its hash is that of empty
    // input.
    EXPECT_EQ(queued.content_hash, core::primitives::blake3({}));
    EXPECT_TRUE(queued.wrapped_node_key && !queued.wrapped_node_key->empty());
    EXPECT_EQ(queued.modified_ms, queued.created_ms);
  }
  EXPECT_EQ(ops[0].mounted_unit, kPhotos);
  // The failed attempt is not queued again. The round cancels it and leaves kRemountMark in its
  // error, while the unit gets a new operation; the next case plants rows with this same mark to
  // get a unit held back.
  EXPECT_EQ(row_of(failed).state, OpState::cancelled);
  EXPECT_EQ(row_of(failed).error, std::string(kRemountMark));
  EXPECT_EQ(capture.texts(kEngineTarget), std::vector<std::string>{std::string(kMountsQueuedLog) + " units=3"});

  // A create-mount on its way counts: no second one while the first is live.
  EXPECT_EQ(round(), MountReport{});
  EXPECT_EQ(queued_mounts().size(), 3u);
}

TEST_F(MountRoundTest, AReadOnlyRootHoldsEveryCandidateAndTouchesNothing) {
  shared_unit(kPhotos, "Foto's");
  shared_unit(kHeld, "Vaak mislukt");
  // Ten marked cancellations together with the failure below, one hour or 3,600,000 ms old, make
  // the round put kHeld in held instead of mounting it. Each gets a random node id, so they are
  // tied together only by the mounted unit.
  for (int i = 0; i < 10; ++i) {
    op(OpSpec{.unit = root_unit_,
              .node = new_random_uuid(),
              .kind = OpKind::CreateMount,
              .state = OpState::cancelled,
              .error = std::string(kRemountMark),
              .mounted = kHeld});
  }
  // Taken from the engine's clock, so that the age of the failure is measured on the clock the
  // engine itself uses.
  const std::int64_t now = engine_->clock->now_ms();
  op(OpSpec{.unit = root_unit_,
            .node = new_random_uuid(),
            .kind = OpKind::CreateMount,
            .state = OpState::failed,
            .mounted = kHeld,
            .created_ms = now - 3'600'000});
  const Uuid kept = id_of(0x51), twin = id_of(0x52);
  shared_unit(kNotes, "Notities");
  // First versions at seq 5 and seq 9: the lower one stays, so the mount point at 9 is the twin
  // that the round removes.
  mount_point(kept, kNotes, 5);
  mount_point(twin, kNotes, 9);

  // Writable: the held-back unit is listed, the other mounted, the twin goes.
  const MountReport writable = round();
  EXPECT_EQ(writable.held, std::vector<Uuid>{kHeld});
  EXPECT_EQ(writable.mounted, std::vector<Uuid>{kPhotos});
  EXPECT_EQ(writable.removed, (std::vector<std::pair<Uuid, Uuid>>{{root_unit_, twin}}));

  // The round above already queued a create-mount for kPhotos, so it is no candidate any more. The
  // read-only round needs a new one to hold.
  shared_unit(kPhotosLower, "foto's");
  write([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE folders SET read_only = 1 WHERE folder_id = ?1", {root_unit_}));
    // Drops the delete of the twin that the writable round queued. The twin is a double again, and
    // a count of 0 afterwards shows that the read-only round did not queue its removal.
    ASSERT_TRUE(db.execute("DELETE FROM outbox WHERE kind = 5"));
  });
  // Started after the writable round, because the comparison below expects exactly one text.
  client::log::Capture capture;
  const MountReport read_only = round();
  // A read-only root puts both kinds in held: kPhotosLower, which could otherwise be mounted, and
  // kHeld, which was held back already.
  EXPECT_EQ(read_only, (MountReport{{}, {}, {kPhotosLower, kHeld}, {}}));
  EXPECT_EQ(capture.texts(kEngineTarget), std::vector<std::string>{std::string(kMountsHeldReadOnlyLog) + " units=2"});
  write([&](sqlite::Connection& db) {
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE kind = 5").value(), 0) << "twin kept";
  });
}

TEST_F(MountRoundTest, AnUnloadedUnitMakesMountsWaitButDoublesAndStaleOpsAreStillHandled) {
  const Uuid unloaded = id_of(0x35);
  shared_unit(unloaded, "", false);
  // Having a mount point does not help: as long as this unit is not loaded, the other candidates
  // wait. It is not listed as waiting itself, only kPhotos is.
  mount_point(id_of(0x53), unloaded, 3);
  shared_unit(kNotes, "Notities");
  const Uuid kept = id_of(0x54), twin = id_of(0x55);
  mount_point(kept, kNotes, 9);
  mount_point(twin, kNotes, 9);  // equal seq: the smaller node id stays
  shared_unit(kHeld, "Weggegooid");
  const Uuid trashed = id_of(0x56);
  // A mount point in the trash still counts for its unit, so kHeld is neither mounted nor waiting.
  mount_point(trashed, kHeld, 4, true);
  // This delete ended in conflict while its node is in the trash already, so there is nothing left
  // for it to do and the round cancels it.
  const auto stale = op(
      OpSpec{.unit = root_unit_, .node = trashed, .kind = OpKind::Delete, .state = OpState::conflict});
  shared_unit(kPhotos, "Foto's");

  client::log::Capture capture;
  const MountReport report = round();
  EXPECT_EQ(report, (MountReport{{}, {{root_unit_, twin}}, {}, {kPhotos}}));
  EXPECT_EQ(row_of(stale).state, OpState::cancelled);
  EXPECT_TRUE(queued_mounts().empty());
  EXPECT_EQ(capture.texts(kEngineTarget), std::vector<std::string>{std::string(kMountsWaitForUnitLog) + " units=1"});
}

TEST_F(MountRoundTest, AUnitMountedMeanwhileIsNotMountedAgainAndKeepsNoName) {
  shared_unit(kPhotos, "Foto's");
  auto planned = read_mount_plan(*engine_->store, me(), engine_->clock->now_ms());
  // Two checks in one: the read succeeded, and it found a plan.
  ASSERT_TRUE(planned && *planned);
  const MountPlan plan = std::move(**planned);
  ASSERT_EQ(plan.to_mount.size(), 1u);

  auto taken = run_task(runtime_, taken_names(engine_, plan));
  ASSERT_TRUE(taken) << sync_error_text(taken.error());
  // A copy to compare with later, since the set itself is handed to create_mount_point.
  const TakenNames before = *taken;
  mount_point(id_of(0x57), kPhotos, std::nullopt);  // another process got there first
  auto made = run_task(runtime_, create_mount_point(engine_, plan, plan.to_mount[0], *taken));
  ASSERT_TRUE(made) << sync_error_text(made.error());
  // Losing the race is a normal outcome, so the result is false and not an error.
  EXPECT_FALSE(*made);
  EXPECT_EQ(*taken, before);
  EXPECT_TRUE(queued_mounts().empty());
}

TEST_F(MountRoundTest, TakenNamesSkipTheMountPointsOfUnitsAboutToBeMounted) {
  shared_unit(kPhotos, "Foto's");
  shared_unit(kNotes, "Notities");
  root_child(id_of(0x58), "Verslagen");
  // This folder exists only as an operation in the outbox, without a node row, yet its name must
  // count as taken.
  op(OpSpec{.unit = root_unit_,
            .node = id_of(0x59),
            .kind = OpKind::CreateFolder,
            .parent = root_node_,
            .name = std::string("Nieuw")});
  auto planned = read_mount_plan(*engine_->store, me(), engine_->clock->now_ms());
  ASSERT_TRUE(planned && *planned);
  MountPlan plan = std::move(**planned);
  // A mount point of a candidate that turned up after the plan frees its name.
  write([&](sqlite::Connection& db) {
    NodeRow row = node_row(root_unit_, id_of(0x5A), "Foto's");
    row.parent_id = root_node_;
    row.mount = kPhotos;
    ASSERT_TRUE(upsert_node(db, row));
  });
  auto taken = run_task(runtime_, taken_names(engine_, plan));
  ASSERT_TRUE(taken) << sync_error_text(taken.error());
  // Names are kept in lower case. "foto's" is absent although a node under the root has that name,
  // because that node mounts kPhotos, which the plan is about to mount.
  EXPECT_EQ(*taken, (TakenNames{"nieuw", "verslagen"}));
}

}  // namespace
}  // namespace lockwren::sync::test::mount_round_test
