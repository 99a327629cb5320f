/*
 * Registers listeners and carries events to them. notify_listeners_status_changed works on a copy
 * of the list, so the mutex is free while a listener's own code runs and that code may add or
 * remove listeners. A listener's error ends in a warning and does not stop the calls after it.
 */
#include <lockwren/ffi/listeners.hpp>

#include <algorithm>

#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/log_targets.hpp>

namespace lockwren::ffi {

namespace {

void log_listener_failure(std::string_view what, const tl::expected<void, FfiError>& answer) {
  if (answer) return;
  client::log::warn(kFfiEventsTarget, "de luisteraar gaf een fout",
                    {{"what", what}, {"kind", client::account::ffi_error_kind_name(answer.error().kind)}});
}

}  // namespace

std::uint64_t ListenerList::add(std::shared_ptr<EngineListener> listener) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::lock_guard lock(mutex_);
  entries_.emplace_back(id, std::move(listener));
  return id;
}

void ListenerList::remove(std::uint64_t id) {
  // Locals are destroyed in reverse order, so this must stay declared before the lock: a listener
  // destructor that called back into the list would otherwise meet a held mutex.
  std::vector<std::shared_ptr<EngineListener>> released;  // dropped after the unlock
  std::lock_guard lock(mutex_);
  const auto gone = std::stable_partition(entries_.begin(), entries_.end(),
                                          [id](const auto& entry) { return entry.first != id; });
  for (auto it = gone; it != entries_.end(); ++it) released.push_back(std::move(it->second));
  entries_.erase(gone, entries_.end());
}

// The shared_ptrs keep a listener alive for the caller even when it is removed meanwhile, so a
// call may still reach it after remove returned.
std::vector<std::shared_ptr<EngineListener>> ListenerList::copy() const {
  std::vector<std::shared_ptr<EngineListener>> listeners;
  std::lock_guard lock(mutex_);
  listeners.reserve(entries_.size());
  for (const auto& entry : entries_) listeners.push_back(entry.second);
  return listeners;
}

void emit_event(std::string_view name, EngineListener& listener) {
  log_listener_failure(name, listener.event(name, std::nullopt));
}

void emit_event_for_unit(std::string_view name, EngineListener& listener, const sync::Uuid& unit) {
  log_listener_failure(name, listener.event(name, client::wire::format_uuid(unit)));
}

void notify_status_changed(std::string_view name, EngineListener& listener) {
  log_listener_failure(name, listener.status_changed());
}

void notify_listeners_status_changed(const ListenerList& listeners) {
  for (const auto& listener : listeners.copy()) notify_status_changed("status_changed", *listener);
}

// An unauthorized answer marks the session rejected and returns true, which ends the loop; another
// error is logged at debug level and returns false, so the loop carries on.
bool on_fetch_loop_error(EngineFacade& facade, const sync::SyncError& error) {
  if (const auto* server = error.get_if<sync::SyncError::Server>(); server && server->kind == "unauthorized") {
    facade.report_session_rejected();
    return true;
  }
  const FfiError converted = ffi_error_from_sync(error);
  client::log::debug(kFfiEventsTarget, "ophalen in de luisterlus overgeslagen",
                     {{"kind", client::account::ffi_error_kind_name(converted.kind)}});
  return false;
}

}  // namespace lockwren::ffi
