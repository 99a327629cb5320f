#pragma once
// The application's listeners and the notices they hear. The application
// registers an EngineListener with the facade (EngineFacade::subscribe) and
// hears "changed" (optionally with a unit id) when the synchronised tree or
// the folder list changed, and status_changed when the engine's status did.
//
// A listener's failure never reaches the engine or the caller: it is logged
// as the warning "de luisteraar gaf een fout" (target lockwren_ffi::events,
// fields what and kind) and forgotten. Listeners are called on whatever
// thread delivers the notice, never with the list's mutex held, so a
// listener may subscribe or unsubscribe from inside its own notice.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::ffi {

class EngineFacade;

// Implemented by the application; shared by reference counting; must be safe
// to call from any thread.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  virtual tl::expected<void, client::account::FfiError> event(std::string_view name,
                                                              const std::optional<std::string>& detail) = 0;
  virtual tl::expected<void, client::account::FfiError> status_changed() = 0;
};

// The facade's registered listeners, each under an id that is never given
// out twice (the first is 1). Safe to use from several threads at once.
class ListenerList {
 public:
  // Takes the next id and appends the listener under it.
  std::uint64_t add(std::shared_ptr<EngineListener> listener);
  // Removes every entry with the id, keeping the others' order.
  void remove(std::uint64_t id);
  // New references to the listeners, in list order.
  std::vector<std::shared_ptr<EngineListener>> copy() const;

 private:
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<EngineListener>>> entries_;
};

// One call of the listener's event with no detail.
void emit_event(std::string_view name, EngineListener& listener);
// One call of the listener's event with the unit id as lower-case hyphenated
// UUID text.
void emit_event_for_unit(std::string_view name, EngineListener& listener, const sync::Uuid& unit);
// One call of the listener's status_changed; name is only for the log.
void notify_status_changed(std::string_view name, EngineListener& listener);
// status_changed to each listener of a copy of the list taken under its
// mutex, called after the mutex is released, every one even when some fail.
void notify_listeners_status_changed(const ListenerList& listeners);

// An error met by the event pump's work: a server "unauthorized" reports the
// session rejected and answers true (the pump ends); anything else is written
// as the debug event "ophalen in de luisterlus overgeslagen" with the
// facade's kind and answers false.
bool on_fetch_loop_error(EngineFacade& facade, const sync::SyncError& error);

}  // namespace lockwren::ffi
