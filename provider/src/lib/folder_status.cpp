/*
 * Turns the engine's folder rows and the provider's own state into a status notice and a list of
 * confirmations to ask for. Both reports first copy what they need out of the inner state and
 * query the engine only after with_inner has returned. The units asked about come from the index,
 * through its root and mounts, and from mount_report_keys.
 */
#include <lockwren/provider/folder_status.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <lockwren/core/white_space.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/tables/op_state.hpp>

namespace lockwren::provider {

namespace {

constexpr std::string_view kNeedsOwnerConfirmation = "needs_owner_confirmation";

// A row that cannot be read gives no state, so the unit is left out of the summary instead of
// being shown as a problem.
std::optional<FolderState> state_of_unit(ProviderState& state, const std::string& unit) {
  auto row = state.engine().get_folder_row(unit);
  if (!row) return std::nullopt;
  return folder_state_of(*row);
}

}  // namespace

FolderState folder_state_of(const ffi::UnitStatus& status) {
  using Kind = ffi::UnitStatus::Kind;
  switch (status.kind) {
    case Kind::ok: return {FolderState::Ok{}};
    case Kind::waiting: return {FolderState::Waiting{static_cast<FolderState::WaitKind>(status.wait)}};
    case Kind::session_rejected: return {FolderState::SignedOff{}};
    case Kind::blocked: break;
  }
  // Only blocked gets this far. The detail is passed on for the owner confirmation alone; with
  // another reason the problem carries the reason and no detail.
  std::optional<std::string> detail;
  if (status.reason == kNeedsOwnerConfirmation) detail = status.detail;
  return {FolderState::Problem{status.reason, std::move(detail)}};
}

FolderNotice folder_status_report(ProviderState& state) {
  std::set<std::string> units;
  std::vector<std::string> extra;
  StatusSummary summary;
  state.with_inner([&](ProviderInner& inner) {
    if (inner.index) {
      // The root's unit has no mount record in the index, so it is added by hand. The set makes a
      // unit that is mounted twice count once.
      units.insert(win::first_component(inner.index->root_key));
      for (const auto& [key, record] : inner.index->items) {
        if (record.mount) units.insert(*record.mount);
      }
    }
    extra.assign(inner.mount_report_keys.begin(), inner.mount_report_keys.end());
    summary.pending = inner.retry_paths.size();
    summary.signed_off = inner.device_revoked;
    summary.move_failed = inner.move_failed;
  });

  for (const std::string& unit : units) {
    if (auto unit_state = state_of_unit(state, unit)) summary.states.push_back(std::move(*unit_state));
  }
  for (const std::string& unit : extra) {
    auto unit_state = state_of_unit(state, unit);
    // These units add a state only when they have a problem; one that is fine or waiting does not
    // show in the summary.
    if (unit_state && std::holds_alternative<FolderState::Problem>(unit_state->value)) {
      summary.states.push_back(std::move(*unit_state));
    }
  }

  auto ops = state.engine().list_upload_progress(std::nullopt);
  if (ops) {
    summary.send_failed = std::any_of(ops->begin(), ops->end(), [](const ffi::UploadProgressEntry& op) {
      return op.state == static_cast<std::uint8_t>(sync::OpState::failed);
    });
  } else if (ops.error().kind == FfiError::Kind::device_revoked) {
    state.with_inner([](ProviderInner& inner) { inner.device_revoked = true; });
  }

  if (auto count = state.engine().pending_op_count()) {
    // The sum stops at the maximum instead of wrapping round: with 3 retry paths, room is the
    // maximum minus 3, and a larger count is cut down to that.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - summary.pending;
    summary.pending += std::min(*count, room);
  }
  return folder_status_message(summary);
}

std::vector<OwnerConfirmation> owner_confirmations(ProviderState& state) {
  std::map<std::string, std::string> names;
  std::vector<std::string> extra;
  state.with_inner([&](ProviderInner& inner) {
    if (inner.index) {
      for (const auto& [key, record] : inner.index->items) {
        if (record.mount) names[*record.mount] = record.name;
      }
    }
    extra.assign(inner.mount_report_keys.begin(), inner.mount_report_keys.end());
  });

  std::vector<OwnerConfirmation> result;
  const auto consider = [&](const std::string& unit, std::optional<std::string> name) {
    auto row = state.engine().get_folder_row(unit);
    if (!row || row->kind != ffi::UnitStatus::Kind::blocked || row->reason != kNeedsOwnerConfirmation) return;
    // Without readable detail there is nothing to confirm, so the unit is skipped. The trimmed
    // text serves this test only; the detail is handed on as it came.
    if (!row->detail || core::trim_white_space(*row->detail).empty()) return;
    result.push_back(OwnerConfirmation{unit, *row->detail, std::move(name)});
  };
  for (const auto& [unit, name] : names) consider(unit, name);
  for (const std::string& unit : extra) consider(unit, std::nullopt);
  return result;
}

}  // namespace lockwren::provider
