/*
 * Grants time-limited leases in SQLite: a row per folder in leases, and a single row with id 1 in
 * refresh_lease. A lease is live while the current time is before its until_ms, so a holder has to
 * extend it before that moment. The folder functions use the caller's connection and clock value
 * and open no transaction; acquiring, renewing and releasing the refresh lease each run in a write
 * transaction on the Store. Renewing and releasing match on the holder text, so another holder's
 * row is left alone.
 */
#include <lockwren/sync/tables/leases.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/transaction.hpp>

namespace lockwren::sync {

namespace {

// Clamps a row count to 32 bits instead of letting it wrap: -1 gives 0 and 5,000,000,000 gives
// 4,294,967,295.
std::uint32_t saturating_u32(std::int64_t count) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

// A lease ends at until_ms itself: with until_ms 1000 it is deleted at now_ms 1000 and kept at
// 999. This is the exact opposite of the now_ms < until_ms test for a live lease, so the two must
// change together.
sqlite::Result<std::int64_t> delete_run_out(sqlite::Connection& db, std::int64_t now_ms) {
  auto statement = db.prepare_cached("DELETE FROM leases WHERE until_ms <= ?1");
  if (!statement) return tl::unexpected(statement.error());
  return statement->execute({now_ms});
}

}  // namespace

// Returns false when another holder's lease is live; the same holder may call again to extend.
// With A holding until 5000, B is refused at 4999 and gets the lease at 5000. The read and the
// write are separate statements, so they act as one step only inside a transaction of the caller.
sqlite::Result<bool> acquire_lease(sqlite::Connection& db, const Uuid& folder_id, std::string_view holder,
                                   std::int64_t now_ms, std::int64_t duration_ms) {
  auto purged = delete_run_out(db, now_ms);
  if (!purged) return tl::unexpected(purged.error());
  if (*purged > 0) client::log::debug(kTablesTarget, "verlopen leases opgeruimd", {{"stale", saturating_u32(*purged)}});

  auto read = db.prepare_cached("SELECT holder, until_ms FROM leases WHERE folder_id = ?1");
  if (!read) return tl::unexpected(read.error());
  auto current = read->query_optional<std::tuple<std::string, std::int64_t>>({folder_id});
  if (!current) return tl::unexpected(current.error());
  if (*current) {
    const auto& [current_holder, until_ms] = **current;
    if (current_holder != holder && now_ms < until_ms) return false;
  }

  // The new end counts from now and not from the old end, so a renewal can also shorten a lease:
  // one until 9000, renewed at 4000 for 2000, ends at 6000.
  const std::int64_t until_ms = saturating_add(now_ms, duration_ms);
  auto write = db.prepare_cached(
      "INSERT INTO leases (folder_id, holder, until_ms) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (folder_id) DO UPDATE SET holder = excluded.holder, until_ms = excluded.until_ms");
  if (!write) return tl::unexpected(write.error());
  if (auto written = write->execute({folder_id, holder, until_ms}); !written) {
    return tl::unexpected(written.error());
  }
  // With a duration of zero or less the row is written already ended, so the caller is told it
  // holds nothing.
  return now_ms < until_ms;
}

// A missing row, another holder's row and an ended lease all give false. Nothing is deleted here.
sqlite::Result<bool> holds_lease(sqlite::Connection& db, const Uuid& folder_id, std::string_view holder,
                                 std::int64_t now_ms) {
  auto statement = db.prepare_cached("SELECT until_ms FROM leases WHERE folder_id = ?1 AND holder = ?2");
  if (!statement) return tl::unexpected(statement.error());
  auto until_ms = statement->query_optional<std::int64_t>({folder_id, holder});
  if (!until_ms) return tl::unexpected(until_ms.error());
  return until_ms->has_value() && now_ms < **until_ms;
}

// The end time plays no part: a holder may release a lease that has run out but was not purged.
// False means that no row of this holder was there.
sqlite::Result<bool> release_lease(sqlite::Connection& db, const Uuid& folder_id, std::string_view holder) {
  auto statement = db.prepare_cached("DELETE FROM leases WHERE folder_id = ?1 AND holder = ?2");
  if (!statement) return tl::unexpected(statement.error());
  auto deleted = statement->execute({folder_id, holder});
  if (!deleted) return tl::unexpected(deleted.error());
  return *deleted > 0;
}

sqlite::Result<std::uint32_t> purge_expired_leases(sqlite::Connection& db, std::int64_t now_ms) {
  auto purged = delete_run_out(db, now_ms);
  if (!purged) return tl::unexpected(purged.error());
  return saturating_u32(*purged);
}

// Adds the single refresh lease to the folder leases. A refresh row without a holder is skipped,
// and a null until_ms fails the comparison, so it is not counted either.
sqlite::Result<std::uint64_t> live_lease_count(sqlite::Connection& db, std::int64_t now_ms) {
  auto statement = db.prepare_cached(
      "SELECT (SELECT count(*) FROM leases WHERE until_ms > ?1) + "
      "(SELECT count(*) FROM refresh_lease WHERE holder IS NOT NULL AND until_ms > ?1)");
  if (!statement) return tl::unexpected(statement.error());
  return statement->query_one<std::uint64_t>({now_ms});
}

// Unlike acquire_lease, this refuses a live lease even to its own holder, who has to use
// renew_refresh_lease. A row with a null holder or a null end counts as free and is overwritten.
tl::expected<bool, SyncError> acquire_refresh_lease(Store& store, std::string_view holder, std::int64_t ttl_ms) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    const std::int64_t now_ms = tx.now_ms();
    using Row = std::tuple<std::optional<std::string>, std::optional<std::int64_t>>;
    auto current = tx.db().query_optional<Row>("SELECT holder, until_ms FROM refresh_lease WHERE id = 1");
    if (!current) return tl::unexpected(current.error());
    if (*current) {
      const auto& [current_holder, until_ms] = **current;
      if (current_holder && until_ms && *until_ms > now_ms) return false;
    }
    auto written = tx.db().execute(
        "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, ?1, ?2) "
        "ON CONFLICT (id) DO UPDATE SET holder = excluded.holder, until_ms = excluded.until_ms",
        {holder, saturating_add(now_ms, ttl_ms)});
    if (!written) return tl::unexpected(written.error());
    return true;
  });
}

// False means the row is gone or belongs to another holder. The old end is not tested, so a lease
// that ran out can still be renewed as long as nobody took it over.
tl::expected<bool, SyncError> renew_refresh_lease(Store& store, std::string_view holder, std::int64_t ttl_ms) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto changed = tx.db().execute("UPDATE refresh_lease SET until_ms = ?2 WHERE id = 1 AND holder = ?1",
                                   {holder, saturating_add(tx.now_ms(), ttl_ms)});
    if (!changed) return tl::unexpected(changed.error());
    return *changed > 0;
  });
}

// Succeeds when no row matches too, so a holder may release twice or after a takeover.
tl::expected<void, SyncError> release_refresh_lease(Store& store, std::string_view holder) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto deleted = tx.db().execute("DELETE FROM refresh_lease WHERE id = 1 AND holder = ?1", {holder});
    if (!deleted) return tl::unexpected(deleted.error());
    return {};
  });
}

}  // namespace lockwren::sync
