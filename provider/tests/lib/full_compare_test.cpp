// The full comparison of the remote tree with the disk, over the model and
// a real engine on the loopback server.
#include <lockwren/provider/full_compare.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include "remote_fixture.hpp"

namespace lockwren::provider::test {
namespace {

class FullCompareTest : public RemoteFixture {
 protected:
  std::uint64_t version_of(const sync::Uuid& node) { return facade_->item_view(key_of(node)).value()->version; }

  void set_engine_meta(std::string_view key, std::string_view value) {
    auto set = sync::with_write_tx(*a().engine().store,
                                   [&](sync::Transaction& tx) { return sync::set_meta(tx.db(), key, value); });
    ASSERT_TRUE(set);
  }

  // The engine leaves the item in its trash and notes it in the feed, as a
  // pull of its removal does.
  void remove_in_engine(const sync::Uuid& node) {
    auto done = sync::with_write_tx(*a().engine().store, [&](sync::Transaction& tx) -> sync::sqlite::Result<void> {
      auto trashed = tx.db().execute("UPDATE nodes SET trashed = 1 WHERE folder_id = ?1 AND node_id = ?2",
                                     {unit_, node});
      if (!trashed) return tl::unexpected(trashed.error());
      auto noted = sync::append_feed(tx.db(), unit_, node, sync::kFeedDeleted, 0);
      if (!noted) return tl::unexpected(noted.error());
      return {};
    });
    ASSERT_TRUE(done);
  }

  // A remote pass of one feed entry a page whose anchor expires after the
  // first page; `between` runs there too. Gives the pages read.
  int pass_expiring_after_first_page(tl::expected<void, ProviderError>& result,
                                     const std::function<void()>& between = {}) {
    int pages = 0;
    std::lock_guard lock(state_->apply_lock);
    result = remote_pass(*state_, 1, [&] {
      if (++pages == 1) {
        set_engine_meta(sync::kAnchorGenerationKey, "vernieuwd");
        if (between) between();
      }
    });
    return pages;
  }
};

class FullCompareWithoutRootTest : public RemoteFixture {
 protected:
  FullCompareWithoutRootTest() { with_root_ = false; }
};

TEST_F(FullCompareWithoutRootTest, WithoutTheRootFolderNothingChanges) {
  state_->with_inner([](ProviderInner& in) { in.changes_cursor = "oud:1"; });
  auto done = compare();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ProviderErrorKind::not_ready);
  // Through the remote pass too: the expired anchor's comparison cannot
  // run, so the old cursor stays and nothing is applied.
  std::lock_guard lock(state_->apply_lock);
  auto pass = remote_pass(*state_);
  EXPECT_FALSE(pass);
  const auto now = inner();
  EXPECT_FALSE(now.index);
  EXPECT_EQ(now.changes_cursor, "oud:1");
  EXPECT_TRUE(disk_paths().empty());
}

TEST_F(FullCompareTest, AnEmptyFolderGetsAPlaceholderForEveryRemoteItem) {
  const auto docs = remote_folder("Docs");
  const auto a = remote_file("a.txt", "aaa", docs);
  const auto b = remote_file("b.txt", "bb");
  pull();
  const std::string anchor = facade_->changes_feed_cursor().value();
  ASSERT_TRUE(compare());

  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"Docs", "Docs/a.txt", "b.txt"}));
  EXPECT_EQ(identity_at("Docs/a.txt"), (ItemIdentity{key_of(a), version_of(a)}));
  EXPECT_EQ(identity_at("b.txt"), (ItemIdentity{key_of(b), version_of(b)}));
  EXPECT_EQ(shell_->state("Docs/a.txt")->size, 3);
  const auto now = inner();
  EXPECT_EQ(now.index->path_of_key(key_of(a)), "Docs/a.txt");
  EXPECT_EQ(now.changes_cursor, anchor);
  EXPECT_TRUE(now.unmatched_placeholders.empty());
  // The local pass saw every item, each folder before its contents.
  ASSERT_EQ(local_changes_.size(), 3U);
  EXPECT_LT(std::find(local_changes_.begin(), local_changes_.end(), "Docs") - local_changes_.begin(),
            std::find(local_changes_.begin(), local_changes_.end(), "Docs/a.txt") - local_changes_.begin());
}

