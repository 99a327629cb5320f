#pragma once
// Unit leases between processes that share the local state: a unit is worked
// on by one holder at a time. A lease is a row naming the holder (the text id
// of one opened engine, compared exactly) and the moment it ends; it is live
// while now < until_ms and simply runs out when not renewed.
//
// Times are the caller's clock in milliseconds since 1970; nothing here reads
// a clock. Run acquire_lease inside a write transaction (BEGIN IMMEDIATE):
// the write lock makes its read and write one step across processes. Every
// operation runs on the connection of the caller's transaction; failures are
// storage errors, and a lease held elsewhere is an answer, not an error.
#include <cstdint>
#include <string_view>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

// How long the engine takes a unit's lease; taking it again renews it.
inline constexpr std::int64_t kUnitLeaseMs = 120000;

// Clears every run-out lease, then takes or renews the unit's lease for
// holder until now + duration (saturating at the bounds of int64). Renewing
// sets that time even when it is earlier than before. False when another
// holder's live lease is in the way (nothing is written), or when the lease
// just written is not live at now (a duration of 0 or less).
sqlite::Result<bool> acquire_lease(sqlite::Connection& db, const Uuid& folder_id, std::string_view holder,
                                   std::int64_t now_ms, std::int64_t duration_ms);

// True when holder's lease of the unit is live at now.
sqlite::Result<bool> holds_lease(sqlite::Connection& db, const Uuid& folder_id, std::string_view holder,
                                 std::int64_t now_ms);

// Gives the lease back when it is holder's own; a lease another holder took
// over stays. True when a row was deleted.
sqlite::Result<bool> release_lease(sqlite::Connection& db, const Uuid& folder_id, std::string_view holder);

// Deletes every run-out lease and gives how many went (saturating).
sqlite::Result<std::uint32_t> purge_expired_leases(sqlite::Connection& db, std::int64_t now_ms);

// Live unit leases plus the refresh lease when it has a holder and is live.
sqlite::Result<std::uint64_t> live_lease_count(sqlite::Connection& db, std::int64_t now_ms);

// The refresh lease: the single row of refresh_lease that decides which
// process spends the refresh token. It is live while holder and until_ms are
// set and until_ms > now; a holder that finds its own live lease is refused
// like any other (it extends with renew, never with a second acquire). Each
// call is one immediate write transaction of its own, reading the store's
// clock once; failures are storage errors and leave the row as it was.

// How long the refresh lease lasts when taken and at every renewal.
inline constexpr std::int64_t kRefreshLeaseTtlMs = 30000;

// True when holder now holds the lease until now + ttl (saturating); false,
// writing nothing, while any claim is live.
tl::expected<bool, SyncError> acquire_refresh_lease(Store& store, std::string_view holder, std::int64_t ttl_ms);

// True when the row still names holder and now ends at now + ttl, whatever
// its old end was; false once another holder took it or it was released.
tl::expected<bool, SyncError> renew_refresh_lease(Store& store, std::string_view holder, std::int64_t ttl_ms);

// Deletes the lease when holder owns it; another holder's lease stays.
tl::expected<void, SyncError> release_refresh_lease(Store& store, std::string_view holder);

}  // namespace lockwren::sync
