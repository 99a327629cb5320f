// The facade's move of an item into another unit, over a real engine that
// pulled two units another device of the account made.
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/transaction.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"

namespace lockwren::ffi {
namespace {

using Kind = FfiError::Kind;
using sync::test::run_task;

// Moves one file between two units and checks the keys in the returned record. SetUp lets other_
// make the units and the file, brings them into the opened engine by pulling, and wraps that
// engine in the facade. The tests then call move() with keys built from the ids SetUp kept, and
// parse the text that comes back.
class FacadeMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    other_ = sync::test::other_device(setup_);
    source_ = sync::test::make_unit(runtime_, other_, "Bron");
    // commit_file is given no unit, so the order counts: it has to run while other_ still stands
    // at the source, before the target is made.
    file_ = sync::test::commit_file(runtime_, other_, "een.bin", core::Bytes(20'000, 7));
    target_ = sync::test::make_unit(runtime_, other_, "Doel");
    // Read after the second make_unit, when the view of other_ is that of the target.
    target_root_ = *other_.view.root_node;
    // The engine was opened before these units existed, so its folder list is refreshed before
    // either one is pulled.
    ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(*opened)));
    for (const sync::Uuid& unit : {source_, target_}) {
      ASSERT_TRUE(run_task(runtime_, sync::pull_unit(*opened, unit, sync::PullOptions{true, false, false})));
    }
    facade_ = std::make_shared<EngineFacade>(runtime_, *opened);
  }

  FfiResult<MoveRecord> move(const std::string& item, const std::string& parent,
                             std::optional<std::string> name = std::nullopt) {
    return run_task(runtime_, facade_->run_move_across_units(item, parent, std::move(name)));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the facade
  // and the setup that were given it.
  client::Runtime runtime_;
  sync::test::EngineSetup setup_;
  sync::test::OtherDevice other_;
  std::shared_ptr<EngineFacade> facade_;
  sync::Uuid source_{}, target_{}, file_{}, target_root_{};
};

TEST_F(FacadeMoveTest, AFileMovedIntoAnotherUnitComesBackWithItsKeysAsText) {
  auto moved = move(format_item_key(source_, file_), format_item_key(target_, target_root_), "nieuw.bin");
  ASSERT_TRUE(moved) << client::account::ffi_error_kind_name(moved.error().kind);
  EXPECT_EQ(moved->target_unit, format_unit_key(target_));
  EXPECT_EQ(moved->op_keys.size(), 2u) << "the creation in the target, the deletion in the source";
  for (const std::string& key : moved->op_keys) EXPECT_TRUE(parse_op_key(key)) << key;
  EXPECT_TRUE(parse_op_key(moved->move_key));
  auto new_item = parse_item_key(moved->new_item_key);
  ASSERT_TRUE(new_item);
  EXPECT_EQ(new_item->first, target_);
  EXPECT_EQ(facade_->item_state(moved->new_item_key).value(), 1) << "its creation has still to settle";
}

// A node of a third unit made into the mount point of the target, as the
// local state holds a mounted folder: the move lands in the mounted unit and
// the record names that unit, not the parent key's.
TEST_F(FacadeMoveTest, AMoveIntoAMountPointNamesTheMountedUnit) {
  const sync::Uuid third = sync::test::make_unit(runtime_, other_, "Derde");
  // Lands in the third unit, the last one other_ made; SetUp's ids stay as they were.
  const sync::Uuid point = sync::test::commit_file(runtime_, other_, "punt", core::Bytes(1, 1));
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(facade_->engine())));
  ASSERT_TRUE(run_task(runtime_, sync::pull_unit(facade_->engine(), third, sync::PullOptions{true, false, false})));
  // The pull has to come first: an SQL UPDATE that matches no row still succeeds, and the node
  // would stay an ordinary file.
  ASSERT_TRUE(sync::with_write_tx(*facade_->engine()->store, [&](sync::Transaction& tx) {
    return tx.db().execute("UPDATE nodes SET kind = 2, mount = ?1 WHERE folder_id = ?2 AND node_id = ?3",
                           {target_, third, point});
  }));

  auto moved = move(format_item_key(source_, file_), format_item_key(third, point));
  ASSERT_TRUE(moved) << client::account::ffi_error_kind_name(moved.error().kind);
  EXPECT_EQ(moved->target_unit, format_unit_key(target_));
  auto new_item = parse_item_key(moved->new_item_key);
  ASSERT_TRUE(new_item);
  // The parent key named the third unit, yet the new item's key carries the target's id.
  EXPECT_EQ(new_item->first, target_);
}

TEST_F(FacadeMoveTest, ARefusedKeyIsNotFoundBeforeAnythingIsRead) {
  const std::string item = format_item_key(source_, file_);
  const std::string parent = format_item_key(target_, target_root_);
  // A unit key stands in for one argument at a time while the other stays valid, so each refusal
  // can only come from the swapped one.
  EXPECT_EQ(move(format_unit_key(source_), parent).error(), FfiError{Kind::not_found});
  EXPECT_EQ(move(item, format_unit_key(target_)).error(), FfiError{Kind::not_found});
  std::string upper = parent;
  // toupper is undefined for negative values, hence the cast through unsigned char. The key is
  // refused in capitals, not folded back to lower case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(move(item, upper).error(), FfiError{Kind::not_found});
}

}  // namespace
}  // namespace lockwren::ffi
