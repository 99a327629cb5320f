/*
 * Stops an instance that is already running and removes the sync folder registrations, for signing
 * out from a separate process. The instance lock is the sign of life: a stop message is sent, and
 * the lock is then polled until it is free or time runs out.
 */
#include <lockwren/app/instance.hpp>

#include <thread>

#include <lockwren/app/data_dir.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/platform/instance.hpp>

namespace lockwren::app {

namespace log = client::log;

bool stop_running_instance(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  if (!platform::InstanceLock::held_elsewhere(dir)) return true;
  (void)platform::send_control(dir, platform::ControlMessage::stop, 1);
  const auto deadline = clock::now() + timeout;
  for (;;) {
    // The lock is looked at before the deadline, so there is one more look after the last sleep,
    // and a timeout of zero still gets one.
    if (!platform::InstanceLock::held_elsewhere(dir)) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int sign_out_running_instance(const provider::win::RegistryPlace& registry) {
  static constexpr std::chrono::seconds kStopWait{15};
  auto dir = platform::instance_dir();
  // A late or failed stop is logged but does not hold up the removal of the registrations, nor
  // does it change the exit code.
  if (dir && !stop_running_instance(*dir, kStopWait)) {
    log::warn(kCoreHostLogTarget, "het draaiende exemplaar stopte niet op tijd");
  }
  auto ids = provider::win::list_own_sync_roots(registry, "Lockwren");
  if (!ids) {
    log::warn(kCoreHostLogTarget, "registraties niet te lezen");
    return 1;
  }
  int code = 0;
  for (const std::string& id : *ids) {
    if (!provider::win::unregister_sync_folder(registry, id)) {
      log::warn(kCoreHostLogTarget, "een registratie kon niet worden afgemeld");
      // One failure sets the exit code to 1, but the loop goes on so that the other registrations
      // still get their turn.
      code = 1;
    }
  }
  log::info(kCoreHostLogTarget, "afmelden klaar", {{"code", code}});
  return code;
}

}  // namespace lockwren::app
