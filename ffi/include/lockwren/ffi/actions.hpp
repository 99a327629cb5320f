#pragma once
// Account actions under the engine lease. An action runs on the account
// state of the running engine for one unit through sync's with_unlocked (the
// unit's lease counted per holder in this process, renewed with
// ActionContext::keep_lease before each commit, the pins written back):
//
//   run_unit_action with_unlocked from a folder id text, with the action's
//                   own ClientError kept beside the engine's error and a
//                   pull after some failures; every failure an FfiError.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/actions/action_frame.hpp>
#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/moves/with_unlocked.hpp>

namespace lockwren::ffi {

using ActionContext = sync::UnlockedContext;
using UnitAction = sync::UnlockedAction;

// The sharing actions' context over this one: the same session, account
// state and folder cache, loads that defer an owner confirmation, and the
// lease renewed before every commit (lost to another holder: refused "De map
// wordt te druk gewijzigd; probeer het zo nog eens."). Valid while `context`
// and `asker` are.
client::actions::ActionContext sharing_context(ActionContext& context, client::tree::NoticeSink& asker);

// Runs on the engine's runtime.
using sync::with_unlocked;

// Whether the unit is pulled before a failed action's error is returned:
// not after needs confirmation or a known action message (except the
// removed-member one), yes after every other failure.
bool should_pull_after_failure(const client::ClientError& error);

boost::asio::awaitable<FfiResult<void>> run_unit_action(std::shared_ptr<EngineFacade> facade, std::string folder_id,
                                                        UnitAction action);

// The report of signing another device out.
struct SignOutReport {
  std::vector<std::string> failed;       // folder ids whose writer revocation failed
  std::vector<std::string> unconfirmed;  // folder ids that answered needs_confirmation
  bool operator==(const SignOutReport&) const = default;
};

// Signs the device `writer_id` out: refused for this device's own writer id
// (this_device, nothing sent); the folder list fetched; the device revoked
// at the server (already gone counts as done); then per folder, in list
// order, the per-unit revocation under run_unit_action: device_revoked stops
// the whole call, needs_confirmation is reported as unconfirmed, any other
// failure as failed.
boost::asio::awaitable<FfiResult<SignOutReport>> sign_out_device(std::shared_ptr<EngineFacade> facade,
                                                                 std::string writer_id,
                                                                 std::function<UnitAction(sync::Uuid writer)> revoke);

struct DeviceRecord {
  std::string name;  // cleaned for display
  std::string writer_id;
  std::int64_t created_at_ms = 0;
  bool current = false;
  bool operator==(const DeviceRecord&) const = default;
};

// The account's devices in the server's order; a device without a creation
// date fails the whole list.
boost::asio::awaitable<FfiResult<std::vector<DeviceRecord>>> list_own_devices(std::shared_ptr<EngineFacade> facade);

// "totp" as 0 and "webauthn" as 1, in order; other names left out.
std::vector<std::uint8_t> second_factor_kinds(const std::vector<std::string>& names);

}  // namespace lockwren::ffi
