#include "moves/split_unit.hpp"

#include <optional>
#include <utility>

#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/sync/engine/quiet_reporter.hpp>

namespace lockwren::sync {

namespace {

namespace tree = client::tree;
using client::ClientResult;

tl::unexpected<client::ClientError> not_own() { return tl::unexpected(client::integrity_error(kSplitUnitNotOwnText)); }

// The same test as for the root folder: one member, this account, who owns
// it, and never anyone else before.
ClientResult<void> check_own_unit(const tree::UnitView& view, const client::UserId& user) {
  if (!client::check_root_folder_is_own(view.state, view.ever_shared, user)) return not_own();
  return {};
}

}  // namespace

boost::asio::awaitable<ClientResult<tree::UnitView>> create_split_unit(client::api::ServerApi& api,
                                                                       tree::AccountContext& account, Uuid unit,
                                                                       std::string name) {
  QuietReporter sink;
  auto folders = co_await tree::fetch_folder_list(api);
  if (!folders) co_return tl::unexpected(std::move(folders.error()));
  std::optional<ClientResult<tree::UnitView>> made;
  for (const auto& folder : *folders) {
    if (folder.folder_id != unit) continue;
    // Found again after an interrupted run: never a second genesis, but only
    // a unit that is this account's alone is taken over.
    if (folder.owner_id != account.user_id || folder.is_root || folder.role != "owner") co_return not_own();
    // Named first: GCC 12 destroys a temporary of a co_await operand twice.
    const tree::OwnerConfirmation defer = tree::DeferConfirmation{};
    made = co_await tree::open_new_folder(defer, api, account, sink, name, unit);
    break;
  }
  if (!made) {
    const tree::OwnerConfirmation defer = tree::DeferConfirmation{};
    made = co_await tree::create_folder_with_id(defer, api, account, sink, std::move(name), unit, false);
  }
  if (!*made) co_return tl::unexpected(std::move(made->error()));
  if (auto own = check_own_unit(**made, account.user_id); !own) co_return tl::unexpected(std::move(own.error()));
  co_return std::move(**made);
}

}  // namespace lockwren::sync
