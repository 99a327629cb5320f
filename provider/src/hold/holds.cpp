#include <lockwren/provider/holds.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/provider_calls.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

constexpr std::size_t kParentSteps = 256;
constexpr std::chrono::milliseconds kTimerSlack{20};

bool is_queued_delete(const ffi::UploadProgressEntry& op) {
  return static_cast<sync::OpKind>(op.kind) == sync::OpKind::Delete &&
         static_cast<sync::OpState>(op.state) == sync::OpState::queued;
}

// Withdraws every queued deletion the outbox lists that `qualifies`, each
// item once; the number withdrawn.
template <class Qualifies>
std::uint64_t withdraw_queued(ProviderState& state, Qualifies&& qualifies) {
  auto ops = state.engine().list_upload_progress(std::nullopt);
  if (!ops) {
    state.note_engine_error(ops.error());
    return 0;
  }
  std::uint64_t withdrawn = 0;
  std::set<std::string> seen;
  for (const auto& op : *ops) {
    if (!is_queued_delete(op) || !seen.insert(op.item_key).second) continue;
    if (qualifies(op.item_key) && withdraw_deletion(state, op.item_key)) ++withdrawn;
  }
  return withdrawn;
}

// Takes the deferred deletions out, drops those that `drops` (called with
// the lock released) and puts the rest back after entries added meanwhile.
template <class Drops>
std::uint64_t drop_deferred(ProviderState& state, Drops&& drops) {
  auto taken = state.with_inner([](ProviderInner& inner) { return std::exchange(inner.deferred_deletions, {}); });
  std::vector<DeferredDeletion> kept;
  std::uint64_t dropped = 0;
  for (auto& entry : taken) {
    if (drops(entry)) {
      ++dropped;
    } else {
      kept.push_back(std::move(entry));
    }
  }
  state.with_inner([&](ProviderInner& inner) {
    std::vector<DeferredDeletion> merged = std::move(kept);
    for (auto& added : inner.deferred_deletions) merged.push_back(std::move(added));
    inner.deferred_deletions = std::move(merged);
  });
  return dropped;
}

}  // namespace

std::string unit_of_key(std::string_view key) { return win::first_component(key); }

void hold_unit(ProviderState& state, const std::string& unit) {
  auto& clock = state.clock();
  const auto now = clock.now();
  std::weak_ptr<ProviderState> weak = state.weak_from_this();
  state.with_inner([&](ProviderInner& inner) {
    inner.holds[unit] = now + kHoldLength;
    inner.units_to_send.insert(unit);
    if (weak.expired()) return;
    // Made under the lock, so that its firing always finds its entry.
    const std::uint64_t id = inner.hold_alarms_made++;
    inner.hold_alarms.emplace(id, clock.call_at(now + kHoldLength + kTimerSlack, [weak, id] {
      auto alive = weak.lock();
      if (!alive) return;
      LoopClock::Alarm fired = alive->with_inner([&](ProviderInner& in) {
        LoopClock::Alarm taken;
        if (auto found = in.hold_alarms.find(id); found != in.hold_alarms.end()) {
          taken = std::move(found->second);
          in.hold_alarms.erase(found);
        }
        return taken;
      });
      alive->wake.notify();
    }));
  });
}

std::set<std::string> current_holds(ProviderState& state) {
  const auto now = state.clock().now();
  return state.with_inner([&](ProviderInner& inner) {
    std::set<std::string> held;
    for (auto it = inner.holds.begin(); it != inner.holds.end();) {
      if (it->second <= now) {
        it = inner.holds.erase(it);
      } else {
        held.insert(it->first);
        ++it;
      }
    }
    return held;
  });
}

bool withdraw_deletion(ProviderState& state, const std::string& key) {
  auto cancelled = ffi::cancel_queued_deletion(state.engine(), key);
  if (cancelled) return *cancelled;
  state.note_engine_error(cancelled.error());
  client::log::info(kHoldTarget, "intrekken lukte niet",
                    {{"soort", client::account::ffi_error_kind_name(cancelled.error().kind)}});
  return false;
}

void remember_replaced_file(ProviderState& state, const std::string& path, const ItemRecord& record) {
  const auto now = state.clock().now();
  const auto until = now + 2 * kHoldLength;
  state.with_inner([&](ProviderInner& inner) {
    std::erase_if(inner.replaced_files, [&](const auto& entry) { return entry.second.second <= now; });
    inner.replaced_files.insert_or_assign(win::path_key(path), std::make_pair(record, until));
  });
}

