#pragma once
// The push side's waits and planning reads. A unit is put into a waiting
// state, or its ops handed back to the queue, only while this process still
// holds the unit's lease: a process that took the lease over owns the rows
// now, so without it nothing is written and the call still succeeds.
#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kPostponedWithoutLeaseLog = "uitgesteld zonder lease; de rijen blijven zoals ze zijn";

// Stores the unit's waiting status in the caller's write transaction. busy is
// never stored (nothing is written); read_only also marks the unit
// read-only; offline backs off from the stored offline wait (2 s, doubling up
// to 5 min) and is not_found for a unit without a row.
sqlite::Result<void> store_waiting_status(sqlite::Connection& db, const Uuid& unit, WaitKind kind, std::int64_t now_ms);

// Leaves the unit waiting as offline while the lease is held.
tl::expected<void, SyncError> wait_offline_if_leased(Store& store, const Uuid& unit, std::string_view holder);

// While the lease is held: the uploading ops go back to the queue and, with
// store_status, the unit waits with the given kind; both or neither.
tl::expected<void, SyncError> postpone_if_leased(Store& store, const Uuid& unit, std::string_view holder,
                                                 const std::vector<std::int64_t>& op_ids, bool store_status,
                                                 WaitKind kind);

struct PushWork {
  bool open_ops = false;
  bool move_deletions = false;  // open deletions that belong to moves
  bool operator==(const PushWork&) const = default;
};
tl::expected<PushWork, SyncError> unit_has_push_work(Store& store, const Uuid& unit);

// True only when the unit has open move deletions and none of their moves
// still waits for a create.
tl::expected<bool, SyncError> move_deletions_ready(Store& store, const Uuid& unit);

}  // namespace lockwren::sync
