/*
 * Moves the flow from screen to screen by checking its phase and step and then rewriting them in
 * FlowState. The functions are synchronous and take no lock; run_navigation calls them as steps
 * inside its holds. Most ways out end in full_reset, which drops the pending work, or in
 * to_settings, which keeps the device signed in. A recovery code on show holds the user back:
 * go_back within its two phases, begin_enrolment and finish_flow then set a refusal text instead
 * of moving. The begin functions that return bool tell the caller whether the flow moved.
 */
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_ops.hpp>

namespace lockwren::app {

namespace {

void refuse_enrolment_busy(FlowState& flow) { flow.message = flow_error_text(FlowError::Kind::enrolment_unfinished); }

void full_reset(FlowState& flow) {
  reset_enrolment(flow);
  reset_flow(flow);
  // Chosen last, from signed_in as the resets leave it.
  flow.phase = flow.signed_in ? Phase::status : Phase::welcome;
}

// Does not test signed_in; go_back and open_settings do so before calling.
void to_settings(FlowState& flow) {
  clear_pending_actions(flow);
  flow.message.reset();
  flow.hint.reset();
  flow.phase = Phase::settings;
}

// Back from the password screen to the link: the enrolment record stays,
// without what the link and the password set up.
void back_to_invitation(FlowState& flow) {
  if (flow.enrolment) {
    flow.enrolment->invitation_info.reset();
    flow.enrolment->link_secret.reset();
    flow.enrolment->password.reset();
    flow.enrolment->account_handle.reset();
    // create_account accepts a password only with completion at none and the link and invitation
    // present, so the user has to pass the link screen again first.
    flow.enrolment->completion = CompletionState::none;
  }
  flow.link_mask.reset();
  flow.invitation_email.reset();
  flow.message.reset();
  flow.enrolment_step = EnrolmentStep::invitation;
}

}  // namespace

void go_back(FlowState& flow, const LocalFiles& files) {
  switch (flow.phase) {
    case Phase::welcome:
    case Phase::login:
    case Phase::status: full_reset(flow); return;
    case Phase::enrolment:
      // Tested first: from the password screen the way back is one step, not a reset of the whole
      // enrolment.
      if (flow.enrolment_step == EnrolmentStep::password) {
        back_to_invitation(flow);
      } else if (recovery_code_on_show(flow)) {
        refuse_enrolment_busy(flow);
      } else {
        full_reset(flow);
      }
      return;
    case Phase::settings:
      clear_pending_actions(flow);
      flow.message.reset();
      flow.hint.reset();
      // Reads as (signed_in or status) ? status : welcome, so a device that is signed out but
      // still has a status returns to the status screen.
      flow.phase = flow.signed_in || flow.status ? Phase::status : Phase::welcome;
      return;
    case Phase::devices:
    case Phase::password_change:
      if (flow.signed_in) to_settings(flow);
      return;
    case Phase::recovery: {
      // Copied out before clear_pending_actions, so the address does not depend on flow.recovery
      // surviving it. The recovery's own address goes before the login's.
      std::optional<std::string> address = flow.recovery && flow.recovery->email ? *flow.recovery->email
                                                                                 : flow.login_email;
      clear_pending_actions(flow);
      // Set before start_screen, so welcome is what remains if that leaves the phase alone.
      flow.phase = Phase::welcome;
      start_screen(flow, std::move(address), files);
      return;
    }
    case Phase::new_recovery_code:
      if (recovery_code_on_show(flow)) {
        refuse_enrolment_busy(flow);
      } else if (flow.recovery_new_code) {
        flow.message.reset();
        flow.hint.reset();
        flow.phase = Phase::enrolment;
        flow.enrolment_step = EnrolmentStep::done;
      } else if (flow.new_code_step == NewCodeStep::code && flow.signed_in) {
        to_settings(flow);
      }
      return;
  }
}

// True only when the flow moved. A signed-in device gets false without a message; a recovery code
// on show gives false with one.
bool begin_enrolment(FlowState& flow) {
  if (flow.signed_in) return false;
  if (recovery_code_on_show(flow)) {
    refuse_enrolment_busy(flow);
    return false;
  }
  reset_enrolment(flow);
  PendingEnrolment enrolment;
  enrolment.server_address = flow.server_address;
  enrolment.data_dir = flow.data_dir;
  enrolment.paths = flow.paths;
  enrolment.device_name = flow.own_device_name;
  flow.enrolment = std::move(enrolment);
  flow.phase = Phase::enrolment;
  return true;
}

bool begin_recovery(FlowState& flow) {
  if (flow.signed_in || flow.phase != Phase::login) return false;
  // The reset goes first, so the new record and phase are set on a cleared flow.
  reset_flow(flow);
  flow.recovery = PendingRecovery{};
  flow.phase = Phase::recovery;
  return true;
}

// Does nothing unless a signed-in device is on the settings screen.
void begin_password_change(FlowState& flow) {
  if (!flow.signed_in || flow.phase != Phase::settings) return;
  clear_pending_actions(flow);
  flow.message.reset();
  flow.hint.reset();
  flow.password_change = PendingPasswordChange{};
  flow.phase = Phase::password_change;
}

void finish_flow(FlowState& flow) {
  if (recovery_code_on_show(flow)) {
    refuse_enrolment_busy(flow);
  } else if (flow.phase == Phase::enrolment) {
    if (flow.enrolment_step == EnrolmentStep::done) full_reset(flow);
  } else if (flow.phase == Phase::login && flow.login && flow.login->step == LoginStep::done) {
    full_reset(flow);
  } else if (flow.signed_in) {
    full_reset(flow);
  }
}

void open_settings(FlowState& flow) {
  // From the new-code phase the settings open only at its first step and outside a recovery, so a
  // code being shown or checked is not skipped.
  const bool allowed = flow.signed_in && (flow.phase == Phase::status || flow.phase == Phase::settings ||
                                          flow.phase == Phase::devices || flow.phase == Phase::password_change ||
                                          (flow.phase == Phase::new_recovery_code &&
                                           flow.new_code_step == NewCodeStep::code && !flow.recovery_new_code));
  if (allowed) to_settings(flow);
}

}  // namespace lockwren::app
