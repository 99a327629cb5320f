/*
 * Stops the sharing of a folder and brings a shared folder's writers up to date, each as a unit
 * action that run_unit_action gets along with the folder id. An action derives a sharing context
 * from the one it is passed and awaits the client's action. A UnitAction yields no value on
 * success, so the refresh gets its figures back through a WritersReport shared with its action.
 */
#include <lockwren/ffi/folder_sharing.hpp>

#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/tree/silent_prompter.hpp>

#include "facade_internal.hpp"

namespace lockwren::ffi {

namespace asio = boost::asio;
namespace actions = client::actions;

UnitAction stop_sharing_action() {
  return [](ActionContext& context, sync::Uuid unit) -> asio::awaitable<client::ClientResult<void>> {
    client::tree::SilentPrompter asker;
    actions::ActionContext shared = sharing_context(context, asker);
    co_return co_await actions::stop_sharing(shared, unit);
  };
}

UnitAction sync_writers(std::shared_ptr<WritersReport> report) {
  // A coroutine lambda reads its captures through the lambda object, so the UnitAction must
  // outlive the awaitable it returned.
  return [report](ActionContext& context, sync::Uuid unit) -> asio::awaitable<client::ClientResult<void>> {
    client::tree::SilentPrompter asker;
    actions::ActionContext shared = sharing_context(context, asker);
    auto synced = co_await actions::sync_folder_writers(shared, unit);
    if (!synced) co_return tl::unexpected(std::move(synced.error()));
    *report = WritersReport{synced->revoked, synced->added, synced->applied, synced->writers_skipped};
    co_return client::ClientResult<void>{};
  };
}

asio::awaitable<FfiResult<void>> stop_sharing_folder(std::shared_ptr<EngineFacade> facade, std::string folder_id) {
  co_return co_await run_unit_action(std::move(facade), std::move(folder_id), stop_sharing_action());
}

FfiResult<void> EngineFacade::stop_sharing_folder(std::string_view unit_key) {
  return block_on(runtime_, ffi::stop_sharing_folder(shared_from_this(), std::string(unit_key)));
}

asio::awaitable<FfiResult<WritersReport>> refresh_folder_writers(std::shared_ptr<EngineFacade> facade,
                                                                 std::string folder_id) {
  // Read after a successful run; a failure returns the error alone.
  auto report = std::make_shared<WritersReport>();
  auto ran = co_await run_unit_action(std::move(facade), std::move(folder_id), sync_writers(report));
  if (!ran) co_return tl::unexpected(std::move(ran.error()));
  co_return *report;
}

}  // namespace lockwren::ffi
