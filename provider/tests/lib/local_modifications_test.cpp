// Changed placeholders, copies of placeholders and pin changes, over the
// model and a real engine on the loopback server.
#include <lockwren/provider/local_modifications.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include <lockwren/sync/tables/outbox_op.hpp>
#include "local_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using Tag = LocalChange::Tag;
constexpr std::uint8_t kNewFile = static_cast<std::uint8_t>(sync::OpKind::CreateFile);
constexpr std::uint8_t kModify = static_cast<std::uint8_t>(sync::OpKind::Modify);

class LocalModificationsTest : public LocalFixture {
 protected:
  // A new node queued as `name` for the file of `item`, shown at `path`,
  // whose identity write onto that file fails while the file is held open.
  ffi::QueuedOp queued_with_failed_identity(const ffi::ItemRecord& item, const std::string& path,
                                            const std::string& name) {
    const auto tmp = setup_.folder_root() / (path + "-kopie");
    client::testing::write_file(tmp, "los");
    auto created = facade_->queue_new_file(root_key_, name, tmp.string(), false);
    EXPECT_TRUE(created);
    if (!created) return {};
    auto hold = shell_->hold_open(path, cf::kFileGenericRead, cf::kFileShareRead);
    EXPECT_TRUE(hold);
    EXPECT_EQ(apply_new_identity(*state_, path, item.key, *created, win::InSyncMode{}), IdentityWrite::failed);
    return *created;
  }
  // origineel.txt, shown, and kopie.txt, a copy with its identity, edited.
  ffi::ItemRecord copied_placeholder() {
    const auto item = remote_file(root_key_, "origineel.txt", "eerste");
    show(item, "", "eerste");
    EXPECT_TRUE(shell_->copy_placeholder("origineel.txt", "kopie.txt"));
    EXPECT_TRUE(shell_->write("kopie.txt", 0, bytes_of("EERSTE")));
    return item;
  }
  // kopie.txt recorded as a new file beside the original, which stays: the
  // work queued for it.
  std::vector<QueuedWork> expect_copy_recorded(const ffi::ItemRecord& item) {
    const auto work = open_work();
    EXPECT_EQ(work.size(), 1u);
    if (work.size() != 1) return work;
    EXPECT_EQ(work[0].kind, kNewFile);
    EXPECT_EQ(identity_at("kopie.txt"), (ItemIdentity{work[0].item_key, 0}));
    EXPECT_EQ(identity_at("origineel.txt"), (ItemIdentity{item.key, item.version}));
    return work;
  }
};

TEST_F(LocalModificationsTest, SavingAFileIsQueuedOnlyWhenItsBytesChanged) {
  struct Row {
    const char* name;
    const char* written;
    bool queued;
  };
  const Row rows[] = {{"zelfde.txt", "inhoud", false}, {"anders.txt", "nieuwe inhoud", true}};
  std::string changed_key;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto item = remote_file(root_key_, row.name, "inhoud");
    if (row.queued) changed_key = item.key;
    show(item, "", "inhoud");
    ASSERT_TRUE(shell_->truncate(row.name, 0));
    ASSERT_TRUE(shell_->write(row.name, 0, bytes_of(row.written)));
    ASSERT_FALSE(shell_->state(row.name)->in_sync);
    change(Tag::changed, row.name);

    const auto work = open_work();
    const std::vector<QueuedWork> expected = row.queued ? std::vector<QueuedWork>{{kModify, item.key}}
                                                        : std::vector<QueuedWork>{};
    EXPECT_EQ(work, expected);
    EXPECT_TRUE(shell_->state(row.name)->in_sync);
    EXPECT_EQ(identity_at(row.name), (ItemIdentity{item.key, item.version}));
    EXPECT_EQ(indexed_record(*state_, item.key)->size, std::string(row.written).size());
    push_and_pull();
  }
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(changed_key)->second), "nieuwe inhoud");
}

