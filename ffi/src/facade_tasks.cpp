// The facade's asynchronous methods: each owns its texts, keeps the facade
// alive while it runs and converts every failure with the session check.
#include <lockwren/ffi/engine_facade.hpp>

#include <utility>

#include <lockwren/client/api/second_factor.hpp>

#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/moves/move_across.hpp>
#include <lockwren/sync/moves/owner_confirmation.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "facade_internal.hpp"

namespace lockwren::ffi {

using Kind = FfiError::Kind;

FfiTask<PushReportRecord> EngineFacade::run_push(std::string unit_key) {
  // Held in the coroutine's frame, this keeps the members used after each co_await valid even if
  // the caller drops its own pointer. The other tasks here do the same.
  auto self = shared_from_this();
  auto unit = parse_unit_key(unit_key);
  if (!unit) co_return tl::unexpected(FfiError{Kind::not_found});
  auto report = co_await sync::push_unit(engine_, *unit, true);
  if (!report) co_return tl::unexpected(ffi_error_from_engine(report.error(), *this));
  PushReportRecord out;
  out.unit_key = format_unit_key(report->unit_id);
  out.status = unit_status_from_folder_status(report->status);
  for (const auto& result : report->outcomes) {
    // The outcome crosses as the index of its variant alternative. Reordering or inserting
    // alternatives therefore changes the numbers the application receives.
    out.outcomes.push_back(
        PushOpOutcome{format_op_key(result.key.op_id), static_cast<std::uint8_t>(result.outcome.value.index())});
  }
  for (const auto& notice : report->move_notices) out.move_messages.push_back(notice.message);
  co_return out;
}

FfiTask<ItemRecord> EngineFacade::run_fetch(std::string item_key, std::uint64_t flags, std::uint64_t version,
                                            std::string destination) {
  auto self = shared_from_this();
  auto ids = parse_item_key(item_key);
  if (!ids) co_return tl::unexpected(FfiError{Kind::not_found});
  auto path = require_absolute_path(destination);
  if (!path) co_return tl::unexpected(std::move(path.error()));
  std::optional<std::uint64_t> wanted;
  // A given version counts only when bit 0 of flags is set and the version is not zero. Flags 1
  // with version 7 asks for version 7; flags 0 with version 7, or flags 1 with version 0, leaves
  // wanted empty.
  if ((flags & 1U) != 0 && version != 0) wanted = version;
  // fetch_content needs a token, but nothing else holds this one, so the fetch can't be cancelled
  // through it.
  sync::CancelToken cancel;
  auto fetched = co_await sync::fetch_content(engine_, ids->first, ids->second, wanted, *path, cancel);
  if (!fetched) co_return tl::unexpected(ffi_error_from_engine(fetched.error(), *this));
  // Read after the fetch, so the record shows the item as it stands once the content is there. It
  // can have disappeared meanwhile, which gives not_found.
  auto item = co_await sync::node_info(engine_, ids->first, ids->second);
  if (!item) co_return tl::unexpected(ffi_error_from_engine(item.error(), *this));
  if (!*item) co_return tl::unexpected(FfiError{Kind::not_found});
  co_return item_record_from_engine(std::move(**item));
}

FfiTask<bool> EngineFacade::recheck_owner_confirmation(std::string unit_key) {
  auto self = shared_from_this();
  auto unit = parse_unit_key(unit_key);
  if (!unit) co_return tl::unexpected(FfiError{Kind::not_found});
  // The unit is copied into the lambda, which runs on the store and not in this coroutine.
  auto read = [unit = *unit](sync::Store& store) { return sync::read_unit_status(store, unit); };
  auto status = co_await sync::run_on_store(runtime_, engine_->store, read);
  if (!status) co_return tl::unexpected(ffi_error_from_engine(status.error(), *this));
  const auto* waiting = std::get_if<sync::FolderStatus::NeedsOwnerConfirmation>(&status->value);
  // A unit that isn't waiting for a confirmation gives false without a call to the server.
  if (waiting == nullptr) co_return false;
  auto folder = co_await engine_->api->get_folder(*unit);
  if (!folder) co_return tl::unexpected(ffi_error_from_engine(sync::sync_error_from_api(folder.error(), *unit), *this));
  // True when the server still names the owner the stored status waits for, and that owner is not
  // this account. If the status waits for one user and the folder now belongs to another, the
  // result is false.
  co_return folder->owner_id == waiting->user_id && folder->owner_id != engine_->identity.user_id;
}

FfiTask<void> EngineFacade::confirm_owner(std::string folder_id, std::string code) {
  auto self = shared_from_this();
  auto unit = parse_unit_key(folder_id);
  // The text has to be exactly what format_unit_key writes. A spelling that parses but formats
  // differently is refused as not_found.
  if (!unit || format_unit_key(*unit) != folder_id) co_return tl::unexpected(FfiError{Kind::not_found});
  auto confirmed = co_await sync::confirm_sharer(engine_, *unit, std::move(code));
  if (!confirmed) co_return tl::unexpected(ffi_error_from_engine(confirmed.error(), *this));
  co_return FfiResult<void>{};
}

FfiTask<MoveRecord> EngineFacade::run_move_across_units(std::string item_key, std::string new_parent_key,
                                                        std::optional<std::string> new_name) {
  auto self = shared_from_this();
  auto item = parse_item_key(item_key);
  auto parent = parse_item_key(new_parent_key);
  if (!item || !parent) co_return tl::unexpected(FfiError{Kind::not_found});
  sync::MoveAcrossRequest request{item->first, item->second, parent->first, parent->second, std::move(new_name)};
  sync::CancelToken cancel;
  auto moved = co_await sync::move_across_units(engine_, std::move(request), cancel);
  if (!moved) co_return tl::unexpected(ffi_error_from_engine(moved.error(), *this));
  MoveRecord out;
  out.move_key = format_op_key(moved->move_id);
  for (const std::int64_t op_id : moved->op_ids) out.op_keys.push_back(format_op_key(op_id));
  out.target_unit = format_unit_key(moved->target_unit);
  // The moved item is a new node in the target unit, so the caller needs this key to go on with
  // it; the key it passed in names the source.
  out.new_item_key = format_item_key(moved->target_unit, moved->new_node);
  co_return out;
}

FfiTask<StepUpStart> EngineFacade::step_up_start() {
  auto self = shared_from_this();
  auto started = co_await engine_->api->reauth_start();
  if (!started) {
    co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(started.error()), *this, {}));
  }
  {
    // The lock covers just the store of the token, with no co_await while it is held. A second
    // start replaces the first one's token, so an answer goes with the latest challenge.
    std::lock_guard lock(step_up_mutex_);
    pending_step_up_ = std::move(started->challenge_token);
  }
  StepUpStart out;
  for (auto kind : client::api::second_factor_kinds(started->factors)) {
    out.factor_kinds.push_back(static_cast<std::uint8_t>(kind));
  }
  // Passed on as JSON text, and left at its default when the server sent none.
  if (started->webauthn_options) out.webauthn_options = started->webauthn_options->dump();
  co_return out;
}