TEST_F(FullCompareTest, AUnitShownInsideItselfIsEnteredOnce) {
  const auto docs = remote_folder("Docs");
  remote_file("a.txt", "a", docs);
  const auto mirror = remote_folder("Spiegel", docs);
  pull();
  // Make the folder a mount point of its own unit.
  auto made = sync::with_write_tx(*a().engine().store, [&](sync::Transaction& tx) {
    return tx.db().execute("UPDATE nodes SET mount = ?1 WHERE folder_id = ?1 AND node_id = ?2", {unit_, mirror});
  });
  ASSERT_TRUE(made);
  auto shown = facade_->list_children(key_of(mirror));
  ASSERT_TRUE(shown);
  ASSERT_FALSE(shown->empty());  // it shows the root's children again

  ASSERT_TRUE(compare());
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"Docs", "Docs/Spiegel", "Docs/a.txt"}));
  EXPECT_EQ(inner().index->items.size(), 4U);
}

TEST_F(FullCompareTest, PlaceholdersOnDiskAreClaimedByTheirItems) {
  const auto a = remote_file("a.txt", "aaa");
  pull();
  const std::string identity = format_identity(key_of(a), version_of(a));
  struct Row {
    std::string label;
    std::vector<std::string> placed;  // names carrying the item's identity
    std::vector<std::string> disk;
    std::optional<std::string> path;  // the item's place in the index
  };
  const std::vector<Row> rows = {
      {"a copy beside the item's own placeholder stays unclaimed",
       {"kopie.txt", "a.txt"},
       {"a.txt", "kopie.txt"},
       "a.txt"},
      {"a user's rename is left to the local pass", {"eigen naam.txt"}, {"eigen naam.txt"}, std::nullopt},
      {"a name differing only in case is renamed in place", {"A.TXT"}, {"a.txt"}, "a.txt"},
      {"a placeholder set aside under a temporary name goes back", {"~$a.txt"}, {"a.txt"}, "a.txt"},
      {"a numbered form of the name moves to the name", {"a (2).txt"}, {"a.txt"}, "a.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto old = disk_paths();
    for (auto it = old.rbegin(); it != old.rend(); ++it) ASSERT_TRUE(shell_->remove(*it)) << *it;
    for (const auto& name : row.placed) place("", name, identity);
    local_changes_.clear();
    ASSERT_TRUE(compare());
    EXPECT_EQ(disk_paths(), row.disk);
    const auto now = inner();
    EXPECT_EQ(now.index->path_of_key(key_of(a)), row.path);
    EXPECT_TRUE(now.parked_items.empty() || row.placed.front() != "~$a.txt");
    std::sort(local_changes_.begin(), local_changes_.end());
    EXPECT_EQ(local_changes_, row.disk);
  }
}

TEST_F(FullCompareTest, APlaceholderOfAnItemTheEngineDoesNotHaveIsLeftToTheLocalPass) {
  place("", "weg.txt", format_identity(key_of(sync::new_random_uuid()), 3));
  ASSERT_TRUE(compare());
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"weg.txt"}));
  EXPECT_EQ(inner().index->items.size(), 1U);
  EXPECT_EQ(local_changes_, (std::vector<std::string>{"weg.txt"}));
}

TEST_F(FullCompareTest, PinnedFilesAreFetchedOrTheirPinCheckedAgainstThePolicy) {
  const auto kept = remote_file("bewaard.txt", "k");
  const auto inherited = remote_file("geerfd.txt", "i");
  pull();
  ASSERT_TRUE(facade_->set_node_policy(key_of(kept), 1));
  ASSERT_TRUE(compare());
  ASSERT_TRUE(shell_->pin("bewaard.txt"));
  ASSERT_TRUE(shell_->pin("geerfd.txt"));
  (void)inherited;
  hydrated_.clear();
  pin_changes_.clear();
  ASSERT_TRUE(compare());
  EXPECT_EQ(hydrated_, (std::vector<std::string>{"bewaard.txt"}));
  EXPECT_EQ(pin_changes_, (std::vector<std::string>{"geerfd.txt"}));
}

