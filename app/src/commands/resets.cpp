/*
 * Puts parts of the flow state back to their starting values, in three widths: pending actions,
 * those plus the login, or those plus the enrolment. Phase and signed_in are left to the caller.
 */
#include <lockwren/app/flow_ops.hpp>

namespace lockwren::app {

void clear_pending_actions(FlowState& flow) {
  flow.password_change.reset();
  flow.recovery.reset();
  flow.devices.clear();
  flow.revoke_target.reset();
  flow.sign_out_question.reset();
}

void reset_flow(FlowState& flow) {
  flow.login.reset();
  flow.login_unfinished = false;
  flow.message.reset();
  flow.hint.reset();
  clear_pending_actions(flow);
}

// Leaves the login fields alone, just as reset_flow leaves the enrolment; a full restart needs
// both.
void reset_enrolment(FlowState& flow) {
  flow.enrolment.reset();
  flow.enrolment_step = EnrolmentStep::invitation;
  flow.link_mask.reset();
  flow.invitation_email.reset();
  flow.unfinished_email.reset();
  flow.offer_login = false;
  flow.totp_uri.reset();
  flow.show_totp_secret = false;
  flow.resuming = false;
  flow.recovery_code.reset();
  flow.group_count = 0;
  flow.message.reset();
  flow.hint.reset();
  flow.quit_requested = false;
  flow.recovery_relink = false;
  flow.recovery_new_code = false;
  flow.new_code_step = NewCodeStep::code;
  clear_pending_actions(flow);
}

}  // namespace lockwren::app
