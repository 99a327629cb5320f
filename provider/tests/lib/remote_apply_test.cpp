// Placing remote items and bringing placeholders to the remote version,
// over the model and a real engine on the loopback server.
#include <lockwren/provider/remote_apply.hpp>

#include <gtest/gtest.h>

#include <lockwren/provider/deletion_requests.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_modifications.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/provider_round.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include "remote_fixture.hpp"

namespace lockwren::provider::test {
namespace {

TEST(PlacementName, TheSafeNameOrItsFirstFreeNumberedForm) {
  ProviderInner inner;
  ItemRecord root;
  root.key = "u/root";
  root.is_folder = true;
  inner.index = new_index(root);
  auto hold = [&](const std::string& key, const std::string& name, bool pending) {
    ItemRecord record;
    record.key = key;
    record.name = name;
    record.parent = "u/root";
    if (pending) record.pending_op = "7";
    ASSERT_FALSE(add_record(*inner.index, record));
  };
  hold("u/r1", "Rapport.docx", false);
  hold("u/r2", "rapport (2).docx", false);
  hold("u/p", ".profiel", false);
  hold("u/t", "archief.tar.gz", false);
  hold("u/n", "nieuw.txt", true);
  hold("u/c", "_CON.txt", false);
  struct Row {
    std::string key, name;
    std::optional<std::string> placed;
  };
  const Row rows[] = {
      {"u/x", "rapport.docx", "rapport (3).docx"},
      {"u/r1", "rapport.docx", "rapport.docx"},
      {"u/x", ".profiel", ".profiel (2)"},
      {"u/x", "archief.tar.gz", "archief.tar (2).gz"},
      {"u/x", "Nieuw.txt", std::nullopt},
      {"u/x", "CON.txt", "_CON (2).txt"},
      {"u/x", "vrij.txt", "vrij.txt"},
  };
  for (const auto& row : rows) {
    ItemInfo info;
    info.key = row.key;
    info.name = row.name;
    EXPECT_EQ(placement_name(inner, "u/root", info), row.placed) << row.name;
  }
}

class RemoteApplyTest : public RemoteFixture {
 protected:
  tl::expected<void, ProviderError> pass() {
    std::lock_guard lock(state_->apply_lock);
    return remote_pass(*state_);
  }
  // The rename callback, then the rename itself.
  void move_over(const std::string& from, const std::string& to) {
    const auto identity = shell_->state(from)->identity;
    ASSERT_FALSE(handle_rename(*state_, identity, root_, to));
    ASSERT_TRUE(shell_->rename(from, to, true));
  }
  // What the local side left to look at again.
  void look_again() {
    for (const auto& path : inner().retry_paths) handle_local_change(*state_, path, false);
  }
  // A file made at the top, queued as new and given its identity, as the
  // local side records it.
  void create_queued(const std::string& name, const std::string& content) {
    ASSERT_TRUE(shell_->create_file(name, bytes_of(content)));
    const std::filesystem::path source = a().root() / "bron";
    client::testing::write_file(source, content);
    auto queued = facade_->queue_new_file(root_key(), name, source.string(), false);
    ASSERT_TRUE(queued);
    const std::string identity = format_identity(queued->item.key, 0);
    ASSERT_TRUE(fs_->convert_to_placeholder(name, std::vector<std::uint8_t>(identity.begin(), identity.end()),
                                            win::InSyncMode{}));
  }
  // A file made here and elsewhere with the same bytes, then compared: an
  // in-sync placeholder of the item, its bytes here.
  sync::Uuid shown_with_bytes(const std::string& name, const std::string& content) {
    EXPECT_TRUE(shell_->create_file(name, bytes_of(content)));
    const auto node = remote_file(name, content);
    pull();
    EXPECT_TRUE(compare());
    return node;
  }
  // Rounds as the loop runs them: push, pull, the remote pass, the paths left.
  void rounds(int count) {
    for (int round = 0; round < count; ++round) {
      ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));
      pull();
      ASSERT_TRUE(pass());
      look_again();
    }
  }
};

