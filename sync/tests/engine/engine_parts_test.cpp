// The engine's instance label, its writer secret check, the lapsed rename
// text, releasing a unit lease and recording a damaged version.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/version_rows.hpp>
#include "local_state.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::engine_parts_test {
namespace {

using test::id_of;

// A label is the base, a dash and the process id, with a running number after it from the second
// label on. The number is shared by all bases: if the second label is x-812-5, the third must be
// -812-6 although its base is empty.
TEST(EngineParts, InstanceLabelsTellEnginesAndProcessesApart) {
  const std::string pid = std::to_string(::getpid());
  const std::string first = engine_instance_label("x");
  const std::string second = engine_instance_label("x");
  const std::string third = engine_instance_label("");
  // Other tests of this binary may have opened engines before.
  EXPECT_TRUE(first == "x-" + pid || first.starts_with("x-" + pid + "-"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.starts_with("x-" + pid + "-"));
  // Reads the number behind the prefix. The next check needs the two calls to be neighbours, so
  // nothing else may ask for a label between them.
  const auto n = std::stoul(second.substr(("x-" + pid + "-").size()));
  EXPECT_EQ(third, "-" + pid + "-" + std::to_string(n + 1));
}

TEST(EngineParts, WriterSecretMustBe32Bytes) {
  // One byte too few, one too many and none at all. The error is compared whole, so a changed
  // message fails here too.
  for (std::size_t size : {31u, 33u, 0u}) {
    const core::Bytes secret(size, 1);
    auto checked = writer_secret_array(secret);
    ASSERT_FALSE(checked) << size;
    EXPECT_EQ(checked.error(), SyncError(SyncError::Crypto{"De schrijverssleutel heeft niet de juiste lengte."}));
  }
  const core::Bytes secret(32, 7);
  auto checked = writer_secret_array(secret);
  ASSERT_TRUE(checked);
  // The last byte shows that the copy runs to the end of the array.
  EXPECT_EQ((*checked)[31], 7);
}

// The comparison is exact: a missing text, one extra space, a cut-off start or a single changed
// letter must each be taken for some other error.
TEST(EngineParts, OnlyTheWholeLapsedRenameTextIsRecognised) {
  const std::string text(kRenameLapsedText);
  EXPECT_TRUE(is_rename_lapsed_error(text));
  EXPECT_FALSE(is_rename_lapsed_error(std::nullopt));
  EXPECT_FALSE(is_rename_lapsed_error(text + " "));
  // Works only while the text is longer than 20 characters; a shorter one would come back whole
  // and be recognised.
  EXPECT_FALSE(is_rename_lapsed_error(text.substr(0, 20)));
  std::string off = text;
  off[3] = 'X';
  EXPECT_FALSE(is_rename_lapsed_error(off));
}

class ReleaseUnitLease : public test::LocalStateTest {
 protected:
  // Runs the coroutine to its end on the calling thread. io.run() returns once the coroutine is
  // done, so get() does not wait; without the run it would block for ever.
  tl::expected<void, SyncError> release(const Uuid& unit, const std::string& holder) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, release_unit_lease(pool_, store_, unit, holder), boost::asio::use_future);
    io.run();
    return done.get();
  }
  // A single thread, so work posted to the pool runs one piece at a time.
  boost::asio::thread_pool pool_{1};
};

