// The move across units as the engine runs it: the plan read, the node keys
// it gives each item, and the write in a transaction of its own.
#include "moves/move_ops.hpp"

#include <gtest/gtest.h>

#include <lockwren/core/node_key.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/row_lists.hpp>
#include "local_state.hpp"
#include "move_tree.hpp"
#include "moves/vm_steps.hpp"

namespace lockwren::sync::move_ops_test {
namespace {

using test::MoveTree;
using test::numbered_id;

class MoveOpsTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    clock_->set(5'000);
    tree_ = test::build_move_tree(db(), 6);  // the folder and five files
    ring_ = core::new_folder_key_ring(tree_.target, core::system_random());
    ASSERT_TRUE(core::rotate_folder_key_ring(ring_, core::system_random()));
    ASSERT_TRUE(core::rotate_folder_key_ring(ring_, core::system_random()));  // generation 3
  }
  MoveRequest request() const {
    return MoveRequest{tree_.user, tree_.source, tree_.item, tree_.target, tree_.target_root, std::nullopt};
  }
  UnitKeyRingLoader opener() {
    return [this](const FolderRow& row) -> tl::expected<std::optional<core::FolderKeyRing>, SyncError> {
      ++opened_;
      EXPECT_EQ(row.folder_id, tree_.target);
      return std::optional(ring_);
    };
  }
  // A copy an earlier landed move of file n left in the target.
  Uuid earlier_copy(std::uint64_t n, std::uint32_t key_generation, bool appended, bool differs) {
    const Uuid source_node = numbered_id(0x55, n);
    const Uuid copy = numbered_id(0x77, n);
    NodeRow row = test::tree_node(tree_.target, copy, tree_.target_root, 1, differs ? 99 : n);
    row.key_generation = key_generation;
    row.wrap_generation = key_generation;
    row.appended = appended;
    row.wrapped_node_key = {static_cast<std::uint8_t>(n), 0xee};
    test::must(upsert_node(db(), row));
    test::must(insert_planned_moved(db(), tree_.source, source_node, tree_.target, copy));
    test::must(land_moved_row(db(), tree_.target, copy, copy, 100));
    return copy;
  }
  const MovePlanItem& item_of(const MovePlan& plan, const Uuid& source_node) {
    for (const auto& item : plan.items) {
      if (item.source.node_id == source_node) return item;
    }
    throw std::runtime_error("not in the plan");
  }

  MoveTree tree_;
  core::FolderKeyRing ring_;
  int opened_ = 0;
};

TEST_F(MoveOpsTest, EachMovedItemGetsTheKeyItCarriesIntoTheTarget) {
  struct Case {
    const char* name;
    std::uint64_t file;  // 0: the moved folder itself, no earlier copy
    std::optional<std::uint32_t> copy_generation;
    bool appended;
    bool differs;
    enum { fresh, lent, untouched } key;
  };
  const Case cases[] = {
      {"no earlier copy", 0, std::nullopt, false, false, Case::fresh},
      {"a copy of an older generation", 1, 2, false, true, Case::fresh},
      {"an appended copy", 2, 3, true, true, Case::fresh},
      {"a current copy lends its key", 3, 3, false, true, Case::lent},
      {"an identical copy stays as planned", 4, 1, false, false, Case::untouched},
      {"another file without a copy", 5, std::nullopt, false, false, Case::fresh},
  };
  for (const auto& c : cases) {
    if (c.copy_generation) earlier_copy(c.file, *c.copy_generation, c.appended, c.differs);
  }
  auto plan = prepare_move_plan(store(), request(), opener());
  ASSERT_TRUE(plan) << sync_error_text(plan.error());
  ASSERT_EQ(plan->items.size(), 6u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MovePlanItem& item = item_of(*plan, c.file == 0 ? tree_.item : numbered_id(0x55, c.file));
    switch (c.key) {
      case Case::fresh: {
        EXPECT_EQ(item.wrap_generation, 3u);
        auto opened = core::open_node_key(ring_, tree_.target, item.new_id, item.wrapped_key);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->generation, 3u);
        break;
      }
      case Case::lent:
        EXPECT_EQ(item.wrapped_key, (core::Bytes{static_cast<std::uint8_t>(c.file), 0xee}));
        EXPECT_EQ(item.wrap_generation, 3u);
        break;
      case Case::untouched:
        EXPECT_TRUE(item.wrapped_key.empty());
        EXPECT_EQ(item.wrap_generation, 0u);
        break;
    }
  }
  // Two fresh keys are never the same.
  EXPECT_NE(item_of(*plan, tree_.item).wrapped_key, item_of(*plan, numbered_id(0x55, 5)).wrapped_key);
}

TEST_F(MoveOpsTest, ARingThatDoesNotOpenOrAPlanThatFailsEndsThePreparation) {
  const UnitKeyRingLoader closed = [](const FolderRow&) {
    return tl::expected<std::optional<core::FolderKeyRing>, SyncError>(std::nullopt);
  };
  EXPECT_EQ(prepare_move_plan(store(), request(), closed).error(), ring_unreadable_error());
  const SyncError missing{SyncError::Crypto{"geen sleutel"}};
  const UnitKeyRingLoader failing = [&](const FolderRow&) {
    return tl::expected<std::optional<core::FolderKeyRing>, SyncError>(tl::unexpect, missing);
  };
  EXPECT_EQ(prepare_move_plan(store(), request(), failing).error(), missing);

  // The plan's own refusal comes back unchanged and no ring is opened.
  MoveRequest root = request();
  root.source_node = tree_.source_root;
  const SyncError refused = invalid_name_error(std::string(kMoveRootText));
  EXPECT_EQ(read_move_plan(store(), root).error(), refused);
  EXPECT_EQ(prepare_move_plan(store(), root, opener()).error(), refused);
  EXPECT_EQ(opened_, 0);
}