TEST_F(LocalModificationsTest, AChangeInAFolderThisAccountMayOnlyReadIsNotQueued) {
  const auto item = remote_file(root_key_, "vast.txt", "vast");
  show(item, "", "vast");
  make_read_only();
  ASSERT_TRUE(shell_->write("vast.txt", 4, bytes_of("!")));
  change(Tag::changed, "vast.txt");
  EXPECT_TRUE(open_work().empty());
  EXPECT_EQ(notices(), std::vector<std::uint8_t>{kNoticeReadOnly});
  EXPECT_FALSE(shell_->state("vast.txt")->in_sync);
}

TEST_F(LocalModificationsTest, AChangedFileWhoseNodeTheEngineForgotGoesToTheRescue) {
  ItemRecord record;
  record.key = unit_key() + "/00000000-0000-4000-8000-000000000001";
  record.name = "wees.txt";
  record.parent = root_key_;
  record.version = 3;
  ASSERT_TRUE(insert_record(*state_, record));
  ASSERT_TRUE(shell_->create_file("wees.txt", bytes_of("enige kopie")));
  ASSERT_TRUE(fs_->convert_to_placeholder("wees.txt", identity_bytes(record.key, 3),
                                          win::InSyncMode{win::InSyncMode::Tag::not_in_sync}));
  std::vector<std::string> rescued;
  hooks_->rescue = [&](ProviderState&, const std::string& path, const ItemRecord&) { rescued.push_back(path); };
  change(Tag::changed, "wees.txt");
  EXPECT_EQ(rescued, std::vector<std::string>{"wees.txt"});
  EXPECT_TRUE(open_work().empty());
  EXPECT_EQ(shell_->read("wees.txt").value(), bytes_of("enige kopie"));
}

TEST_F(LocalModificationsTest, ContentTheNodeCannotTakeIsQueuedAsANewFileBesideIt) {
  const auto item = remote_file(root_key_, "vast.txt", "oud");
  show(item, "", "oud");
  ASSERT_TRUE(shell_->write("vast.txt", 0, bytes_of("OUD en nieuw")));
  const auto tmp = temp_dir_ / "kopie.tmp";
  auto stamp = fs_->copy_to_temp("vast.txt", tmp);
  ASSERT_TRUE(stamp);
  record_as_new_file(*state_, "vast.txt", *indexed_record(*state_, item.key), tmp, *stamp);

  const auto work = open_work();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].kind, kNewFile);
  EXPECT_EQ(notices(), std::vector<std::uint8_t>{kNoticeLocalVersionKept});
  EXPECT_EQ(identity_at("vast.txt"), (ItemIdentity{work[0].item_key, 0}));
  EXPECT_TRUE(shell_->state("vast.txt")->in_sync);
  EXPECT_EQ(resolve_path_key(*state_, "vast.txt"), work[0].item_key);
  EXPECT_FALSE(indexed(item.key));
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.retry_keys; }), std::set<std::string>{item.key});
}

// A copy that keeps its original's identity is a new item of its own; the
// original stays as it was.
TEST_F(LocalModificationsTest, ACopiedPlaceholderFileIsRecordedAsANewFile) {
  const auto item = copied_placeholder();
  change(Tag::changed, "kopie.txt");

  const auto work = expect_copy_recorded(item);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(shell_->read("origineel.txt").value(), bytes_of("eerste"));
  EXPECT_EQ(resolve_path_key(*state_, "origineel.txt"), item.key);
  EXPECT_EQ(resolve_path_key(*state_, "kopie.txt"), work[0].item_key);
  change(Tag::changed, "kopie.txt");
  EXPECT_EQ(open_work().size(), 1u);
  push_and_pull();
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key(work[0].item_key)->second), "EERSTE");
}

