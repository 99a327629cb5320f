/*
 * Counts, for the whole process, how many live holds share one lease, keyed by holder and unit,
 * and releases the lease in the store only when the last of them is given back. One mutex guards
 * the map, while each hold's counted_ flag makes sure it is subtracted once.
 */
#include <lockwren/sync/moves/lease_holds.hpp>

#include <map>
#include <mutex>
#include <utility>

#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>

namespace lockwren::sync {

namespace {

struct LeaseHoldCounts {
  std::mutex mutex;
  std::map<std::pair<std::string, Uuid>, std::uint32_t> count;
};

LeaseHoldCounts& lease_hold_counts() {
  static LeaseHoldCounts counts;
  return counts;
}

}  // namespace

UnitLeaseHold::UnitLeaseHold(std::string holder, Uuid unit) : holder_(std::move(holder)), unit_(unit) {
  auto& counts = lease_hold_counts();
  std::lock_guard lock(counts.mutex);
  ++counts.count[{holder_, unit_}];
}

// Drops only the count. No store is at hand here, so the lease row itself is not released.
UnitLeaseHold::~UnitLeaseHold() { (void)end(); }

// True means that this was the last hold. With two holds the first call lowers the count to 1 and
// answers false; the second reaches 0, erases the entry and answers true. Entries are thus never
// left at zero.
bool UnitLeaseHold::end() {
  if (!counted_) return false;
  counted_ = false;
  auto& counts = lease_hold_counts();
  std::lock_guard lock(counts.mutex);
  auto it = counts.count.find({holder_, unit_});
  if (it == counts.count.end()) return true;
  if (--it->second > 0) return false;
  counts.count.erase(it);
  return true;
}

sqlite::Result<void> UnitLeaseHold::give_back(sqlite::Connection& db) {
  if (!end()) return {};
  auto released = release_lease(db, unit_, holder_);
  if (!released) return tl::unexpected(released.error());
  return {};
}

tl::expected<void, SyncError> UnitLeaseHold::give_back(Store& store) {
  // Spares a write transaction when the hold has already ended.
  if (!counted_) return {};
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    if (auto given = give_back(tx.db()); !given) return tl::unexpected(given.error());
    return {};
  });
}

boost::asio::awaitable<tl::expected<void, SyncError>> give_back_hold(Engine& engine,
                                                                     std::shared_ptr<UnitLeaseHold> hold) {
  // The lambda shares ownership of the hold, which keeps it alive while the store work is waiting.
  // The engine is only referenced, so it must outlive the coroutine.
  auto give_back = [hold = std::move(hold)](Store& store) { return hold->give_back(store); };
  co_return co_await run_on_store(engine.runtime, engine.store, give_back);
}

std::uint32_t unit_lease_holds(const std::string& holder, const Uuid& unit) {
  auto& counts = lease_hold_counts();
  std::lock_guard lock(counts.mutex);
  auto it = counts.count.find({holder, unit});
  return it == counts.count.end() ? 0 : it->second;
}

}  // namespace lockwren::sync
