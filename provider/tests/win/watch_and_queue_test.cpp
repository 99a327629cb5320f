/*
 * Checks the parts of change watching that need no folder on disk: turning raw notification bytes
 * into events, folding a batch of events into one change per path, deciding what such a change
 * means for a placeholder, and passing work between threads through a channel and a queue.
 * Expected values are written out by hand, in tables where a rule has several cases. The queue
 * tests call both ends from one thread, so the order of their calls alone decides what is handed
 * out.
 */
#include <gtest/gtest.h>

#include <lockwren/provider/win/local_fetch.hpp>
#include <lockwren/provider/win/watcher.hpp>

namespace lockwren::provider::win {
namespace {

using namespace std::chrono_literals;

// Appends one record in little-endian order: next offset, action, name length in bytes, then the
// UTF-16 units. No padding is added, so a caller whose next offset lies further on must fill the
// gap. A nonzero claimed_length replaces the true length, to make a record that lies about its
// name.
void put_record(std::vector<std::uint8_t>& out, std::uint32_t next, std::uint32_t action, std::u16string_view name,
                std::uint32_t claimed_length = 0) {
  auto u32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  u32(next);
  u32(action);
  u32(claimed_length != 0 ? claimed_length : static_cast<std::uint32_t>(name.size() * 2));
  for (char16_t c : name) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

TEST(WatchRecords, RenamesArriveAsGoneThenAppeared) {
  std::vector<std::uint8_t> buffer;
  put_record(buffer, 20, 4, u"oud");  // 12 + 6 = 18, next at 20
  // Two zero bytes fill the gap from 18 to 20; without them the second record would start before
  // the offset the first one names.
  buffer.resize(20);
  put_record(buffer, 0, 5, u"map\\nieuw");
  const auto events = parse_notify_records(buffer, buffer.size());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (WatchEvent{false, "oud", ChangeKind::gone}));
  EXPECT_EQ(events[1], (WatchEvent{false, "map\\nieuw", ChangeKind::appeared}));
}

TEST(WatchRecords, ANameRunningPastTheCountEndsTheParse) {
  std::vector<std::uint8_t> buffer;
  put_record(buffer, 16, 1, u"ab");
  // The first record is 12 + 4 = 16 bytes and needs no padding. This one claims 400 name bytes
  // where 4 follow: it is dropped, and the event before it stays.
  put_record(buffer, 0, 3, u"cd", 400);
  const auto events = parse_notify_records(buffer, buffer.size());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "ab");
}

TEST(WatchRecords, UnknownActionsAreModifications) {
  EXPECT_EQ(change_kind_of(0), ChangeKind::modified);
  EXPECT_EQ(change_kind_of(7), ChangeKind::modified);
  EXPECT_EQ(change_kind_of(1), ChangeKind::appeared);
  EXPECT_EQ(change_kind_of(2), ChangeKind::gone);
  EXPECT_EQ(change_kind_of(3), ChangeKind::modified);
}

TEST(WatchChannel, EachSideLearnsTheOtherIsGone) {
  WatchChannel channel;
  ASSERT_TRUE(channel.send(WatchEvent{true, {}, ChangeKind::modified}));
  // The event sent before the sender went is still delivered. After it the empty channel says
  // disconnected, where one whose sender lives says timeout.
  channel.drop_sender();
  WatchEvent e;
  EXPECT_EQ(channel.receive(e, 0ms), WatchChannel::Receive::event);
  EXPECT_EQ(channel.receive(e, 0ms), WatchChannel::Receive::disconnected);
  WatchChannel other;
  EXPECT_EQ(other.receive(e, 10ms), WatchChannel::Receive::timeout);
  other.drop_receiver();
  EXPECT_FALSE(other.send(WatchEvent{}));
}

TEST(WatchBufferSize, AtLeast64AndWholeWords) {
  // Rounded up to a multiple of 4, with 64 as the floor: 65 becomes 68, 63 becomes 64.
  const std::pair<std::size_t, std::size_t> rows[] = {{0, 64}, {63, 64}, {64, 64}, {65, 68}, {67, 68}, {65536, 65536}};
  for (auto [asked, size] : rows) EXPECT_EQ(watch_buffer_size(asked), size) << asked;
}

TEST(MergeChanges, Table) {
  using K = ChangeKind;
  struct Row {
    std::vector<WatchEvent> batch;
    std::vector<MergedChange> merged;
  };
  const auto changed = [](const char* path, K kind) { return WatchEvent{false, path, kind}; };
  // Paths match without regard to case and come out in the order of their first event. The last
  // appeared or gone decides; a modified does not override it. An appeared or modified brings its
  // own spelling, a gone keeps the earlier one.
  const Row rows[] = {
      {{changed("a", K::appeared), changed("a", K::modified)}, {{K::appeared, "a"}}},
      {{changed("a", K::appeared), changed("a", K::gone)}, {{K::gone, "a"}}},
      {{changed("a", K::gone), changed("a", K::appeared)}, {{K::appeared, "a"}}},
      {{changed("a", K::modified), changed("a", K::appeared), changed("a", K::modified)}, {{K::appeared, "a"}}},
      {{changed("Map\\Ä.txt", K::modified), changed("b", K::modified), changed("map\\ä.TXT", K::gone)},
       {{K::gone, "Map\\Ä.txt"}, {K::modified, "b"}}},
      {{WatchEvent{true, {}, K::modified}, changed("a", K::modified)}, {{K::modified, "a"}}},
      // A case-only rename: the name is there in its new spelling.
      {{changed("Plan.md", K::gone), changed("plan.md", K::appeared)}, {{K::appeared, "plan.md"}}},
      {{changed("Plan.md", K::modified), changed("Plan.md", K::gone), changed("plan.md", K::appeared),
        changed("PLAN.md", K::modified)},
       {{K::appeared, "PLAN.md"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(merge_changes(row.batch), row.merged);
}

TEST(ClassifyChange, Table) {
  PlaceholderInfo plain;
  PlaceholderInfo folder;
  folder.is_dir = true;
  PlaceholderInfo synced;
  synced.is_placeholder = true;
  synced.identity.emplace();
  synced.in_sync = true;
  PlaceholderInfo pinned = synced;
  pinned.pinned = true;
  PlaceholderInfo edited = synced;
  edited.in_sync = false;
  using Tag = LocalChange::Tag;
  struct Row {
    ChangeKind kind;
    CfOutcome<PlaceholderInfo> info;
    std::optional<std::pair<bool, bool>> remembered;
    std::vector<Tag> tags;
  };
  // The remembered pair is the pin state last known, its first half true for pinned. A pin that
  // differs from it gives pin_changed, which must come before changed when both apply, since the
  // tags are compared in order.
  const Row rows[] = {
      {ChangeKind::modified, plain, std::nullopt, {Tag::new_file}},
      {ChangeKind::appeared, folder, std::nullopt, {Tag::new_folder}},
      {ChangeKind::modified, synced, std::nullopt, {}},
      {ChangeKind::appeared, synced, std::nullopt, {Tag::changed}},
      {ChangeKind::modified, edited, std::nullopt, {Tag::changed}},
      {ChangeKind::modified, pinned, std::nullopt, {Tag::pin_changed}},
      {ChangeKind::appeared, pinned, std::nullopt, {Tag::pin_changed, Tag::changed}},
      {ChangeKind::modified, pinned, std::make_pair(true, false), {}},
      {ChangeKind::modified, synced, std::make_pair(true, false), {Tag::pin_changed}},
      {ChangeKind::modified, tl::unexpected(CfError::of(CfErrorKind::not_found)), std::nullopt, {}},
  };
  for (const auto& row : rows) {
    const auto out = classify_change("p", row.kind, row.info, row.remembered);
    std::vector<Tag> tags;
    for (const auto& c : out.changes) tags.push_back(c.tag);
    EXPECT_EQ(tags, row.tags);
  }
  EXPECT_FALSE(classify_change("p", ChangeKind::modified, plain, std::nullopt).remember);
  // Neither pin state is what an unremembered path means: nothing is kept for it.
  EXPECT_FALSE(classify_change("p", ChangeKind::modified, synced, std::make_pair(true, false)).remember);
  EXPECT_EQ(*classify_change("p", ChangeKind::modified, pinned, std::nullopt).remember, std::make_pair(true, false));
}

TEST(LocalFetchQueue, APathQueuedTwiceInAnyCaseIsHandedOutOnce) {
  auto queue = new_local_fetch_queue();
  queue_local_fetches(*queue, {"Map/Ä.txt", "map/ä.txt"});
  queue_local_fetches(*queue, {"map/ä.TXT"});
  auto first = next_local_fetch(*queue);
  EXPECT_EQ(first.kind, LocalFetchItem::Kind::path);
  EXPECT_EQ(first.path, "Map/Ä.txt");
  queue_local_fetches(*queue, {"map/ä.txt"});  // handed out: may come again
  EXPECT_EQ(next_local_fetch(*queue).kind, LocalFetchItem::Kind::path);
  stop_local_fetch(*queue);
  EXPECT_EQ(next_local_fetch(*queue).kind, LocalFetchItem::Kind::stopped);
}

TEST(LocalFetchQueue, OverflowHandsOutTheKeptPathsThenOneFullPass) {
  auto queue = new_local_fetch_queue();
  std::vector<std::string> paths;
  // One more than the limit: the last path is not kept, and a single full pass, handed out after
  // the kept paths, stands in for it.
  for (std::size_t i = 0; i <= kLocalFetchLimit; ++i) paths.push_back("f" + std::to_string(i));
  queue_local_fetches(*queue, paths);
  for (std::size_t i = 0; i < kLocalFetchLimit; ++i) {
    const auto item = next_local_fetch(*queue);
    ASSERT_EQ(item.kind, LocalFetchItem::Kind::path);
  }
  EXPECT_EQ(next_local_fetch(*queue).kind, LocalFetchItem::Kind::full_pass);
  queue_local_fetches(*queue, {"x"});
  stop_local_fetch(*queue);
  EXPECT_EQ(next_local_fetch(*queue).kind, LocalFetchItem::Kind::stopped);  // even with entries left
  // A stopped queue takes nothing more: the one entry left is "x".
  queue_local_fetches(*queue, {"y"});
  std::lock_guard lock(queue->lock);
  EXPECT_EQ(queue->entries.size(), 1u);
}

}  // namespace
}  // namespace lockwren::provider::win
