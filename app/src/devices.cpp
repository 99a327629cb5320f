/*
 * Lists the devices of the account and signs one of them off. Signing off takes two calls of
 * revoke_device: the first marks the device in flow.revoke_target, the second brings a code for
 * that same device. The code must pass the step-up at the engine before the revocation is sent,
 * and afterwards the list is loaded again. The functions change the flow across awaits and leave
 * locking to the caller.
 */
#include <lockwren/app/devices.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include <lockwren/app/account_steps.hpp>
#include <lockwren/app/commands.hpp>
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/ffi/actions.hpp>
#include <lockwren/ffi/device_revocation.hpp>
#include <lockwren/ffi/engine_facade.hpp>

namespace lockwren::app {

namespace {

using client::account::FfiError;

constexpr std::size_t kMaxWriterIdScalars = 1024;
constexpr std::size_t kMaxCodeScalars = 32;
constexpr std::string_view kDeviceGoneText = "Dat apparaat staat niet meer in de lijst.";
constexpr std::string_view kWrongStepUpCodeText =
    "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";
constexpr std::string_view kRevokedHintTail =
    " is afgemeld. Het kan niet meer bij je bestanden op Lockwren; wat er al op dat apparaat stond, blijft daar wel "
    "staan.";

// Works on the capacity rather than the size, since a longer earlier text may have left characters
// beyond the current end.
void wipe(std::string& text) {
  core::secure_zero(text.data(), text.capacity());
  text.clear();
}

}  // namespace

void sort_device_rows(std::vector<DeviceEntry>& rows) {
  // This device comes first, then the others from old to new. The stable sort keeps devices with
  // the same creation time in the order of the list.
  std::stable_sort(rows.begin(), rows.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    if (a.this_device != b.this_device) return a.this_device;
    return a.created_ms < b.created_ms;
  });
}

// The rows are built and sorted apart and replace the old ones at the end; on an error the old
// list stays and only the message changes.
boost::asio::awaitable<void> load_device_rows(FlowState& flow, std::shared_ptr<ffi::EngineFacade> engine) {
  auto listed = co_await ffi::list_own_devices(std::move(engine));
  if (!listed) {
    flow.message = client::account::user_error_text(listed.error());
    co_return;
  }
  std::vector<DeviceEntry> rows;
  rows.reserve(listed->size());
  for (ffi::DeviceRecord& device : *listed) {
    rows.push_back(
        DeviceEntry{std::move(device.writer_id), std::move(device.name), device.created_at_ms, device.current});
  }
  sort_device_rows(rows);
  flow.devices = std::move(rows);
}

boost::asio::awaitable<void> revoke_device(FlowState& flow, std::shared_ptr<ffi::EngineFacade> engine,
                                           std::string writer_id, core::SecretString code) {
  // Wipes the code on each way out, including the early returns and an exception.
  struct Wipe {
    core::SecretString& code;
    ~Wipe() { client::wipe_text(code); }
  } wipe_code{code};
  if (flow.phase != Phase::devices || !flow.signed_in) co_return;
  flow.message.reset();
  flow.hint.reset();
  const std::string_view typed(code.data(), code.size());
  if (scalar_count(writer_id) > kMaxWriterIdScalars || scalar_count(typed) > kMaxCodeScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  auto row = std::find_if(flow.devices.begin(), flow.devices.end(),
                          [&](const DeviceEntry& device) { return device.writer_id == writer_id; });
  // The page may show a row that has since gone from the list. The mark goes too, so a code typed
  // next cannot count for it.
  if (row == flow.devices.end()) {
    flow.revoke_target.reset();
    flow.message = std::string(kDeviceGoneText);
    co_return;
  }
  if (row->this_device) {
    flow.revoke_target.reset();
    flow.message = client::account::user_error_text(FfiError{FfiError::Kind::this_device});
    co_return;
  }
  // A code counts only for the device already marked. With A marked, a code sent for B marks B and
  // stops; the next call with a code for B goes on.
  if (trim_whitespace(typed).empty() || flow.revoke_target != writer_id) {
    flow.revoke_target = writer_id;
    co_return;
  }
  // A code in the wrong form leaves the mark in place, so the user only has to type the code
  // again.
  std::optional<std::string> digits = normalize_totp_code(typed);
  if (!digits) {
    flow.message = flow_error_text(FlowError::Kind::code_format);
    co_return;
  }
  core::SecretString normalised(digits->begin(), digits->end());
  wipe(*digits);
  // A copy, because row points into flow.devices and the steps below run across several awaits.
  const DeviceEntry chosen = *row;
  // Checked only now, so a device can already be chosen while the engine is still starting.
  if (!engine) {
    flow.message = std::string(kEngineStartingText);
    co_return;
  }

  auto started = co_await engine->step_up_start();
  if (!started) {
    client::wipe_text(normalised);
    flow.message = client::account::user_error_text(started.error());
    co_return;
  }
  // When the kind looked for is not on offer, the typed code is wiped without being sent.
  if (std::find(started->factor_kinds.begin(), started->factor_kinds.end(), 0) == started->factor_kinds.end()) {
    client::wipe_text(normalised);
    flow.message = flow_error_text(FlowError::Kind::passkey_account);
    co_return;
  }
  auto finished = co_await engine->step_up_finish(std::move(normalised));
  if (!finished) {
    // A wrong code gets its own text here, which tells the user to wait for the next one. The mark
    // stays, so a new code can follow at once.
    flow.message = finished.error().kind == FfiError::Kind::wrong_code
                       ? std::string(kWrongStepUpCodeText)
                       : client::account::user_error_text(finished.error());
    co_return;
  }

  auto revoked = co_await ffi::revoke_account_device(engine, chosen.writer_id);
  if (!revoked && revoked.error().kind == FfiError::Kind::repair_needed) {
    // Once: a second refusal is reported like any other error.
    co_await ffi::repair_revoked_writers(engine);
    revoked = co_await ffi::revoke_account_device(engine, chosen.writer_id);
  }
  if (!revoked) {
    client::log::info(kSignOutLogTarget, "apparaat afmelden", {{"soort", error_kind_name(revoked.error())}});
    flow.message = client::account::user_error_text(revoked.error());
    co_return;
  }
  // A report built from the failed and unconfirmed counts becomes the message, and the device
  // stays marked for another try. Without a report the mark goes and the hint names the device, or
  // uses a general term when its name is blank.
  std::optional<std::string> report = revoke_result_text(revoked->failed.size(), revoked->unconfirmed.size());
  std::optional<std::string> hint;
  if (report) {
    flow.message = report;
  } else {
    flow.revoke_target.reset();
    const bool named = !trim_whitespace(chosen.name).empty();
    hint = (named ? chosen.name : std::string("Dat apparaat")) + std::string(kRevokedHintTail);
  }

  // The message is set aside so that one found after the reload can only come from
  // load_device_rows. An error while loading then wins over the report; otherwise the report is
  // put back.
  std::optional<std::string> saved_message = std::exchange(flow.message, std::nullopt);
  flow.hint.reset();
  co_await load_device_rows(flow, engine);
  flow.hint = std::move(hint);
  if (!flow.message) flow.message = std::move(saved_message);
}

}  // namespace lockwren::app
