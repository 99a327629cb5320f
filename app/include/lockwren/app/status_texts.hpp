#pragma once
// The status card, the tray's headline and the texts that choose them. Pure:
// each builder returns a new Status and touches nothing else.
#include <string>
#include <string_view>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::app {

using client::account::FfiError;

// The host of a server address: the scheme part ("https://", "http://", up to
// and including "//") and anything from the first "/" after it removed.
std::string server_host(std::string_view address);

Status sync_status(const SyncSummary& summary, std::string_view server_host);
// server_host names the server of the login profile, which the device_removed
// detail quotes.
Status login_status(LoginReason reason, std::string_view server_host);
// Only the error's kind counts: busy, or waiting for the network.
Status starting_status(const FfiError& error);
Status first_run_status();
// Called with the flow lock held.
Status tray_status(const FlowState& flow);

}  // namespace lockwren::app
