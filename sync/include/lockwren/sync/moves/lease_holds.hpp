#pragma once
// Holds of this process on unit leases. The users of one engine that work on
// a unit share its one lease row: the account actions and the unit's pull or
// push round. Each counts a hold on (holder, unit) while it works, and only
// the last hold to end gives the row back.
//
// A hold is counted before its lease is taken, and it ends inside the write
// transaction that gives the row back: a hold counted after that decision
// takes the row in a later transaction, so a release never drops a row
// another user of this process has just taken.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

struct Engine;

class UnitLeaseHold {
 public:
  // Counts one hold of holder on unit.
  UnitLeaseHold(std::string holder, Uuid unit);
  UnitLeaseHold(const UnitLeaseHold&) = delete;
  UnitLeaseHold& operator=(const UnitLeaseHold&) = delete;
  // A hold that was not given back stops counting; when it was the last, its
  // row runs out by itself.
  ~UnitLeaseHold();

  // Run inside the write transaction on db: ends the hold and, when it was
  // the last one, deletes the row (only holder's own). A hold that already
  // ended does nothing. Whether the transaction then commits or not, the
  // hold is over.
  sqlite::Result<void> give_back(sqlite::Connection& db);

  // give_back in a write transaction of its own.
  tl::expected<void, SyncError> give_back(Store& store);

  bool counted() const { return counted_; }

 private:
  // True when this was the last hold of its holder and unit.
  bool end();

  std::string holder_;
  Uuid unit_{};
  bool counted_ = true;
};

// give_back on the engine's store, awaited on its runtime.
boost::asio::awaitable<tl::expected<void, SyncError>> give_back_hold(Engine& engine,
                                                                     std::shared_ptr<UnitLeaseHold> hold);

// How many holds this process counts on (holder, unit).
std::uint32_t unit_lease_holds(const std::string& holder, const Uuid& unit);

}  // namespace lockwren::sync