std::optional<ItemRecord> take_back_replaced_file(ProviderState& state, const std::string& path) {
  const auto now = state.clock().now();
  auto taken = state.with_inner([&](ProviderInner& inner) -> std::optional<ItemRecord> {
    auto found = inner.replaced_files.find(win::path_key(path));
    if (found == inner.replaced_files.end()) return std::nullopt;
    std::optional<ItemRecord> record;
    if (found->second.second > now) record = std::move(found->second.first);
    inner.replaced_files.erase(found);
    return record;
  });
  if (!taken || !insert_record(state, *taken)) return std::nullopt;
  const bool deferred = state.with_inner([&](ProviderInner& inner) {
    return std::erase_if(inner.deferred_deletions,
                         [&](const DeferredDeletion& entry) { return entry.key == taken->key; }) != 0;
  });
  if (!deferred && !withdraw_deletion(state, taken->key)) {
    forget_subtree(state, taken->key);
    return std::nullopt;
  }
  // Remote changes that came while it was deleted here were passed over.
  state.add_retry_key(taken->key);
  client::log::info(kHoldTarget, "vervangen bestand krijgt een nieuwe versie in plaats van een verwijdering");
  return taken;
}

bool is_under(ProviderState& state, const std::string& key, const std::string& folder) {
  std::string current = key;
  for (std::size_t step = 0; step < kParentSteps; ++step) {
    auto parent = state.engine().visible_parent_key(current);
    if (!parent || !*parent) return false;
    if (**parent == folder) return true;
    current = std::move(**parent);
  }
  return false;
}

void hold_under_refused_folder(ProviderState& state, const std::string& folder_key) {
  const auto under = [&](const std::string& key) { return key != folder_key && is_under(state, key, folder_key); };
  std::uint64_t withdrawn = withdraw_queued(state, under);
  withdrawn += drop_deferred(state, [&](const DeferredDeletion& entry) { return under(entry.key); });
  client::log::info(kHoldTarget, "verwijderingen onder een geweigerde map", {{"ingetrokken", withdrawn}});
  const auto deadline = state.clock().now() + 2 * kHoldLength;
  state.with_inner([&](ProviderInner& inner) {
    inner.hold_entries.push_back(HoldEntry{HoldEntry::Kind::refused_folder, folder_key, deadline});
    inner.refused_folders.insert(folder_key);
  });
  state.wake.notify();
}

void hold_in_abandoned_units(ProviderState& state, const std::vector<std::string>& units) {
  if (units.empty()) return;
  const auto abandoned = [&](const std::string& unit) {
    return std::find(units.begin(), units.end(), unit) != units.end();
  };
  std::uint64_t withdrawn = withdraw_queued(state, [&](const std::string& key) { return abandoned(unit_of_key(key)); });
  withdrawn += drop_deferred(state, [&](const DeferredDeletion& entry) { return abandoned(entry.unit); });
  client::log::info(kHoldTarget, "verwijderingen in een verlaten gedeelde map", {{"ingetrokken", withdrawn}});
  const auto deadline = state.clock().now() + 2 * kHoldLength;
  state.with_inner([&](ProviderInner& inner) {
    for (const auto& unit : units) {
      inner.hold_entries.push_back(HoldEntry{HoldEntry::Kind::abandoned_unit, unit, deadline});
    }
  });
}

namespace {

void list_deferred(ProviderState& state, DeferredDeletion entry) {
  state.with_inner([&](ProviderInner& inner) {
    inner.units_to_send.insert(entry.unit);
    const bool listed = std::any_of(inner.deferred_deletions.begin(), inner.deferred_deletions.end(),
                                    [&](const DeferredDeletion& listed) { return listed.key == entry.key; });
    if (!listed) inner.deferred_deletions.push_back(std::move(entry));
  });
}

}  // namespace

void defer_deletion(ProviderState& state, const std::string& key, const std::string& unit) {
  list_deferred(state, DeferredDeletion{key, unit, std::nullopt});
  client::log::info(kHoldTarget, "verwijdering van nog niet verstuurd werk wacht op het vasthouden");
}

void retry_deletion(ProviderState& state, const std::string& key, std::uint64_t base) {
  list_deferred(state, DeferredDeletion{key, unit_of_key(key), base});
}

}  // namespace lockwren::provider