TEST_F(RemoteApplyTest, ServerNamesArePlacedUnderTheirWindowsForm) {
  struct Row {
    std::string server, local;
  };
  const std::vector<Row> rows = {
      {"CON.txt", "_CON.txt"},
      {"a:b", "a_b"},
      {"punt.", "punt._"},
      {"COM\u00B9.log", "_COM\u00B9.log"},
      {std::string(300, 'l') + ".txt", std::string(236, 'l') + ".txt"},
  };
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    remote_file(row.server, "x");
    expected.push_back(row.local);
  }
  pull();
  ASSERT_TRUE(compare());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(disk_paths(), expected);
  EXPECT_TRUE(inner().retry_keys.empty());
}

TEST_F(RemoteApplyTest, ARemoteNameBesideALocalOneOfOtherCaseIsNumbered) {
  ASSERT_TRUE(compare());
  // The user's own Notities.txt, recorded by the local side.
  const std::string local_key = key_of(sync::new_random_uuid());
  place("", "Notities.txt", format_identity(local_key, 1));
  ItemRecord local;
  local.key = local_key;
  local.name = "Notities.txt";
  local.parent = root_key();
  local.version = 1;
  ASSERT_TRUE(insert_record(*state_, local));

  const auto remote = remote_file("notities.txt", "van elders");
  pull();
  ASSERT_TRUE(pass());
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"Notities.txt", "notities (2).txt"}));
  EXPECT_EQ(identity_at("notities (2).txt")->key, key_of(remote));
  EXPECT_EQ(identity_at("Notities.txt")->key, local_key);
}

// The other devices show the new file under the name the old one left; so
// must this one, whichever of the two changes it applies first.
TEST_F(RemoteApplyTest, ANumberedNameIsTakenBackWhenTheItemHoldingItLeavesIt) {
  const auto old_file = remote_file("foto.jpg", "oud");
  const auto gone = remote_file("map.txt", "weg");
  pull();
  ASSERT_TRUE(compare());
  remote_rename(old_file, "plan.md");
  const auto new_file = remote_file("foto.jpg", "nieuw");
  const auto other = remote_file("map.txt", "ander");
  trash_in_engine({gone});
  pull();
  {
    std::lock_guard lock(state_->apply_lock);
    HydrateList hydrate;
    apply_remote_item(*state_, key_of(new_file), 0, hydrate);
    apply_remote_item(*state_, key_of(other), 0, hydrate);
    ASSERT_EQ(disk_paths(), (std::vector<std::string>{"foto (2).jpg", "foto.jpg", "map (2).txt", "map.txt"}));
    apply_remote_item(*state_, key_of(gone), 0, hydrate);
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"foto.jpg", "map.txt", "plan.md"}));
  EXPECT_EQ(identity_at("foto.jpg")->key, key_of(new_file));
  EXPECT_EQ(identity_at("map.txt")->key, key_of(other));
  EXPECT_EQ(identity_at("plan.md")->key, key_of(old_file));
  EXPECT_EQ(inner().index->path_of_key(key_of(new_file)), "foto.jpg");
  EXPECT_TRUE(inner().retry_keys.empty());
}

TEST_F(RemoteApplyTest, RemoteRenamesMoveThePlaceholderOrWaitForItsPlace) {
  const auto a = remote_file("a.txt", "a");
  const auto b = remote_file("b.txt", "b");
  pull();
  ASSERT_TRUE(compare());
  ASSERT_TRUE(shell_->create_file("bezet.txt", bytes_of("van mij")));
  remote_rename(a, "A.txt");
  remote_rename(b, "bezet.txt");
  pull();
  ASSERT_TRUE(pass());
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"A.txt", "b.txt", "bezet.txt"}));
  EXPECT_EQ(identity_at("A.txt")->key, key_of(a));
  EXPECT_EQ(identity_at("A.txt")->version, facade_->item_view(key_of(a)).value()->version);
  const auto now = inner();
  EXPECT_EQ(now.index->path_of_key(key_of(a)), "A.txt");
  EXPECT_EQ(now.index->path_of_key(key_of(b)), "b.txt");
  EXPECT_EQ(now.retry_keys.count(key_of(b)), 1U);
}

