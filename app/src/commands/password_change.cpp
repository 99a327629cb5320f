// wachtwoord_wijzigen and wachtwoord_code: the password change of a signed-in device.
#include <lockwren/app/code_check.hpp>
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/password_change.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/profile.hpp>

#include "password_recovery_bodies.hpp"

namespace lockwren::app::detail {

namespace {

using client::account::FfiError;

// Applied to each of the three password fields separately: 1024 passes, 1025 is refused.
constexpr std::size_t kPasswordLimit = 1024;
constexpr std::size_t kPasswordCodeLimit = 32;
constexpr std::string_view kChangeCodeRefusedText =
    "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";
constexpr std::string_view kPasswordChangedHint =
    "Je wachtwoord is gewijzigd. Op je andere apparaten log je opnieuw in met je nieuwe wachtwoord; daar vraagt "
    "Lockwren één keer ook je vorige wachtwoord.";

void replace_secret(std::optional<core::SecretString>& slot, std::string_view text) {
  // Wiped explicitly, since assigning a new value need not overwrite the old bytes.
  if (slot) client::wipe_text(*slot);
  slot = core::SecretString(text);
}

// Wipes both passwords before dropping them. The step is left alone, so a failed form can be sent
// again; without writer_id the code step refuses to go on.
void clear_change_secrets(PendingPasswordChange& change) {
  if (change.current_password) client::wipe_text(*change.current_password);
  if (change.new_password) client::wipe_text(*change.new_password);
  change.current_password.reset();
  change.new_password.reset();
  change.writer_id.reset();
  change.prepared.reset();
}

// This device's writer id: the profile's, else the device mark.
tl::expected<std::string, FfiError> own_writer_id(const LocalFiles& files) {
  if (auto id = files.read_writer_id()) return *id;
  // Two layers: the load itself can fail, and a successful load can still find no mark, which
  // counts as not logged in.
  auto mark = files.load_device_secret();
  if (!mark) return tl::unexpected(mark.error());
  if (!*mark) return tl::unexpected(FfiError(FfiError::Kind::not_logged_in));
  return **mark;
}

// The form's checks in order; the first refusal's text.
std::optional<FlowError> form_refusal(const FlowState& flow, std::string_view current, std::string_view next,
                                      std::string_view again) {
  // Length goes first, before the other checks look at the text, and applies even when no change
  // is open.
  if (scalar_count(current) > kPasswordLimit || scalar_count(next) > kPasswordLimit ||
      scalar_count(again) > kPasswordLimit) {
    return FlowError::Kind::too_long;
  }
  if (!flow.password_change || !flow.signed_in) return FlowError::Kind::not_now;
  if (flow.password_change->step != PasswordChangeStep::passwords) return FlowError::Kind::not_now;
  // Stands before the minimum length, so an empty new password is reported as an empty field and
  // not as too short.
  if (next.empty() || current.empty()) return FlowError::Kind::fields_empty;
  if (!password_long_enough(next)) return FlowError::Kind::password_too_short;
  if (next != again) return FlowError::Kind::passwords_differ;
  return std::nullopt;
}

}  // namespace

// Checks the form, finds the writer id and prepares the change, all under one hold of the flow
// lock. The step moves to code only when the preparation succeeded.
boost::asio::awaitable<Answer> change_password_form(const CommandContext& context, CommandArgs& args) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  flow.message.reset();
  if (auto refused = form_refusal(flow, args.text0, args.text1, args.text2)) {
    flow.message = flow_error_text(*refused);
  } else if (auto writer = own_writer_id(context.host.local_files()); !writer) {
    flow.message = client::account::user_error_text(writer.error());
  } else {
    // form_refusal returned nothing, so password_change is known to be set.
    PendingPasswordChange& change = *flow.password_change;
    replace_secret(change.current_password, args.text0);
    replace_secret(change.new_password, args.text1);
    change.writer_id = *writer;
    auto prepared = co_await prepare_password_change(context.host.blocking_pool(), flow.paths.data_dir, change);
    if (prepared) {
      change.step = PasswordChangeStep::code;
    } else {
      // The step is still passwords, so the user can fill in the form again; the typed secrets are
      // not kept for that.
      clear_change_secrets(change);
      flow.message = flow_error_text(prepared.error());
    }
  }
  // Built while the guard still holds the lock, so the view matches the flow this command left.
  Answer answer{build_view_model(flow), std::nullopt};
  wipe_args(args);
  co_return answer;
}

