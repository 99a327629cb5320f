/*
 * Runs one pull for a unit and turns its outcome into listener calls. The pulled status is
 * flattened to an FfiFolderState, compared with the one last recorded for the unit, and then
 * recorded in its place. Errors take a separate path, where only an unauthorized answer returns
 * true.
 */
#include "pull/pull_events.hpp"

#include <utility>
#include <variant>

#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/pull/pull.hpp>

namespace lockwren::sync {

namespace {

// The wait field gets the same fixed value in every blocked state, because the defaulted equality
// compares it too.
FfiFolderState blocked(std::string reason, std::optional<std::string> detail = std::nullopt) {
  return FfiFolderState{FfiFolderState::Kind::blocked, WaitKind::offline, std::move(reason), std::move(detail)};
}

}  // namespace

FfiFolderState ffi_folder_state(const FolderStatus& status) {
  using S = FolderStatus;
  return std::visit(
      [](const auto& value) -> FfiFolderState {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, S::Ok>) {
          return FfiFolderState{};
        } else if constexpr (std::is_same_v<T, S::Waiting>) {
          return FfiFolderState{FfiFolderState::Kind::waiting, value.kind, {}, std::nullopt};
        } else if constexpr (std::is_same_v<T, S::Blocked>) {
          return blocked("tamper");
        } else if constexpr (std::is_same_v<T, S::KeyChanged>) {
          return blocked("key_changed");
        } else if constexpr (std::is_same_v<T, S::OwnKeyChanged>) {
          return blocked("own_key_changed");
        } else {
          // Only the fingerprint is carried over, so a confirmation that merely gains the unit's
          // name compares equal and raises no status change.
          return blocked("needs_owner_confirmation", value.fingerprint);
        }
      },
      status.value);
}

bool on_fetch_loop_error(const SyncError& error) {
  const auto* server = error.get_if<SyncError::Server>();
  if (server != nullptr && server->kind == "unauthorized") return true;
  client::log::debug(kEventsTarget, "ophalen in de luisterlus overgeslagen", {{"kind", sync_error_kind(error)}});
  return false;
}

boost::asio::awaitable<bool> pull_and_notify(std::shared_ptr<Engine> engine, Uuid unit, EngineListener& listener,
                                             LastStates& last_states) {
  const PullOptions options{.ignore_retry_time = true, .even_if_held = false, .keep_lease = false};
  auto pulled = co_await pull_unit(engine, unit, options);
  // One retry only: a second not_found goes to the error path below. An offline list refresh is no
  // error, so the retry still runs then.
  if (!pulled && pulled.error().kind() == SyncErrorKind::not_found) {
    auto listed = co_await refresh_folder_list(engine);
    if (!listed) co_return on_fetch_loop_error(listed.error());
    pulled = co_await pull_unit(engine, unit, options);
  }
  // A round that ends in a status, such as waiting while offline, is a report and continues below;
  // an error leaves last_states untouched.
  if (!pulled) co_return on_fetch_loop_error(pulled.error());

  const FfiFolderState state = ffi_folder_state(pulled->status);
  std::optional<FfiFolderState> before;
  // The old state may be moved out because the next line overwrites that entry.
  if (auto found = last_states.find(unit); found != last_states.end()) before = std::move(found->second);
  last_states[unit] = state;
  if (pulled->new_links > 0 || !pulled->touched.empty()) listener.event("changed", client::wire::format_uuid(unit));
  if (before && *before != state) listener.status_changed();
  co_return false;
}

}  // namespace lockwren::sync
