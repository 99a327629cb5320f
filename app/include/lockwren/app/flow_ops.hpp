#pragma once
// The flow operations of the command layer: the resets, the beginnings and
// ends of the flows, and the updates the host pushes from the engine. All
// run with the flow lock held by the caller and do no input or output.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::app {

// Resets.
void clear_pending_actions(FlowState& flow);  // password change, recovery, devices, revoke target, question
void reset_flow(FlowState& flow);             // the login, message and hint, then the pending actions
void reset_enrolment(FlowState& flow);        // the enrolment and a recovery code on show, texts, actions

// Navigation.
void go_back(FlowState& flow, const LocalFiles& files);
bool begin_enrolment(FlowState& flow);
bool begin_recovery(FlowState& flow);
void begin_password_change(FlowState& flow);
void finish_flow(FlowState& flow);
// The settings screen, when a signed-in device may go there.
void open_settings(FlowState& flow);

// Status updates. server_host is the login profile's server host, quoted by
// the device_removed detail. True when the device must log in again (the
// host then stops the engine).
bool apply_engine_status(FlowState& flow, const SyncSummary& summary, std::string_view server_host);
void add_notices(FlowState& flow, const std::vector<std::string>& texts);
void set_offered_invites(FlowState& flow, std::vector<PendingInvitation> invitations);
bool invite_details_due(const FlowState& flow, std::chrono::steady_clock::time_point now);
// Adds missing entries and replaces a field only by a present value.
void merge_invitation_details(FlowState& flow, const std::vector<std::pair<std::string, InvitationDetails>>& folders);

enum class StartErrorOutcome : std::uint8_t { retry_later, login_again, give_up };
StartErrorOutcome apply_start_error(FlowState& flow, const client::account::FfiError& error,
                                    std::string_view server_host);

}  // namespace lockwren::app
