// Per-item decisions for remote changes, and the index changes they make.
#include <lockwren/provider/remote_items.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/testing/temp_dir.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include "remote_fixture.hpp"

namespace lockwren::provider::test {
namespace {

// root -> A (folder) -> {b (folder B) -> d (D), C (file C, folded "c")}.
ItemIndex tree_for_removal() {
  ItemIndex index;
  index.root_key = "u/root";
  auto add = [&](const std::string& key, const std::string& name, const std::optional<std::string>& parent,
                 bool folder) {
    ItemRecord record;
    record.key = key;
    record.name = name;
    record.parent = parent;
    record.is_folder = folder;
    // The root has no parent to be listed under, so its record goes straight into items and no
    // children map gets an entry for it.
    if (!parent) {
      index.items[key] = record;
      return;
    }
    // A truthy result from add_record means the record was refused. The fatal assertion is allowed
    // here because the lambda returns void; it leaves the lambda alone, and the tree goes on being
    // built without that record.
    ASSERT_FALSE(add_record(index, record));
  };
  // Keys and names differ in case on purpose: u/B is named "b" and u/D "d", while u/C keeps its
  // capital. The expected orders and name clashes below rest on this.
  add("u/root", "", std::nullopt, true);
  add("u/A", "A", "u/root", true);
  add("u/B", "b", "u/A", true);
  add("u/C", "C", "u/A", false);
  add("u/D", "d", "u/B", false);
  return index;
}

std::vector<std::string> removed_keys(const std::vector<ItemRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.key);
  return out;
}

TEST(RemoveSubtree, ChildrenComeBeforeTheirParentAndTheTopLast) {
  ItemIndex index = tree_for_removal();
  // Children are taken by folded name, so b (with d below it) comes before C, which counts as "c".
  // By plain byte order "C" would sort before "b", and u/C would lead the list. A folder follows
  // everything under it, so a caller deleting in this order meets each folder already emptied.
  EXPECT_EQ(removed_keys(remove_subtree(index, "u/A")), (std::vector<std::string>{"u/D", "u/B", "u/C", "u/A"}));
  EXPECT_EQ(index.items.size(), 1U);
  ASSERT_EQ(index.children.count("u/root"), 1U);
  // The top is unlisted from its parent, whose map stays as an empty entry; the removed folder's
  // own map is erased altogether.
  EXPECT_TRUE(index.children.at("u/root").empty());
  EXPECT_EQ(index.children.count("u/A"), 0U);
}

TEST(RemoveSubtree, TheRootOrAKeyWithoutRecordChangesNothing) {
  const ItemIndex before = tree_for_removal();
  struct Row {
    std::string key;
  };
  // "u/a" differs from the existing u/A in case alone: keys are matched exactly, unlike names,
  // which are folded.
  for (const Row& row : {Row{"u/root"}, Row{"u/a"}, Row{""}, Row{"u/none"}}) {
    ItemIndex index = before;
    // Gives u/none a child list but no record, so its row shows that the starting key needs a
    // record of its own; listed children are not enough to start a removal.
    index.children["u/none"]["x"] = "u/x";
    // Copied after the extra entry was added, so the comparison expects that entry to survive as
    // well; before.children lacks it.
    const auto children = index.children;
    EXPECT_TRUE(remove_subtree(index, row.key).empty()) << row.key;
    EXPECT_EQ(index.items, before.items) << row.key;
    EXPECT_EQ(index.children, children) << row.key;
  }
}

TEST(RemoveSubtree, AListedKeyWithoutRecordStillLosesWhatIsBelowIt) {
  ItemIndex index = tree_for_removal();
  index.items.erase("u/B");  // still listed under A, D still below it
  // u/B has no record to hand back and is missing from the result, yet the walk still goes through
  // its child list and reaches u/D.
  EXPECT_EQ(removed_keys(remove_subtree(index, "u/A")), (std::vector<std::string>{"u/D", "u/C", "u/A"}));
  EXPECT_EQ(index.children.count("u/B"), 0U);
  // The first call took u/A's record, so a repeat starts at a key without one and returns nothing.
  EXPECT_EQ(removed_keys(remove_subtree(index, "u/A")), std::vector<std::string>{});
}

TEST(RemoveSubtree, ALeafLeavesItsParentsMapInPlace) {
  ItemIndex index = tree_for_removal();
  EXPECT_EQ(removed_keys(remove_subtree(index, "u/D")), (std::vector<std::string>{"u/D"}));
  // u/B itself stays, so its map stays too, now empty. A removed folder loses its map instead.
  ASSERT_EQ(index.children.count("u/B"), 1U);
  EXPECT_TRUE(index.children.at("u/B").empty());
}

TEST(MoveInIndex, RefusesCyclesAndTakenNamesAndChangesNothing) {
  using Kind = MoveResult::Kind;
  struct Row {
    std::string key, parent, name;
    MoveResult result;
  };
  // The second part of the result names the occupant and is filled for taken alone. Moving u/A
  // under u/D is a cycle because D's parents lead through u/B back to u/A. Name "c" clashes with
  // the file "C" once folded. The root, an unknown item and an unknown target folder are all
  // not_applicable.
  const Row rows[] = {
      {"u/A", "u/D", "A", {Kind::cycle, {}}},
      {"u/A", "u/B", "A", {Kind::cycle, {}}},
      {"u/A", "u/A", "A", {Kind::cycle, {}}},
      {"u/D", "u/A", "c", {Kind::taken, "u/C"}},
      {"u/root", "u/A", "x", {Kind::not_applicable, {}}},
      {"u/x", "u/A", "x", {Kind::not_applicable, {}}},
      {"u/D", "u/x", "x", {Kind::not_applicable, {}}},
  };
  for (const auto& row : rows) {
    ItemIndex index = tree_for_removal();
    const ItemIndex before = index;
    const MoveResult result = move_in_index(index, row.key, row.parent, row.name);
    EXPECT_EQ(result, row.result) << row.key << " -> " << row.parent;
    EXPECT_EQ(index.items, before.items);
    EXPECT_EQ(index.children, before.children);
  }
}

TEST(MoveInIndex, MovesAndRenamesAndAcceptsItsOwnPlace) {
  ItemIndex index = tree_for_removal();
  EXPECT_EQ(move_in_index(index, "u/D", "u/B", "d").kind, MoveResult::Kind::done);
  // "D" folds to the slot that "d" already holds, but the holder is the moved item itself, so this
  // is a rename and not a taken name. The path then shows the new spelling.
  EXPECT_EQ(move_in_index(index, "u/D", "u/B", "D").kind, MoveResult::Kind::done);
  EXPECT_EQ(index.path_of_key("u/D"), "A/b/D");
  EXPECT_EQ(move_in_index(index, "u/D", "u/root", "Nieuw").kind, MoveResult::Kind::done);
  EXPECT_EQ(index.path_of_key("u/D"), "Nieuw");
  EXPECT_TRUE(index.children.at("u/B").empty());
  // Paths are looked up by folded name, so "nieuw" finds the item stored as "Nieuw".
  EXPECT_EQ(index.key_of_path("nieuw"), "u/D");
}

TEST(RekeyEntry, TheChildrenFollowTheNewKey) {
  ItemIndex index = tree_for_removal();
  // Three refusals: the root, a new key that already has a record, and an old key that has none.
  // The checks after the successful call also show that these left the tree usable.
  EXPECT_FALSE(rekey_entry(index, "u/root", "u/r2"));
  EXPECT_FALSE(rekey_entry(index, "u/B", "u/C"));
  EXPECT_FALSE(rekey_entry(index, "u/none", "u/n2"));
  ASSERT_TRUE(rekey_entry(index, "u/B", "v/B"));
  EXPECT_EQ(index.key_of_path("A/b"), "v/B");
  // Each child stores its parent's key, so rekeying a folder has to rewrite those fields too;
  // otherwise u/D would point at a key without record and lose its path.
  EXPECT_EQ(index.items.at("u/D").parent, "v/B");
  EXPECT_EQ(index.path_of_key("u/D"), "A/b/d");
  EXPECT_EQ(index.items.at("v/B").key, "v/B");
  EXPECT_EQ(index.children.count("u/B"), 0U);
}

TEST(FilesWithPaths, KeepsFilesWithAPathInTheKeysOrder) {
  ItemIndex index = tree_for_removal();
  ItemRecord orphan;
  orphan.key = "u/orphan";
  orphan.name = "o";
  orphan.parent = "u/gone";
  // Put into items directly, because its parent u/gone has no record. The item exists but no path
  // can be built for it.
  index.items[orphan.key] = orphan;
  struct Row {
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> out;
  };
  // Folders, the root, unknown keys and the orphan drop out without an error. From u/A, u/C, u/B,
  // u/D the two files remain, u/C still ahead of u/D.
  const Row rows[] = {
      {{}, {}},
      {{"u/C"}, {{"u/C", "A/C"}}},
      {{"u/A", "u/C", "u/B", "u/D"}, {{"u/C", "A/C"}, {"u/D", "A/b/d"}}},
      {{"u/root"}, {}},
      {{"u/B", "u/C", "u/none", "u/orphan", "u/D"}, {{"u/C", "A/C"}, {"u/D", "A/b/d"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(files_with_paths(index, row.keys), row.out);
}

class RemoteItemsTest : public RemoteFixture {
 protected:
  // The index holds a record of an item the engine has never heard of,
  // shown by the placeholder at `name`.
  std::string record_unknown_item(const std::string& name, bool hydrated, bool pending = false) {
    const std::string key = key_of(sync::new_random_uuid());
    const std::string identity = format_identity(key, 1);
    // A hydrated item starts as a real file, so its bytes are on this disk and, with the engine
    // ignorant of the key, nowhere else. The other branch places a placeholder without giving it
    // any content.
    if (hydrated) {
      EXPECT_TRUE(shell_->create_file(name, bytes_of("alleen hier")));
      EXPECT_TRUE(fs_->convert_to_placeholder(name, std::vector<std::uint8_t>(identity.begin(), identity.end()),
                                              win::InSyncMode{}));
    } else {
      place("", name, identity);
    }
    ItemRecord record;
    record.key = key;
    record.name = name;
    record.parent = root_key();
    record.version = 1;
    // No operation is queued behind this value; what counts is that the field is set.
    if (pending) record.pending_op = "12345";
    EXPECT_TRUE(insert_record(*state_, record));
    return key;
  }

  // A file made here and queued as a new item, its placeholder showing the
  // queued creation, and the provider's index compared with it.
  ffi::QueuedOp queue_local_creation(const std::string& name, const std::string& content) {
    EXPECT_TRUE(shell_->create_file(name, bytes_of(content)));
    // The engine copies from a file the provider copied out of the folder.
    const std::filesystem::path source = a().root() / ("bron-" + name);
    client::testing::write_file(source, content);
    auto queued = facade_->queue_new_file(root_key(), name, source.string(), false);
    if (!queued) {
      // A fatal assertion cannot be used in a function that returns a value. The failure is
      // recorded and an empty op returned, so callers must check HasFailure() before using it.
      ADD_FAILURE() << client::account::ffi_error_kind_name(queued.error().kind);
      return {};
    }
    // Version 0 marks an item that has not landed yet; settling later replaces it with the real
    // version.
    const std::string identity = format_identity(queued->item.key, 0);
    EXPECT_TRUE(fs_->convert_to_placeholder(name, std::vector<std::uint8_t>(identity.begin(), identity.end()),
                                            win::InSyncMode{}));
    EXPECT_TRUE(compare());
    return *queued;
  }
};

TEST_F(RemoteItemsTest, AVanishedFileIsDeletedUnlessItHoldsTheOnlyCopy) {
  ASSERT_TRUE(compare());
  std::vector<std::tuple<std::string, std::string, std::string>> identities;
  state_->local_steps.apply_new_identity = [&](const std::string& path, const std::string& old_key,
                                               const std::string& new_key, const std::string&) {
    identities.emplace_back(path, old_key, new_key);
    return true;
  };
  const std::string kept = record_unknown_item("enig.txt", true);
  const std::string gone = record_unknown_item("leeg.txt", false);
  HydrateList hydrate;
  apply_remote_item(*state_, kept, 0, hydrate);
  apply_remote_item(*state_, gone, 0, hydrate);

  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"enig.txt"}));
  ASSERT_EQ(identities.size(), 1U);
  EXPECT_EQ(std::get<0>(identities[0]), "enig.txt");
  EXPECT_EQ(std::get<1>(identities[0]), kept);
  const auto ops = facade_->list_upload_progress(std::nullopt).value();
  ASSERT_EQ(ops.size(), 1U);
  // The upload is queued under the new key handed to the identity step, not under the key that
  // vanished.
  EXPECT_EQ(ops[0].item_key, std::get<2>(identities[0]));
  const auto now = inner();
  // Two items vanished but one notice is raised: losing an empty placeholder costs no local
  // content.
  EXPECT_EQ(now.notices, (std::vector<std::uint8_t>{kNoticeLocalVersionKept}));
  EXPECT_EQ(now.units_to_send.count(ffi::format_unit_key(unit_)), 1U);
  EXPECT_EQ(now.index->items.count(gone), 0U);
  EXPECT_EQ(now.index->items.count(kept), 1U);  // refiled by the local side's identity step
}

TEST_F(RemoteItemsTest, AVanishedItemWhoseLocalCreationIsOnItsWayIsLeftAlone) {
  ASSERT_TRUE(compare());
  const std::string queued = record_unknown_item("onderweg.txt", false, true);
  const std::string waiting = record_unknown_item("wacht.txt", false);
  // The waiting creation is filed under another path, "elders.txt", so it can be recognised by its
  // item key alone, not by the path of wacht.txt.
  state_->with_inner([&](ProviderInner& in) { in.pending_new_identities["elders.txt"].created.item.key = waiting; });
  HydrateList hydrate;
  apply_remote_item(*state_, queued, 0, hydrate);
  apply_remote_item(*state_, waiting, 0, hydrate);
  // Neither placeholder holds content, and an item like these was removed in the test before; the
  // pending creation is what saves them.
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"onderweg.txt", "wacht.txt"}));
  EXPECT_EQ(inner().index->items.count(queued), 1U);
  EXPECT_EQ(inner().index->items.count(waiting), 1U);
}

