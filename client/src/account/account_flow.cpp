/*
 * Connects the account steps to the state of the sign-in screens. Results and failures land in a
 * FlowState: a new authenticator URI replaces the old one, and an error becomes its message. A
 * failed sign-out also drops the open question and marks the engine for a restart.
 */
#include <lockwren/client/account/account_flow.hpp>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/log.hpp>

namespace lockwren::client::account {

namespace {

// Wipes the old URI before it is replaced, since an otpauth URI contains the TOTP secret.
void replace_uri(FlowState& flow, core::SecretString uri) {
  if (flow.otpauth_uri) wipe_text(*flow.otpauth_uri);
  flow.otpauth_uri = std::move(uri);
}

}  // namespace

boost::asio::awaitable<tl::expected<core::SecretString, FfiError>> start_totp_enrollment(PendingEnrollment pending) {
  auto uri = co_await start_totp(std::move(pending));
  if (!uri) co_return tl::unexpected(ffi_error_from_account(uri.error()));
  core::SecretString secret(*uri);
  core::secure_zero(uri->data(), uri->size());
  co_return secret;
}

boost::asio::awaitable<void> start_account_enrollment(FlowState& flow) {
  if (!flow.enrolment) co_return;
  // Without a handle, or with ready at anything but 1, no request goes out and the user gets
  // kNotYetText.
  if (!flow.enrolment->handle || flow.enrolment->ready != 1) {
    flow.message = std::string(kNotYetText);
    co_return;
  }
  // A copy, so the flow keeps its own handle for later steps.
  PendingEnrollment handle = *flow.enrolment->handle;
  auto uri = co_await start_totp_enrollment(std::move(handle));
  if (!uri) {
    flow.message = user_error_text(uri.error());
    co_return;
  }
  replace_uri(flow, std::move(*uri));
}

std::string_view sign_out_kind_name(FfiError::Kind kind) {
  using Kind = FfiError::Kind;
  switch (kind) {
    case Kind::offline:
    case Kind::unavailable:
    case Kind::not_logged_in:
    case Kind::device_revoked:
    case Kind::busy:
    case Kind::storage:
    case Kind::internal:
    case Kind::step_up_required:
    case Kind::wrong_kek:
    case Kind::repair_needed:
    case Kind::recovery_refused: return ffi_error_kind_name(kind);
    // Kinds outside the list, such as wrong_password, are logged under one name.
    default: return "other";
  }
}

void report_sign_out_failure(FlowState& flow, const FfiError& error) {
  log::info(kSignOutLogTarget, "uitloggen", {{"soort", sign_out_kind_name(error.kind)}});
  flow.sign_out_question.reset();
  flow.message = user_error_text(error);
  flow.engine_restart_due = true;
}

}  // namespace lockwren::client::account
