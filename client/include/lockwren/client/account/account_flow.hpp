#pragma once
// The account steps that write their outcome into the application's flow
// state: the start of an authenticator enrolment and a failed sign-out (the
// recovery's steps: recovery_steps.hpp). The
// flow state here holds only what these steps read and write; the rest of
// the flow belongs to the application. Callers hold the flow state
// exclusively (under the flow lock) for the whole step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/account/recovery.hpp>

namespace lockwren::client::account {

inline constexpr std::string_view kNotYetText = "Dat kan nu nog niet. Begin opnieuw.";
inline constexpr std::string_view kSignOutLogTarget = "lockwren_win_app::controller::account";

// The enrolment a page command put in the flow: its handle and the mark
// that it may start (1); after a recovery also the e-mail address, the
// account kind "user" and the new password.
struct EnrolmentRecord {
  std::optional<PendingEnrollment> handle;
  std::uint8_t ready = 0;
  std::optional<std::string> email = std::nullopt;
  std::string account_kind = {};
  std::optional<core::SecretString> password = std::nullopt;
};

// A recovery in the flow: its handle, its step (1 confirmation, 2 new
// password, 3 authenticator app) and the e-mail address.
struct RecoveryRecord {
  std::optional<PendingRecovery> handle = std::nullopt;
  std::uint8_t step = 1;
  std::optional<std::string> email = std::nullopt;
};

struct FlowState {
  std::optional<EnrolmentRecord> enrolment;
  std::optional<RecoveryRecord> recovery;
  std::optional<core::SecretString> otpauth_uri;  // wiped when replaced
  std::optional<std::string> message;
  std::optional<std::string> sign_out_question;
  bool engine_restart_due = false;  // the page command starts the engine again
};

// start_totp with its error in the facade's form.
boost::asio::awaitable<tl::expected<core::SecretString, FfiError>> start_totp_enrollment(PendingEnrollment pending);

// No enrolment: nothing. No handle or not ready: the not-yet message, no
// request. Otherwise the new otpauth URI replaces the old one, or the
// failure's text becomes the message.
boost::asio::awaitable<void> start_account_enrollment(FlowState& flow);

// Logs "uitloggen" with the error's kind, clears the sign-out question, shows
// the error's text and has the engine started again: a failed sign-out never
// leaves the engine stopped.
void report_sign_out_failure(FlowState& flow, const FfiError& error);

// The kind as the sign-out event names it ("other" outside its table).
std::string_view sign_out_kind_name(FfiError::Kind kind);

}  // namespace lockwren::client::account
