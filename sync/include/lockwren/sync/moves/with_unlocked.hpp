#pragma once
// Work on the engine's account state for one unit under the unit's lease:
// the account actions of the facade and the creation of a split's unit.
//
//   with_unlocked  takes the unit's lease (120 s, once, without waiting:
//                  busy when another holder has it), then the account-state
//                  mutex; seeds the state from the local database; runs the
//                  action; writes back the pins it changed (a pin another
//                  process stored meanwhile wins) and the links and
//                  members' kinds it saw first; gives the mutex, then the
//                  lease back; brings the unit up to date (the folder list
//                  first when the unit was not known here).
//
// The lease is a counted hold (lease_holds.hpp): actions and the unit's
// rounds of one engine share the lease row, and only the last to end gives
// it back. An action longer than the lease keeps it with keep_lease before each
// commit it makes. When the write-back or the release fails, the call fails
// with that storage error whatever the action's result, and the lease row
// stays until it runs out.
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/pull/pull.hpp>

namespace lockwren::sync {

struct Engine;

struct UnlockedContext {
  client::api::ServerApi& api;
  client::tree::AccountContext& account;           // held alone for the action
  std::map<Uuid, client::tree::UnitView> folders;  // folder cache, empty at the start
  std::optional<Uuid> root_folder;                 // as the local database knows it
  // Renews this engine's lease of the unit for another 120 s; busy when it
  // was lost to another holder. Call it before each commit of a long action.
  std::function<boost::asio::awaitable<tl::expected<void, SyncError>>()> keep_lease;
};

using UnlockedAction = std::function<boost::asio::awaitable<client::ClientResult<void>>(UnlockedContext&, Uuid)>;

// Runs on the engine's runtime. The action's ClientError comes back as a
// SyncError about the unit; `pull_after` is how the unit is pulled after a
// successful action.
boost::asio::awaitable<tl::expected<void, SyncError>> with_unlocked(std::shared_ptr<Engine> engine, Uuid unit,
                                                                    UnlockedAction action,
                                                                    PullOptions pull_after = PullOptions{});

}  // namespace lockwren::sync
