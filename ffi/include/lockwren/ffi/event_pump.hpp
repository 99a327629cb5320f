#pragma once
// Subscriptions and the event pump. EngineFacade::subscribe registers a
// listener and starts one pump for it, on the engine's runtime, with a
// cancel token of its own; the returned EngineSubscription unsubscribes when
// its last reference goes (the token is cancelled, the listener removed).
//
// Each pump has its own server event subscription and, one unit at a time in
// event order, pulls what the events name and tells its own listener:
//   folder   pull that unit (always, even when it is up to date)
//   hello    pull each listed unit the store lacks or knows at a lower seq
//   resync   refresh the folder list, pull every listed unit, then "changed"
//            without detail (not when cancelled on the way)
// After a pull that brought changes the listener hears "changed" with the
// unit id; after one whose unit status differs from the one this pump saw at
// its previous pull of the unit, status_changed. A unit the store does not
// know has the folder list refreshed and is pulled once more.
//
// A stream failure stops the subscription; "unauthorized" reports the
// session rejected (every listener hears it, once per facade) and ends the
// pump, anything else is logged ("de seintjes van de server zijn gestopt;
// later opnieuw") and a new subscription follows after a pause of 30 s.
// While the stream is lost (from a refused reopen, which the stream task
// tries at its own back-off, or the stream's failure, until an open
// succeeds) the facade's server_events_lost holds; the listener hears
// status_changed when it is lost and again when it is back. The
// same "unauthorized" met by a pull ends the pump too; other pull failures
// are logged at debug level and skipped. A pump of a facade whose session was
// already reported rejected ends at once without opening a stream.
#include <chrono>
#include <cstdint>
#include <memory>

#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/engine/server_events.hpp>

namespace lockwren::ffi {

class EngineFacade;

struct EventPumpTiming {
  std::chrono::milliseconds pause{30'000};  // after a stream failure
  sync::StreamTiming stream{};
};

// What subscribe returns. Dropping the last reference unsubscribes; this is
// silent when the facade is already gone.
class EngineSubscription {
 public:
  EngineSubscription(std::shared_ptr<sync::CancelToken> cancel, std::weak_ptr<EngineFacade> facade, std::uint64_t id);
  EngineSubscription(const EngineSubscription&) = delete;
  EngineSubscription& operator=(const EngineSubscription&) = delete;
  ~EngineSubscription();

  std::uint64_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<sync::CancelToken> cancel_;
  std::weak_ptr<EngineFacade> facade_;
  std::uint64_t id_;
};

}  // namespace lockwren::ffi