// A copy whose new identity cannot be written yet (the file in use) queues
// nothing and waits, backing off, instead of queueing and withdrawing its
// creation at every round; once the file is free it is recorded.
TEST_F(LocalModificationsTest, ACopyWhoseIdentityCannotBeWrittenYetWaitsAndIsRecordedLater) {
  const auto item = copied_placeholder();
  bool in_use = true;
  faulty_->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (in_use && call == "update_placeholder" && path.ends_with("/kopie.txt")) return cf::kErrorCloudFileInUse;
    return std::nullopt;
  };
  for (int look = 0; look < 2; ++look) {
    state_->with_inner([](ProviderInner& inner) { inner.retry_paths.clear(); });
    change(Tag::changed, "kopie.txt");
    EXPECT_TRUE(open_work().empty());
    const auto now = state_->with_inner([](ProviderInner& inner) { return inner; });
    EXPECT_EQ(now.retry_paths.count("kopie.txt"), 0U);
    EXPECT_EQ(now.waiting_paths.count("kopie.txt"), 1U);
  }
  EXPECT_EQ(identity_at("kopie.txt"), (ItemIdentity{item.key, item.version}));

  in_use = false;
  change(Tag::changed, "kopie.txt");
  expect_copy_recorded(item);
}

TEST_F(LocalModificationsTest, PinningFetchesAndUnpinningFreesTheFilesBelow) {
  const auto folder = remote_folder(root_key_, "Archief");
  show(folder, "");
  const auto kept = remote_file(folder.key, "hier.txt", "hier");
  show(kept, "Archief", "hier");
  const auto away = remote_file(folder.key, "weg.txt", "weg");
  ASSERT_TRUE(insert_record(*state_, record_from_item(away, folder.key, away.name)));
  win::PlaceholderSpec spec{away.name, identity_bytes(away.key, away.version), 3, 0};
  ASSERT_TRUE(fs_->create_placeholder("Archief/weg.txt", spec));

  std::vector<std::vector<std::string>> fetched;
  hooks_->fetch_pinned = [&](ProviderState&, std::vector<std::string> paths) { fetched.push_back(paths); };
  ASSERT_TRUE(shell_->pin("Archief"));
  change(Tag::pin_changed, "Archief");
  EXPECT_EQ(fetched, (std::vector<std::vector<std::string>>{{"Archief/weg.txt"}}));
  EXPECT_EQ(facade_->item_view(folder.key).value()->policy, 1);

  ASSERT_TRUE(shell_->unpin("Archief"));
  change(Tag::pin_changed, "Archief");
  EXPECT_FALSE(shell_->state("Archief/hier.txt")->hydrated);
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(facade_->item_view(kept.key).value()->materialized);
}

TEST_F(LocalModificationsTest, AFailedIdentityWriteFollowsTheItemToItsNewName) {
  const auto item = remote_file(root_key_, "los.txt", "los");
  show(item, "", "los");
  const auto created = queued_with_failed_identity(item, "los.txt", "los (2).txt");
  connect(false);
  ASSERT_TRUE(shell_->rename("los.txt", "vast.txt"));
  change(Tag::changed, "vast.txt");
  EXPECT_EQ(identity_at("vast.txt"), (ItemIdentity{created.item.key, 0}));
  EXPECT_TRUE(state_->with_inner([](ProviderInner& inner) { return inner.pending_new_identities.empty(); }));
  EXPECT_TRUE(indexed(created.item.key));
  EXPECT_FALSE(indexed(item.key));
}

// A file edited here while the other device removed it is queued as a new
// node; when that node lands before its identity could be written onto the
// file, the file is its placeholder once the write is tried again, not a
// second one placed beside it under a numbered name.
TEST_F(LocalModificationsTest, ANewNodeWaitingForItsIdentityIsNotPlacedASecondTime) {
  const auto item = remote_file(root_key_, "los.txt", "los");
  show(item, "", "los");
  ASSERT_TRUE(facade_->queue_delete_tree(item.key, item.version));
  push_and_pull();
  const auto created = queued_with_failed_identity(item, "los.txt", "los.txt");
  push_and_pull();
  auto apply_created = [&] {
    std::lock_guard lock(state_->apply_lock);
    HydrateList hydrate;
    apply_remote_item(*state_, created.item.key, 0, hydrate);
  };
  apply_created();
  for (const auto& path : retry_paths()) handle_local_change(*state_, path, false);
  apply_created();
  EXPECT_EQ(shell_->list("").value(), std::vector<std::string>{"los.txt"});
  EXPECT_EQ(identity_at("los.txt")->key, created.item.key);
  EXPECT_FALSE(indexed(item.key));
}

}  // namespace
}  // namespace lockwren::provider::test
