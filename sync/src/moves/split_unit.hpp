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
//                      content into a folder of someone else. It runs under
//                      with_unlocked.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kSplitUnitNotOwnText =
    "De server biedt voor de gedeelde map een map aan die niet alleen van jou is.";

boost::asio::awaitable<client::ClientResult<client::tree::UnitView>> create_split_unit(
    client::api::ServerApi& api, client::tree::AccountContext& account, Uuid unit, std::string name);

}  // namespace lockwren::sync
