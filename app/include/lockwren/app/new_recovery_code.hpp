#pragma once
// A new recovery code for a signed-in account, proven with an authenticator
// code. The step needs no engine: it reads "kek.dpapi", opens the login
// profile, renews the session, starts and finishes a step-up, draws a new
// recovery secret and registers it with POST /api/v1/auth/recovery-code.
// The server replaces the code as it takes the request, so a request whose
// reply was lost is sent again unchanged (the same code and wrap): a
// repeated identical request is accepted. Only then is the new code shown.
//
// renew_recovery_code writes every outcome into the flow (the caller holds
// the flow lock and builds the view model afterwards): on success the new
// code with its group count and a fresh challenge, new_code_step show, the
// check value in "herstelcontrole.dpapi" (a failure there is only logged);
// otherwise a message and nothing else changed.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/flow_state.hpp>

namespace lockwren::app {

inline constexpr std::string_view kFlowLogTarget = "lockwren_win_app::flow";
// Sends of one recovery-code request in all while its replies are lost.
inline constexpr int kRecoveryCodeSends = 3;

// The host's data protection is asked for only once the code passed its
// checks. The typed code stays the caller's to wipe.
boost::asio::awaitable<void> renew_recovery_code(FlowState& flow, const std::string& code, Host& host);

}  // namespace lockwren::app
