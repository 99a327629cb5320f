// herstel_beginnen, herstel_bevestigen, herstel_wachtwoord, nieuwe_herstelcode
// and nieuwe_herstelcode_code: the recovery with the recovery code and a new
// recovery code.
#include <algorithm>

#include <lockwren/app/account_steps.hpp>
#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/new_recovery_code.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/account/recovery.hpp>
#include <lockwren/client/account/recovery_steps.hpp>

#include "password_recovery_bodies.hpp"

namespace lockwren::app::detail {

namespace {

namespace account = client::account;
using account::FfiError;

constexpr std::size_t kRecoveryTextLimit = 1024;
constexpr std::size_t kConfirmCodeLimit = 32;

// An empty text passes as well, since all_of holds over an empty range; the caller's test for six
// or eight digits rules it out.
bool all_ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// An earlier login's data directory, or the files an unfinished sign-up
// left, are moved aside before the recovery completes: this system becomes a
// new device of the recovered account, and nothing of the old one is lost.
tl::expected<void, FlowError> set_earlier_data_aside(FlowState& flow) {
  const std::filesystem::path& dir = flow.paths.data_dir;
  if (account::profile_exists(dir)) {
    if (auto moved = set_aside_earlier_data(flow.paths); !moved) return tl::unexpected(FlowError(moved.error()));
    // Kept in the recovery rather than in a local, so that a retry after a failed completion still
    // knows it: by then the profile has left the directory and this branch is skipped.
    flow.recovery->data_set_aside = true;
  }
  // Runs whether or not a profile was moved above; a failure of either move stops the recovery.
  auto unfinished = account::set_aside_unfinished_signup(dir);
  if (!unfinished) return tl::unexpected(FlowError(unfinished.error()));
  return {};
}

// The checks of the new-password step, the set-aside, then the completion
// at the server: the enrolment that makes this system a device again.
boost::asio::awaitable<tl::expected<account::PendingEnrollment, FlowError>> complete_recovery_step(
    FlowState& flow, boost::asio::thread_pool& pool, std::string_view next, std::string_view again) {
  PendingRecovery& recovery = *flow.recovery;
  // Completion needs the context from the server, the password step and the address. A repeat
  // after success fails here, because the context is dropped and the step moved on below.
  if (!recovery.context || recovery.step != RecoveryStep::password || !recovery.email) {
    co_return tl::unexpected(FlowError::Kind::not_now);
  }
  if (!password_long_enough(next)) co_return tl::unexpected(FlowError::Kind::password_too_short);
  if (next != again) co_return tl::unexpected(FlowError::Kind::passwords_differ);
  // The password checks stand before this line, so a short or mistyped password moves no files. A
  // failure here returns before the server is asked to complete anything.
  if (auto aside = set_earlier_data_aside(flow); !aside) co_return tl::unexpected(std::move(aside.error()));
  auto done = co_await account::complete_recovery(pool, flow.paths.data_dir, core::SecretString(next),
                                                  recovery.context);
  if (!done) co_return tl::unexpected(FlowError(std::move(done.error())));
  // Dropped only after success: when the completion fails, context and step stay as they are and
  // the user can send the passwords again.
  recovery.context.reset();
  recovery.step = RecoveryStep::password_again;
  co_return std::move(*done);
}

}  // namespace

// Takes the address from text0 and the secret from text1. Length, step and empty address are
// checked in that order, and the server is called only when all three pass. Success stores
// context, address and the next step together for confirm_recovery_step; a refusal leaves the step
// at code, so the user can try again.
boost::asio::awaitable<Answer> start_recovery_step(const CommandContext& context, CommandArgs& args) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  flow.message.reset();
  const std::string address(trim_whitespace(args.text0));
  // The limit counts the texts as typed, before trimming, so blanks around them count too.
  if (scalar_count(args.text0) > kRecoveryTextLimit || scalar_count(args.text1) > kRecoveryTextLimit) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
  } else if (!flow.recovery || flow.phase != Phase::recovery || flow.recovery->step != RecoveryStep::code) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
  } else if (address.empty()) {
    flow.message = flow_error_text(FlowError::Kind::fields_empty);
  } else {
    const std::string server = flow.server_address ? *flow.server_address : std::string();
    auto started = co_await account::start_recovery(server, address, core::SecretString(trim_whitespace(args.text1)));
    if (!started) {
      flow.message = account::user_error_text(account::ffi_error_from_account(started.error()));
    } else {
      flow.recovery->context = std::move(*started);
      flow.recovery->email = address;
      flow.recovery->step = RecoveryStep::confirm;
      // Stored outside the recovery as well, so the address outlives the reset of flow.recovery.
      flow.login_email = address;
    }
  }
  Answer answer{build_view_model(flow), std::nullopt};
  wipe_args(args);
  co_return answer;
}

