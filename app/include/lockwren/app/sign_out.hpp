#pragma once
// Signing this device out of its account, with the engine already stopped by
// the caller, who holds the flow lock for the whole call.
//
// sign_out clears message and hint and goes on only from the settings phase
// of a signed-in device (and, when discarding, while the sign-out question is
// shown). It reads "kek.dpapi", keeps a copy of the unsent work when
// discarding (back_up_unsent_work), signs out at the server and removes the
// local state (ffi::logout_device, which refuses unsent work before any
// network step), then removes the local secret files and the owner marker of
// the data directory and resets the flow to the welcome screen. True when
// signed out. A key store that refuses the key signs the device out here
// only: the local secret files go, the local state stays, the message says
// why. Every other failure ends in the flow: the question for unsent work,
// else report_sign_out_failure (the engine is to be started again), and a
// copy made by this attempt is removed again.
#include <boost/asio/awaitable.hpp>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/platform/data_protection.hpp>

namespace lockwren::app {

// The settings phase of a signed-in device, and the question shown when discarding.
bool sign_out_applies(const FlowState& flow, bool discard_unsent);
// What sign_out does when it does not apply: message, hint and question cleared.
void decline_sign_out(FlowState& flow);

boost::asio::awaitable<bool> sign_out(FlowState& flow, bool discard_unsent, client::Runtime& runtime,
                                      platform::DataProtection& protection);

}  // namespace lockwren::app
