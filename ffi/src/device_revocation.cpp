#include <lockwren/ffi/device_revocation.hpp>

#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/silent_prompter.hpp>
#include <lockwren/core/membership_payload.hpp>

namespace lockwren::ffi {

namespace asio = boost::asio;
namespace tree = client::tree;

UnitAction revoke_writer_in_folder(sync::Uuid writer) {
  return [writer](ActionContext& context, sync::Uuid unit) -> asio::awaitable<client::ClientResult<void>> {
    tree::SilentPrompter sink;
    auto view = co_await tree::load_folder(tree::DeferConfirmation{}, context.api, context.account, sink, unit);
    if (!view) co_return tl::unexpected(std::move(view.error()));
    const core::WriterKey key{context.account.user_id, writer};
    if (!view->state.writers.contains(key)) co_return client::ClientResult<void>{};
    auto kept = co_await context.keep_lease();
    // Lost to another holder: this folder stays unfinished.
    if (!kept)
      co_return tl::unexpected(client::ClientError(client::ClientError::Refused{std::string(tree::kTooBusyText)}));
    const tree::MembershipEditFn edit =
        [key](const tree::UnitView&, const tree::AccountContext&) -> client::ClientResult<tree::MembershipEdit> {
      return tree::MembershipEdit{std::nullopt, core::RevokeWriter{key.first, key.second}};
    };
    auto committed = co_await tree::commit_membership_change(context.api, *view, context.account, sink, edit);
    if (!committed) co_return tl::unexpected(std::move(committed.error()));
    co_return client::ClientResult<void>{};
  };
}

asio::awaitable<FfiResult<SignOutReport>> revoke_account_device(std::shared_ptr<EngineFacade> facade,
                                                                std::string writer_id) {
  co_return co_await sign_out_device(std::move(facade), std::move(writer_id), revoke_writer_in_folder);
}

}  // namespace lockwren::ffi
