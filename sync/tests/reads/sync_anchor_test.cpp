// The provider's sync anchor: its generation and cursor read together, and
// pages of the changes feed after it.
#include "reads/sync_anchor.hpp"

#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/meta.hpp>

#include "local_state.hpp"

namespace lockwren::sync::sync_anchor_test {
namespace {

using test::id_of;

// Fixes the generation to a known text before each test, so the cases can write anchors out as
// literals such as gen:3.
class SyncAnchorTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    ASSERT_TRUE(set_meta(db(), "anchor_generation", "gen"));
  }
  // Adds one feed row per step, so the counter rises by n. The first, fourth, seventh and so on
  // are deletions. Node ids repeat after 250 rows, which does not merge entries.
  void append(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(append_feed(db(), id_of(0x40), id_of(static_cast<std::uint8_t>(i % 250)),
                              i % 3 == 0 ? kFeedDeleted : kFeedUpdated, static_cast<std::uint64_t>(i + 1)));
    }
  }
};

// An anchor is the generation, a colon and an unsigned decimal number that may have a plus sign.
// The largest 64-bit value is accepted, and one more is refused and does not wrap to 0.
TEST_F(SyncAnchorTest, TheAnchorTextParsesOnlyForItsOwnGeneration) {
  struct Case {
    const char* anchor;
    std::optional<std::uint64_t> cursor;
  } cases[] = {
      {"gen:0", 0},
      {"gen:+12", 12},
      {"gen:18446744073709551615", 18446744073709551615ull},
      {"gen", {}},
      {"oud:12", {}},
      {"gen:", {}},
      {"gen:+", {}},
      {"gen:-1", {}},
      {"gen:12a", {}},
      {"gen:1 2", {}},
      {"gen:18446744073709551616", {}},
      {"gen::12", {}},
      {":12", {}},
      {"gen2:12", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    auto cursor = parse_sync_anchor(store(), c.anchor);
    if (c.cursor) {
      ASSERT_TRUE(cursor) << sync_error_text(cursor.error());
      EXPECT_EQ(*cursor, *c.cursor);
    } else {
      ASSERT_FALSE(cursor);
      EXPECT_EQ(cursor.error(), SyncError(SyncError::AnchorExpired{}));
    }
  }
  // Without a stored generation the text cannot be judged, so the result is a storage error and
  // not an expired anchor.
  ASSERT_TRUE(db().execute("DELETE FROM meta WHERE key = 'anchor_generation'"));
  auto missing = parse_sync_anchor(store(), "gen:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(sync_error_text(missing.error()), test::storage_text("geen ankergeneratie"));
}

TEST_F(SyncAnchorTest, TheCurrentAnchorPairsTheGenerationWithTheCounter) {
  auto empty = read_sync_anchor(store());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "gen:0");
  append(7);
  auto now = read_sync_anchor(store());
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, "gen:7");
  EXPECT_EQ(parse_sync_anchor(store(), *now), 7u);
}

TEST_F(SyncAnchorTest, PagesFollowTheAnchor) {
  append(1001);
  struct Case {
    std::uint32_t asked;
    std::size_t rows;
    // The size asked for is held between 1 and 500: 0 still gives one row, and 10,000 gives 500.
    // After cursor 3 there are 998 rows left, so more is true throughout.
    bool more;
  } cases[] = {{0, 1, true}, {1, 1, true}, {500, 500, true}, {501, 500, true}, {10'000, 500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto page = read_feed_page(store(), "gen:3", c.asked);
    ASSERT_TRUE(page) << sync_error_text(page.error());
    ASSERT_EQ(page->entries.size(), c.rows);
    EXPECT_EQ(page->more, c.more);
    EXPECT_EQ(page->entries.front().cursor, 4u);
    // The page's cursor is that of its last entry, 503 for a full page, and the next page starts
    // after it.
    EXPECT_EQ(page->cursor, 3u + c.rows);
    EXPECT_EQ(page->entries.front().kind, kFeedDeleted) << "the fourth entry was a deletion";
  }
  auto last = read_feed_page(store(), "gen:1000", 500);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->entries.size(), 1u);
  EXPECT_FALSE(last->more);
  // At the end of the feed the page is empty and hands back the cursor it was given, so the caller
  // keeps its place.
  auto end = read_feed_page(store(), "gen:1001", 500);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->entries.empty());
  EXPECT_EQ(end->cursor, 1001u);
  EXPECT_FALSE(end->more);
}

TEST_F(SyncAnchorTest, AnAnchorOutsideTheFeedIsExpired) {
  append(10);
  // Gives the unit a feed floor of 5. Ten entries exist, so cursors from 5 to 10 can be served.
  test::insert_folder(db(), id_of(0x41), 5);
  struct Case {
    const char* name;
    const char* anchor;
  } cases[] = {
      {"below the highest feed floor", "gen:4"},
      {"above the counter", "gen:11"},
      {"another generation", "vorige:6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = read_feed_page(store(), c.anchor, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), SyncError(SyncError::AnchorExpired{}));
  }
  // The floor itself is still valid: after 5 come entries 6 to 10.
  auto at_floor = read_feed_page(store(), "gen:5", 10);
  ASSERT_TRUE(at_floor);
  EXPECT_EQ(at_floor->entries.size(), 5u);
}

}  // namespace
}  // namespace lockwren::sync::sync_anchor_test
