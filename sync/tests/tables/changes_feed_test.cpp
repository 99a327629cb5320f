/*
 * Exercises the feed of changed nodes: append_feed numbers each entry with a rising cursor, and
 * read_feed returns a page of entries after a given cursor. feed_cursor gives the highest number
 * handed out, and max_feed_floor the greatest floor stored with the units. The tests cover paging,
 * rollback, the limits of stored integers and rows with damaged columns.
 */
#include <limits>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/changes_feed.hpp>
#include "local_state.hpp"

namespace lockwren::sync::changes_feed_test {
namespace {

using test::id_of;
using test::storage_text;

// SQLite stores integers as signed 64-bit values, while the feed functions take unsigned ones.
// This is the greatest number that fits both.
constexpr std::uint64_t kMaxStored = std::numeric_limits<std::int64_t>::max();

class ChangesFeed : public test::LocalStateTest {};

TEST_F(ChangesFeed, FreshFeedIsEmptyAndAppendsGetRisingCursors) {
  EXPECT_EQ(feed_cursor(db()).value(), 0u);
  EXPECT_TRUE(read_feed(db(), 0, 10).value().empty());

  auto appended = with_write_tx(store(), [](Transaction& tx) -> sqlite::Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> cursors;
    // Only the first element names std::tuple; the type of the others is deduced from it. Node 1
    // comes twice to show that entries for one node are not merged.
    for (auto [node, kind, seq] : {std::tuple{1, kFeedUpdated, 7u}, {2, kFeedDeleted, 0u}, {1, kFeedUpdated, 8u}}) {
      auto cursor = append_feed(tx.db(), id_of(0xa0), id_of(static_cast<std::uint8_t>(node)), kind, seq);
      if (!cursor) return tl::unexpected(cursor.error());
      cursors.push_back(*cursor);
    }
    return cursors;
  });
  ASSERT_TRUE(appended) << sync_error_text(appended.error());
  EXPECT_EQ(*appended, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(feed_cursor(db()).value(), 3u);

  const std::vector<FeedEntry> all = {
      {1, id_of(0xa0), id_of(1), kFeedUpdated, 7},
      {2, id_of(0xa0), id_of(2), kFeedDeleted, 0},
      {3, id_of(0xa0), id_of(1), kFeedUpdated, 8},
  };
  EXPECT_EQ(read_feed(db(), 0, 10).value(), all);
  // The second argument is exclusive and the third limits the page: after 0 with limit 2 gives
  // cursors 1 and 2.
  EXPECT_EQ(read_feed(db(), 0, 2).value(), std::vector<FeedEntry>(all.begin(), all.begin() + 2));
  EXPECT_EQ(read_feed(db(), 1, 10).value(), std::vector<FeedEntry>(all.begin() + 1, all.end()));
  EXPECT_TRUE(read_feed(db(), 3, 10).value().empty());  // an anchor at the counter has nothing after it
  EXPECT_TRUE(read_feed(db(), 4, 10).value().empty());
}

TEST_F(ChangesFeed, RolledBackAppendLeavesNoEntryAndNeverLowersTheCounter) {
  ASSERT_TRUE(append_feed(db(), id_of(1), id_of(2), kFeedUpdated, 1));
  ASSERT_TRUE(append_feed(db(), id_of(1), id_of(3), kFeedUpdated, 1));
  const std::uint64_t before = feed_cursor(db()).value();

  auto rolled_back = with_write_tx(store(), [&](Transaction& tx) -> sqlite::Result<void> {
    auto cursor = append_feed(tx.db(), id_of(1), id_of(4), kFeedUpdated, 1);
    if (!cursor) return tl::unexpected(cursor.error());
    EXPECT_EQ(*cursor, before + 1);
    return tl::unexpected(storage_error("afgebroken"));
  });
  ASSERT_FALSE(rolled_back);

  // before is 2 and the undone append got 3. The checks with GE and GT leave open whether 3 is
  // used again or skipped, but the counter may not drop below 2.
  EXPECT_GE(feed_cursor(db()).value(), before);
  EXPECT_EQ(read_feed(db(), 0, 10).value().size(), 2u);
  auto next = append_feed(db(), id_of(1), id_of(5), kFeedUpdated, 1);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, before);
  EXPECT_EQ(feed_cursor(db()).value(), *next);
}

TEST_F(ChangesFeed, SequenceNumbersAndAnchorsAboveTheSignedRangeAreRefused) {
  // One more than the limit would turn negative as a signed integer. It is refused before anything
  // is written, so the cursor stays 0.
  EXPECT_EQ(sync_error_text(append_feed(db(), id_of(1), id_of(2), kFeedUpdated, kMaxStored + 1).error()),
            storage_text("waarde buiten bereik"));
  EXPECT_EQ(feed_cursor(db()).value(), 0u);
  EXPECT_TRUE(read_feed(db(), 0, 10).value().empty());

  ASSERT_TRUE(append_feed(db(), id_of(1), id_of(2), kFeedUpdated, kMaxStored));
  EXPECT_EQ(read_feed(db(), 0, 10).value().at(0).seq, kMaxStored);

  EXPECT_EQ(sync_error_text(read_feed(db(), kMaxStored + 1, 10).error()), storage_text("waarde buiten bereik"));
  EXPECT_TRUE(read_feed(db(), kMaxStored, 10).value().empty());
}

TEST_F(ChangesFeed, DamagedRowFailsTheWholePage) {
  struct Case {
    const char* what;
    const char* values;  // folder_id, node_id, kind, seq of the third row
  };
  // Raw SQL gets past the checks of append_feed. Each row has one wrong column: its length, its
  // range or its type. The text node id is 16 characters long, so only its type is wrong.
  const Case cases[] = {
      {"negative seq", "zeroblob(16), zeroblob(16), 1, -1"},
      {"short folder id", "zeroblob(15), zeroblob(16), 1, 0"},
      {"long node id", "zeroblob(16), zeroblob(17), 1, 0"},
      {"node id as text", "zeroblob(16), '0123456789abcdef', 1, 0"},
      {"kind above 255", "zeroblob(16), zeroblob(16), 256, 0"},
      {"negative kind", "zeroblob(16), zeroblob(16), -1, 0"},
      {"kind as real", "zeroblob(16), zeroblob(16), 1.5, 0"},
      {"seq as text", "zeroblob(16), zeroblob(16), 1, 'vijf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    // A new database for each case, since a damaged row left behind would also fail the pages of
    // later cases.
    auto db = test::open_local_state(dir.path() / "feed.sqlite");
    ASSERT_TRUE(append_feed(db, id_of(1), id_of(2), kFeedUpdated, 1));
    ASSERT_TRUE(append_feed(db, id_of(1), id_of(3), kFeedUpdated, 1));
    ASSERT_TRUE(db.execute_batch(std::string("INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (") +
                                 c.values + ")"));
    auto page = read_feed(db, 0, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(sync_error_text(page.error()), storage_text("onverwachte waarde in een kolom"));
    EXPECT_EQ(read_feed(db, 0, 2).value().size(), 2u);  // the rows before it read fine on their own
  }
}

TEST_F(ChangesFeed, GreatestFloorOverAllUnits) {
  EXPECT_EQ(max_feed_floor(db()).value(), 0u);
  // A negative floor does not count: the result stays 0, the same as without units.
  test::insert_folder(db(), id_of(1), -5);
  EXPECT_EQ(max_feed_floor(db()).value(), 0u);
  test::insert_folder(db(), id_of(2), 40);
  test::insert_folder(db(), id_of(3), 7);
  EXPECT_EQ(max_feed_floor(db()).value(), 40u);
}

}  // namespace
}  // namespace lockwren::sync::changes_feed_test
