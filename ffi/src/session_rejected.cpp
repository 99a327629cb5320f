#include <lockwren/client/log.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/log_targets.hpp>

namespace lockwren::ffi {

// Only the flag and the warning; telling the listeners belongs with the
// listener list.
void EngineFacade::report_session_rejected() {
  if (session_rejected_.exchange(true)) return;
  client::log::warn(kFfiEngineTarget, "de server aanvaardt de sessie van dit apparaat niet meer", {});
}

}  // namespace lockwren::ffi
