/*
 * Runs a caller's action on one unit while this process holds the unit's lease. The stored pins
 * and the unit's known head are loaded into the shared trust account, and the action works on that
 * account under the trust mutex. What changed is then written back in the same transaction that
 * returns the hold. Only after that is the action's own result looked at, so pins it learned are
 * kept even when it fails. A successful action is followed by a pull of the unit, whose failure is
 * only logged.
 */
#include <lockwren/sync/moves/with_unlocked.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/moves/lease_holds.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/pins.hpp>

namespace lockwren::sync {

namespace {

namespace asio = boost::asio;

// None: another holder has the lease.
using UnlockedStart = std::optional<ActionContext>;

// A lease held elsewhere comes back as a success with an empty optional, so the caller can tell it
// from a store error and answer Busy.
tl::expected<UnlockedStart, SyncError> take_unit_lease(Store& store, const Uuid& unit, const std::string& holder) {
  auto taken = take_action_lease(store, unit, holder);
  if (!taken) return tl::unexpected(std::move(taken.error()));
  auto* start = std::get_if<ActionContext>(&*taken);
  if (start == nullptr) return UnlockedStart{};
  return UnlockedStart(std::move(*start));
}

// What the action leaves to store: the changed key pins and the links and
// members' kinds it saw.
struct TrustWrite {
  std::vector<PinRow> changed;
  client::LinkPins link_pins;
  client::PseudoMemberPins member_kinds;
};

// Writes the pins back and gives this action's hold of the lease back; both
// in one transaction.
tl::expected<void, SyncError> write_back_counted(Store& store, UnitLeaseHold& hold, const TrustWrite& write,
                                                 const std::map<Uuid, PinRow>& as_read) {
  // The hold is given back last: an error in any save returns before that step.
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    if (auto saved = save_pins(tx.db(), write.changed, as_read); !saved) return tl::unexpected(saved.error());
    if (auto saved = save_link_pins(tx.db(), write.link_pins); !saved) return tl::unexpected(saved.error());
    if (auto saved = save_member_kinds(tx.db(), write.member_kinds); !saved) return tl::unexpected(saved.error());
    if (auto given = hold.give_back(tx.db()); !given) return tl::unexpected(given.error());
    return {};
  });
}

// Takes the lease again under the same holder name, for kUnitLeaseMs counted from the
// transaction's clock. If the lease is refused the action gets Busy, because another holder may by
// then be working on the unit.
tl::expected<void, SyncError> renew_unit_lease(Store& store, const Uuid& unit, const std::string& holder) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto renewed = acquire_lease(tx.db(), unit, holder, tx.now_ms(), kUnitLeaseMs);
    if (!renewed) return tl::unexpected(renewed.error());
    if (!*renewed) return tl::unexpected(SyncError(SyncError::Busy{unit}));
    return {};
  });
}

}  // namespace

