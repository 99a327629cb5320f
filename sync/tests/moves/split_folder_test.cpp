// Folder splits against the loopback server: a folder of the root unit
// becomes a unit of its own through the engine's whole pass, its children
// move with their history, a mount point takes its place and name, and the
// account's second device sees the same tree. A server that lists another
// account's folder under the chosen unit id gets nothing moved into it.
#include <lockwren/sync/moves/split_folder.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/moves/shared_mounts.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "moves/split_unit.hpp"

#include "engine_device.hpp"
#include "engine_setup.hpp"
#include "other_device.hpp"

namespace lockwren::sync::split_folder_test {
namespace {

using test::Device;
using test::run_task;
using test::sample_text;

constexpr std::uint32_t kBlock = 1000;

std::string file_name(int i) { return "foto-" + std::to_string(1000 + i) + ".jpg"; }
std::string file_content(int i) { return sample_text(40 + i % 17, static_cast<char>('a' + i % 20)); }

struct SplitLine {
  std::string state;
  std::optional<std::string> error;
  bool operator==(const SplitLine&) const = default;
};

class SplitFolderTest : public test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(kBlock);
    if (HasFatalFailure()) return;
    auto root = a_creates_folder("Lockwren", true);
    ASSERT_TRUE(root) << root.error();
    root_unit_ = root->folder_id;
    root_node_ = *root->root_node;
    pass(a());
  }

  // The folder "Fotos" in the root unit with `files` files, the first of
  // them with two versions; everything pushed.
  void make_source(int files) {
    a().create_folder(root_unit_, root_node_, "Fotos");
    pass(a());
    for (const auto& [name, node] : a().live_nodes(root_unit_, 2)) {
      if (name == "Fotos") source_ = node;
    }
    for (int i = 0; i < files; ++i) a().create_file(root_unit_, source_, file_name(i), file_content(i));
    pass(a());
    const auto first = a().live_files(root_unit_).front();
    ASSERT_EQ(first.first, file_name(0));
    a().modify(root_unit_, first.second, file_name(0), edited_);
    pass(a());
  }

  // The requester's row: the new unit's id chosen first, state creating.
  std::int64_t request_split(const Uuid& unit, const Uuid& node, std::string_view name) {
    auto inserted = with_write_tx(*a().engine().store, [&](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
      auto done = tx.db().execute(
          "INSERT INTO splits (source_folder, source_node, unit, mount_node, original_name, state, rounds, error, "
          "created_ms) VALUES (?1, ?2, ?3, NULL, ?4, 'creating', 0, NULL, ?5)",
          {root_unit_, node, unit, core::Bytes(name.begin(), name.end()), a().engine().clock->now_ms()});
      if (!done) return tl::unexpected(done.error());
      return tx.db().query_one<std::int64_t>("SELECT MAX(id) FROM splits", {});
    });
    if (!inserted) throw std::runtime_error(sync_error_text(inserted.error()));
    return *inserted;
  }

  SyncPassReport pass(Device& d) {
    auto report = run_task(runtime_, mount_shared_folders(d.engine_ptr()));
    if (!report) throw std::runtime_error(sync_error_text(report.error()));
    return *report;
  }

