/*
 * Writes and reads the sync anchor and serves feed pages from it. Each Store function opens one
 * read transaction and does its generation check and its feed read inside it, and
 * parse_sync_anchor and read_feed_page share anchor_cursor for that check. Errors from the tables
 * pass through unchanged.
 */
#include "reads/sync_anchor.hpp"

#include <lockwren/sync/base/decimal_text.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/meta.hpp>

namespace lockwren::sync {

namespace {

// A missing generation is a storage error and not an expired anchor: the fault lies in the local
// state, not in the text the provider sent.
sqlite::Result<std::string> stored_generation(sqlite::Connection& db) {
  auto value = get_meta(db, kAnchorGenerationKey);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (!*value) return tl::unexpected(storage_error(kNoAnchorGenerationText));
  return std::move(**value);
}

}  // namespace

std::string sync_anchor_text(std::string_view generation, std::uint64_t cursor) {
  return std::string(generation) + ":" + std::to_string(cursor);
}

sqlite::Result<std::uint64_t> anchor_cursor(sqlite::Connection& db, std::string_view anchor) {
  auto generation = stored_generation(db);
  if (!generation) return tl::unexpected(std::move(generation.error()));
  // The split is at the first colon, so a generation must not contain one. With "g1" stored,
  // "g1:42" gives 42, while "g2:42", "g1" and "g1:x" all read as expired.
  const auto colon = anchor.find(':');
  if (colon == std::string_view::npos || anchor.substr(0, colon) != *generation) {
    return tl::unexpected(SyncError(SyncError::AnchorExpired{}));
  }
  auto cursor = parse_unsigned_decimal(anchor.substr(colon + 1));
  if (!cursor) return tl::unexpected(SyncError(SyncError::AnchorExpired{}));
  return *cursor;
}

tl::expected<std::uint64_t, SyncError> parse_sync_anchor(Store& store, std::string_view anchor) {
  return with_read_tx(store, [&](Transaction& tx) { return anchor_cursor(tx.db(), anchor); });
}

tl::expected<std::string, SyncError> read_sync_anchor(Store& store) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::string, SyncError> {
    auto generation = stored_generation(tx.db());
    if (!generation) return tl::unexpected(std::move(generation.error()));
    auto counter = feed_cursor(tx.db());
    if (!counter) return tl::unexpected(std::move(counter.error()));
    return sync_anchor_text(*generation, *counter);
  });
}

tl::expected<FeedPage, SyncError> read_feed_page(Store& store, std::string_view anchor, std::uint32_t page_size) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<FeedPage, SyncError> {
    auto cursor = anchor_cursor(tx.db(), anchor);
    if (!cursor) return tl::unexpected(std::move(cursor.error()));
    // The cursor was checked against the generation in this same transaction, so it belongs to the
    // feed being read.
    return feed_since(tx.db(), *cursor, page_size);
  });
}

}  // namespace lockwren::sync