TEST_F(FullCompareTest, AfterAnExpiredAnchorTheCursorIsTheComparisonsAnchor) {
  remote_file("a.txt", "a");
  pull();
  state_->with_inner([](ProviderInner& in) { in.changes_cursor = "verlopen:7"; });
  const std::string anchor = facade_->changes_feed_cursor().value();
  {
    std::lock_guard lock(state_->apply_lock);
    ASSERT_TRUE(remote_pass(*state_));
  }
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(inner().changes_cursor, anchor);
  // The next round reads the feed from there instead of comparing again.
  const auto b = remote_file("b.txt", "b");
  pull();
  local_changes_.clear();
  {
    std::lock_guard lock(state_->apply_lock);
    ASSERT_TRUE(remote_pass(*state_));
  }
  EXPECT_TRUE(local_changes_.empty());
  EXPECT_EQ(identity_at("b.txt")->key, key_of(b));
  EXPECT_EQ(inner().changes_cursor, facade_->changes_feed_cursor().value());
}

TEST_F(FullCompareTest, AnAnchorExpiringAfterTheFirstPageAppliesNoneOfItAndComparesInstead) {
  const auto gone = remote_file("weg.txt", "w");
  remote_file("blijft.txt", "b");
  pull();
  ASSERT_TRUE(compare());
  const std::string before = inner().changes_cursor.value();
  // Page one removes weg.txt, the pages after it bring nieuw.txt.
  remove_in_engine(gone);
  const auto fresh = remote_file("nieuw.txt", "n");
  pull();
  local_changes_.clear();
  tl::expected<void, ProviderError> result;
  EXPECT_EQ(pass_expiring_after_first_page(result), 1);
  ASSERT_TRUE(result);
  // The first page's removal was dropped: the comparison leaves the
  // placeholder of an item the engine no longer shows to the local pass.
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"blijft.txt", "nieuw.txt", "weg.txt"}));
  EXPECT_EQ(identity_at("nieuw.txt")->key, key_of(fresh));
  std::sort(local_changes_.begin(), local_changes_.end());
  EXPECT_EQ(local_changes_, (std::vector<std::string>{"blijft.txt", "nieuw.txt", "weg.txt"}));
  // The cursor is the comparison's, under the new generation.
  const std::string after = inner().changes_cursor.value();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, facade_->changes_feed_cursor().value());
  EXPECT_EQ(after.rfind("vernieuwd:", 0), 0U);
  // A later round reads the feed from there.
  const auto later = remote_file("later.txt", "l");
  pull();
  local_changes_.clear();
  {
    std::lock_guard lock(state_->apply_lock);
    ASSERT_TRUE(remote_pass(*state_, 1));
  }
  EXPECT_TRUE(local_changes_.empty());
  EXPECT_EQ(identity_at("later.txt")->key, key_of(later));
}

TEST_F(FullCompareTest, AnAnchorExpiringMidPassWhileNoComparisonCanRunAppliesNothingAndKeepsTheCursor) {
  const auto gone = remote_file("weg.txt", "w");
  pull();
  ASSERT_TRUE(compare());
  const std::string before = inner().changes_cursor.value();
  auto stored = sync::with_read_tx(*a().engine().store,
                                   [](sync::Transaction& tx) { return sync::get_meta(tx.db(), "root_folder"); });
  ASSERT_TRUE(stored && *stored);
  const std::string root_folder = **stored;
  remove_in_engine(gone);
  const auto fresh = remote_file("nieuw.txt", "n");
  pull();
  tl::expected<void, ProviderError> result;
  // The engine shows no root folder for the moment: the comparison cannot run.
  EXPECT_EQ(pass_expiring_after_first_page(result, [&] { set_engine_meta("root_folder", "-"); }), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProviderErrorKind::not_ready);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"weg.txt"}));
  EXPECT_EQ(inner().changes_cursor, before);
  // Once the root is back, the next round finds the cursor expired and
  // compares everything.
  set_engine_meta("root_folder", root_folder);
  {
    std::lock_guard lock(state_->apply_lock);
    ASSERT_TRUE(remote_pass(*state_, 1));
  }
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"nieuw.txt", "weg.txt"}));
  EXPECT_EQ(identity_at("nieuw.txt")->key, key_of(fresh));
  EXPECT_EQ(inner().changes_cursor, facade_->changes_feed_cursor().value());
}

}  // namespace
}  // namespace lockwren::provider::test
