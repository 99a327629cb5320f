#include <lockwren/provider/deletion_requests.hpp>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/unit_moves.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

using Kind = FfiError::Kind;
using Verdict = std::optional<Refusal>;
constexpr Verdict kAllow = std::nullopt;
constexpr std::uint8_t kPresenceSettling = 1;

bool never_sent(const ffi::ItemRecord& info) { return info.busy && info.version == 0; }

// A placeholder the provider set aside under an ignored name, deleted there.
// None: not parked; true: allowed; false: parked elsewhere, decide in full.
std::optional<bool> parked_here(ProviderState& state, const std::string& key, const std::optional<std::string>& rel) {
  return state.with_inner([&](ProviderInner& inner) -> std::optional<bool> {
    auto found = inner.parked_items.find(key);
    if (found == inner.parked_items.end()) return std::nullopt;
    if (rel && !win::same_path_key(found->second.first, *rel)) return false;
    inner.parked_items.erase(found);
    return true;
  });
}

// The live hold entries decide first; the ended ones are dropped.
std::optional<Verdict> hold_entry_verdict(ProviderState& state, const std::string& key) {
  const auto now = state.clock().now();
  auto entries = state.with_inner([&](ProviderInner& inner) {
    std::erase_if(inner.hold_entries, [&](const HoldEntry& entry) { return entry.deadline <= now; });
    return inner.hold_entries;
  });
  const std::string unit = unit_of_key(key);
  for (const auto& entry : entries) {
    if (entry.kind == HoldEntry::Kind::refused_folder) {
      if (entry.key != key && is_under(state, key, entry.key)) return Verdict(Refusal::ContainsOwnShare);
    } else if (entry.key == unit) {
      forget_subtree(state, key);
      return Verdict(kAllow);
    }
  }
  return std::nullopt;
}

// Runs one push of the unit and waits for it at most the send wait limit;
// a push still running finishes in the background.
void push_first(ProviderState& state, const std::string& unit) {
  try {
    auto push = spawn_push_unit(state, unit);
    if (push.wait_for(state.options().send_wait_limit) != std::future_status::ready) return;
    auto report = push.get();
    if (!report) {
      state.note_engine_error(report.error());
      return;
    }
    retry_turned_down_deletions(state, *report);
  } catch (const std::exception&) {
    // A push task that failed is treated as one that did not finish.
  }
}

Verdict queue_deletion(ProviderState& state, const std::string& key, std::uint64_t version, ffi::ItemRecord info,
                       const std::optional<ItemRecord>& record, const std::string& unit,
                       const std::vector<std::string>& abandoned, bool send_first) {
  if (send_first) {
    push_first(state, unit);
    auto again = state.engine().item_view(key);
    if (again && *again && never_sent(**again)) return Refusal::TryLater;
    auto survey = subtree_survey(state, key);
    if (!survey) return survey.error();
    if (survey->uncommitted) return Refusal::TryLater;
  }
  if (auto latest = state.engine().item_view(key); latest && *latest) info = std::move(**latest);
  BaseVersion base;
  if (record) {
    base = base_version(state, *record, info);
  } else if (version != 0) {
    base = BaseVersion{true, version};
  }
  if (!base.found || base.version == 0) return Refusal::TryLater;

  auto queued = state.engine().queue_delete_tree(key, base.version);
  if (queued) {
    forget_subtree(state, key);
    hold_unit(state, unit);
    if (!abandoned.empty()) {
      state.add_notice(1);
      hold_in_abandoned_units(state, abandoned);
    }
    return kAllow;
  }
  switch (queued.error().kind) {
    case Kind::read_only: return Refusal::ReadOnly;
    case Kind::busy: state.add_unit_to_send(unit); return Refusal::TryLater;
    case Kind::not_found: {
      auto presence = state.engine().item_state(key);
      if (presence && *presence == kPresenceSettling) return Refusal::TryLater;
      forget_subtree(state, key);
      return kAllow;
    }
    default: state.note_engine_error(queued.error()); return Refusal::TryLater;
  }
}