// A batch opens the target's ring once, stops at the first refusal, and
// ends before a request that would take it past its item limit.
TEST_F(MoveOpsTest, ABatchOfPlansOpensTheRingOnceAndEndsAtARefusalOrItsItemLimit) {
  MoveRequest root = request();
  root.source_node = tree_.source_root;
  PreparedMoves refused = prepare_move_plans(store(), {request(), request(), root, request()}, opener());
  EXPECT_EQ(refused.plans.size(), 2u);
  EXPECT_EQ(refused.failure, invalid_name_error(std::string(kMoveRootText)));
  EXPECT_EQ(opened_, 1);
  EXPECT_FALSE(refused.plans[1].items.front().wrapped_key.empty());

  // The folder grows to more than half the limit: a second one does not fit.
  for (std::uint64_t n = 0; n < kMoveBatchItems / 2; ++n) {
    test::must(upsert_node(db(), test::tree_node(tree_.source, numbered_id(0x56, n), tree_.item, 1, 1000 + n)));
  }
  PreparedMoves limited = prepare_move_plans(store(), {request(), request()}, opener());
  EXPECT_EQ(limited.plans.size(), 1u);
  EXPECT_FALSE(limited.failure);
  EXPECT_GT(limited.plans.front().items.size(), kMoveBatchItems / 2);
}

TEST_F(MoveOpsTest, TheMoveIsWrittenAtTheStoresTimeOrNotAtAll) {
  const MoveIds ids{tree_.source, tree_.item, tree_.target, tree_.target_root};
  auto fs = new_sync_fs({dir_.path()}).value();
  auto plan = prepare_move_plan(store(), request(), opener());
  ASSERT_TRUE(plan);

  // The item changed after the plan: busy, and no row of the move.
  ASSERT_TRUE(db().execute("UPDATE nodes SET version = 3 WHERE node_id = ?1", {numbered_id(0x55, 2)}));
  EXPECT_EQ(write_move_across(store(), *fs, *plan, ids).error(), SyncError(SyncError::Busy{tree_.source}));
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM moves").value(), 0);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM outbox").value(), 0);

  plan = prepare_move_plan(store(), request(), opener());
  ASSERT_TRUE(plan);
  auto written = write_move_across(store(), *fs, *plan, ids);
  ASSERT_TRUE(written) << sync_error_text(written.error());
  EXPECT_EQ(written->op_ids.size(), 12u);  // six creates, six deletes
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT created_ms FROM moves").value(), 5'000);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE created_ms = 5000").value(), 12);
}

// A child moved out of a folder touches as many rows whether the folder
// has 30 children or 300, each child with its finished create in the
// outbox and every other one already queued to leave: a split moves every
// child, so any growth here makes the split quadratic.
TEST_F(MoveOpsTest, AChildsMoveTouchesNoMoreRowsInALargerFolder) {
  auto fs = new_sync_fs({dir_.path()}).value();
  // Files 1 to 5 are there already; odd ones are moved below, even ones
  // are queued to leave.
  std::uint64_t children = 0;
  auto grow_to = [&](std::uint64_t total) {
    for (std::uint64_t n = children + 1; n <= total; ++n) {
      const Uuid child = numbered_id(0x55, n);
      if (n > 5) test::must(upsert_node(db(), test::tree_node(tree_.source, child, tree_.item, 1, n)));
      OutboxOp create = new_outbox_op(tree_.source, child, OpKind::CreateFile, 1);
      create.state = OpState::done;
      create.outcome_json = R"({"kind":"done","version":1})";
      ASSERT_TRUE(insert_op(db(), create));
      if (n % 2 == 0) {
        OutboxOp leave = new_outbox_op(tree_.source, child, OpKind::Delete, 1);
        leave.base_version = 2;
        ASSERT_TRUE(insert_op(db(), leave));
      }
    }
    children = total;
  };
  // The steps of one child's plan and write.
  auto move_steps = [&](std::uint64_t n) -> std::int64_t {
    const MoveRequest request{tree_.user,   tree_.source,      numbered_id(0x55, n),
                              tree_.target, tree_.target_root, std::nullopt};
    test::start_vm_steps();
    auto plan = prepare_move_plan(store(), request, opener());
    if (!plan) {
      test::stop_vm_steps();
      ADD_FAILURE() << sync_error_text(plan.error());
      return -1;
    }
    auto written = write_move_across(store(), *fs, *plan,
                                     {tree_.source, request.source_node, tree_.target, tree_.target_root});
    const std::int64_t steps = test::stop_vm_steps();
    EXPECT_TRUE(written) << sync_error_text(written.error());
    return steps;
  };
  grow_to(30);
  const std::int64_t small = move_steps(1);
  grow_to(300);
  const std::int64_t large = move_steps(3);
  ASSERT_GT(small, 0);
  EXPECT_LT(large, small + small / 4) << "30 children: " << small << " steps, 300 children: " << large;
}

}  // namespace
}  // namespace lockwren::sync::move_ops_test
