/*
 * Marks the session rejected; exchange lets one caller through to warn and notify the listeners,
 * and repeated calls return early.
 */
#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/log_targets.hpp>

namespace lockwren::ffi {

void EngineFacade::report_session_rejected() {
  if (session_rejected_.exchange(true)) return;
  client::log::warn(kFfiEngineTarget, "de server aanvaardt de sessie van dit apparaat niet meer", {});
  notify_listeners_status_changed(listeners_);
}

}  // namespace lockwren::ffi