TEST_F(RemoteApplyTest, ALocalFileWithTheRemoteContentBecomesItsPlaceholder) {
  ASSERT_TRUE(shell_->create_file("zelfde.txt", bytes_of("gelijke inhoud")));
  ASSERT_TRUE(shell_->create_file("anders.txt", bytes_of("mijn inhoud")));
  const auto same = remote_file("zelfde.txt", "gelijke inhoud");
  const auto other = remote_file("anders.txt", "hun inhoud");
  pull();
  ASSERT_TRUE(compare());
  EXPECT_EQ(identity_at("zelfde.txt")->key, key_of(same));
  EXPECT_FALSE(identity_at("anders.txt"));
  EXPECT_TRUE(facade_->list_upload_progress(std::nullopt).value().empty());
  const auto now = inner();
  EXPECT_EQ(now.index->path_of_key(key_of(same)), "zelfde.txt");
  EXPECT_FALSE(now.index->path_of_key(key_of(other)));
  EXPECT_EQ(now.retry_keys.count(key_of(other)), 1U);
  EXPECT_EQ(now.retry_paths.count("anders.txt"), 1U);
}

TEST_F(RemoteApplyTest, AFileSavedInPlaceOfAParkedPlaceholderTakesItsIdentity) {
  const auto a = remote_file("a.txt", "oud");
  pull();
  const std::uint64_t version = facade_->item_view(key_of(a)).value()->version;
  place("", "~$a.txt", format_identity(key_of(a), version));
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("nieuw van de bewerker")));
  ASSERT_TRUE(compare());
  EXPECT_EQ(identity_at("a.txt"), (ItemIdentity{key_of(a), version}));
  const auto now = inner();
  EXPECT_EQ(now.index->path_of_key(key_of(a)), "a.txt");
  EXPECT_EQ(now.retry_paths.count("a.txt"), 1U);
}

TEST_F(RemoteApplyTest, ANameHeldByALocalCreationOnItsWayWaits) {
  ASSERT_TRUE(compare());
  ItemRecord local;
  local.key = key_of(sync::new_random_uuid());
  local.name = "plan.txt";
  local.parent = root_key();
  local.pending_op = "41";
  place("", "plan.txt", format_identity(local.key, 0));
  ASSERT_TRUE(insert_record(*state_, local));
  const auto remote = remote_file("Plan.txt", "p");
  pull();
  HydrateList hydrate;
  apply_remote_item(*state_, key_of(remote), 0, hydrate);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(inner().retry_keys.count(key_of(remote)), 1U);
}

TEST_F(RemoteApplyTest, NewRemoteContentForAnEditedPlaceholderIsLeftToTheLocalSide) {
  const auto a = remote_file("a.txt", "oud");
  pull();
  ASSERT_TRUE(compare());
  const std::uint64_t before = identity_at("a.txt")->version;
  ASSERT_TRUE(fs_->set_in_sync("a.txt", win::InSyncMode{win::InSyncMode::Tag::not_in_sync}));
  remote_modify(a, "nieuw van elders");
  pull();
  ASSERT_TRUE(pass());
  EXPECT_EQ(identity_at("a.txt")->version, before);
  const auto now = inner();
  EXPECT_EQ(now.index->items.at(key_of(a)).version, before);
  EXPECT_EQ(now.retry_paths.count("a.txt"), 1U);
}

TEST_F(RemoteApplyTest, NewRemoteContentForAKeptLocalFileIsDroppedAndFetchedAgain) {
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("oud")));
  const auto a = remote_file("a.txt", "oud");
  pull();
  ASSERT_TRUE(facade_->set_node_policy(key_of(a), 1));
  ASSERT_TRUE(compare());
  ASSERT_TRUE(shell_->state("a.txt")->hydrated);
  remote_modify(a, "nieuw van elders");
  pull();
  hydrated_.clear();
  ASSERT_TRUE(pass());
  const auto info = facade_->item_view(key_of(a)).value();
  EXPECT_EQ(identity_at("a.txt")->version, info->version);
  EXPECT_FALSE(shell_->state("a.txt")->hydrated);
  EXPECT_EQ(shell_->state("a.txt")->size, 16);
  EXPECT_FALSE(info->materialized);
  EXPECT_EQ(hydrated_, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(inner().index->items.at(key_of(a)).content_hash, info->content_hash);
}

