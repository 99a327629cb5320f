/*
 * Turns sync summaries, start errors, notices and folder invitations into changes of the flow
 * state. A summary or start error that calls for a new login goes through require_login, which
 * ends the signed-in state; after that, later summaries and start errors are ignored. The return
 * values tell the caller what to do next, and locking is left to the caller.
 */
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/invitations.hpp>
#include <lockwren/app/status_texts.hpp>

#include <algorithm>

namespace lockwren::app {

namespace {

using Kind = client::account::FfiError::Kind;

// The device must log in again: the side screens of a signed-in device close.
void require_login(FlowState& flow, LoginReason reason, std::string_view host) {
  flow.signed_in = false;
  flow.engine_start_pending = false;
  flow.status = login_status(reason, host);
  // The screen for a new recovery code closes only at its code step. Once a new code is shown the
  // screen stays, so the user can still write it down.
  const bool side_screen = flow.phase == Phase::settings || flow.phase == Phase::devices ||
                           flow.phase == Phase::password_change ||
                           (flow.phase == Phase::new_recovery_code && flow.new_code_step == NewCodeStep::code);
  if (side_screen) {
    clear_pending_actions(flow);
    flow.phase = Phase::status;
  }
}

}  // namespace

// Returns true only when the device must log in again. A summary that arrives after sign-out is
// dropped, so it cannot overwrite the login text.
bool apply_engine_status(FlowState& flow, const SyncSummary& summary, std::string_view server_host) {
  if (!flow.signed_in) return false;
  if (const auto* login = std::get_if<SyncSummary::Login>(&summary.value)) {
    require_login(flow, login->reason, server_host);
    return true;
  }
  flow.status = sync_status(summary, server_host);
  return false;
}

void add_notices(FlowState& flow, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // Removing first makes a repeated notice move to the front instead of showing twice: {a, b}
    // with the new texts b and c becomes {c, b, a}.
    remove_notice(flow.notices, text);
    flow.notices.insert(flow.notices.begin(), text);
  }
  // The newest stand in front, so the cut drops the oldest.
  if (flow.notices.size() > 3) flow.notices.resize(3);
}

void set_offered_invites(FlowState& flow, std::vector<PendingInvitation> invitations) {
  auto offered = [&](const std::string& id) {
    return std::any_of(invitations.begin(), invitations.end(),
                       [&](const PendingInvitation& invitation) { return invitation.folder_id == id; });
  };
  // A choice about a folder that is no longer offered is forgotten, so a later offer of the same
  // folder starts afresh. Both clean-ups read the new list and must come before it is moved away.
  std::erase_if(flow.postponed_invitations, [&](const std::string& id) { return !offered(id); });
  std::erase_if(flow.accepted_invitations, [&](const std::string& id) { return !offered(id); });
  flow.invitations = std::move(invitations);
}

// Details are due when a new invitation, not accepted elsewhere, has no known owner and the last
// check is at least a minute old or never took place. A missing name alone is no reason to ask.
bool invite_details_due(const FlowState& flow, std::chrono::steady_clock::time_point now) {
  bool wanted = false;
  for (const PendingInvitation& invitation : collect_new_pending_shares(flow)) {
    if (invitation.accepted_elsewhere) continue;
    const auto found = flow.invitation_details.find(invitation.folder_id);
    if (found == flow.invitation_details.end() || !found->second.owner) wanted = true;
  }
  if (!wanted || !flow.signed_in) return false;
  if (!flow.invitations_checked_at) return true;
  // A check time later than now counts as zero seconds. The cast cuts to whole seconds, so 59.9
  // seconds gives 59 and is not yet due.
  const auto elapsed = now < *flow.invitations_checked_at
                           ? std::chrono::seconds(0)
                           : std::chrono::duration_cast<std::chrono::seconds>(now - *flow.invitations_checked_at);
  return elapsed.count() >= 60;
}

void merge_invitation_details(FlowState& flow, const std::vector<std::pair<std::string, InvitationDetails>>& folders) {
  for (const auto& [id, details] : folders) {
    // Creates an empty entry for a folder not seen before; for a known one, fields missing from
    // the answer leave the old values in place.
    InvitationDetails& entry = flow.invitation_details[id];
    // A name of blanks only is no name: it never replaces a known one.
    if (details.name && !trim_whitespace(*details.name).empty()) entry.name = details.name;
    if (details.owner) entry.owner = details.owner;
  }
}

StartErrorOutcome apply_start_error(FlowState& flow, const client::account::FfiError& error,
                                    std::string_view server_host) {
  if (!flow.signed_in) return StartErrorOutcome::give_up;
  switch (error.kind) {
    case Kind::offline:
    case Kind::unavailable:
    case Kind::rate_limited:
    // Passing troubles leave signed_in and engine_start_pending as they are, unlike require_login,
    // which clears both.
    case Kind::busy: flow.status = starting_status(error); return StartErrorOutcome::retry_later;
    case Kind::not_logged_in: require_login(flow, LoginReason::session_expired, server_host); break;
    case Kind::device_revoked: require_login(flow, LoginReason::device_removed, server_host); break;
    case Kind::wrong_kek: require_login(flow, LoginReason::data_unreadable, server_host); break;
    // Any other kind shows its error text as a point of attention. The device stays signed in, but
    // no new attempt is asked for.
    default:
      flow.status = sync_status(SyncSummary{SyncSummary::Attention{client::account::user_error_text(error)}},
                                server_host);
      return StartErrorOutcome::give_up;
  }
  return StartErrorOutcome::login_again;
}

}  // namespace lockwren::app
