/*
 * Carries out two account steps on the shared FlowState, fetching the authenticator secret and
 * reporting a failed sign-out, with errors put into flow.message as text for the user.
 */
#include <lockwren/app/account_steps.hpp>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/log.hpp>

namespace lockwren::app {

namespace {

using client::account::FfiError;

// start_totp with its error in the facade's form.
boost::asio::awaitable<tl::expected<core::SecretString, FfiError>> start_totp_enrollment(
    client::account::PendingEnrollment handle) {
  auto uri = co_await client::account::start_totp(std::move(handle));
  if (!uri) co_return tl::unexpected(client::account::ffi_error_from_account(uri.error()));
  co_return std::move(*uri);
}

}  // namespace

boost::asio::awaitable<void> request_authenticator_secret(FlowState& flow) {
  if (!flow.enrolment) co_return;
  if (!flow.enrolment->account_handle || flow.enrolment->completion != CompletionState::awaiting_code) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
    co_return;
  }
  // Works on a copy of the handle, so the enrolment keeps its own and the secret can be requested
  // again.
  client::account::PendingEnrollment handle = *flow.enrolment->account_handle;
  auto uri = co_await start_totp_enrollment(std::move(handle));
  if (!uri) {
    flow.message = flow_error_text(uri.error());
    co_return;
  }
  // The old secret is wiped before it is replaced, and only after the new one arrived, so a failed
  // request leaves it usable.
  if (flow.totp_uri) client::wipe_text(*flow.totp_uri);
  flow.totp_uri = std::move(*uri);
}

void report_sign_out_failure(FlowState& flow, const FfiError& error) {
  client::log::info(kSignOutLogTarget, "uitloggen", {{"soort", error_kind_name(error)}});
  flow.sign_out_question.reset();
  flow.message = client::account::user_error_text(error);
  // The account remains signed in after the failure, so an engine start is requested again.
  flow.engine_start_pending = true;
}

}  // namespace lockwren::app