// Returns Busy without running the action when the lease is taken. After a successful write-back
// the action's error, if there is one, is the result; the refresh and pull that follow cannot turn
// a success into an error.
asio::awaitable<tl::expected<void, SyncError>> with_unlocked(std::shared_ptr<Engine> engine, Uuid unit,
                                                             UnlockedAction action, PullOptions pull_after) {
  const std::string holder = engine->config.holder;
  // Counted before the take; a failed take or write-back leaves the row to run out.
  auto hold = std::make_shared<UnitLeaseHold>(holder, unit);
  auto take = [unit, holder](Store& store) { return take_unit_lease(store, unit, holder); };
  auto started = co_await run_on_store(engine->runtime, engine->store, take);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  if (!*started) {
    client::log::debug(kEngineTarget, "with_unlocked: een ander proces heeft de lease");
    co_return tl::unexpected(SyncError(SyncError::Busy{unit}));
  }
  ActionContext& start = **started;

  // The pins as the store held them at the start. They are the baseline for finding changed pins
  // below and go along to save_pins.
  std::map<Uuid, PinRow> as_read;
  for (const auto& pin : start.pins) as_read.emplace(pin.user_id, pin);

  client::ClientResult<void> outcome;
  TrustWrite write;
  {
    // The mutex stays locked across the whole action, since the action holds a reference to the
    // shared account. It is released at the end of this block, before the write-back goes to the
    // store.
    co_await engine->trust.mutex.lock();
    auto guard = engine->trust.mutex.adopt();
    auto& account = engine->trust.value.account;
    // Key pins are replaced outright, so one that only memory held is gone before the action runs.
    // Link pins and member kinds are merged instead.
    account.pins.clear();
    for (const auto& pin : start.pins) account.pins.emplace(pin.user_id, pin_from_row(pin));
    // A stored sighting outweighs one this engine made: another process may
    // have stored its own first.
    for (const auto& [link, pin] : start.link_pins) account.link_pins.insert_or_assign(link, pin);
    for (const auto& [user, pseudo] : start.member_kinds) account.pseudo_member_pins.insert_or_assign(user, pseudo);
    // A known_seq of 0 means there is no head to anchor to. An anchor left in memory from earlier
    // is then erased, so the action does not check against a head the store does not have.
    if (start.unit && start.unit->known_seq != 0) {
      account.known_heads[unit] = client::tree::AnchorRepr{start.unit->known_seq, start.unit->known_hash};
    } else {
      account.known_heads.erase(unit);
    }

    // Lets a long action extend its lease while it runs. It goes to the store only and does not
    // touch the trust mutex, which is already locked at that point.
    auto keep = [engine, unit, holder]() -> asio::awaitable<tl::expected<void, SyncError>> {
      auto renew = [unit, holder](Store& store) { return renew_unit_lease(store, unit, holder); };
      co_return co_await run_on_store(engine->runtime, engine->store, renew);
    };
    UnlockedContext context{*engine->api, account, {}, start.root_folder, keep};
    outcome = co_await action(context, unit);

    for (const auto& [user, pin] : account.pins) {
      auto row = pin_row_from_pin(user, pin);
      if (pin_row_differs(as_read, row)) write.changed.push_back(std::move(row));
    }
    // Only links the store lacked are written. With A stored at the start and A and B in the
    // account now, just B is saved, even if B was in memory before the action.
    for (const auto& [link, pin] : account.link_pins) {
      if (!start.link_pins.contains(link)) write.link_pins.emplace(link, pin);
    }
    for (const auto& [user, pseudo] : account.pseudo_member_pins) {
      if (!start.member_kinds.contains(user)) write.member_kinds.emplace(user, pseudo);
    }
  }

  auto back = [hold, write = std::move(write), as_read](Store& store) {
    return write_back_counted(store, *hold, write, as_read);
  };
  auto written = co_await run_on_store(engine->runtime, engine->store, back);
  // A failed write-back outweighs the action's own result; the lease row
  // then stays until it runs out.
  if (!written) co_return tl::unexpected(std::move(written.error()));
  if (!outcome) co_return tl::unexpected(sync_error_from_client(std::move(outcome.error()), unit));

  // Without a unit row at the start the store did not know this unit yet, so the folder list is
  // refreshed before the pull.
  if (!start.unit) {
    auto listed = co_await refresh_folder_list(engine);
    if (!listed) {
      client::log::debug(kEngineTarget, "mappenlijst na with_unlocked niet opgehaald",
                         {{"kind", sync_error_kind(listed.error())}});
    }
  }
  auto pulled = co_await pull_unit(engine, unit, pull_after);
  if (!pulled) {
    client::log::debug(kEngineTarget, "eenheid na with_unlocked niet opgehaald",
                       {{"kind", sync_error_kind(pulled.error())}});
  } else if (!std::holds_alternative<FolderStatus::Ok>(pulled->status.value)) {
    client::log::debug(kEngineTarget, "eenheid na with_unlocked niet bijgewerkt",
                       {{"status", folder_status_name(pulled->status)}});
  }
  co_return tl::expected<void, SyncError>{};
}

}  // namespace lockwren::sync
