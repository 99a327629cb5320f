/*
 * Carries out changes to a unit on behalf of the host, signs devices out and lists them, turning
 * client and engine failures into facade errors. run_unit_action is the common path: it reads the
 * unit key, runs the given action through with_unlocked, and after some failures pulls the unit
 * before the error is converted. sign_out_device revokes the device at the server first and then
 * sends one action per listed folder down that path, collecting the folders that did not work out
 * in a report.
 */
#include <lockwren/ffi/actions.hpp>

#include <optional>
#include <utility>

#include <lockwren/client/api/second_factor.hpp>
#include <lockwren/client/api/server_text.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/log_targets.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/pull/pull.hpp>

namespace lockwren::ffi {

namespace asio = boost::asio;
using sync::Uuid;
using Kind = FfiError::Kind;

// The lease callback holds a reference to context, so the returned value must not outlive it. A
// lease that cannot be kept becomes a Refused error with the too-busy text, which lets the client
// layer handle it like its other refusals.
client::actions::ActionContext sharing_context(ActionContext& context, client::tree::NoticeSink& asker) {
  auto keep = [&context]() -> asio::awaitable<client::ClientResult<void>> {
    auto kept = co_await context.keep_lease();
    if (!kept)
      co_return tl::unexpected(
          client::ClientError(client::ClientError::Refused{std::string(client::tree::kTooBusyText)}));
    co_return client::ClientResult<void>{};
  };
  return client::actions::ActionContext{context.api,          context.account,     context.folders, asker,
                                        client::tree::DeferConfirmation{}, context.root_folder, std::move(keep)};
}

// Tells whether a failed action is followed by a pull of the unit. A NotTrusted error is not, and
// neither is a refusal whose text action_error_kind recognises. An unrecognised refusal and the
// remaining error kinds are.
bool should_pull_after_failure(const client::ClientError& error) {
  if (error.get<client::ClientError::NotTrusted>() != nullptr) return false;
  if (const auto* refused = error.get<client::ClientError::Refused>()) {
    // Tested before action_error_kind, so this refusal leads to a pull even if its text has a kind
    // of its own. The match is on the literal prefix, so the wording here must stay equal to that
    // of the refusal.
    if (refused->text.starts_with("Verwijder eerst het opgeheven lid ")) return true;
    return !client::account::action_error_kind(refused->text).has_value();
  }
  return true;
}

asio::awaitable<FfiResult<void>> run_unit_action(std::shared_ptr<EngineFacade> facade, std::string folder_id,
                                                 UnitAction action) {
  auto unit = parse_unit_key(folder_id);
  if (!unit) co_return tl::unexpected(FfiError{Kind::not_found});
  // with_unlocked reports failures in the engine's error type, so the wrapper puts the action's
  // own client error aside here. If the run fails and the slot is still empty, the failure did not
  // come from the action and ran.error() is the one to convert.
  auto slot = std::make_shared<std::optional<client::ClientError>>();
  auto wrapped = [action = std::move(action), slot](ActionContext& context,
                                                    Uuid id) -> asio::awaitable<client::ClientResult<void>> {
    auto done = co_await action(context, id);
    if (!done) *slot = done.error();
    co_return done;
  };
  auto ran = co_await with_unlocked(facade->engine(), *unit, wrapped);
  if (ran) co_return FfiResult<void>{};
  if (*slot) {
    client::ClientError error = std::move(**slot);
    if (should_pull_after_failure(error)) {
      // The pull does not change the answer: if it fails too, that is logged and the caller still
      // gets the error of the action.
      auto pulled = co_await sync::pull_unit(facade->engine(), *unit, sync::PullOptions{});
      if (!pulled) client::log::debug(kFfiActionsTarget, "eenheid na een mislukte actie niet opgehaald");
    }
    co_return tl::unexpected(ffi_error_from_client(error, *facade, *unit));
  }
  co_return tl::unexpected(ffi_error_from_engine(ran.error(), *facade));
}

asio::awaitable<FfiResult<SignOutReport>> sign_out_device(std::shared_ptr<EngineFacade> facade, std::string writer_id,
                                                          std::function<UnitAction(Uuid writer)> revoke) {
  auto writer = parse_unit_key(writer_id);
  if (!writer) co_return tl::unexpected(FfiError{Kind::not_found});
  auto& engine = *facade->engine();
  // This device is refused before a request goes out; its way out is logging out, as the text
  // tells the user.
  if (*writer == engine.identity.writer_id) {
    const client::ClientError own = client::ClientError::Refused{"Dit apparaat meld je af door uit te loggen."};
    co_return tl::unexpected(ffi_error_from_client(own, *facade, std::nullopt));
  }
  // Listed before the revocation, so a failure here returns while the device is still untouched.
  auto folders = co_await engine.api->list_folders();
  if (!folders) {
    co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(folders.error()), *facade, {}));
  }
  auto revoked = co_await engine.api->revoke_device(*writer);
  if (!revoked) {
    auto error = client::client_error_from_api(revoked.error());
    const auto* api = error.get<client::ClientError::Api>();
    // A device the server no longer knows counts as revoked, so a repeated call goes on to the
    // folders instead of stopping here.
    if (api == nullptr || api->kind != "not_found") {
      co_return tl::unexpected(ffi_error_from_client(error, *facade, {}));
    }
  }
  SignOutReport report;
  for (const auto& folder : *folders) {
    const std::string id = format_unit_key(folder.folder_id);
    auto done = co_await run_unit_action(facade, id, revoke(*writer));
    if (done) continue;
    // Ends the whole sign-out: the remaining folders are not tried and the report so far is
    // dropped in favour of the error.
    if (done.error().kind == Kind::device_revoked) co_return tl::unexpected(std::move(done.error()));
    // Other failures do not stop the loop. With three folders, where the second needs confirmation
    // and the third fails on something else, the call succeeds with the second in unconfirmed and
    // the third in failed.
    if (done.error().kind == Kind::needs_confirmation) {
      report.unconfirmed.push_back(id);
    } else {
      report.failed.push_back(id);
    }
  }
  co_return report;
}

asio::awaitable<FfiResult<std::vector<DeviceRecord>>> list_own_devices(std::shared_ptr<EngineFacade> facade) {
  auto devices = co_await facade->engine()->api->list_devices();
  if (!devices) {
    co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(devices.error()), *facade, {}));
  }
  std::vector<DeviceRecord> out;
  out.reserve(devices->size());
  for (const auto& device : *devices) {
    // One device without a date fails the whole list as an integrity error; it is not left out
    // silently.
    if (!device.created_at) {
      const client::ClientError undated = client::ClientError::Integrity{"De server noemt een apparaat zonder datum."};
      co_return tl::unexpected(ffi_error_from_client(undated, *facade, {}));
    }
    // The name is text from the server, so it is sanitized before the host gets to show it.
    out.push_back(DeviceRecord{client::api::sanitize_server_text(device.name), format_unit_key(device.writer_id),
                               device.created_at->unix_millis(), device.current});
  }
  co_return out;
}

// The client layer interprets the names, and the numeric values of its enum cross as bytes.
// Renumbering that enum would change what the host receives.
std::vector<std::uint8_t> second_factor_kinds(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> kinds;
  for (auto kind : client::api::second_factor_kinds(names)) kinds.push_back(static_cast<std::uint8_t>(kind));
  return kinds;
}

}  // namespace lockwren::ffi
