// Renames and moves in the folder, through the rename callback of the model
// and a real engine on the loopback server.
#include <lockwren/provider/local_renames.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/outbox_op.hpp>
#include "local_fixture.hpp"

namespace lockwren::provider::test {
namespace {

constexpr std::uint8_t kRenameOp = static_cast<std::uint8_t>(sync::OpKind::Rename);

class LocalRenamesTest : public LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    if (HasFatalFailure()) return;
    item_ = remote_file(root_key_, "notities.txt", "n");
    show(item_, "", "n");
    identity_ = identity_bytes(item_.key, item_.version);
  }
  std::optional<Refusal> rename_to(const std::string& folder, const std::string& name) {
    return handle_rename(*state_, identity_, folder, name);
  }

  ffi::ItemRecord item_;
  std::vector<std::uint8_t> identity_;
};

TEST_F(LocalRenamesTest, RenamesRefusedBeforeAnyLookup) {
  struct Row {
    const char* case_name;
    std::string folder;
    std::string name;
    std::optional<Refusal> answer;
  };
  const Row rows[] = {
      {"outside the folder", base_.string(), "weg.txt", Refusal::MoveNotPossible},
      {"backslash", root_, "a\\b.txt", Refusal::InvalidName},
      {"empty", root_, "", Refusal::InvalidName},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    EXPECT_EQ(rename_to(row.folder, row.name), row.answer);
  }
  EXPECT_EQ(rename_item(*state_, item_.key, item_.version, "", "a/b"), Refusal::InvalidName);
  EXPECT_EQ(handle_rename(*state_, bytes_of("geen identiteit"), root_, "x.txt"), std::nullopt);
  state_->with_inner([](ProviderInner& inner) { inner.index.reset(); });
  EXPECT_EQ(rename_to(root_, "later.txt"), Refusal::TryLater);
  EXPECT_TRUE(open_work().empty());
}

TEST_F(LocalRenamesTest, ACaseOnlyRenameQueuesOneRenameWithTheNewName) {
  connect(true);
  ASSERT_TRUE(shell_->rename("notities.txt", "Notities.txt"));
  EXPECT_EQ(renames_, std::vector<std::optional<Refusal>>{std::nullopt});
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kRenameOp, item_.key}}));
  EXPECT_EQ(indexed_record(*state_, item_.key)->name, "Notities.txt");
  // The watcher's report of the renamed item finds it in place.
  handle_local_changes(*state_, LocalChange{LocalChange::Tag::changed, "Notities.txt"});
  EXPECT_EQ(open_work().size(), 1u);
  push_and_pull();
  const auto renamed = facade_->item_view(item_.key).value();
  EXPECT_EQ(renamed->name, "Notities.txt");
  EXPECT_EQ(renamed->parent_key, root_key_);
}

TEST_F(LocalRenamesTest, AMoveIntoASubfolderQueuesTheNewParent) {
  const auto folder = remote_folder(root_key_, "Map");
  show(folder, "");
  connect(true);
  ASSERT_TRUE(shell_->rename("notities.txt", "Map/notities.txt"));
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kRenameOp, item_.key}}));
  EXPECT_EQ(resolve_path_key(*state_, "Map/notities.txt"), item_.key);
  push_and_pull();
  const auto moved = facade_->item_view(item_.key).value();
  EXPECT_EQ(moved->parent_key, folder.key);
  EXPECT_EQ(moved->name, "notities.txt");
}

TEST_F(LocalRenamesTest, RenamesThatQueueNothing) {
  EXPECT_EQ(rename_to(root_, "notities.txt"), std::nullopt);
  // The provider's own move passes, even in a unit it may only read.
  make_read_only();
  state_->with_inner([&](ProviderInner& inner) { inner.own_moves[item_.key] = "ELDERS/x.txt"; });
  EXPECT_EQ(rename_to(root_ + "/elders", "X.txt"), std::nullopt);
  state_->with_inner([](ProviderInner& inner) { inner.own_moves.clear(); });
  // Parked under an ignored name, then back under its own name.
  EXPECT_EQ(rename_to(root_, "~$notities.txt"), std::nullopt);
  EXPECT_EQ(state_->with_inner([&](ProviderInner& inner) { return inner.parked_items.at(item_.key); }),
            std::make_pair(std::string("~$notities.txt"), item_.version));
  EXPECT_EQ(rename_to(root_, "notities.txt"), std::nullopt);
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.parked_items.empty(); }));
  EXPECT_TRUE(open_work().empty());
}

TEST_F(LocalRenamesTest, AnItemTheEngineNeverHeardOfIsForgottenAndAllowed) {
  ItemRecord stranger;
  stranger.key = unit_key() + "/00000000-0000-4000-8000-00000000000f";
  stranger.name = "vreemd.txt";
  stranger.parent = root_key_;
  ASSERT_TRUE(insert_record(*state_, stranger));
  EXPECT_EQ(rename_item(*state_, stranger.key, 0, "", "bekend.txt"), std::nullopt);
  EXPECT_FALSE(indexed(stranger.key));
  EXPECT_TRUE(open_work().empty());
}

TEST_F(LocalRenamesTest, ARenameInAFolderThisAccountMayOnlyReadIsRefused) {
  make_read_only();
  connect(true);
  EXPECT_FALSE(shell_->rename("notities.txt", "ander.txt"));
  EXPECT_EQ(renames_, std::vector<std::optional<Refusal>>{Refusal::ReadOnly});
  EXPECT_TRUE(shell_->state("notities.txt").has_value());
  EXPECT_TRUE(open_work().empty());
}

TEST_F(LocalRenamesTest, AMoveIntoAnotherUnitIsHandedToTheMoveAcrossUnits) {
  ItemRecord mount;
  mount.key = root_key_.substr(0, root_key_.find('/')) + "/00000000-0000-4000-8000-0000000000aa";
  mount.name = "Gedeeld met mij";
  mount.parent = root_key_;
  mount.mount = "00000000-0000-4000-8000-0000000000bb";
  mount.is_folder = true;
  ASSERT_TRUE(insert_record(*state_, mount));
  EXPECT_EQ(rename_item(*state_, item_.key, item_.version, "Gedeeld met mij", "notities.txt"), Refusal::TryLater);
  std::vector<std::string> handed;
  hooks_->move_across_units = [&](ProviderState&, const ItemRecord& moved, const ffi::ItemRecord&,
                                  const std::string& parent, const std::string& target_unit,
                                  const std::string&) -> std::optional<Refusal> {
    handed.push_back(moved.key.str() + " " + parent + " " + target_unit);
    return Refusal::MovingInBackground;
  };
  EXPECT_EQ(rename_item(*state_, item_.key, item_.version, "Gedeeld met mij", "notities.txt"),
            Refusal::MovingInBackground);
  EXPECT_EQ(handed, std::vector<std::string>{item_.key + " " + mount.key.str() + " " + *mount.mount});
  EXPECT_TRUE(open_work().empty());
}

}  // namespace
}  // namespace lockwren::provider::test
