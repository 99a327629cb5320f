#include "moves/split_unit.hpp"

#include <optional>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/engine/quiet_reporter.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>

namespace lockwren::sync {

namespace {

namespace tree = client::tree;
using client::ClientResult;

tl::unexpected<client::ClientError> not_own() { return tl::unexpected(client::integrity_error(kSplitUnitNotOwnText)); }

// The same test as for the root folder: one member, this account, who owns
// it, and never anyone else before.
ClientResult<void> check_own_unit(const tree::UnitView& view, const client::UserId& user) {
  if (!client::check_root_folder_is_own(view.state, view.ever_shared, user)) return not_own();
  return {};
}

}  // namespace

boost::asio::awaitable<ClientResult<tree::UnitView>> create_split_unit(client::api::ServerApi& api,
                                                                       tree::AccountContext& account, Uuid unit,
                                                                       std::string name) {
  QuietReporter sink;
  auto folders = co_await tree::fetch_folder_list(api);
  if (!folders) co_return tl::unexpected(std::move(folders.error()));
  std::optional<ClientResult<tree::UnitView>> made;
  for (const auto& folder : *folders) {
    if (folder.folder_id != unit) continue;
    // Found again after an interrupted run: never a second genesis, but only
    // a unit that is this account's alone is taken over.
    if (folder.owner_id != account.user_id || folder.is_root || folder.role != "owner") co_return not_own();
    // Named first: GCC 12 destroys a temporary of a co_await operand twice.
    const tree::OwnerConfirmation defer = tree::DeferConfirmation{};
    made = co_await tree::open_new_folder(defer, api, account, sink, name, unit);
    break;
  }
  if (!made) {
    const tree::OwnerConfirmation defer = tree::DeferConfirmation{};
    made = co_await tree::create_folder_with_id(defer, api, account, sink, std::move(name), unit, false);
  }
  if (!*made) co_return tl::unexpected(std::move(made->error()));
  if (auto own = check_own_unit(**made, account.user_id); !own) co_return tl::unexpected(std::move(own.error()));
  co_return std::move(**made);
}

boost::asio::awaitable<tl::expected<void, SyncError>> with_unit_lease(std::shared_ptr<Engine> engine, Uuid unit,
                                                                      UnitLeaseAction action) {
  const std::string holder = engine->config.holder;
  // The unit's row is read with the lease: a unit not known here gets the
  // folder list refreshed after the action.
  auto take = [unit, holder](Store& store) {
    return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<bool>, SyncError> {
      auto leased = acquire_lease(tx.db(), unit, holder, tx.now_ms(), kUnitLeaseMs);
      if (!leased) return tl::unexpected(leased.error());
      if (!*leased) return std::optional<bool>{};
      auto row = get_folder(tx.db(), unit);
      if (!row) return tl::unexpected(row.error());
      return std::optional<bool>{row->has_value()};
    });
  };
  auto taken = co_await run_on_store(engine->runtime, engine->store, take);
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  if (!*taken) co_return tl::unexpected(SyncError(SyncError::Busy{unit}));
  const bool known = **taken;

  ClientResult<void> outcome;
  {
    co_await engine->trust.mutex.lock();
    auto guard = engine->trust.mutex.adopt();
    outcome = co_await action(*engine->api, engine->trust.value.account);
  }

  auto give_back = [unit, holder](Store& store) {
    return with_write_tx(store, [&](Transaction& tx) { return release_lease(tx.db(), unit, holder); });
  };
  auto released = co_await run_on_store(engine->runtime, engine->store, give_back);
  if (!outcome) co_return tl::unexpected(sync_error_from_client(std::move(outcome.error()), unit));
  if (!released) {
    // The lease runs out by itself; the action's work stands.
    client::log::debug(kSplitTarget, "lease van de nieuwe eenheid niet teruggegeven",
                       {{"kind", sync_error_kind(released.error())}});
  }
  // Bringing the unit in is the next pass's business when it fails now.
  if (!known) {
    auto listed = co_await refresh_folder_list(engine);
    if (!listed) {
      client::log::debug(kSplitTarget, "mappenlijst na het maken van de eenheid niet opgehaald",
                         {{"kind", sync_error_kind(listed.error())}});
    }
  }
  auto pulled = co_await pull_unit(engine, unit, PullOptions{true, false, false});
  if (!pulled) {
    client::log::debug(kSplitTarget, "nieuwe eenheid niet opgehaald", {{"kind", sync_error_kind(pulled.error())}});
  }
  co_return tl::expected<void, SyncError>{};
}

}  // namespace lockwren::sync