Verdict decide(ProviderState& state, const std::string& key, std::uint64_t version, const std::string& path) {
  if (state.with_inner([&](ProviderInner& inner) { return inner.own_deletions.count(key) != 0; })) return kAllow;
  const auto rel = relative_to_root(state, path);
  if (auto parked = parked_here(state, key, rel)) {
    if (*parked) return kAllow;
  } else if (state.with_inner([&](ProviderInner& inner) { return inner.queued_identity_keys.erase(key) != 0; })) {
    // Its identity was just written onto another placeholder.
    return kAllow;
  }
  if (auto verdict = hold_entry_verdict(state, key)) return *verdict;

  auto viewed = engine_item_or_forget(state, key);
  if (!viewed) return viewed.error();
  if (!*viewed) return kAllow;
  ffi::ItemRecord info = std::move(**viewed);
  if (info.trashed || state.is_deletion_pending(key)) {
    forget_subtree(state, key);
    return kAllow;
  }
  if (!info.parent_key) return Refusal::TryLater;

  const auto record = indexed_record(state, key);
  const std::string unit = unit_of_key(key);
  std::vector<std::string> abandoned;

  if (info.mount) {
    auto owned = state.unit_is_owned(*info.mount);
    if (!owned) {
      hold_under_refused_folder(state, key);
      return owned.error();
    }
    state.ask_discard_question(key, info.name, *owned);
    hold_under_refused_folder(state, key);
    return Refusal::AskFirst;
  }

  if (parent_unit_access(state, unit) == UnitAccess::read_only) return Refusal::ReadOnly;
  auto survey = subtree_survey(state, key);
  if (!survey) return survey.error();
  for (const auto& mounted : survey->mounts) {
    auto owned = state.unit_is_owned(mounted);
    if (!owned) return owned.error();
    if (*owned) {
      state.add_notice(2);
      hold_under_refused_folder(state, key);
      return Refusal::ContainsOwnShare;
    }
    abandoned.push_back(mounted);
  }
  auto again = subtree_survey(state, key);
  if (!again) return again.error();
  const bool send_first = again->uncommitted || never_sent(info);
  Verdict verdict = kAllow;
  if (send_first && abandoned.empty() && current_holds(state).count(unit) != 0) {
    defer_deletion(state, key, unit);
    forget_subtree(state, key);
  } else {
    verdict = queue_deletion(state, key, version, std::move(info), record, unit, abandoned, send_first);
  }
  if (!verdict && record && !record->is_folder && rel) remember_replaced_file(state, *rel, *record);
  return verdict;
}

const char* flag(bool value) { return value ? "true" : "false"; }

void log_request(ProviderState& state, const std::string& key, const Verdict& verdict) {
  bool mount = false;
  bool folder = false;
  bool shared = false;
  if (auto info = state.engine().item_view(key); info && *info) {
    mount = (*info)->mount.has_value();
    folder = (*info)->is_folder;
    shared = state.with_inner(
        [&](ProviderInner& inner) { return !inner.index || unit_of_key(inner.index->root_key) != unit_of_key(key); });
  }
  client::log::info(kLocalTarget, "verwijderverzoek",
                    {{"koppelpunt", flag(mount)},
                     {"map", flag(folder)},
                     {"gedeelde_eenheid", flag(shared)},
                     {"weigering", verdict ? refusal_name(*verdict) : std::string_view("geen")}});
}

}  // namespace

std::optional<Refusal> handle_delete_request(ProviderState& state, std::span<const std::uint8_t> identity,
                                             const std::string& path) {
  const auto parsed = parse_identity(identity);
  if (!parsed) return kAllow;
  const Verdict verdict = decide(state, parsed->key, parsed->version, path);
  log_request(state, parsed->key, verdict);
  if (verdict) note_refused_deletion(state, parsed->key);
  return verdict;
}

void retry_turned_down_deletions(ProviderState& state, const ffi::PushReportRecord& report) {
  // Only ops that did not go through can be turned-down deletions: a push
  // where all went through (a bulk copy's) lists nothing.
  std::set<std::string> not_through;
  for (const auto& outcome : report.outcomes) {
    if (outcome.outcome != 0) not_through.insert(outcome.op_key);
  }
  if (not_through.empty()) return;
  auto ops = state.engine().list_upload_progress(report.unit_key);
  if (!ops) {
    state.note_engine_error(ops.error());
    return;
  }
  for (const auto& op : *ops) {
    // Done and cancelled operations are not listed; a deletion still
    // pending is on its way.
    if (static_cast<sync::OpKind>(op.kind) != sync::OpKind::Delete ||
        sync::is_pending(static_cast<sync::OpState>(op.state))) {
      continue;
    }
    if (not_through.count(op.op_key) != 0) state.add_retry_key(op.item_key);
  }
}

}  // namespace lockwren::provider
