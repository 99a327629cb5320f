/*
 * Pages through the change feed and updates the node settings and meta values that go with it. A
 * reader calls `read_changes_since`, continues from the returned cursor while `more` is set, and
 * gets `FeedExpired` when its cursor lies outside the range still held. `set_node_policy` writes
 * its feed entry in the same transaction as the change, whereas `set_node_materialized` adds none.
 * `mark_anchor_expired` raises the stamp that `read_scan_flag_stamp` returns.
 */
#include <lockwren/sync/reads/feed_ops.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include <lockwren/sync/base/decimal_text.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/node_rows.hpp>

namespace lockwren::sync {

namespace {

// Text that is not an unsigned decimal counts as 0, the same value as a stamp that was never
// stored.
std::uint64_t parse_stamp(std::string_view text) { return parse_unsigned_decimal(text).value_or(0); }

}  // namespace

// Accepts a cursor from the floor up to the counter, both included. With a floor of 10 and a
// counter of 50, cursors 10 and 50 are answered, while 9 and 51 give AnchorExpired.
sqlite::Result<FeedPage> feed_since(sqlite::Connection& db, std::uint64_t cursor, std::uint32_t page_size) {
  auto floor = max_feed_floor(db);
  if (!floor) return tl::unexpected(floor.error());
  auto counter = feed_cursor(db);
  if (!counter) return tl::unexpected(counter.error());
  if (cursor < *floor || cursor > *counter) return tl::unexpected(SyncError(SyncError::AnchorExpired{}));
  // A requested size of 0 becomes 1, so a page can always make progress, and large requests are
  // cut to `kFeedPageMax`.
  const std::uint32_t page = std::clamp<std::uint32_t>(page_size, 1, kFeedPageMax);
  // Asks for one row more than fits. For a page of 100, a 101st row proves that more follows
  // without a second query.
  auto rows = read_feed(db, cursor, page + 1);
  if (!rows) return tl::unexpected(rows.error());
  FeedPage answer;
  answer.more = rows->size() > page;
  // The extra row must go before the cursor is taken from the last row; otherwise the next page
  // would start after an entry that was never delivered.
  if (answer.more) rows->resize(page);
  // An empty page returns the caller's cursor unchanged. This reads `rows`, so it has to come
  // before they are moved out.
  answer.cursor = rows->empty() ? cursor : rows->back().cursor;
  answer.entries = std::move(*rows);
  return answer;
}

sqlite::Result<std::uint64_t> read_scan_flag_stamp(sqlite::Connection& db) {
  auto stored = get_meta(db, kScanFlagStampKey);
  if (!stored) return tl::unexpected(stored.error());
  return *stored ? parse_stamp(**stored) : 0;
}

tl::expected<void, SyncError> set_node_policy(Store& store, const Uuid& unit, const Uuid& node,
                                              std::optional<std::uint8_t> policy) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto& db = tx.db();
    auto row = get_node(db, unit, node);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(SyncError(SyncError::NotFound{}));
    // Setting the policy it already has writes nothing and adds no feed entry, so readers are not
    // told of a change that did not happen. Two empty policies count as equal as well.
    if ((*row)->policy == policy) return {};
    auto changed = db.execute("UPDATE nodes SET policy = ?3 WHERE folder_id = ?1 AND node_id = ?2",
                              {unit, node, policy});
    if (!changed) return tl::unexpected(changed.error());
    if (*changed == 0) return tl::unexpected(SyncError(SyncError::NotFound{}));
    // Written in the same transaction as the update, so no reader can see the new policy without
    // its feed entry. The entry carries the version read before the update, which only touches the
    // policy.
    auto fed = append_feed(db, unit, node, kFeedUpdated, (*row)->version);
    if (!fed) return tl::unexpected(fed.error());
    return {};
  });
}

tl::expected<bool, SyncError> set_node_materialized(Store& store, const Uuid& unit, const Uuid& node,
                                                    bool materialized) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto changed = tx.db().execute("UPDATE nodes SET materialized = ?3 WHERE folder_id = ?1 AND node_id = ?2",
                                   {unit, node, materialized});
    if (!changed) return tl::unexpected(changed.error());
    // SQLite counts matched rows even when the value stays the same, so true means that the node
    // exists, not that its flag flipped. An unknown node gives false and no error.
    return *changed > 0;
  });
}

// Turns an expired cursor into an ordinary answer, while other errors are still returned as
// errors.
tl::expected<std::variant<FeedPage, FeedExpired>, SyncError> read_changes_since(Store& store, std::uint64_t cursor,
                                                                                std::uint32_t page_size) {
  using Answer = std::variant<FeedPage, FeedExpired>;
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<Answer, SyncError> {
    auto page = feed_since(tx.db(), cursor, page_size);
    if (page) return Answer(std::move(*page));
    if (page.error().kind() != SyncErrorKind::anchor_expired) return tl::unexpected(page.error());
    auto counter = feed_cursor(tx.db());
    if (!counter) return tl::unexpected(counter.error());
    // The flag separates the two ways to expire. With a counter of 40, cursor 55 lies ahead of the
    // feed and gives true; a cursor below the floor gives false.
    return Answer(FeedExpired{*counter < cursor});
  });
}

tl::expected<void, SyncError> mark_anchor_expired(Store& store) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto& db = tx.db();
    auto stamp = read_scan_flag_stamp(db);
    if (!stamp) return tl::unexpected(stamp.error());
    // Stops at the largest value, because wrapping round to 0 would look like a stamp that was
    // never stored.
    const std::uint64_t next = *stamp == std::numeric_limits<std::uint64_t>::max() ? *stamp : *stamp + 1;
    if (auto set = set_meta(db, kScanFlagStampKey, std::to_string(next)); !set) return tl::unexpected(set.error());
    if (auto set = set_meta(db, kScanMayTouchCopiesKey, "1"); !set) return tl::unexpected(set.error());
    return {};
  });
}

}  // namespace lockwren::sync
