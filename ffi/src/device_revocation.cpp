/*
 * Withdraws a device's writer from the folders its account owns, and refreshes the writers of the
 * listed folders as a repair. revoke_writer builds the action for one folder;
 * revoke_account_device hands it to sign_out_device, which calls it again for each folder.
 */
#include <lockwren/ffi/device_revocation.hpp>

#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/tree/silent_prompter.hpp>
#include <lockwren/client/tree/writer_checks.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/folder_sharing.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/pull/pull.hpp>

namespace lockwren::ffi {

namespace asio = boost::asio;
namespace actions = client::actions;

// The returned action holds its own copy of writer, so it can run after this function has
// returned.
UnitAction revoke_writer(sync::Uuid writer) {
  return [writer](ActionContext& context, sync::Uuid unit) -> asio::awaitable<client::ClientResult<void>> {
    // Declared before shared, which is built on it, so it is destroyed after it.
    client::tree::SilentPrompter asker;
    actions::ActionContext shared = sharing_context(context, asker);
    auto view = co_await actions::cached_folder(shared, unit);
    if (!view) co_return tl::unexpected(std::move(view.error()));
    // A folder of another owner counts as done without a change, so it does not show up in the
    // sign-out report.
    if ((*view)->state.owner != context.account.user_id) co_return client::ClientResult<void>{};
    actions::WriterChanges changes;
    const core::WriterKey key{context.account.user_id, writer};
    // If the writer is already gone the revoke list stays empty, but the reconcile is still
    // requested, so a repeated call can finish earlier work.
    if ((*view)->state.writers.contains(key)) changes.revoke.push_back(key);
    changes.reconcile = true;
    changes.reconcile_without_revocations = client::rotation_pending(**view);
    auto applied = co_await actions::apply_writer_changes(shared, unit, changes, false);
    if (!applied) co_return tl::unexpected(std::move(applied.error()));
    co_return client::ClientResult<void>{};
  };
}

asio::awaitable<FfiResult<SignOutReport>> revoke_account_device(std::shared_ptr<EngineFacade> facade,
                                                                std::string writer_id) {
  co_return co_await sign_out_device(std::move(facade), std::move(writer_id), revoke_writer);
}

// Reports nothing back: a folder whose refresh fails is passed over and the loop goes on with the
// next.
asio::awaitable<void> repair_revoked_writers(std::shared_ptr<EngineFacade> facade) {
  auto listed = co_await sync::refresh_folder_list(facade->engine());
  if (!listed) {
    // Converted for its session check only: a rejected session is reported.
    (void)ffi_error_from_engine(listed.error(), *facade);
    co_return;
  }
  for (const auto& entry : *listed) {
    (void)co_await refresh_folder_writers(facade, format_unit_key(entry.folder_id));
  }
}

}  // namespace lockwren::ffi