// A newer version that arrives while the file is being edited here waits
// for the local side; once the edit has gone out as a conflict copy, the
// file itself takes the newer version.
TEST_F(RemoteApplyTest, AnEditThatLostToANewerVersionLeavesTheFileToTheWinner) {
  const auto a = shown_with_bytes("a.txt", "oud");
  const std::string key = key_of(a);
  ASSERT_TRUE(shell_->write("a.txt", 3, bytes_of(" en van hier")));
  remote_modify(a, "nieuw van elders");
  pull();
  ASSERT_TRUE(pass());
  ASSERT_EQ(inner().retry_paths.count("a.txt"), 1U);
  record_local_modification(*state_, "a.txt", inner().index->items.at(key));
  ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));
  pull();
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());

  const auto info = facade_->item_view(key).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(identity_at("a.txt")->version, info->version);
  EXPECT_EQ(inner().index->items.at(key).version, info->version);
  EXPECT_EQ(shell_->state("a.txt")->size, 16);
  const auto paths = disk_paths();
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(paths[0].rfind("a (conflict van ", 0), 0U) << paths[0];
}

// The file written here again with the bytes it had, while the other
// device renamed it: nothing goes out, and the rename still reaches the file.
TEST_F(RemoteApplyTest, AFileRewrittenWithItsOwnBytesStillFollowsARenameFromElsewhere) {
  const auto r = shown_with_bytes("Rapport 2024.docx", "zelfde");
  const std::string key = key_of(r);
  ASSERT_TRUE(shell_->truncate("Rapport 2024.docx", 0));
  ASSERT_TRUE(shell_->write("Rapport 2024.docx", 0, bytes_of("zelfde")));
  remote_rename(r, "caf\u00e9.txt");
  pull();
  record_local_modification(*state_, "Rapport 2024.docx", inner().index->items.at(key));
  ASSERT_TRUE(pass());

  EXPECT_EQ(disk_paths(), std::vector<std::string>{"caf\u00e9.txt"});
  const auto info = facade_->item_view(key).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(identity_at("caf\u00e9.txt").value_or(ItemIdentity{}), (ItemIdentity{key, info->version}));
  EXPECT_TRUE(facade_->list_upload_progress(std::nullopt).value().empty());
}

// A deletion queued against a version older than the engine already knows
// (the file's new content; the folder's new name) is turned down by the push; with
// nothing newer to come from the feed, what the server keeps is placed back,
// and stays once it is.
class TurnedDownDeletionTest : public RemoteApplyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TurnedDownDeletionTest, WhatTheServerKeepsIsPlacedBack) {
  const bool folder = GetParam();
  std::optional<sync::Uuid> map;
  if (folder) map = remote_folder("Map");
  const auto a = remote_file("a.txt", "oud", map);
  const std::string top = folder ? "Map" : "a.txt";
  const std::string file = folder ? "Map/a.txt" : "a.txt";
  pull();
  ASSERT_TRUE(compare());
  const auto identity = shell_->state(top)->identity;
  if (folder) {
    remote_rename(*map, "Andere map");
  } else {
    remote_modify(a, "nieuw van elders");
  }
  pull();
  // The feed's entry for the new version was read before the deletion.
  std::string cursor = inner().changes_cursor.value();
  for (bool more = true; more;) {
    auto page = facade_->changes_since(cursor, 500).value();
    cursor = page.next_cursor;
    more = page.more;
  }
  state_->with_inner([&](ProviderInner& in) { in.changes_cursor = cursor; });
  ASSERT_TRUE(shell_->remove(file));
  if (folder) {
    ASSERT_TRUE(shell_->remove(top));
  }
  ASSERT_EQ(handle_delete_request(*state_, identity, root_ + "/" + top), std::nullopt);
  ASSERT_FALSE(inner().index->items.count(key_of(a)));

  send_units(*state_, {});
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());

  const auto info = facade_->item_view(key_of(a)).value();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->trashed);
  const std::string placed_file = folder ? "Andere map/a.txt" : "a.txt";
  ASSERT_TRUE(identity_at(placed_file));
  EXPECT_EQ(identity_at(placed_file)->key, key_of(a));
  EXPECT_EQ(identity_at(placed_file)->version, info->version);
  const std::vector<std::string> placed = folder ? std::vector<std::string>{"Andere map", "Andere map/a.txt"}
                                                 : std::vector<std::string>{"a.txt"};
  EXPECT_EQ(disk_paths(), placed);
  EXPECT_TRUE(inner().retry_keys.empty());
}

INSTANTIATE_TEST_SUITE_P(FileOrFolder, TurnedDownDeletionTest, ::testing::Bool());