// Completes the change with one code. The engine is stopped for an acceptable code and its restart
// is scheduled at the end, whether or not the change went through.
boost::asio::awaitable<Answer> change_password_code(const CommandContext& context, CommandArgs& args) {
  co_await context.state.flow_lock.lock();
  auto guard = context.state.flow_lock.adopt();
  FlowState& flow = context.state.flow;
  std::string& code = args.text0;
  // Decided before the engine is touched, so a code that is refused here does not interrupt it.
  const bool acceptable = code_is_acceptable(flow, code);
  // While an engine start is still running the code is not used: the user gets a text and the
  // prepared change stays for the next try.
  if (acceptable && context.host.engine_start_running()) {
    flow.message = std::string(kEngineStartingText);
    Answer answer{build_view_model(flow), std::nullopt};
    wipe_args(args);
    co_return answer;
  }
  if (acceptable) co_await context.host.stop_engine();

  flow.message.reset();
  if (scalar_count(code) > kPasswordCodeLimit) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
  } else if (!acceptable) {
    // Tells the two refusals apart: no open change on this screen gives not_now, otherwise the
    // code's form is blamed.
    const bool no_change = !flow.password_change || flow.phase != Phase::password_change;
    flow.message = flow_error_text(no_change ? FlowError::Kind::not_now : FlowError::Kind::code_format);
  } else {
    // Dereferenced without a test; it relies on code_is_acceptable having passed the same text.
    std::string digits = *normalize_totp_code(code);
    PendingPasswordChange& change = *flow.password_change;
    // The writer id is needed to store the new secrets, so its absence is refused before the
    // password is changed.
    if (!change.writer_id) {
      flow.message = flow_error_text(FlowError::Kind::not_now);
    } else {
      // Taken out of the record, so one prepared change serves one code.
      std::shared_ptr<PreparedPasswordChange> prepared = std::move(change.prepared);
      change.prepared.reset();
      std::optional<FlowError> failed;
      // Nothing is left when an earlier code ended in an error that did not prepare anew; the kept
      // passwords are then used to prepare again.
      if (!prepared) {
        auto again = co_await prepare_password_change(context.host.blocking_pool(), flow.paths.data_dir, change);
        if (again) {
          prepared = std::move(change.prepared);
          change.prepared.reset();
        } else {
          failed = std::move(again.error());
        }
      }
      if (failed) {
        flow.message = flow_error_text(*failed);
      } else {
        auto key = co_await complete_password_change(prepared, digits);
        prepared.reset();
        if (!key &&
            (key.error().kind == FfiError::Kind::wrong_code || key.error().kind == FfiError::Kind::not_logged_in)) {
          // The refused code used up the prepared change, so a new one is made ready for the next
          // code. If that fails, its error replaces the text about the code.
          auto again = co_await prepare_password_change(context.host.blocking_pool(), flow.paths.data_dir, change);
          flow.message = again ? std::string(kChangeCodeRefusedText) : flow_error_text(again.error());
        } else if (!key) {
          flow.message = client::account::user_error_text(key.error());
        } else {
          // The result is held and judged later, because the clean-up below has to happen whether
          // or not storing worked. It must precede clear_change_secrets, which resets writer_id.
          auto stored = store_local_secrets(context.host.data_protection(), flow.paths.data_dir, key->view(),
                                            std::nullopt, *change.writer_id);
          clear_change_secrets(change);
          change.step = PasswordChangeStep::done;
          key->wipe();
          // Destroys the record that change refers to, so change must not be used after this.
          flow.password_change.reset();
          flow.phase = Phase::settings;
          if (stored) {
            flow.hint = std::string(kPasswordChangedHint);
          } else {
            // The password has already changed by now, so this gets its own text and is not
            // reported as a failed change.
            flow.message = flow_error_text(FlowError::Kind::password_changed_unsaved);
          }
        }
      }
    }
    // The engine was stopped above for this code, so a signed-in device needs it started again
    // after a failure too.
    flow.engine_start_pending = flow.signed_in;
    core::secure_zero(digits.data(), digits.size());
  }
  // The flag is taken and cleared before scheduling, so a later command does not start the engine
  // for it again.
  const bool start_due = flow.engine_start_pending;
  flow.engine_start_pending = false;
  if (start_due) context.host.schedule_engine_start();
  Answer answer{build_view_model(flow), std::nullopt};
  wipe_args(args);
  co_return answer;
}

}  // namespace lockwren::app::detail
