/*
 * Decides what happens where the flow begins, ends or changes phase. Opening the login screen
 * resets the flow, sorts the profile on disk into one of two kinds and builds a fresh login record
 * from it; the outcome of that login is applied to the same state later. The remaining functions
 * guard the recovery code: they warn before a quit would lose it, compare the two groups the user
 * copies, and drop it once the answers are right. They share the one FlowState and report to the
 * user through its message and hint.
 */
#include <lockwren/app/flow_edges.hpp>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/app/status_texts.hpp>

namespace lockwren::app {

namespace {

// Folds A to Z only, so 'C' equals 'c' (67 - 65 + 97 = 99) and bytes outside ASCII must match
// exactly. The locale plays no part.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Returns false and leaves the flow in place when the user is signed in or a recovery code is
// still on show; resetting in the latter case would lose the code.
bool start_screen(FlowState& flow, std::optional<std::string> address, const LocalFiles& files) {
  if (flow.signed_in) return false;
  if (recovery_code_on_show(flow)) {
    flow.message = flow_error_text(FlowError::Kind::enrolment_unfinished);
    return false;
  }
  reset_flow(flow);

  std::optional<std::string> earlier_profile_email;
  std::optional<std::string> own_profile_email;
  if (files.profile_exists()) {
    const auto key = files.load_kek();
    // A profile with a stored key is not treated as unfinished, and neither is one whose key
    // failed to load: in both cases the two email values stay empty.
    if (key && !*key) {
      std::string email = files.read_profile_field("email").value_or("");
      const std::optional<std::string> writer_id = files.read_writer_id();
      const auto device = files.load_device_secret();
      // The stored writer id and the device secret must both be readable and name the same id,
      // apart from letter case. A missing or unreadable one puts the profile in the earlier group.
      if (writer_id && device && *device && equal_ignoring_ascii_case(*writer_id, **device)) {
        own_profile_email = std::move(email);
      } else {
        earlier_profile_email = std::move(email);
      }
    }
  }
  flow.login_unfinished = earlier_profile_email.has_value();
  // Order of preference: a non-empty address from the caller, then the earlier profile, then the
  // own one. The profile emails are copied here because both are moved into the login record
  // below.
  if (address && !address->empty()) {
    flow.login_email = std::move(*address);
  } else if (earlier_profile_email) {
    flow.login_email = *earlier_profile_email;
  } else if (own_profile_email) {
    flow.login_email = *own_profile_email;
  } else {
    flow.login_email.clear();
  }
  PendingLogin login;
  login.paths = flow.paths;
  login.device_name = flow.own_device_name;
  login.earlier_profile_email = std::move(earlier_profile_email);
  login.own_profile_email = std::move(own_profile_email);
  login.server_address = flow.server_address;
  login.data_dir = flow.data_dir;
  flow.login = std::move(login);
  flow.phase = Phase::login;
  return true;
}

void apply_login_outcome(FlowState& flow, LoginOutcome outcome) {
  switch (outcome) {
    case LoginOutcome::none: break;
    case LoginOutcome::continues:
      // A message that is already set wins over this general request for the previous password.
      if (flow.login && flow.login->step == LoginStep::previous_password && !flow.message) {
        flow.message = client::account::user_error_text({client::account::FfiError::Kind::old_password_needed});
      }
      break;
    case LoginOutcome::completed:
      flow.account_email = flow.login_email.empty() ? std::nullopt : std::optional<std::string>(flow.login_email);
      flow.signed_in = true;
      flow.engine_start_pending = true;
      flow.status = first_run_status();
      break;
    case LoginOutcome::code_rejected:
      flow.message = "Die code klopte niet. Wacht op de volgende code en probeer het opnieuw.";
      break;
  }
}

std::optional<std::string> quit_warning_text(const FlowState& flow) {
  // An account halfway through confirmation comes first, so its warning wins even if a recovery
  // code is on show as well.
  if (flow.enrolment && flow.enrolment->account_handle &&
      (flow.enrolment->completion == CompletionState::awaiting_code ||
       flow.enrolment->completion == CompletionState::completing)) {
    if (flow.recovery_relink) {
      return "Je herstel is nog niet af: de koppeling met je telefoonapp ontbreekt nog. Stop je Lockwren nu, dan doe "
             "je het herstel straks opnieuw met je herstelcode.";
    }
    return "Je aanmelding is nog niet af. Stop je Lockwren nu, dan werkt je uitnodiging niet meer en heb je een "
           "nieuwe nodig.";
  }
  if (flow.phase == Phase::enrolment && recovery_code_on_show(flow)) {
    return "Je herstelcode is nog niet gecontroleerd. Stop je Lockwren nu, dan kun je hem daarna niet meer bekijken.";
  }
  if (flow.phase == Phase::new_recovery_code && recovery_code_on_show(flow)) {
    return "Je nieuwe herstelcode is nog niet gecontroleerd. Stop je Lockwren nu, dan kun je hem daarna niet meer "
           "bekijken; maak dan in Instellingen een nieuwe.";
  }
  return std::nullopt;
}

// Claims the warning once: the first quit with something to lose gets true, and a repeated quit
// gets false because quit_requested is now set.
bool claim_quit_warning(FlowState& flow) {
  if (flow.quit_requested || !quit_warning_text(flow)) return false;
  flow.quit_requested = true;
  return true;
}

void check_recovery_answer_fields(FlowState& flow, const std::vector<std::string>& answers) {
  const bool enrolment_check = flow.phase == Phase::enrolment && flow.enrolment_step == EnrolmentStep::check_code;
  const bool new_code_check = flow.phase == Phase::new_recovery_code && flow.new_code_step == NewCodeStep::check;
  if (!enrolment_check && !new_code_check) return;
  // The count is tested first, which makes the two index accesses valid. A group of 16 scalars
  // passes and one of 17 is refused.
  if (answers.size() != 2 || scalar_count(answers[0]) > 16 || scalar_count(answers[1]) > 16) {
    flow.message = flow_error_text(FlowError::Kind::too_long);
    return;
  }
  if (!flow.recovery_code || !check_recovery_answers(flow.challenge, core::text_of(*flow.recovery_code), answers)) {
    flow.message = "Dat klopt nog niet. Kijk nog eens op je papier.";
    return;
  }
  flow.message.reset();
  // From here recovery_code_on_show is false, so neither the quit warning nor start_screen holds
  // the user back over this code.
  flow.recovery_code.reset();
  if (new_code_check) {
    finish_new_recovery_code(flow);
    return;
  }
  // The handle is released only after the secrets were stored; in an earlier state it is still
  // needed to resume.
  if (flow.enrolment && flow.enrolment->completion == CompletionState::finished) {
    flow.enrolment->account_handle.reset();
    flow.enrolment->completion = CompletionState::closed;
  }
  flow.enrolment_step = EnrolmentStep::done;
}

// A new code made during recovery returns to the closing screen of the enrolment; one made from
// settings returns there with a hint about the old paper.
void finish_new_recovery_code(FlowState& flow) {
  flow.new_code_step = NewCodeStep::code;
  if (flow.recovery_new_code) {
    flow.enrolment_step = EnrolmentStep::done;
    flow.phase = Phase::enrolment;
  } else {
    flow.phase = Phase::settings;
    flow.hint = "Je nieuwe herstelcode werkt nu. De oude werkt niet meer; gooi dat papier weg.";
  }
}

}  // namespace lockwren::app