// A file moved over b.txt here, the move not recorded yet, when b.txt
// changes elsewhere: what arrives does not act on the moved file. A newer
// version waits until the move is recorded; the moved file's bytes then go
// out as b's conflict copy and b.txt takes the newer version. A removal of
// b leaves the moved file, which goes out under b's name. Either way a.txt
// is gone on the server as it is here.
class MovedOverHereTest : public RemoteApplyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedOverHereTest, WhatArrivesForTheFileMovedOverWaitsForTheMove) {
  const bool removed = GetParam();
  auto key_at = [&](const std::string& path) {
    auto shown = identity_at(path);
    return shown ? shown->key : std::string();
  };
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("van a")));
  const auto a = remote_file("a.txt", "van a");
  const auto b = remote_file("b.txt", "oud van b");
  pull();
  ASSERT_TRUE(compare());
  ASSERT_NO_FATAL_FAILURE(move_over("a.txt", "b.txt"));
  if (removed) {
    trash_in_engine({b});
    HydrateList hydrate;
    apply_remote_item(*state_, key_of(b), 0, hydrate);
  } else {
    remote_modify(b, "nieuw van b");
    pull();
    ASSERT_TRUE(pass());
  }
  EXPECT_EQ(key_at("b.txt"), key_of(a));

  look_again();
  ASSERT_NO_FATAL_FAILURE(rounds(3));
  const auto paths = disk_paths();
  if (removed) {
    EXPECT_EQ(paths, std::vector<std::string>{"b.txt"});
    const auto moved = facade_->item_view(key_of(a)).value();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->trashed);
    EXPECT_EQ(moved->name, "b.txt");
    EXPECT_EQ(key_at("b.txt"), key_of(a));
  } else {
    EXPECT_TRUE(facade_->item_view(key_of(a)).value()->trashed);
    ASSERT_EQ(paths.size(), 2U) << ::testing::PrintToString(paths);
    EXPECT_EQ(paths[0].rfind("b (conflict van ", 0), 0U) << paths[0];
    EXPECT_EQ(key_at("b.txt"), key_of(b));
    EXPECT_EQ(identity_at("b.txt").value_or(ItemIdentity{}).version, facade_->item_view(key_of(b)).value()->version);
  }
}

INSTANTIATE_TEST_SUITE_P(RemovedElsewhere, MovedOverHereTest, ::testing::Bool());

// A file moved over b.txt here, its identity write still waiting, while the
// other device renames b to B.txt and changes it: the moved file's bytes go
// out as b's conflict copy, and B.txt takes b's newer version and keeps it;
// the waiting write does not put the version it replaced back.
TEST_F(RemoteApplyTest, AFileMovedOverOneRenamedElsewhereKeepsItsNewerVersionUnderTheNewName) {
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("van a")));
  remote_file("a.txt", "van a");
  const auto b = remote_file("b.txt", "oud van b");
  pull();
  ASSERT_TRUE(compare());
  ASSERT_NO_FATAL_FAILURE(move_over("a.txt", "b.txt"));
  look_again();
  remote_rename(b, "B.txt");
  remote_modify(b, "nieuw van b");
  ASSERT_NO_FATAL_FAILURE(rounds(3));

  const auto paths = disk_paths();
  ASSERT_EQ(paths.size(), 2U) << ::testing::PrintToString(paths);
  EXPECT_EQ(paths[0].rfind("B (conflict van ", 0), 0U) << paths[0];
  EXPECT_EQ(paths[1], "B.txt");
  const auto info = facade_->item_view(key_of(b)).value();
  ASSERT_TRUE(info);
  const auto shown = identity_at("B.txt").value_or(ItemIdentity{});
  EXPECT_EQ(shown.key, key_of(b));
  EXPECT_EQ(shown.version, info->version);
}