TEST_F(RemoteItemsTest, ANewItemIsPlacedOnlyWithinTheDepthLimit) {
  ASSERT_TRUE(compare());
  const auto deep = remote_file("diep.txt", "x");
  const auto ok = remote_file("ondiep.txt", "y");
  pull();
  HydrateList hydrate;
  // The limit is inclusive: one step beyond it nothing is placed, while an item at exactly
  // kMaxApplyDepth still is.
  apply_remote_item(*state_, key_of(deep), kMaxApplyDepth + 1, hydrate);
  apply_remote_item(*state_, key_of(ok), kMaxApplyDepth, hydrate);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"ondiep.txt"}));
}

TEST_F(RemoteItemsTest, ALandedCreationIsSettledAndItsPlaceholderTakesTheVersion) {
  const auto queued = queue_local_creation("nieuw.txt", "van hier");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(inner().index->items.at(queued.item.key).pending_op, queued.op_key);

  ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));
  pull();
  HydrateList hydrate;
  // The index still carries the op key from the queue until this call clears it and fills in the
  // landed version.
  settle_merges(*state_, hydrate);
  const auto record = inner().index->items.at(queued.item.key);
  EXPECT_FALSE(record.pending_op);
  EXPECT_GT(record.version, 0U);
  EXPECT_EQ(identity_at("nieuw.txt"), (ItemIdentity{queued.item.key, record.version}));
}

