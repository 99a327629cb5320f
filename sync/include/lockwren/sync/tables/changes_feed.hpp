#pragma once
// The changes feed: notices that an item must be looked at again, under one
// counter over all units (the cursor, the provider's sync anchor). Entries are
// only ever appended; AUTOINCREMENT never hands a cursor out twice, but a
// rolled-back append can leave a gap, so readers rely on order only.
//
// Every operation runs on the connection of a transaction its caller opened
// and neither begins nor ends one; failures are storage errors.
#include <cstdint>
#include <vector>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

// The item exists and its row must be read again.
inline constexpr std::uint8_t kFeedUpdated = 1;
// The item left the visible tree (trash, or its row is gone).
inline constexpr std::uint8_t kFeedDeleted = 2;

struct FeedEntry {
  std::uint64_t cursor = 0;
  Uuid folder_id{};
  Uuid node_id{};
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;  // the item's version when written; 0 when its row is gone
  bool operator==(const FeedEntry&) const = default;
};

// Appends one entry and gives its cursor. A seq above 2^63 - 1 is refused
// ("waarde buiten bereik") and nothing is written.
sqlite::Result<std::uint64_t> append_feed(sqlite::Connection& db, const Uuid& folder_id, const Uuid& node_id,
                                          std::uint8_t kind, std::uint64_t seq);
// The same with the statement of prepare_append_feed, for many entries in one
// transaction.
sqlite::Result<sqlite::Statement> prepare_append_feed(sqlite::Connection& db);
sqlite::Result<std::uint64_t> append_feed(sqlite::Statement& statement, sqlite::Connection& db, const Uuid& folder_id,
                                          const Uuid& node_id, std::uint8_t kind, std::uint64_t seq);

// Up to limit entries with a cursor above after, in cursor order; a damaged
// row fails the whole page.
sqlite::Result<std::vector<FeedEntry>> read_feed(sqlite::Connection& db, std::uint64_t after, std::uint32_t limit);

// The highest cursor ever handed out; 0 before the first append.
sqlite::Result<std::uint64_t> feed_cursor(sqlite::Connection& db);

// The greatest feed_floor of all units; 0 without units (and for floors of 0
// or below).
sqlite::Result<std::uint64_t> max_feed_floor(sqlite::Connection& db);

}  // namespace lockwren::sync
