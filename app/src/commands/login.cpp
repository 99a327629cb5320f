// The login commands: inloggen, vorig_wachtwoord and inlog_code.
#include <filesystem>

#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/unsent_backup.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/ffi/engine_open.hpp>

#include "enrolment_login_bodies.hpp"

namespace lockwren::app::detail {

namespace {

using client::account::FfiError;
namespace account = client::account;

// Both limits are compared with >, so a field of exactly 1024 passes and one of 1025 is refused.
constexpr std::size_t kMaxFieldScalars = 1024;
constexpr std::size_t kMaxCodeScalars = 32;

// Null when the error holds something else, such as a plain FlowError::Kind. The pointer goes into
// the caller's error, so it is valid only while that FlowError lives.
const FfiError* engine_error(const FlowError& error) { return std::get_if<FfiError>(&error.error); }

// Sets the earlier login's data aside; false (with the message) on failure.
bool set_aside_for_login(FlowState& flow) {
  // Dereferences flow.login unchecked: the caller must already know that a login is pending.
  auto moved = set_aside_earlier_data(flow.login->paths);
  if (!moved) {
    flow.message = flow_error_text(moved.error());
    return false;
  }
  // Kept on the login, because log_in_step sets the hint later, once the password step has
  // succeeded.
  flow.login->set_aside = true;
  return true;
}

// Which screen follows a successful password step.
LoginOutcome password_step_outcome(PendingLogin& login) {
  // A success without an attempt still goes to the code step; code_step then starts the login
  // itself when the code arrives.
  if (!login.attempt) {
    login.step = LoginStep::code;
    return LoginOutcome::none;
  }
  // A previous password that is already stored is not asked for again, even if the attempt needs
  // one.
  const bool ask = login.attempt->needs_previous_password && !login.previous_password;
  login.step = ask ? LoginStep::previous_password : LoginStep::code;
  return ask ? LoginOutcome::continues : LoginOutcome::none;
}

// Checks the fields, moves away data that would be in the way, then submits the password. One
// submission may be repeated, after setting local data aside; other failures end the step with
// their text in flow.message.
boost::asio::awaitable<void> log_in_step(FlowState& flow, Host& host, const std::string& address,
                                         const std::string& password) {
  flow.message.reset();
  if (scalar_count(address) > kMaxFieldScalars || scalar_count(password) > kMaxFieldScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  // Opens the login screen when no login is pending. The second test of flow.login below covers
  // the case that start_screen left it empty.
  if (!flow.login) start_screen(flow, address, host.local_files());
  const std::string trimmed(trim_whitespace(address));
  // Stored before the empty-field check, so inloggen_opnieuw can start again from this address
  // even after a refusal.
  flow.login_email = trimmed;
  if (!flow.login) co_return;
  if (trimmed.empty() || password.empty()) {
    flow.message = flow_error_text(FlowError::Kind::fields_empty);
    co_return;
  }
  PendingLogin& login = *flow.login;
  // Data of an earlier login is moved before the password goes out. Clearing the address
  // afterwards keeps a later try from entering this branch for the same data.
  if (login.earlier_profile_email && account::profile_exists(login.paths.data_dir)) {
    if (!set_aside_for_login(flow)) co_return;
    login.earlier_profile_email.reset();
  }
  if (auto moved = account::set_aside_unfinished_signup(login.paths.data_dir); !moved) {
    flow.message = flow_error_text(moved.error());
    co_return;
  }
  login.email = trimmed;
  // The old secret is forgotten before its slot is filled again, so a second try does not leave
  // the first password behind.
  forget_secret(login.password);
  login.password = core::SecretString(password);
  // A previous password typed for an earlier try is dropped too, so password_step_outcome asks for
  // it again if the new attempt needs one.
  forget_secret(login.previous_password);

  // submit_credentials forgets the password on failure; the one retry after
  // setting an earlier login's data aside needs it once more.
  std::optional<core::SecretString> kept = login.password;
  auto done = co_await submit_credentials(host.blocking_pool(), login);
  if (!done) {
    const FfiError* error = engine_error(done.error());
    const bool revoked = error && error->kind == FfiError::Kind::device_revoked;
    // A refusal for another account counts only when this login had a profile address of its own;
    // otherwise it is reported like other errors.
    const bool other = error && error->kind == FfiError::Kind::other_account && login.own_profile_email;
    // The retry needs one of the two refusals and a local profile to move. A revoked device
    // without a profile, for example, ends here with the error text, since setting data aside
    // would change nothing.
    if (!(revoked || other) || !account::profile_exists(login.paths.data_dir)) {
      forget_secret(kept);
      forget_secret(login.password);
      flow.message = flow_error_text(done.error());
      co_return;
    }
    login.password = std::move(kept);
    if (!set_aside_for_login(flow)) co_return;
    login.own_profile_email.reset();
    // The second result is final: another refusal is reported and no further data is moved.
    done = co_await submit_credentials(host.blocking_pool(), login);
    if (!done) {
      flow.message = flow_error_text(done.error());
      co_return;
    }
  }
  forget_secret(kept);
  const LoginOutcome outcome = password_step_outcome(login);
  flow.login_unfinished = false;
  if (login.set_aside) flow.hint = std::string(kSetAsideHint);
  apply_login_outcome(flow, outcome);
}

// Only stores the text; nothing is sent here. code_step passes it to login_with_code together with
// the code.
void store_previous_password(FlowState& flow, const std::string& text) {
  flow.message.reset();
  if (scalar_count(text) > kMaxFieldScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    return;
  }
  if (!flow.login) return;
  if (text.empty()) {
    flow.message = flow_error_text(FlowError::Kind::fields_empty);
    return;
  }
  forget_secret(flow.login->previous_password);
  // Typing the password withdraws the open question, so start_as_new_device does nothing until the
  // question is asked again.
  flow.login->set_aside_question = false;
  flow.login->previous_password = core::SecretString(text);
  // Moves on only from the previous-password screen; on another step the text is replaced and the
  // step stays.
  if (flow.login->step == LoginStep::previous_password) flow.login->step = LoginStep::code;
}

// After a code that did not complete the login: a fresh password step, so
// the next code meets a fresh challenge. The code text only when the code
// itself was refused.
boost::asio::awaitable<void> fresh_challenge(FlowState& flow, Host& host, const FfiError& error) {
  // The used attempt is dropped first. If start_login then fails and leaves it empty, code_step
  // starts another one before it sends the next code.
  flow.login->attempt.reset();
  auto again = co_await start_login(host.blocking_pool(), *flow.login);
  if (!again) {
    flow.message = flow_error_text(again.error());
  } else if (code_was_refused(error)) {
    apply_login_outcome(flow, LoginOutcome::code_rejected);
  } else {
    flow.message = flow_error_text(error);
  }
}

// Sends one code and, on success, stores the login's secrets. It does not clear flow.message at
// the start; login_code does that before calling it.
boost::asio::awaitable<void> code_step(FlowState& flow, Host& host, const std::string& code) {
  if (scalar_count(code) > kMaxCodeScalars) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    co_return;
  }
  if (!flow.login) co_return;
  PendingLogin& login = *flow.login;
  if (login.step != LoginStep::code) {
    flow.message = flow_error_text(FlowError::Kind::not_now);
    co_return;
  }
  auto digits = normalize_totp_code(code);
  if (!digits) {
    flow.message = flow_error_text(FlowError::Kind::code_format);
    co_return;
  }
  // Declared after digits, so it is destroyed first and the text still exists when it is wiped,
  // whichever co_return is taken.
  const WipeOnExit wipe_digits{*digits};
  // There may be no attempt here, for instance when start_as_new_device reached the code step but
  // its own start_login failed.
  if (!login.attempt) {
    auto started = co_await start_login(host.blocking_pool(), login);
    if (!started) {
      flow.message = flow_error_text(started.error());
      co_return;
    }
    // start_login can succeed without leaving an attempt, and then there is nothing to send the
    // code with.
    if (!login.attempt) {
      flow.message = flow_error_text(FlowError::Kind::not_now);
      co_return;
    }
  }
  auto result = co_await login_with_code(host.blocking_pool(), *digits, login.previous_password, login.attempt);
  if (result) {
    LoginSecrets secrets{std::move(result->kek), std::nullopt, result->writer_id};
    // Stored before the step becomes done: if storing fails, the login stays on the code step with
    // its passwords still in place.
    auto stored = co_await persist_login_secrets_on(host.blocking_pool(), host.data_protection(), login.paths.data_dir,
                                                    std::move(secrets));
    if (!stored) {
      flow.message = flow_error_text(stored.error());
      co_return;
    }
    login.step = LoginStep::done;
    forget_secret(login.password);
    forget_secret(login.previous_password);
    login.attempt.reset();
    apply_login_outcome(flow, LoginOutcome::completed);
    co_return;
  }
  // Refers into result, which lives in the coroutine frame, so it stays valid across the awaits
  // below.
  const FfiError& error = result.error();
  switch (error.kind) {
    case FfiError::Kind::wrong_code:
    // Both kinds use up the attempt; fresh_challenge decides which text the user sees.
    case FfiError::Kind::not_logged_in: co_await fresh_challenge(flow, host, error); co_return;
    case FfiError::Kind::device_revoked:
      // Without a local profile there is nothing to set aside, so the error is shown as it is.
      if (!account::profile_exists(login.paths.data_dir)) break;
      // The right code met a device taken out of the account: this system
      // goes on as a new device, on the same step, with the set-aside hint.
      login.attempt.reset();
      if (!set_aside_for_login(flow)) co_return;
      mark_data_set_aside(flow);
      if (auto again = co_await start_login(host.blocking_pool(), login); !again) {
        flow.message = flow_error_text(again.error());
      }
      co_return;
    case FfiError::Kind::old_password_needed:
      // The stored previous password is dropped and the screen goes back to ask for it, with the
      // set-aside question closed again.
      forget_secret(login.previous_password);
      login.set_aside_question = false;
      login.step = LoginStep::previous_password;
      apply_login_outcome(flow, LoginOutcome::continues);
      co_return;
    default: break;
  }
  flow.message = flow_error_text(error);
}

// Phase and step are both tested, because a login record alone does not prove that its screen is
// showing.
bool asking_previous_password(const FlowState& flow) {
  return flow.phase == Phase::login && flow.login && flow.login->step == LoginStep::previous_password;
}

// First of two commands: it only raises the question. Data moves when start_as_new_device finds
// the flag set.
void ask_to_set_aside(FlowState& flow) {
  if (!asking_previous_password(flow)) return;
  flow.message.reset();
  flow.hint.reset();
  flow.login->set_aside_question = true;
}

// A copy of the unsent work, made when the local state holds any or cannot
// tell; none when there is nothing to keep.
boost::asio::awaitable<tl::expected<std::optional<std::filesystem::path>, FfiError>> keep_unsent_work(
    Host& host, const AppPaths& paths) {
  auto unsent = co_await ffi::unsent_work_count(host.runtime(), paths.database);
  // Only a certain zero skips the copy: a count of 3 and a failed count both lead to a backup.
  if (unsent && *unsent == 0) co_return std::nullopt;
  // Paths and stamp are held by value, so the work does not depend on this coroutine's frame, and
  // the stamp is fixed before the work is handed over.
  auto copy = [paths, stamp = account::unix_time_string()] { return back_up_unsent_work(paths, stamp); };
  auto made = co_await client::run_blocking(host.runtime(), copy);
  // This is a failure to run the work at all; the backup's own result, good or bad, is passed on
  // below.
  if (!made) co_return tl::unexpected(account::ffi_internal_error("blocking"));
  co_return std::move(*made);
}

// Without the previous password the earlier data cannot be opened: after the
// question, a copy of the unsent work is kept, the data set aside, and the
// login goes on as a new device with the password already typed.
boost::asio::awaitable<void> start_as_new_device(FlowState& flow, Host& host) {
  if (!asking_previous_password(flow) || !flow.login->set_aside_question) co_return;
  PendingLogin& login = *flow.login;
  flow.message.reset();
  flow.hint.reset();
  login.set_aside_question = false;
  // The engine is stopped before its database is counted, copied and moved away.
  co_await host.stop_engine();
  auto backup = co_await keep_unsent_work(host, login.paths);
  // Without a backup nothing is set aside. The step is unchanged but the question is closed, so
  // the user has to raise it again.
  if (!backup) {
    flow.message = account::user_error_text(backup.error());
    co_return;
  }
  if (!set_aside_for_login(flow)) {
    // The move failed, so the copy made for it is removed. The error_code overload keeps a failed
    // removal from throwing and leaves the first message standing.
    if (*backup) {
      std::error_code ignored;
      std::filesystem::remove_all(**backup, ignored);
    }
    co_return;
  }
  // These values described the data just moved; kept, they could make a later password step set
  // data aside again.
  login.own_profile_email.reset();
  login.earlier_profile_email.reset();
  forget_secret(login.previous_password);
  login.attempt.reset();
  login.step = LoginStep::code;
  std::string hint(kSetAsideHint);
  if (*backup) {
    hint += ' ';
    hint += kUnsentBackupText;
  }
  flow.hint = std::move(hint);
  // A failed password step is repeated by the code step.
  if (auto again = co_await start_login(host.blocking_pool(), login); !again) {
    flow.message = flow_error_text(again.error());
  }
}

}  // namespace

// Not a coroutine itself: it returns the awaitable of hold_and_wipe. The lambda refers to the
// caller's context and args, so both must live until that has finished. text0 is the address,
// text1 the password.
boost::asio::awaitable<Answer> log_in(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args,
                       [&](FlowState& flow) { return log_in_step(flow, context.host, args.text0, args.text1); });
}

boost::asio::awaitable<Answer> previous_password(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args, [&](FlowState& flow) { store_previous_password(flow, args.text0); });
}

boost::asio::awaitable<Answer> ask_set_aside(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args, ask_to_set_aside);
}

boost::asio::awaitable<Answer> set_aside_as_new_device(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args, [&](FlowState& flow) { return start_as_new_device(flow, context.host); });
}

boost::asio::awaitable<Answer> login_code(const CommandContext& context, CommandArgs& args) {
  return hold_and_wipe(context, args, [&](FlowState& flow) -> boost::asio::awaitable<void> {
    flow.message.reset();
    co_await code_step(flow, context.host, args.text0);
    // Runs after code_step has returned, whether the code was accepted or refused.
    take_engine_start(flow, context.host);
  });
}

}  // namespace lockwren::app::detail