FfiTask<void> EngineFacade::step_up_finish(core::SecretString code) {
  auto self = shared_from_this();
  // The device list itself is not used. The call shows whether the session is still accepted, so
  // an "unauthorized" from reauth_finish below can be read as a wrong code. It comes before the
  // token is taken, so a failure here leaves the pending step-up in place.
  auto devices = co_await engine_->api->list_devices();
  if (!devices) {
    co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(devices.error()), *this, {}));
  }
  std::optional<core::SecretString> token;
  {
    std::lock_guard lock(step_up_mutex_);
    // The swap takes the token out and leaves the member empty, so each challenge is answered
    // once. After a refused code a new step_up_start is needed; finishing again without it gives
    // wrong_code.
    token.swap(pending_step_up_);
  }
  if (!token) co_return tl::unexpected(FfiError{Kind::wrong_code});
  client::api::SecondFactorAnswer answer = client::api::TotpCode{std::move(code)};
  auto finished = co_await engine_->api->reauth_finish(std::move(*token), std::move(answer));
  if (finished) co_return FfiResult<void>{};
  // A refused code is the user's mistake, not a rejected session.
  if (const auto* server = finished.error().server(); server != nullptr && server->kind == "unauthorized") {
    co_return tl::unexpected(FfiError{Kind::wrong_code});
  }
  co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(finished.error()), *this, {}));
}

}  // namespace lockwren::ffi
