#pragma once
// The new unit of a folder split, made on the server under the unit's lease.
//
//   create_split_unit  makes the unit's chain with the id the split chose
//                      ("root": false) and its top node with the folder's
//                      name, or finds it again after an interrupted run: a
//                      listed unit is never created twice, and the top node
//                      is added only when missing. A listed or loaded unit
//                      that is not this account's alone (another owner, a
//                      root folder, ever shared) is refused with integrity,
//                      so a server cannot make the split move the folder's
//                      content into a folder of someone else.
//   with_unit_lease    runs an action on the engine's account state under the
//                      unit's lease (120 s, taken once without waiting: busy
//                      when another holder has it) and the trust mutex; gives
//                      the lease back; then refreshes the folder list when
//                      the unit was not known here and pulls the unit
//                      (their failures are logged and left to the next pass).
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kSplitUnitNotOwnText =
    "De server biedt voor de gedeelde map een map aan die niet alleen van jou is.";

boost::asio::awaitable<client::ClientResult<client::tree::UnitView>> create_split_unit(
    client::api::ServerApi& api, client::tree::AccountContext& account, Uuid unit, std::string name);

using UnitLeaseAction = std::function<boost::asio::awaitable<client::ClientResult<void>>(
    client::api::ServerApi&, client::tree::AccountContext&)>;

// The action's ClientError comes back as a SyncError about the unit.
boost::asio::awaitable<tl::expected<void, SyncError>> with_unit_lease(std::shared_ptr<Engine> engine, Uuid unit,
                                                                      UnitLeaseAction action);

}  // namespace lockwren::sync