  SplitLine split_line(std::int64_t id) {
    auto read = with_read_tx(*a().engine().store, [&](Transaction& tx) {
      return tx.db().query_one<std::tuple<std::string, std::optional<std::string>>>(
          "SELECT state, error FROM splits WHERE id = ?1", {id});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return SplitLine{std::get<0>(*read), std::get<1>(*read)};
  }

  // Passes until the split ends, at most `passes`.
  SplitLine run_until_ended(std::int64_t id, int passes) {
    for (int i = 0; i < passes; ++i) {
      pass(a());
      const SplitLine line = split_line(id);
      if (line.state == "done" || line.state == "failed") return line;
    }
    return split_line(id);
  }

  std::int64_t count(Device& d, std::string_view sql, sqlite::Params args) {
    auto read = with_read_tx(*d.engine().store,
                             [&](Transaction& tx) { return tx.db().query_one<std::int64_t>(sql, args); });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    return *read;
  }

  // Live (name, node) pairs under the parent.
  std::map<std::string, Uuid> children(Device& d, const Uuid& unit, const Uuid& parent) {
    auto read = with_read_tx(*d.engine().store, [&](Transaction& tx) {
      return tx.db().query_all<std::tuple<core::Bytes, Uuid>>(
          "SELECT name, node_id FROM nodes WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0", {unit, parent});
    });
    if (!read) throw std::runtime_error(sync_error_text(read.error()));
    std::map<std::string, Uuid> out;
    for (const auto& [name, node] : *read) out.emplace(std::string(name.begin(), name.end()), node);
    return out;
  }

  Uuid root_unit_{};
  Uuid root_node_{};
  Uuid source_{};
  const std::string edited_ = sample_text(1500, 'e');  // two blocks
  CancelToken cancel_;
};

// (Each child's move fetches its content from the server; the folder here
// is small to keep the run short, the benchmark is the place for large ones.)
TEST_F(SplitFolderTest, AFolderOfFilesBecomesAUnitUnderAMountPointOnBothDevices) {
  constexpr int kFiles = 30;
  make_source(kFiles);
  if (HasFatalFailure()) return;
  const Uuid unit = new_random_uuid();
  const std::int64_t id = request_split(unit, source_, "Fotos");

  EXPECT_EQ(run_until_ended(id, 6), (SplitLine{"done", std::nullopt}));

  // One mount point, made by one create-mount, under the source's parent
  // and with its name; the source is in the trash.
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND kind = 7", {root_unit_}), 1);
  const auto top = children(a(), root_unit_, root_node_);
  ASSERT_TRUE(top.contains("Fotos"));
  const Uuid mount = top.at("Fotos");
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM nodes WHERE folder_id = ?1 AND node_id = ?2 AND mount = ?3",
                  {root_unit_, mount, unit}),
            1);
  EXPECT_TRUE(a().node_state(root_unit_, source_).trashed);
  a().expect_outbox_settled(root_unit_);
  a().expect_outbox_settled(unit);