// This device's new file lands, and another device removes it before a
// remote pass here has settled the landing: one pass brings both, and the
// file goes from the folder.
TEST_F(RemoteItemsTest, ACreationRemovedElsewhereBeforeItsLandingWasSettledLeavesTheFolder) {
  const auto queued = queue_local_creation("nieuw.txt", "van hier");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(b().engine_ptr())));
  b().pull(unit_);
  // The second half of a parsed item key is the node's id, which the other device needs to remove
  // it.
  b().remove(unit_, ffi::parse_item_key(queued.item.key).value().second);
  b().push(unit_);
  pull();

  // An item with its pending_op set is left alone when it vanishes, so the pass has to settle the
  // landing before it judges the removal. In the other order the file would stay.
  ASSERT_TRUE(remote_pass(*state_));
  EXPECT_EQ(disk_paths(), std::vector<std::string>{});
  EXPECT_EQ(inner().index->items.count(queued.item.key), 0U);
}

TEST_F(RemoteItemsTest, AVanishedFolderLetsItsMovedChildGoFirst) {
  const auto old = remote_folder("Oud");
  const auto f = remote_file("f.txt", "f", old);
  pull();
  ASSERT_TRUE(compare());
  // Starts from the last change committed for f and alters the parent alone, so name and content
  // stay as they were.
  client::tree::NodeChange moved = changes_.at(f);
  moved.meta.parent = root_node_;
  sync::test::commit_changes(runtime_, peer_, {std::move(moved)});
  // From here the engine has f under the root, while the index and the disk still show it inside
  // Oud.
  pull();
  trash_in_engine({old});
  HydrateList hydrate;
  // Applied for the folder alone. The child's move has to be carried out on the way, or deleting
  // Oud would take f.txt with it.
  apply_remote_item(*state_, key_of(old), 0, hydrate);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"f.txt"}));
  const auto now = inner();
  EXPECT_EQ(now.index->path_of_key(key_of(f)), "f.txt");
  EXPECT_EQ(now.index->items.count(key_of(old)), 0U);
}

