#pragma once
// The provider's place in the changes feed, as the sync anchor text it keeps
// between calls: the anchor generation (meta "anchor_generation"), a colon
// and the feed cursor in decimal. A reset of the local state draws a new
// generation, so an anchor of the old one reads as expired.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/sync/reads/feed_ops.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

// "generation:cursor"
std::string sync_anchor_text(std::string_view generation, std::uint64_t cursor);

// In the caller's transaction: the anchor's cursor; anchor_expired when it
// names another generation or its cursor is not an unsigned decimal; the
// storage error "geen ankergeneratie" when none is stored.
sqlite::Result<std::uint64_t> anchor_cursor(sqlite::Connection& db, std::string_view anchor);

// anchor_cursor in a read transaction of its own.
tl::expected<std::uint64_t, SyncError> parse_sync_anchor(Store& store, std::string_view anchor);

// The anchor of the feed as it stands now: the generation and the counter
// read in one transaction, so that a reset between the two reads can never
// pair the new generation with an old cursor.
tl::expected<std::string, SyncError> read_sync_anchor(Store& store);

// One page after the anchor (page size as feed_since), the anchor checked in
// the same read transaction as the page.
tl::expected<FeedPage, SyncError> read_feed_page(Store& store, std::string_view anchor, std::uint32_t page_size);

}  // namespace lockwren::sync
