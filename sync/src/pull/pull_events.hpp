#pragma once
// The event pump's step for one unit: pull it after a server event, keep the
// unit's state as listeners see it, and tell the pump's listener what became
// different. A unit the store does not know yet has the folder list
// refreshed first and is pulled once more.
//
// The pump calls it for one unit at a time and owns last_states; a first
// successful pull of a unit in a run of the pump only records its state.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::sync {

// A unit's state as the facade shows it. Any two blocked kinds are the same
// state; a change of wait kind, of key state or of fingerprint is not.
struct FfiFolderState {
  enum class Kind : std::uint8_t { ok, waiting, blocked, session_rejected };
  Kind kind = Kind::ok;
  WaitKind wait = WaitKind::offline;  // waiting only
  std::string reason;                 // blocked only
  std::optional<std::string> detail;  // blocked only
  bool operator==(const FfiFolderState&) const = default;
};
FfiFolderState ffi_folder_state(const FolderStatus& status);

// What the pump's listener is told, on the pump's task.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  // "changed" with the unit's id as lower-case hyphenated UUID text.
  virtual void event(std::string_view name, const std::optional<std::string>& detail) = 0;
  virtual void status_changed() = 0;
};

using LastStates = std::map<Uuid, FfiFolderState>;

// True when the server no longer accepts this device's session (the pump
// ends); every other failure is logged at debug level and answers false.
bool on_fetch_loop_error(const SyncError& error);

boost::asio::awaitable<bool> pull_and_notify(std::shared_ptr<Engine> engine, Uuid unit, EngineListener& listener,
                                             LastStates& last_states);

}  // namespace lockwren::sync