TEST_F(ReleaseUnitLease, RemovesOnlyThisHoldersRowAndMayRunTwice) {
  const Uuid mine = id_of(1);
  const Uuid theirs = id_of(2);
  ASSERT_TRUE(with_write_tx(store(), [&](Transaction& tx) -> tl::expected<void, SyncError> {
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a lambda with
    // a result type does not allow.
    EXPECT_TRUE(*acquire_lease(tx.db(), mine, "motor-a", tx.now_ms(), 60'000));
    EXPECT_TRUE(*acquire_lease(tx.db(), theirs, "motor-b", tx.now_ms(), 60'000));
    return {};
  }));
  EXPECT_TRUE(release(mine, "motor-a"));
  EXPECT_TRUE(release(mine, "motor-a")) << "a second release deletes nothing";
  // Releasing a lease held by someone else is no error; it merely removes nothing, as the count of
  // one below shows.
  EXPECT_TRUE(release(theirs, "motor-a"));
  auto count = db().query_optional<std::tuple<std::int64_t>>("SELECT COUNT(*) FROM leases", {});
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(std::get<0>(**count), 1) << "the other holder's lease stays";
}

// A future needs a default value, which an error has not.
boost::asio::awaitable<std::optional<SyncError>> optional_of(boost::asio::awaitable<SyncError> step) {
  co_return co_await std::move(step);
}

class MarkVersionCorrupt : public test::UnitRowsTest {
 protected:
  // Runs the marking to its end and gives back the error it hands on. That is either the one
  // passed in or, when the store fails, the store's own.
  SyncError mark(const Uuid& node, std::uint64_t seq, SyncError error) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, optional_of(mark_version_corrupt(pool_, store_, test::kUnit, node, seq, std::move(error))),
        boost::asio::use_future);
    io.run();
    return done.get().value();
  }
  // True only when both flags are set. A version without a row gives false, while a failing query
  // throws from value() and so cannot be mistaken for an unmarked version.
  bool version_marked(const Uuid& node, std::uint64_t seq) {
    auto version = get_version(db(), test::kUnit, node, seq).value();
    return version && version->corrupt && version->content_corrupt;
  }
  boost::asio::thread_pool pool_{1};
};

TEST_F(MarkVersionCorrupt, MarksTheVersionAndFeedsTheCurrentNodeOnce) {
  struct Case {
    const char* name;
    bool has_node;
    bool trashed;
    bool node_corrupt;      // already marked before
    std::uint64_t damaged;  // the node's current version is 5
    int calls;
    bool node_corrupt_after;
    std::vector<std::uint8_t> feed_kinds;
  };
  // Marking always touches the version, but the node only when the damaged version is its current
  // one, here 5. The feed gets an item only when the node's mark changes: a second call or a node
  // already marked adds none. For a trashed node the item is of the deleted kind.
  const std::vector<Case> cases = {
      {"older version", true, false, false, 4, 1, false, {}},
      {"current version", true, false, false, 5, 1, true, {kFeedUpdated}},
      {"current version twice", true, false, false, 5, 2, true, {kFeedUpdated}},
      {"trashed node", true, true, false, 5, 1, true, {kFeedDeleted}},
      {"node already corrupt", true, false, true, 5, 1, true, {}},
      {"no node row", false, false, false, 5, 1, false, {}},
  };
  // Every case gets a node of its own, 0x40 to 0x45, because all of them share one database and
  // the rows of earlier cases stay in it.
  std::uint8_t next_id = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid node = test::id_of(next_id++);
    if (c.has_node) {
      NodeRow row = test::node_row(test::kUnit, node, c.name, 5);
      row.trashed = c.trashed;
      ASSERT_TRUE(upsert_node(db(), row));
      if (c.node_corrupt) {
        ASSERT_TRUE(set_node_corrupt(db(), test::kUnit, node, true));
      }
    }
    // Both versions get a row even where the node has none, so the "no node row" case still has a
    // version to mark.
    for (std::uint64_t seq : {4, 5}) ASSERT_TRUE(insert_version(db(), test::version_row(test::kUnit, node, seq)));
    // The feed keeps growing over the cases, so only the items past this count belong to the
    // current one.
    const auto feed_before = test::feed_items(db()).size();

    const SyncError given{SyncError::Crypto{"inhoud opent niet"}};
    // Marking never turns the failure into a success: each call, the repeated one included,
    // returns the caller's error unchanged.
    for (int i = 0; i < c.calls; ++i) EXPECT_EQ(mark(node, c.damaged, given), given) << "the fetch still fails";

    EXPECT_TRUE(version_marked(node, c.damaged));
    EXPECT_FALSE(version_marked(node, c.damaged == 5 ? 4 : 5)) << "only the damaged version";
    if (c.has_node) {
      EXPECT_EQ(get_node(db(), test::kUnit, node).value()->corrupt, c.node_corrupt_after);
    }
    auto feed = test::feed_items(db());
    std::vector<test::FeedItem> added(feed.begin() + static_cast<std::ptrdiff_t>(feed_before), feed.end());
    std::vector<test::FeedItem> expected;
    // The feed item carries the number of the damaged version, which is the node's current one
    // wherever an item is expected.
    for (std::uint8_t kind : c.feed_kinds) expected.push_back({test::kUnit, node, kind, c.damaged});
    EXPECT_EQ(added, expected);
  }
  // Six cases leave six entries: the version marked twice counts once, and the older version and
  // the one without a node count as well.
  EXPECT_EQ(take_unreported_corrupt(db(), test::kUnit).value().size(), cases.size()) << "reaches the next pull";
}

TEST_F(MarkVersionCorrupt, AStoreFailureTakesThePlaceOfTheCallersErrorAndWritesNothing) {
  const Uuid node = test::id_of(0x50);
  ASSERT_TRUE(upsert_node(db(), test::node_row(test::kUnit, node, "a", 5)));
  ASSERT_TRUE(insert_version(db(), test::version_row(test::kUnit, node, 5)));
  const SyncError given{SyncError::Crypto{"inhoud opent niet"}};
  // A sequence number beyond what the store keeps fails the first statement.
  const SyncError got = mark(node, test::kMaxStored + 1, given);
  EXPECT_NE(got, given);
  // The error passed in is of the Crypto kind, so finding Storage here shows that the store's own
  // failure came back.
  EXPECT_NE(got.get_if<SyncError::Storage>(), nullptr) << sync_error_text(got);
  EXPECT_FALSE(get_node(db(), test::kUnit, node).value()->corrupt);
  EXPECT_TRUE(test::feed_items(db()).empty());
}

}  // namespace
}  // namespace lockwren::sync::engine_parts_test