// A file moved over another here while the other device moved the replaced
// file over the moved one: the moved one lives on there with that device's
// bytes, and the replaced one goes. This device's change of the replaced
// file goes out as a new item; the moved file here becomes that item, under
// the name it was given here, with no copy beside it. Also when the moved
// one comes back here while the moved file is held open, so that its new
// identity cannot be written yet: the file is no copy of the one that came
// back, and nothing is queued for it meanwhile.
class MovedOverOneMovedAwayTest : public RemoteApplyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedOverOneMovedAwayTest, TheMovedFileBecomesTheItemItsChangeWentOutAs) {
  const bool held = GetParam();
  ASSERT_TRUE(shell_->create_file("plan.md", bytes_of("van a")));
  const auto moved = remote_file("plan.md", "van a");
  const auto replaced = remote_file("Rapport 2024.docx", "oud van b");
  pull();
  ASSERT_TRUE(compare());
  ASSERT_NO_FATAL_FAILURE(move_over("plan.md", "rapport 2024.docx"));
  // The replacement is queued; its identity write waits for the next look.
  look_again();
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(b().engine_ptr())));
  b().pull(unit_);
  b().modify(unit_, moved, "plan.md", "nieuw van b");
  b().remove(unit_, replaced);
  b().push(unit_);
  pull();
  if (held) {
    ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));
    pull();
    auto hold = shell_->hold_open("rapport 2024.docx", cf::kFileGenericRead, cf::kFileShareRead);
    ASSERT_TRUE(hold);
    ASSERT_TRUE(pass());
    ASSERT_EQ(identity_at("plan.md").value_or(ItemIdentity{}).key, key_of(moved));
    for (int look = 0; look < 3; ++look) look_again();
    for (const auto& op : facade_->list_upload_progress(std::nullopt).value_or(std::vector<ffi::UploadProgressEntry>{})) {
      EXPECT_NE(op.kind, static_cast<std::uint8_t>(sync::OpKind::CreateFile));
    }
  }
  ASSERT_NO_FATAL_FAILURE(rounds(4));
  ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));

  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"plan.md", "rapport 2024.docx"}));
  const auto shown = identity_at("rapport 2024.docx");
  ASSERT_TRUE(shown);
  const auto info = facade_->item_view(shown->key).value();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->trashed);
  EXPECT_EQ(info->name, "rapport 2024.docx");
  EXPECT_EQ(info->size, 5U);
  EXPECT_EQ(identity_at("plan.md").value_or(ItemIdentity{}).key, key_of(moved));
  EXPECT_EQ(inner().index->path_of_key(shown->key), "rapport 2024.docx");
  // Nothing left to send; at most this device's removal of the moved file,
  // lost to the newer version, is shown as such.
  const auto left = facade_->list_upload_progress(std::nullopt).value();
  for (const auto& op : left) {
    EXPECT_EQ(op.item_key, key_of(moved));
    EXPECT_EQ(op.state, static_cast<std::uint8_t>(sync::OpState::conflict));
  }
}

INSTANTIATE_TEST_SUITE_P(HeldOpen, MovedOverOneMovedAwayTest, ::testing::Bool());

// Both devices made a file of one name: the other's comes first, this one's
// goes out as a conflict copy and leaves the name to the other's.
TEST_F(RemoteApplyTest, ACreationThatLostItsNameEndsAsTheConflictCopy) {
  ASSERT_NO_FATAL_FAILURE(create_queued("n.txt", "van hier"));
  ASSERT_TRUE(compare());
  const auto theirs = remote_file("n.txt", "van elders");
  ASSERT_TRUE(push_unit(*state_, ffi::format_unit_key(unit_)));
  pull();
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  const auto paths = disk_paths();
  ASSERT_EQ(paths.size(), 2U) << paths.size();
  EXPECT_EQ(paths[0].rfind("n (conflict van ", 0), 0U) << paths[0];
  EXPECT_EQ(paths[1], "n.txt");
  EXPECT_EQ(identity_at("n.txt")->key, key_of(theirs));
  const auto now = inner();
  for (const auto& [key, record] : now.index->items) EXPECT_FALSE(record.pending_op) << record.name;
}

// A file made here under the name another device just gave an item with the
// same bytes, that item already placed here under its old name: the creation
// is dropped as the item itself, so the file becomes that item, once, and the
// old name goes.
TEST_F(RemoteApplyTest, ACreationDroppedForAnItemWithItsBytesBecomesThatItem) {
  const auto theirs = remote_file("oud.bin", "zelfde");
  pull();
  ASSERT_TRUE(compare());
  ASSERT_NO_FATAL_FAILURE(create_queued("x", "zelfde"));
  ASSERT_TRUE(compare());
  remote_rename(theirs, "x");
  rounds(3);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(identity_at("x")->key, key_of(theirs));
  const auto now = inner();
  for (const auto& [key, record] : now.index->items) EXPECT_FALSE(record.pending_op) << record.name;
  auto ops = sync::with_read_tx(*a().engine().store, [](sync::Transaction& tx) {
    return tx.db().query_one<std::int64_t>("SELECT COUNT(*) FROM outbox");
  });
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, 1) << "the creation was queued again";
}

}  // namespace
}  // namespace lockwren::provider::test
