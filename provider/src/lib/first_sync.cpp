/*
 * Runs the first synchronisation, holding back units whose deletions are still waiting to be sent.
 * Those units are held before anything else happens. The mount pass runs here only when there are
 * none; otherwise a flag in the inner state leaves it for later. The reconcile follows in both
 * cases.
 */
#include <lockwren/provider/first_sync.hpp>

#include <mutex>
#include <set>
#include <string>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/full_compare.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/provider_loop.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

// Units with a deletion still to send; none when the outbox cannot be read.
std::set<std::string> units_with_open_deletions(ProviderState& state) {
  std::set<std::string> units;
  auto ops = state.engine().list_upload_progress(std::nullopt);
  if (!ops) {
    state.note_engine_error(ops.error());
    return units;
  }
  for (const auto& op : *ops) {
    if (op.kind != static_cast<std::uint8_t>(sync::OpKind::Delete)) continue;
    if (!sync::is_pending(static_cast<sync::OpState>(op.state))) continue;
    // The first component of an item key is its unit, so several deletions in one unit give a
    // single entry.
    units.insert(win::first_component(op.item_key));
  }
  return units;
}

}  // namespace

tl::expected<void, ProviderError> first_sync(ProviderState& state) {
  const std::set<std::string> held = units_with_open_deletions(state);
  for (const auto& unit : held) hold_unit(state, unit);
  if (!held.empty()) {
    client::log::info(kProviderTarget, "eerste synchronisatie wacht op een vastgehouden verwijdering");
    // The background round runs the mount pass once no unit is held.
    state.with_inner([](ProviderInner& inner) { inner.first_sync_waiting = true; });
  } else {
    mount_pass(state);
  }
  // reconcile does not take this lock itself, so it is held here for the whole call.
  std::lock_guard apply(state.apply_lock);
  return reconcile(state);
}

}  // namespace lockwren::provider