TEST_F(RemoteItemsTest, AVanishedFolderWithAChangedFileIsQueuedAgainWithIt) {
  // A local folder and file the remote ones were adopted from.
  ASSERT_TRUE(shell_->create_folder("Map"));
  ASSERT_TRUE(shell_->create_file("Map/f.txt", bytes_of("inhoud")));
  const auto folder = remote_folder("Map");
  const auto f = remote_file("f.txt", "inhoud", folder);
  pull();
  // Names and content match on both sides, so the comparison adopts the local folder and file
  // instead of treating them as a conflict.
  ASSERT_TRUE(compare());
  ASSERT_EQ(identity_at("Map/f.txt")->key, key_of(f));
  // The bytes are unchanged; losing the in-sync mark is enough for the file to count as changed
  // here and be kept.
  ASSERT_TRUE(fs_->set_in_sync("Map/f.txt", win::InSyncMode{win::InSyncMode::Tag::not_in_sync}));
  // Unlike the recording version above, this one does the work: the identity on disk first, then
  // the index. If the disk write fails it returns before the index is touched, so the two do not
  // drift apart.
  state_->local_steps.apply_new_identity = [&](const std::string& path, const std::string& old_key,
                                               const std::string& new_key, const std::string& op) {
    const std::string identity = format_identity(new_key, 0);
    if (!fs_->set_identity(path, std::vector<std::uint8_t>(identity.begin(), identity.end()),
                           win::InSyncMode{win::InSyncMode::Tag::not_in_sync})) {
      return false;
    }
    return state_->with_inner([&](ProviderInner& in) {
      // Must come before the lookup below, since at() throws for a key that has no record yet.
      // Rekeying the folder also points its file's record at the new folder key.
      if (!rekey_entry(*in.index, old_key, new_key)) return false;
      in.index->items.at(new_key).pending_op = op;
      return true;
    });
  };
  trash_in_engine({f, folder});
  HydrateList hydrate;
  apply_remote_item(*state_, key_of(folder), 0, hydrate);

  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"Map", "Map/f.txt"}));
  const auto new_folder = identity_at("Map");
  const auto new_file = identity_at("Map/f.txt");
  ASSERT_TRUE(new_folder && new_file);
  EXPECT_NE(new_folder->key, key_of(folder));
  EXPECT_NE(new_file->key, key_of(f));
  const auto folder_item = facade_->item_view(new_folder->key).value();
  const auto file_item = facade_->item_view(new_file->key).value();
  ASSERT_TRUE(folder_item && file_item);
  EXPECT_EQ(folder_item->parent_key, root_key());
  // The file is created under the folder's new key, so the folder has to be queued first; the old
  // folder key belongs to a trashed item.
  EXPECT_EQ(file_item->parent_key, new_folder->key);
  // Folder and file were both queued again, yet the user gets a single notice.
  EXPECT_EQ(inner().notices, (std::vector<std::uint8_t>{kNoticeLocalVersionKept}));
}

}  // namespace
}  // namespace lockwren::provider::test
