/*
 * Works through what could not be done earlier: unit moves waiting for their due time, deletions
 * waiting for the engine or for a hold to end, and folder icons that have to follow a folder's
 * mount. Each pass collects its work from the shared inner state in one with_inner call, talks to
 * the engine or Windows outside it, and goes back in to record the result. Deletions that must
 * still wait return to the shared list, while a failed icon change is found again by comparing the
 * index with icon_folders.
 */
#include <lockwren/provider/round_postponed.hpp>

#include <utility>
#include <vector>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/unit_moves.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

struct IconChange {
  std::string key;
  std::string path;
};

// Whether the engine knows the item and has it out of the trash; a failed
// lookup counts as not.
bool is_live_item(ProviderState& state, const std::string& key) {
  auto info = state.engine().item_view(key);
  return info && *info && !(*info)->trashed;
}

// Errors after which a deferred deletion is tried again.
bool deletion_may_wait(FfiError::Kind kind) {
  using Kind = FfiError::Kind;
  switch (kind) {
    case Kind::offline:
    case Kind::unavailable:
    case Kind::rate_limited:
    case Kind::busy:
    case Kind::cancelled:
    case Kind::storage:
    case Kind::internal: return true;
    // Other kinds are final: work_deferred_deletion notes the error and gives the entry up.
    default: return false;
  }
}

// A finished entry is not put back, whether its deletion was queued, no longer needed or given up.
enum class DeletionStep : std::uint8_t { finished, waits };

DeletionStep work_deferred_deletion(ProviderState& state, const DeferredDeletion& entry) {
  auto info = state.engine().item_view(entry.key);
  // A failed lookup says nothing about the item, so the entry waits; only a successful one that
  // finds no item, or a trashed one, ends it.
  if (!info) {
    state.note_engine_error(info.error());
    return DeletionStep::waits;
  }
  if (!*info || (*info)->trashed) return DeletionStep::finished;
  // Its creation is not committed yet: nothing to delete on the server.
  if ((*info)->version == 0 && (*info)->busy) return DeletionStep::waits;
  // The deletion takes the whole tree, so one uncommitted item in it holds back everything.
  auto survey = subtree_survey(state, entry.key);
  if (!survey || survey->uncommitted) return DeletionStep::waits;
  // The base stored with the entry wins: with base 5 and engine version 7 the deletion is queued
  // on 5, without a base on 7.
  auto queued = state.engine().queue_delete_tree(entry.key, entry.base.value_or((*info)->version));
  if (queued) {
    hold_unit(state, entry.unit);
    return DeletionStep::finished;
  }
  if (deletion_may_wait(queued.error().kind)) return DeletionStep::waits;
  state.note_engine_error(queued.error());
  client::log::info(kProviderTarget, "uitgestelde verwijdering vervallen",
                    {{"soort", engine_kind_name(queued.error().kind)}});
  return DeletionStep::finished;
}

}  // namespace

void retry_postponed_moves(ProviderState& state) {
  const auto now = state.clock().now();
  std::vector<UnitMoveJob> due = state.with_inner([&](ProviderInner& inner) {
    std::vector<UnitMoveJob> taken;
    decltype(inner.postponed_moves) later;
    for (auto& job : inner.postponed_moves) {
      // A job due exactly now is taken too.
      if (job.due <= now) {
        taken.push_back(std::move(job));
      } else {
        later.push_back(std::move(job));
      }
    }
    inner.postponed_moves = std::move(later);
    return taken;
  });
  for (auto& job : due) {
    if (is_live_item(state, job.key) && is_live_item(state, job.target_parent)) {
      start_unit_move(state, std::move(job));
      continue;
    }
    // The job has already left postponed_moves, so its key must go as well or it would stay marked
    // as in flight.
    state.with_inner([&](ProviderInner& inner) { inner.moves_in_flight.erase(job.key); });
  }
}

void work_deferred_deletions(ProviderState& state, const std::set<std::string>& holds) {
  std::vector<DeferredDeletion> work = state.with_inner([&](ProviderInner& inner) {
    std::vector<DeferredDeletion> taken;
    decltype(inner.deferred_deletions) kept;
    for (auto& entry : inner.deferred_deletions) {
      // A hold counts whether the caller passed it or it stands in the inner state now.
      if (holds.count(entry.unit) != 0 || inner.holds.count(entry.unit) != 0) {
        kept.push_back(std::move(entry));
      } else {
        taken.push_back(std::move(entry));
      }
    }
    inner.deferred_deletions = std::move(kept);
    return taken;
  });
  for (auto& entry : work) {
    if (work_deferred_deletion(state, entry) == DeletionStep::finished) continue;
    // No wake: a waiting entry must not start the next round at once.
    state.with_inner([&](ProviderInner& inner) {
      // The unit is inserted first because the next line moves the entry away.
      inner.units_to_send.insert(entry.unit);
      inner.deferred_deletions.push_back(std::move(entry));
    });
  }
}

void update_folder_icons(ProviderState& state) {
  std::optional<std::string> icon;
  std::vector<IconChange> to_set;
  std::vector<IconChange> to_remove;
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.shared_icon || !inner.index) return;
    icon = inner.shared_icon->string();
    const ItemIndex& index = *inner.index;
    for (const auto& [key, record] : index.items) {
      const bool should = record.is_folder && record.mount.has_value();
      const bool shows = inner.icon_folders.count(key) != 0;
      // A mounted folder missing from icon_folders gets the icon; a listed one without a mount
      // loses it.
      if (should == shows) continue;
      auto path = index.path_of_key(key);
      if (!path) continue;
      (should ? to_set : to_remove).push_back(IconChange{key, std::move(*path)});
    }
    // Items gone from the index have no path to clear an icon at, so their keys are just
    // forgotten.
    std::erase_if(inner.icon_folders, [&](const std::string& key) { return index.items.count(key) == 0; });
  });
  if (!icon) return;
  for (const auto& change : to_set) {
    auto done = state.win().set_folder_icon(change.path, icon);
    if (!done) {
      client::log::info(kProviderTarget, "mapicoon zetten lukte nu niet", {{"fout", done.error().text()}});
      continue;
    }
    // Recorded only after success, so a failed change still shows as a difference on the next
    // call.
    state.with_inner([&](ProviderInner& inner) { inner.icon_folders.insert(change.key); });
  }
  for (const auto& change : to_remove) {
    auto done = state.win().set_folder_icon(change.path, std::nullopt);
    if (!done) {
      client::log::info(kProviderTarget, "mapicoon weghalen lukte nu niet", {{"fout", done.error().text()}});
      continue;
    }
    state.with_inner([&](ProviderInner& inner) { inner.icon_folders.erase(change.key); });
  }
}

}  // namespace lockwren::provider
