/*
 * Applies the results of finished steps to the flow: an invitation that was looked up, data that
 * was set aside, and a failed renewal turned into text.
 */
#include <lockwren/app/flow_steps.hpp>

#include <lockwren/app/input_rules.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/api/server_text.hpp>

namespace lockwren::app {

void store_invitation_lookup(FlowState& flow, core::SecretString link_text, InvitationInfo invitation,
                             std::string_view once_cleaned) {
  // Cleaned before the record is copied, so the enrolment and the screen get the same sanitized
  // text.
  invitation.email = client::api::sanitize_server_text(invitation.email);
  invitation.role = client::api::sanitize_server_text(invitation.role);
  if (flow.enrolment) {
    // Wipes an earlier link before the new one takes its place.
    if (flow.enrolment->link_secret) client::wipe_text(*flow.enrolment->link_secret);
    flow.enrolment->link_secret = std::move(link_text);
    flow.enrolment->invitation_info = invitation;
    flow.unfinished_email = flow.enrolment->unfinished_signup_email;
  }
  flow.invitation_email = invitation.email;
  flow.link_mask = mask_invitation_link(once_cleaned, flow.server_address ? *flow.server_address : std::string());
  flow.enrolment_step = EnrolmentStep::password;
}

void mark_data_set_aside(FlowState& flow) {
  if (flow.login) flow.login->set_aside = true;
  flow.message.reset();
  flow.hint = std::string(kSetAsideHint);
}

std::string renewal_failure_text(const FlowError& error, RenewalStage stage) {
  using Kind = client::account::FfiError::Kind;
  if (const auto* engine = std::get_if<client::account::FfiError>(&error.error)) {
    // A wrong code counts at either stage. An engine error of not_logged_in means a refused code
    // at code_check alone; elsewhere it keeps its own text.
    const bool code_refused = engine->kind == Kind::wrong_code ||
                              (engine->kind == Kind::not_logged_in && stage == RenewalStage::code_check);
    if (code_refused) return "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";
  }
  return flow_error_text(error);
}

}  // namespace lockwren::app