  // The other device pulls the same tree.
  pass(b());
  for (Device* d : {&a(), &b()}) {
    SCOPED_TRACE(d == &a() ? "splitting device" : "other device");
    EXPECT_EQ(children(*d, root_unit_, root_node_), top);
    const Uuid unit_root = d->root_node(unit);
    const auto moved = children(*d, unit, unit_root);
    ASSERT_EQ(moved.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(moved.begin()->first, file_name(0));
    EXPECT_EQ(d->fetch(unit, moved.at(file_name(0))), edited_);
    EXPECT_EQ(d->fetch(unit, moved.at(file_name(kFiles - 1))), file_content(kFiles - 1));
    EXPECT_TRUE(d->live_files(root_unit_).empty());
  }

  // The edited file keeps its history: both versions from before the move.
  const Uuid edited = children(a(), unit, a().root_node(unit)).at(file_name(0));
  auto history = run_task(runtime_, node_history(a().engine_ptr(), unit, edited));
  ASSERT_TRUE(history) << sync_error_text(history.error());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(a().fetch((*history)[0].row.folder_id, (*history)[0].row.node_id, (*history)[0].row.seq), file_content(0));
  EXPECT_EQ(a().fetch((*history)[1].row.folder_id, (*history)[1].row.node_id, (*history)[1].row.seq), edited_);

  // A finished split is left alone: another pass queues nothing.
  const std::int64_t ops = count(a(), "SELECT COUNT(*) FROM outbox", {});
  pass(a());
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM outbox", {}), ops);
  EXPECT_EQ(split_line(id), (SplitLine{"done", std::nullopt}));
}

TEST_F(SplitFolderTest, AListedFolderOfAnotherAccountUnderTheChosenIdIsNeverUsed) {
  make_source(3);
  if (HasFatalFailure()) return;
  // Bob's folder, shared with Ada, carries the id the split chose.
  test::OtherDevice bob = test::other_account(setup_, "bob@voorbeeld.nl");
  const Uuid bobs = test::make_unit(runtime_, bob, "Van Bob");
  const test::SignedInDevice& ada = setup_.device();
  test::add_member(runtime_, bob, core::account_keys_from_secret(ada.account_secret, ada.user.keys.user),
                   "ada@voorbeeld.nl", core::Role::Writer);
  const core::AccountPublicKeys keys = test::account_keys_of(bob.account);
  auto pinned = with_write_tx(*a().engine().store, [&](Transaction& tx) {
    return upsert_pin(tx.db(), PinRow{keys.user_id, core::account_public_keys_payload(keys),
                                      core::account_fingerprint(keys), "bob@voorbeeld.nl", 1, true});
  });
  ASSERT_TRUE(pinned) << sync_error_text(pinned.error());
  // Asked directly, the creation refuses the listed folder too.
  auto made = run_task(runtime_, create_split_unit(*a().engine().api, a().engine().trust.value.account, bobs, "Fotos"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), client::ClientError(client::ClientError::Integrity{std::string(kSplitUnitNotOwnText)}));
  const std::int64_t id = request_split(bobs, source_, "Fotos");

  EXPECT_EQ(run_until_ended(id, 2),
            (SplitLine{"failed", std::string("De gedeelde map kon niet worden aangemaakt; alles blijft staan.")}));
  // Nothing moved and nothing was queued for the split.
  EXPECT_EQ(children(a(), root_unit_, source_).size(), 3u);
  EXPECT_FALSE(a().node_state(root_unit_, source_).trashed);
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM moves", {}), 0);
  // (Bob's folder itself is mounted as any shared folder, under its own name.)
  const std::string share_name = "Fotos (wordt gedeeld)";
  EXPECT_EQ(count(a(), "SELECT COUNT(*) FROM outbox WHERE folder_id = ?1 AND kind = 7 AND name = ?2",
                  {root_unit_, core::Bytes(share_name.begin(), share_name.end())}),
            0);
}

TEST_F(SplitFolderTest, AnUnreadableStateIsStoppedByItsPassAndAStoppedSplitStaysStopped) {
  make_source(1);
  if (HasFatalFailure()) return;
  const std::int64_t odd = request_split(new_random_uuid(), source_, "Fotos");
  auto set = with_write_tx(*a().engine().store, [&](Transaction& tx) {
    return tx.db().execute("UPDATE splits SET state = '' WHERE id = ?1", {odd});
  });
  ASSERT_TRUE(set);
  const SplitLine stopped{"failed", "De toestand van deze afsplitsing is onleesbaar."};
  for (int round = 0; round < 2; ++round) {  // the second finds it finished
    auto resumed = run_task(runtime_, resume_splits(a().engine_ptr(), cancel_));
    ASSERT_TRUE(resumed) << sync_error_text(resumed.error());
    EXPECT_FALSE(*resumed) << "stopping puts nothing into the outbox";
    EXPECT_EQ(split_line(odd), stopped);
  }

  // The pass itself, given such a row, reports it stopped with that text.
  auto row = with_read_tx(*a().engine().store, [&](Transaction& tx) { return get_split(tx.db(), odd); });
  ASSERT_TRUE(row && *row);
  (*row)->state = "?";
  auto report = run_task(runtime_, split_folder(a().engine_ptr(), **row, cancel_));
  ASSERT_TRUE(report) << sync_error_text(report.error());
  EXPECT_EQ(report->state, SplitState{SplitState::Failed{"De toestand van deze afsplitsing is onleesbaar."}});
  auto again = run_task(runtime_, stop_split(a().engine_ptr(), odd, "anders"));
  ASSERT_TRUE(again) << sync_error_text(again.error());
  EXPECT_EQ(again->state, SplitState{SplitState::Failed{"De toestand van deze afsplitsing is onleesbaar."}});
}

}  // namespace
}  // namespace lockwren::sync::split_folder_test
