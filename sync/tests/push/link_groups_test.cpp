// Link grouping: entry and size limits, where removed ids go, and entries
// too large for any link failing alone.
#include <lockwren/sync/push/link_groups.hpp>

#include <gtest/gtest.h>

#include <lockwren/core/random.hpp>

namespace lockwren::sync::link_groups_test {
namespace {

// The chunk count steers the entry's size, at 32 bytes an id; the ids themselves stay zero because
// grouping is checked here by size.
NodeEntry entry(std::uint8_t id, std::size_t chunks, std::size_t name_length = 4) {
  NodeEntry e;
  e.node_id.fill(id);
  e.meta.name = std::string(name_length, 'n');
  e.chunk_ids.resize(chunks);
  return e;
}

// Writes the index into the first three bytes, lowest first, so ids differ up to 2^24 of them:
// index 300 gives 2C 01 00. That lets a test check which id ended up last.
std::vector<Uuid> removed_ids(std::size_t n) {
  std::vector<Uuid> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i][0] = static_cast<std::uint8_t>(i);
    out[i][1] = static_cast<std::uint8_t>(i >> 8);
    out[i][2] = static_cast<std::uint8_t>(i >> 16);
  }
  return out;
}

// The counts in one group. Comparing lists of these checks the order of the groups as well as
// their sizes.
struct Shape {
  std::size_t entries;
  std::size_t removed;
  bool operator==(const Shape&) const = default;
};

std::vector<Shape> shape(const LinkGrouping& grouping) {
  std::vector<Shape> out;
  for (const auto& g : grouping.groups) out.push_back({g.entries.size(), g.removed.size()});
  return out;
}

TEST(LinkGroupsTest, SealedMetaSizeIsPaddedToBlocksOf512) {
  auto small = sealed_meta_size(entry(1, 0).meta);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, 512u + 42);
  // Sealing gives the same length as the measure.
  core::Key32 key;
  auto sealed = core::seal_node_meta(entry(1, 0).meta, key, Uuid{}, Uuid{}, 1, core::system_random());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), *small);
}

TEST(LinkGroupsTest, GroupsFollowTheEntryAndByteLimits) {
  // An entry with 100,000 chunk ids costs about 3.2 MB: one a link.
  struct Case {
    const char* name;
    std::vector<NodeEntry> entries;
    std::size_t removed;
    std::vector<Shape> groups;
  };
  // One more than two full groups of 1,000, so the last entry needs a third link.
  std::vector<NodeEntry> many(2001, entry(1, 0));
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, 0, {}});
  cases.push_back({"removals only", {}, 3, {{0, 3}}});
  // The removed ids travel in the first group, not the last. In the next case two large entries
  // cannot share a link, but the small third one still fits beside the second.
  cases.push_back({"entry limit", many, 2, {{1000, 2}, {1000, 0}, {1, 0}}});
  cases.push_back({"byte limit", {entry(1, 100'000), entry(2, 100'000), entry(3, 1)}, 0, {{1, 0}, {2, 0}}});
  cases.push_back({"removed ids beside the entries", {entry(1, 1), entry(2, 1)}, 5, {{2, 5}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grouped = group_link_entries(std::move(c.entries), removed_ids(c.removed));
    ASSERT_TRUE(grouped) << sync_error_text(grouped.error());
    EXPECT_EQ(shape(*grouped), c.groups);
    EXPECT_TRUE(grouped->refused.empty());
  }
}

TEST(LinkGroupsTest, RemovedIdsThatDoNotFitBesideEntriesGetTheirOwnGroup) {
  // 250,000 ids (4 MB) do not fit beside a 3.2 MB entry.
  auto grouped = group_link_entries({entry(1, 100'000)}, removed_ids(250'000));
  ASSERT_TRUE(grouped);
  EXPECT_EQ(shape(*grouped), (std::vector<Shape>{{1, 0}, {0, 250'000}}));
}

// Over the limit for one link, the ids are not used to fill up the entry's group: it gets none,
// then come two full groups and one with the 5 left over.
TEST(LinkGroupsTest, TooManyRemovedIdsSplitIntoRemovalOnlyGroupsAfterTheEntries) {
  const std::size_t n = 2 * kMaxRemovedPerLink + 5;
  auto grouped = group_link_entries({entry(1, 1)}, removed_ids(n));
  ASSERT_TRUE(grouped) << sync_error_text(grouped.error());
  EXPECT_EQ(shape(*grouped), (std::vector<Shape>{{1, 0}, {0, kMaxRemovedPerLink}, {0, kMaxRemovedPerLink}, {0, 5}}));
  // The last id of the input must be the last one out, so splitting neither drops nor reorders the
  // tail.
  EXPECT_EQ(grouped->groups.back().removed.back(), removed_ids(n).back());
}

// 130,000 chunk ids come to about 4.16 MB, too much even for a link of its own. The refusal gives
// the entry's index in the input, 1, and its neighbours still share one group with the removed id.
TEST(LinkGroupsTest, AnEntryNoLinkCanHoldFailsAloneAndTheOthersGoOn) {
  auto grouped = group_link_entries({entry(1, 1), entry(2, 130'000), entry(3, 1)}, removed_ids(1));
  ASSERT_TRUE(grouped);
  EXPECT_EQ(shape(*grouped), (std::vector<Shape>{{2, 1}}));
  ASSERT_EQ(grouped->refused.size(), 1u);
  EXPECT_EQ(grouped->refused[0].index, 1u);
  EXPECT_EQ(grouped->refused[0].node_id, entry(2, 0).node_id);
  EXPECT_EQ(grouped->refused[0].text, kEntryTooLargeText);
}

}  // namespace
}  // namespace lockwren::sync::link_groups_test
