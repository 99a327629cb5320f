#pragma once
// The per-item flags only this device keeps (keep policy, content present),
// the release of the token refresh lease, and the provider's walk through the
// changes feed. Each operation is one transaction of its own.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kScanFlagStampKey = "scan_flag_stamp";
inline constexpr std::string_view kScanMayTouchCopiesKey = "scan_may_touch_copies";
inline constexpr std::uint32_t kFeedPageMax = 500;

struct FeedPage {
  std::vector<FeedEntry> entries;
  std::uint64_t cursor = 0;  // ask from here next time
  bool more = false;
  bool operator==(const FeedPage&) const = default;
};

// The cursor lies outside what the feed still holds; beyond_counter when it
// is above the feed's counter (the feed was reset under the provider).
struct FeedExpired {
  bool beyond_counter = false;
  bool operator==(const FeedExpired&) const = default;
};

// In the caller's transaction: anchor_expired below the largest feed floor or
// above the counter, else up to page_size entries (0 reads as 1, above 500
// as 500).
sqlite::Result<FeedPage> feed_since(sqlite::Connection& db, std::uint64_t cursor, std::uint32_t page_size);

// The stamp as an unsigned decimal ("+" allowed); 0 when absent or not one.
sqlite::Result<std::uint64_t> read_scan_flag_stamp(sqlite::Connection& db);

// Stored policy: none (inherited), 1 or 2. A change writes one feed row at the
// node's version; the same policy writes nothing. No node row: not_found.
tl::expected<void, SyncError> set_node_policy(Store& store, const Uuid& unit, const Uuid& node,
                                              std::optional<std::uint8_t> policy);

tl::expected<bool, SyncError> set_node_materialized(Store& store, const Uuid& unit, const Uuid& node,
                                                    bool materialized);

tl::expected<std::variant<FeedPage, FeedExpired>, SyncError> read_changes_since(Store& store, std::uint64_t cursor,
                                                                                std::uint32_t page_size);

// Raises "scan_flag_stamp" by one (saturating) and sets
// "scan_may_touch_copies" to "1", both or neither.
tl::expected<void, SyncError> mark_anchor_expired(Store& store);

}  // namespace lockwren::sync
