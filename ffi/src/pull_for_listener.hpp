#pragma once
// The event pump's step for one unit: pull it, record its status as the
// facade shows it, and tell the pump's listener what became different.
//
// A unit the store does not know has the folder list refreshed first and is
// pulled once more. "changed" with the unit id goes out when the pull took in
// links or touched items; then status_changed when the pump saw the unit
// before with another status (a first pull only records it). A failure goes
// to on_fetch_loop_error and leaves the recorded status as it was.
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/listeners.hpp>
#include <lockwren/ffi/records.hpp>

namespace lockwren::ffi {

// The pump's last seen status of each unit; owned by one pump.
using UnitStatuses = std::map<sync::Uuid, UnitStatus>;

// True when the server no longer accepts the session: the pump ends.
boost::asio::awaitable<bool> pull_for_listener(std::shared_ptr<EngineFacade> facade, EngineListener& listener,
                                               sync::Uuid unit, UnitStatuses& statuses);

}  // namespace lockwren::ffi
