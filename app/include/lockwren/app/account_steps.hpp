#pragma once
// The account steps that write their outcome into the flow: fetching the
// authenticator secret of an enrolment, and a failed sign-out. The caller
// holds the flow lock for the whole step.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::app {

inline constexpr std::string_view kSignOutLogTarget = "lockwren_win_app::controller::account";

// No enrolment: nothing. No account handle, or not awaiting the first code:
// the not-now message, no request. Otherwise the new otpauth URI replaces the
// old one, or the failure's text becomes the message (the URI stays).
boost::asio::awaitable<void> request_authenticator_secret(FlowState& flow);

// Logs "uitloggen" with the error's kind, clears the sign-out question and
// shows the error's text; the engine is started again, since a failed
// sign-out never leaves it stopped.
void report_sign_out_failure(FlowState& flow, const client::account::FfiError& error);

}  // namespace lockwren::app
