// wachtwoord_kiezen: the account created at the server and its authenticator
// enrolment started.
#include <lockwren/app/account_steps.hpp>
#include <lockwren/app/enrolment_steps.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/recovery_steps.hpp>

#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

namespace {

namespace account = client::account;

// Holds for the password and its repetition alike, and is tested before they are compared.
constexpr std::size_t kMaxPasswordScalars = 1024;

// Checks what was typed, clears local leftovers out of the way, and only then creates the account.
// A failure before accept_invitation succeeds leaves completion at none, so the command can be
// sent again.
boost::asio::awaitable<void> create_account(FlowState& flow, Host& host, const std::string& password,
                                            const std::string& repeated) {
  flow.message.reset();
  if (scalar_count(password) > kMaxPasswordScalars || scalar_count(repeated) > kMaxPasswordScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  if (!password_long_enough(password)) {
    flow.message = flow_error_text(FlowError::Kind::password_too_short);
    co_return;
  }
  if (repeated != password) {
    flow.message = flow_error_text(FlowError::Kind::passwords_differ);
    co_return;
  }
  // completion leaves none once the account exists, so a second password for the same enrolment is
  // refused here.
  if (!flow.enrolment || !flow.enrolment->link_secret || flow.enrolment->completion != CompletionState::none ||
      !flow.enrolment->invitation_info) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
    co_return;
  }
  PendingEnrolment& enrolment = *flow.enrolment;
  // A copy, so the enrolment keeps its link for another try while this one is wiped once the token
  // is made.
  core::SecretString link = *enrolment.link_secret;
  // Goes before the profile check, which reads unfinished_signup_email to decide whether the data
  // may be moved.
  if (auto found = find_unfinished_signup(enrolment, host.local_files()); !found) {
    flow.message = flow_error_text(found.error());
    co_return;
  }
  if (account::profile_exists(enrolment.paths.data_dir)) {
    // A profile without an unfinished signup is a real login: it stays where it is and the command
    // is refused.
    if (!enrolment.unfinished_signup_email) {
      flow.message = flow_error_text(FlowError::Kind::already_signed_in);
      co_return;
    }
    if (auto moved = set_aside_earlier_data(enrolment.paths); !moved) {
      flow.message = flow_error_text(moved.error());
      co_return;
    }
  }
  // Runs with or without a profile, and still before the server is asked for an account.
  if (auto moved = account::set_aside_unfinished_signup(enrolment.paths.data_dir); !moved) {
    flow.message = flow_error_text(moved.error());
    co_return;
  }
  const std::string server = enrolment.server_address ? *enrolment.server_address : std::string();
  auto token = invitation_token(core::text_of(link), server);
  client::wipe_text(link);
  if (!token) {
    flow.message = flow_error_text(account::ffi_error_from_account(token.error()));
    co_return;
  }
  auto accepted = co_await account::accept_invitation(host.blocking_pool(), server, std::move(*token),
                                                      core::SecretString(password));
  if (!accepted) {
    flow.message = flow_error_text(account::ffi_error_from_account(accepted.error()));
    co_return;
  }
  // The flow advances only after the server accepted. The handle and password are kept for the
  // steps that follow, and awaiting_code closes the way to a second creation.
  enrolment.account_handle = std::move(*accepted);
  if (enrolment.password) client::wipe_text(*enrolment.password);
  enrolment.password = core::SecretString(password);
  enrolment.completion = CompletionState::awaiting_code;
  flow.enrolment_step = EnrolmentStep::authenticator;
  flow.hint.reset();
  // Comes last, when the handle and the step are in place; the flow is on the authenticator screen
  // before the secret is requested.
  co_await request_authenticator_secret(flow);
}

}  // namespace

// Returns the awaitable of hold_and_wipe, so context and args must outlive it. text0 is the
// password, text1 its repetition.
boost::asio::awaitable<Answer> choose_password(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args,
                       [&](FlowState& flow) { return create_account(flow, context.host, args.text0, args.text1); });
}

}  // namespace lockwren::app::detail
