// The whole sync pass against the loopback server: a folder another account
// shares with this one is mounted under the account's root folder, the
// create-mount lands on the root folder's chain and the shared files reach
// both devices of the account; a file moved from the root folder into the
// mounted folder keeps its content and its earlier versions.
#include "moves/mount_pass.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/moves/move_across.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "engine_device.hpp"
#include "engine_setup.hpp"
#include "other_device.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::mount_pass_test {
namespace {

using test::Device;
using test::run_task;
using test::sample_text;

constexpr std::uint32_t kBlock = 1000;

// A mount point as a device's local state holds it.
struct MountRow {
  Uuid unit{};
  Uuid node{};
  std::optional<Uuid> parent;
  std::string name;
  bool operator==(const MountRow&) const = default;
};

class MountPassTest : public test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(kBlock);
    if (HasFatalFailure()) return;

    auto root = a_creates_folder("Lockwren", true);
    ASSERT_TRUE(root) << root.error();
    root_unit_ = root->folder_id;
    root_node_ = *root->root_node;

    // Bob makes a folder with a photo in it and shares it with Ada.
    bob_ = test::other_account(setup_, "bob@voorbeeld.nl");
    shared_ = test::make_unit(runtime_, bob_, "Vakantie");
    shared_root_ = *bob_.view.root_node;
    photo_ = test::commit_file(runtime_, bob_, "foto.jpg", test::bytes_of(photo_content_), std::nullopt, kBlock);
    const test::SignedInDevice& ada = setup_.device();
    test::add_member(runtime_, bob_, core::account_keys_from_secret(ada.account_secret, ada.user.keys.user),
                     "ada@voorbeeld.nl", core::Role::Writer);
    // Accepting the invitation confirmed Bob's keys on both of Ada's devices.
    for (Device* d : {&a(), &b()}) trust_bob(*d);
  }

  void trust_bob(Device& d) {
    const core::AccountPublicKeys keys = test::account_keys_of(bob_.account);
    auto pinned = with_write_tx(*d.engine().store, [&](Transaction& tx) {
      return upsert_pin(tx.db(), PinRow{keys.user_id, core::account_public_keys_payload(keys),
                                        core::account_fingerprint(keys), "bob@voorbeeld.nl", 1, true});
    });
    ASSERT_TRUE(pinned) << sync_error_text(pinned.error());
  }

  // One whole pass; every pull and push of it ends well.
  SyncPassReport pass(Device& d) {
    auto report = run_task(runtime_, mount_shared_folders(d.engine_ptr()));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    for (const PullReport& pull : report->pulls) {
      EXPECT_EQ(pull.status, FolderStatus{FolderStatus::Ok{}}) << "pull of a unit";
    }
    for (const PushReport& push : report->pushes) {
      EXPECT_EQ(push.status, FolderStatus{FolderStatus::Ok{}}) << "push of a unit";
    }
    return *report;
  }

  // Every mount point of the shared unit, in the trash or not.
  std::vector<MountRow> mounts(Device& d) {
    auto read = with_read_tx(*d.engine().store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<Uuid, Uuid, std::optional<Uuid>, core::Bytes>>(
          "SELECT folder_id, node_id, parent_id, name FROM nodes WHERE mount = ?1 ORDER BY node_id", {shared_});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    std::vector<MountRow> rows;
    for (const auto& [unit, node, parent, name] : *read) {
      rows.push_back(MountRow{unit, node, parent, std::string(name.begin(), name.end())});
    }
    return rows;
  }

  // The writers of the stored versions of a node, oldest first.
  std::vector<Uuid> version_writers(Device& d, const Uuid& unit, const Uuid& node) {
    auto read = with_read_tx(*d.engine().store, [&](Transaction& tx) {
      return tx.db().query_all<Uuid>(
          "SELECT author_writer FROM versions WHERE folder_id = ?1 AND node_id = ?2 ORDER BY seq", {unit, node});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return *read;
  }

  // The folder the provider shows for the mount point, made as it would.
  std::filesystem::path mount_dir(Device& d, const MountRow& mount) {
    const auto dir = d.root() / mount.name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  test::OtherDevice bob_;
  const std::string photo_content_ = sample_text(2600, 'f');  // three blocks
  Uuid root_unit_{};
  Uuid root_node_{};
  Uuid shared_{};
  Uuid shared_root_{};
  Uuid photo_{};
};

TEST_F(MountPassTest, ASharedFolderIsMountedUnderTheRootOnceAndItsFilesReachBothDevices) {
  const SyncPassReport first = pass(a());
  EXPECT_EQ(first.mount.mounted, std::vector<Uuid>{shared_});
  EXPECT_TRUE(first.mount.removed.empty());
  EXPECT_TRUE(first.mount.held.empty());
  EXPECT_TRUE(first.mount.waiting.empty());

  const std::vector<MountRow> mounted = mounts(a());
  ASSERT_EQ(mounted.size(), 1u);
  const MountRow mount = mounted.front();
  EXPECT_EQ(mount.unit, root_unit_);
  EXPECT_EQ(mount.parent, root_node_);
  EXPECT_EQ(mount.name, "Vakantie");
  // The mount point's version came back from the root folder's chain, made
  // by this device.
  EXPECT_EQ(version_writers(a(), root_unit_, mount.node),
            std::vector<Uuid>{a().engine().trust.value.account.writer_id});
  a().expect_outbox_settled(root_unit_);

  // Nothing is left to mount: a second pass of either device mounts nothing.
  EXPECT_EQ(pass(a()).mount, MountReport{});
  const SyncPassReport other = pass(b());
  EXPECT_EQ(other.mount, MountReport{});
  EXPECT_EQ(mounts(b()), mounted);
  EXPECT_EQ(mounts(a()), mounted);

  for (Device* d : {&a(), &b()}) {
    EXPECT_EQ(d->fetch_to(shared_, photo_, mount_dir(*d, mount) / "foto.jpg"), photo_content_);
  }
}

TEST_F(MountPassTest, AFileMovedFromTheRootIntoTheMountedFolderKeepsItsContentAndHistory) {
  ASSERT_EQ(pass(a()).mount.mounted, std::vector<Uuid>{shared_});
  pass(b());

  // A report with two versions in the root folder.
  const std::string first = sample_text(2100, 'r');
  const std::string second = sample_text(1300, 's');
  a().create_file(root_unit_, root_node_, "verslag.txt", first);
  pass(a());
  const auto created = a().live_files(root_unit_);
  ASSERT_EQ(created.size(), 1u);
  const Uuid report = created.front().second;
  a().modify(root_unit_, report, "verslag.txt", second);
  pass(a());
  ASSERT_EQ(version_writers(a(), root_unit_, report).size(), 2u);

  CancelToken cancel;
  auto moved = run_task(
      runtime_, move_across_units(a().engine_ptr(),
                                  MoveAcrossRequest{root_unit_, report, shared_, shared_root_, std::nullopt}, cancel));
  ASSERT_TRUE(moved) << sync_error_text(moved.error());
  EXPECT_EQ(moved->target_unit, shared_);
  pass(a());
  a().expect_outbox_settled(root_unit_);
  a().expect_outbox_settled(shared_);
  auto outcome = with_read_tx(*a().engine().store, [&](Transaction& tx) {
    return tx.db().query_one<std::string>("SELECT outcome FROM moves WHERE move_id = ?1", {moved->move_id});
  });
  ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
  EXPECT_EQ(*outcome, "done");

  pass(b());
  for (Device* d : {&a(), &b()}) {
    SCOPED_TRACE(d == &a() ? "mover" : "other device");
    EXPECT_THAT(d->live_files(shared_),
                ::testing::UnorderedElementsAre(::testing::Pair("foto.jpg", photo_),
                                                ::testing::Pair("verslag.txt", moved->new_node)));
    EXPECT_EQ(d->fetch(shared_, moved->new_node), second);
    EXPECT_TRUE(d->live_files(root_unit_).empty()) << "gone from the root folder";
    const auto left = d->find_node(root_unit_, report);
    EXPECT_TRUE(!left || left->trashed);
  }

  // The history in the mounted folder shows the versions from before the
  // move, and each of them still opens.
  auto history = run_task(runtime_, node_history(a().engine_ptr(), shared_, moved->new_node));
  ASSERT_TRUE(history) << sync_error_text(history.error());
  ASSERT_EQ(history->size(), 3u);
  std::vector<std::string> contents;
  for (const NodeVersionEntry& entry : *history) {
    ASSERT_TRUE(entry.meta);
    EXPECT_EQ(entry.meta->name, "verslag.txt");
    contents.push_back(a().fetch(entry.row.folder_id, entry.row.node_id, entry.row.seq));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{first, second, second}));
  EXPECT_TRUE((*history)[0].moved_origin && (*history)[1].moved_origin);
  EXPECT_FALSE((*history)[2].moved_origin);
  EXPECT_EQ((*history)[2].row.folder_id, shared_);
}

}  // namespace
}  // namespace lockwren::sync::mount_pass_test
