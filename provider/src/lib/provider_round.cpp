#include <lockwren/provider/provider_round.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/deletion_requests.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/provider/round_postponed.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {

bool path_component_less(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    const std::size_t a_end = std::min(a.find('/', i), a.size());
    const std::size_t b_end = std::min(b.find('/', j), b.size());
    const int order = std::string_view(a).substr(i, a_end - i).compare(std::string_view(b).substr(j, b_end - j));
    if (order != 0) return order < 0;
    i = a_end + 1;
    j = b_end + 1;
    // One path ended with this component: it is the shorter, so it sorts first.
    if (a_end == a.size() || b_end == b.size()) return a_end == a.size() && b_end != b.size();
  }
}

namespace {

// How often a pass that waits for apply_lock looks whether a burst has it.
constexpr auto kBurstLook = std::chrono::milliseconds(5);

// apply_lock for a pass of the round, or none when a burst of local changes
// holds it or takes it meanwhile: the burst's changes, and the pushes of
// what it queues, would wait for the pass.
std::unique_lock<std::mutex> lock_unless_burst(ProviderState& state) {
  std::unique_lock apply(state.apply_lock, std::try_to_lock);
  while (!apply.owns_lock() && !state.burst_running.load()) {
    std::this_thread::sleep_for(kBurstLook);
    (void)apply.try_lock();
  }
  if (apply.owns_lock() && state.burst_running.load()) apply.unlock();
  return apply;
}

void local_pass_locked(ProviderState& state) {
  auto [retry, waiting] = state.with_inner([](ProviderInner& inner) {
    return std::pair(std::exchange(inner.retry_paths, {}), std::exchange(inner.waiting_paths, {}));
  });
  retry.merge(waiting);
  std::vector<std::string> paths(retry.begin(), retry.end());
  std::sort(paths.begin(), paths.end(), path_component_less);
  // New files among them (a folder's children the engine turned away while
  // the folder was on its way) are queued together, as a burst's are.
  in_new_file_batch(state, [&] {
    for (const auto& path : paths) {
      const bool from_watcher = state.with_inner(
          [&](ProviderInner& inner) { return inner.watcher_paths.erase(path) != 0; });
      handle_local_change(state, path, from_watcher);
    }
  });
}

}  // namespace

void local_pass(ProviderState& state) {
  std::lock_guard apply(state.apply_lock);
  local_pass_locked(state);
}

std::vector<std::string> send_list(ProviderState& state, const std::set<std::string>& holds) {
  std::set<std::string> filling;
  std::vector<std::string> list = state.with_inner([&](ProviderInner& inner) {
    filling = inner.units_filling;
    std::vector<std::string> taken;
    std::set<std::string> kept;
    for (auto& unit : std::exchange(inner.units_to_send, {})) {
      if (holds.count(unit) != 0 || filling.count(unit) != 0) {
        kept.insert(unit);
      } else {
        taken.push_back(unit);
      }
    }
    inner.units_to_send = std::move(kept);
    return taken;
  });
  auto ops = state.engine().list_upload_progress(std::nullopt);
  if (!ops) return list;
  for (const auto& op : *ops) {
    if (!sync::is_pending(static_cast<sync::OpState>(op.state))) continue;
    const std::string unit = win::first_component(op.item_key);
    if (holds.count(unit) != 0 || filling.count(unit) != 0 || std::find(list.begin(), list.end(), unit) != list.end()) {
      continue;
    }
    if (op.kind == static_cast<std::uint8_t>(sync::OpKind::Delete)) {
      hold_unit(state, unit);
      continue;
    }
    list.push_back(unit);
  }
  return list;
}

void send_units(ProviderState& state, const std::set<std::string>& holds) {
  for (const auto& unit : send_list(state, holds)) {
    auto pushed = push_unit(state, unit);
    if (pushed) retry_turned_down_deletions(state, *pushed);
    if (pushed && pushed->status.kind != ffi::UnitStatus::Kind::waiting) continue;
    if (!pushed) {
      state.note_engine_error(pushed.error());
      client::log::info(kProviderTarget, "versturen lukte nu niet", {{"soort", engine_kind_name(pushed.error().kind)}});
    }
    // Sent again by a later round, also when the server turned the push away.
    state.with_inner([&](ProviderInner& inner) { inner.units_to_send.insert(unit); });
  }
}

tl::expected<void, ProviderError> provider_round(ProviderState& state) {
  if (state.stopping.load()) return {};
  // During a burst of local changes, what it queued so far goes out at
  // once; the passes that wait for apply_lock follow once it has ended.
  state.round_after_burst.store(true);
  if (state.burst_running.load()) {
    send_units(state, current_holds(state));
    return {};
  }
  {
    auto apply = lock_unless_burst(state);
    if (!apply.owns_lock()) {
      send_units(state, current_holds(state));
      return {};
    }
    local_pass_locked(state);
  }
  retry_postponed_moves(state);
  restore_held_deletions(state);
  const std::set<std::string> holds = current_holds(state);
  send_units(state, holds);
  work_deferred_deletions(state, holds);
  tl::expected<void, ProviderError> result;
  {
    auto apply = lock_unless_burst(state);
    // What the burst queued since the push above goes out now.
    if (!apply.owns_lock()) {
      send_units(state, current_holds(state));
      return {};
    }
    result = remote_pass(state, kChangesPageLimit);
  }
  update_folder_icons(state);
  return result;
}

}  // namespace lockwren::provider
