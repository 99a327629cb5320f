/*
 * Ends the sharing of a folder and holds the checks and the member removal needed for it.
 * stop_sharing first makes sure the folder may be shared at all, then settles expired links and
 * revoked app keys, removes the people and finally revokes the remaining links with a forced key
 * rotation. The rotation comes last so that the new key is made after the removals.
 */
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/actions/link.hpp>
#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/tree/commits.hpp>

namespace lockwren::client::actions {

namespace asio = boost::asio;

namespace {

tl::unexpected<ClientError> failed(ClientError error) { return tl::unexpected(std::move(error)); }

}  // namespace

asio::awaitable<ClientResult<tree::FolderId>> open_root_folder(ActionContext& context,
                                                               const std::vector<wire::FolderSummary>& folders) {
  // The root folder may come back without a view; just a loaded one replaces the cached entry, and
  // the id is returned in both cases.
  auto found = co_await account::load_root_folder(folders, context.api, context.account, context.root_folder,
                                                  context.load_option, context.asker);
  if (!found) co_return failed(std::move(found.error()));
  if (found->view) context.folders.insert_or_assign(found->folder_id, std::move(*found->view));
  co_return found->folder_id;
}

asio::awaitable<ClientResult<void>> check_shareable(ActionContext& context, tree::FolderId folder) {
  auto folders = co_await tree::fetch_folder_list(context.api);
  if (!folders) co_return failed(std::move(folders.error()));
  auto root = co_await open_root_folder(context, *folders);
  if (!root) co_return failed(std::move(root.error()));
  // The root folder is refused before ownership is looked at, so even its owner gets the root
  // message.
  if (*root == folder) co_return failed(refused_error(kRootNotShareableText));
  co_return co_await require_owner(context, folder);
}

asio::awaitable<ClientResult<api::FolderHead>> remove_member(ActionContext& context, tree::FolderId folder,
                                                             UserId account) {
  auto view = co_await cached_folder(context, folder);
  if (!view) co_return failed(std::move(view.error()));
  // Refused here, before an edit is built, so nothing is submitted for the owner.
  if (account == (*view)->state.owner) co_return failed(refused_error(kOwnerStaysText));
  const tree::MembershipEditFn edit = [account](const tree::UnitView&,
                                                const tree::AccountContext&) -> ClientResult<tree::MembershipEdit> {
    return tree::MembershipEdit{std::nullopt, core::RemoveMember{account}};
  };
  co_return co_await change_membership(context, folder, edit);
}

// Both tests are needed: the kind covers chain rejections in general, and just the message text
// tells this one apart.
bool is_revoked_device_writer_rejection(const ClientError& error) {
  const auto* api = error.get<ClientError::Api>();
  return api != nullptr && api->kind == "chain_rejected" &&
         api->message.find("revoked-device-writer") != std::string::npos;
}

asio::awaitable<ClientResult<void>> stop_sharing(ActionContext& context, tree::FolderId folder) {
  if (auto shareable = co_await check_shareable(context, folder); !shareable) co_return shareable;
  auto members = co_await list_members(context, folder);
  if (!members) co_return failed(std::move(members.error()));
  auto links = co_await list_folder_links(context, folder);
  if (!links) co_return failed(std::move(links.error()));
  if (auto keys = co_await reconcile_app_keys(context, folder); !keys) co_return keys;
  // The rows were read before the links were tidied. Pseudo members are passed over because
  // remove_member makes none of the checks that apply_server_revocations does; folder links leave
  // through reconcile_links below.
  for (const auto& row : *members) {
    if (row.owner || row.pseudo_member) continue;
    if (auto removed = co_await remove_member(context, folder, row.account_id); !removed) {
      co_return failed(std::move(removed.error()));
    }
  }
  std::vector<core::ByteArray<16>> to_revoke;
  for (const auto& link : *links) {
    if (!link.revoked) to_revoke.push_back(link.link_id);
  }
  auto reconciled = co_await reconcile_links(context, folder, std::move(to_revoke), true);
  if (reconciled) co_return reconciled;
  // One rejection is not final: when the chain objects to a writer of a revoked device,
  // sync_folder_writers revokes such writers and can then reconcile again. Any other error goes
  // back to the caller.
  if (!is_revoked_device_writer_rejection(reconciled.error())) co_return reconciled;
  auto synced = co_await sync_folder_writers(context, folder);
  if (!synced) co_return failed(std::move(synced.error()));
  co_return ClientResult<void>{};
}

}  // namespace lockwren::client::actions