// Confirms the recovery with one code, whose kind follows from its length alone. Success moves the
// step to password, which complete_recovery_step demands; a refusal keeps step and context, so
// another code can be tried.
boost::asio::awaitable<Answer> confirm_recovery_step(const CommandContext& context, CommandArgs& args) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  flow.message.reset();
  if (scalar_count(args.text0) > kConfirmCodeLimit) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
  } else if (!flow.recovery || flow.phase != Phase::recovery || flow.recovery->step != RecoveryStep::confirm ||
             !flow.recovery->context) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
  } else {
    account::PendingRecovery recovery = flow.recovery->context;
    std::string digits = strip_whitespace(args.text0);
    const WipeOnExit wipe_digits{digits};
    // Checked here so that a mistyped code costs no server call: 1234567 has seven digits and is
    // refused, as is an empty text.
    if (!all_ascii_digits(digits) || (digits.size() != 6 && digits.size() != 8)) {
      flow.message = flow_error_text(FlowError::Kind::recovery_code_format);
    } else {
      client::api::RecoveryAnswer answer;
      // Eight digits go out as the code from the mail, six as the one from the authenticator app:
      // 12345678 becomes an EmailCode, 123456 a TotpCode.
      if (digits.size() == 8) {
        answer = client::api::EmailCode{core::SecretString(digits)};
      } else {
        answer = client::api::TotpCode{core::SecretString(digits)};
      }
      auto confirmed = co_await account::confirm_recovery(std::move(answer), recovery);
      if (confirmed) {
        flow.recovery->step = RecoveryStep::password;
      } else {
        flow.message = account::user_error_text(confirmed.error());
      }
    }
    core::secure_zero(digits.data(), digits.size());
  }
  Answer answer{build_view_model(flow), std::nullopt};
  wipe_args(args);
  co_return answer;
}

// Completes the recovery and replaces it by an enrolment that starts at the authenticator step,
// all under one hold of the lock. If complete_recovery_step refuses, flow.recovery stays and only
// the message changes.
boost::asio::awaitable<Answer> recovery_password_step(const CommandContext& context, CommandArgs& args) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  flow.message.reset();
  if (scalar_count(args.text0) > kRecoveryTextLimit || scalar_count(args.text1) > kRecoveryTextLimit) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
  } else if (!flow.recovery || flow.phase != Phase::recovery) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
  } else {
    auto done = co_await complete_recovery_step(flow, context.host.blocking_pool(), args.text0, args.text1);
    if (!done) {
      flow.message = flow_error_text(done.error());
    } else {
      // Both values live inside flow.recovery, so they are copied out before the reset below
      // destroys it.
      const std::optional<std::string> email = flow.recovery->email;
      const bool set_aside = flow.recovery->data_set_aside;
      flow.recovery.reset();
      PendingEnrolment enrolment;
      enrolment.server_address = flow.server_address;
      enrolment.data_dir = flow.data_dir;
      enrolment.paths = flow.paths;
      enrolment.device_name = flow.own_device_name;
      enrolment.invitation_info = InvitationInfo{std::string(), email.value_or(std::string()), "user"};
      // The password is needed a second time here, after complete_recovery_step has used it, which
      // is why the arguments are wiped only at the end.
      enrolment.password = core::SecretString(args.text0);
      enrolment.account_handle = std::move(*done);
      enrolment.completion = CompletionState::awaiting_code;
      flow.enrolment = std::move(enrolment);
      flow.phase = Phase::enrolment;
      flow.enrolment_step = EnrolmentStep::authenticator;
      flow.recovery_relink = true;
      flow.invitation_email = email;
      // Resetting the optional would free the old text without clearing it, so the secret in it is
      // overwritten first.
      if (flow.totp_uri) client::wipe_text(*flow.totp_uri);
      flow.totp_uri.reset();
      flow.show_totp_secret = false;
      flow.resuming = false;
      if (set_aside) {
        flow.hint = std::string(kSetAsideHint);
      } else {
        flow.hint.reset();
      }
      // Comes after enrolment, phase and step are in place, since the request works on the flow.
      // The view model is built afterwards and so shows its outcome.
      co_await request_authenticator_secret(flow);
    }
  }
  Answer answer{build_view_model(flow), std::nullopt};
  wipe_args(args);
  co_return answer;
}

// Opens the screen for a new code only from the settings of a signed-in flow; in any other state
// nothing changes and the current view model goes back. Clearing the pending actions keeps a
// half-done password change or sign-out question from surviving the switch.
boost::asio::awaitable<Answer> open_new_recovery_code(const CommandContext& context) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  if (flow.signed_in && flow.phase == Phase::settings) {
    clear_pending_actions(flow);
    flow.message.reset();
    flow.hint.reset();
    flow.recovery_new_code = false;
    flow.new_code_step = NewCodeStep::code;
    flow.phase = Phase::new_recovery_code;
  }
  co_return Answer{build_view_model(flow), std::nullopt};
}

// The renewal reads text0 itself, so the texts are wiped only after the awaited call has ended.
boost::asio::awaitable<Answer> new_recovery_code_step(const CommandContext& context, CommandArgs& args) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  co_await renew_recovery_code(flow, args.text0, context.host);
  Answer answer{build_view_model(flow), std::nullopt};
  wipe_args(args);
  co_return answer;
}

}  // namespace lockwren::app::detail
