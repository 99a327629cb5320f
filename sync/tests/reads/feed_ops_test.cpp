// Item flags, the refresh lease release and the provider's feed pages, each
// in its own transaction on a real database.
#include <lockwren/sync/reads/feed_ops.hpp>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::feed_ops_test {
namespace {

using test::id_of;
using test::insert_folder;
using test::insert_node;

// Each test starts from one unit holding one node at version 9, with no policy stored. Because the
// nodes table has a single row, the queries below can read a column without naming the node.
class FeedOpsTest : public test::LocalStateTest {
 protected:
  // The base SetUp goes first because the inserts that follow need its database.
  void SetUp() override {
    LocalStateTest::SetUp();
    insert_folder(db(), unit_);
    insert_node(db(), unit_, node_, std::nullopt, 1, false, std::nullopt, 9);
  }
  std::int64_t feed_rows() { return *db().query_one<std::int64_t>("SELECT count(*) FROM changes_feed"); }
  // Adds rows through append_feed, so the feed counter moves along with them: after append(600)
  // the highest valid cursor is 600. The return type is void because ASSERT_TRUE requires that.
  void append(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(append_feed(db(), unit_, node_, kFeedUpdated, 1));
  }
  Uuid unit_ = id_of(0x11);
  Uuid node_ = id_of(0x21);
};

TEST_F(FeedOpsTest, APolicyChangeWritesOneFeedRowAtTheNodesVersion) {
  using Policy = std::optional<std::uint8_t>;
  struct Step {
    Policy policy;
    bool fed;
  };
  // The steps build on each other. Starting from no policy, clearing it changes nothing, 2 is a
  // change, 2 again is not, 1 is, and going back to none is one as well, so the feed ends with 3
  // rows. A row is written for a real change, not for each call.
  const Step steps[] = {
      {std::nullopt, false}, {Policy(2), true}, {Policy(2), false}, {Policy(1), true}, {std::nullopt, true}};
  std::int64_t expected_rows = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE(set_node_policy(store(), unit_, node_, step.policy));
    expected_rows += step.fed ? 1 : 0;
    EXPECT_EQ(feed_rows(), expected_rows);
    EXPECT_EQ(*db().query_one<std::optional<std::int64_t>>("SELECT policy FROM nodes"), step.policy);
  }
  // The feed rows carry the node's own version, 9. A local policy change does not invent a higher
  // sequence number.
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT max(seq) FROM changes_feed"), 9);
  auto missing = set_node_policy(store(), unit_, id_of(0x99), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SyncError(SyncError::NotFound{}));
}

TEST_F(FeedOpsTest, MaterializedFlagAnswersWhetherARowChanged) {
  EXPECT_EQ(set_node_materialized(store(), unit_, node_, true), true);
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT materialized FROM nodes"), 1);
  // An unknown node is answered with false and not with an error, unlike set_node_policy, which
  // gives NotFound. The flag also stays out of the feed, as the row count of 0 shows.
  EXPECT_EQ(set_node_materialized(store(), unit_, id_of(0x99), true), false);
  EXPECT_EQ(feed_rows(), 0);
}

TEST_F(FeedOpsTest, TheRefreshLeaseIsReleasedOnlyByItsHolder) {
  ASSERT_TRUE(db().execute("INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, 'ander-1', 5)"));
  // Releasing a lease that someone else holds succeeds but leaves the row in place, so the result
  // alone does not tell whether a lease was given up.
  ASSERT_TRUE(release_refresh_lease(store(), "ik-2"));
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT count(*) FROM refresh_lease"), 1);
  ASSERT_TRUE(release_refresh_lease(store(), "ander-1"));
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT count(*) FROM refresh_lease"), 0);
}

TEST_F(FeedOpsTest, FeedPagesAreBoundedAndExpiredCursorsAreTold) {
  append(600);
  struct Case {
    const char* name;
    std::uint64_t cursor;
    std::uint32_t page;
    std::size_t rows;
    std::uint64_t next;
    bool more;
  };
  // The page size is held between 1 and 500. Cursor 590 with page 20 finds rows 591 to 600, so 10
  // rows and a next cursor of 600. Cursor 580 with page 20 fills its page exactly and still has
  // more set to false, so a full page does not by itself mean that more follows. At 600 nothing is
  // left and the cursor stays where it is.
  const Case cases[] = {
      {"page 0 reads one", 0, 0, 1, 1, true},     {"a large page is cut to 500", 0, 10000, 500, 500, true},
      {"the last rows", 590, 20, 10, 600, false}, {"exactly the rest", 580, 20, 20, 600, false},
      {"at the counter", 600, 50, 0, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = read_changes_since(store(), c.cursor, c.page);
    ASSERT_TRUE(answer) << sync_error_text(answer.error());
    const auto* page = std::get_if<FeedPage>(&*answer);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->entries.size(), c.rows);
    EXPECT_EQ(page->cursor, c.next);
    EXPECT_EQ(page->more, c.more);
  }
  // The two kinds of expiry differ in the flag. A cursor past the counter, 601 against 600, gives
  // true; a cursor below the floor, 99 against 100, gives false. The floor itself is still
  // readable.
  EXPECT_EQ(read_changes_since(store(), 601, 10), (std::variant<FeedPage, FeedExpired>(FeedExpired{true})));
  ASSERT_TRUE(db().execute("UPDATE folders SET feed_floor = 100"));
  EXPECT_EQ(read_changes_since(store(), 99, 10), (std::variant<FeedPage, FeedExpired>(FeedExpired{false})));
  EXPECT_TRUE(std::holds_alternative<FeedPage>(*read_changes_since(store(), 100, 10)));
}

TEST_F(FeedOpsTest, AnExpiredAnchorRaisesTheScanStamp) {
  struct Case {
    std::optional<std::string> stored;
    std::string written;
  };
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // A readable stamp goes up by one, and a leading plus sign is accepted. Missing text, text that
  // is no number and 18446744073709551616, one more than 64 bits can hold, all restart at 1. The
  // maximum stays as it is, since adding one would wrap to 0 and make the stamp go down.
  const Case cases[] = {{std::nullopt, "1"},           {"41", "42"}, {"+7", "8"}, {"geen getal", "1"},
                        {"18446744073709551616", "1"}, {max, max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Both keys are removed so that no case sees the stamp of the previous one, and so that the
    // "1" checked at the end must have been written by this call.
    ASSERT_TRUE(db().execute("DELETE FROM meta WHERE key IN ('scan_flag_stamp', 'scan_may_touch_copies')"));
    if (c.stored) {
      ASSERT_TRUE(set_meta(db(), kScanFlagStampKey, *c.stored));
    }
    ASSERT_TRUE(mark_anchor_expired(store()));
    EXPECT_EQ(*get_meta(db(), kScanFlagStampKey), c.written);
    EXPECT_EQ(*get_meta(db(), kScanMayTouchCopiesKey), "1");
  }
}

}  // namespace
}  // namespace lockwren::sync::feed_ops_test
