// lockwren-ui-fixtures <directory>: writes one view model per screen (and the
// variants the page test needs) as <name>.json, each built from a real
// FlowState through build_view_model and serialize_view_model.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/view_model.hpp>
#include <lockwren/client/account/account_keys.hpp>

namespace {

using namespace lockwren::app;
namespace account = lockwren::client::account;

// Wrapped in a SecretString as totp_uri by the three code_app fixtures, so the authenticator
// screen has something to show without a server handing out a secret.
constexpr const char* kOtpauth =
    "otpauth://totp/Lockwren:anna@example.org?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Lockwren";
// Eight groups of four characters. with_code sets group_count to 8 to match, so a code with
// another number of groups needs a change there too.
constexpr const char* kRecoveryCode = "000G-40R4-0M30-E209-185G-R38E-1YKA-94MP";

// The common starting point: signed_in, enrolment and login_at build on it, and so do the recovery
// fixtures. Account, device name and paths are fixed values, so nothing here depends on who runs
// the tool.
FlowState fresh() {
  const std::filesystem::path data = "/home/anna/.local/share/lockwren";
  // AppPaths is filled by position, so the order counts: the data directory, the database and the
  // temporary directory below it, then the Lockwren folder outside it.
  return new_flow_state(AppPaths{data, data / "toestand.sqlite", data / "tmp", "/home/anna/Lockwren"}, "werkplek",
                        std::string(account::kDefaultServerAddress));
}

FlowState signed_in() {
  FlowState flow = fresh();
  flow.signed_in = true;
  flow.account_email = "anna@example.org";
  flow.phase = Phase::status;
  // sync_status makes the status from a successful summary instead of a literal, so the fixture
  // follows the program's own wording.
  flow.status = sync_status(SyncSummary{SyncSummary::Ok{}}, "lockwren.nl");
  return flow;
}

// begin_enrolment runs before the step is assigned, so the requested step is the one that remains,
// whatever step a begun enrolment starts at.
FlowState enrolment(EnrolmentStep step) {
  FlowState flow = fresh();
  begin_enrolment(flow);
  flow.enrolment_step = step;
  // The address and masked link are filled in only past the invitation step; on that step the
  // state stays as begin_enrolment left it.
  if (step != EnrolmentStep::invitation) {
    flow.invitation_email = "anna@example.org";
    // The escapes are eight UTF-8 bullets (three bytes each) standing where the part of the link
    // after the # would be, so the fixture holds no invitation secret.
    flow.link_mask =
        "lockwren.nl/uitnodiging#\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
        "\xE2\x80\xA2\xE2\x80\xA2";
  }
  return flow;
}

// Takes the state by value and returns the changed copy, so it can be laid over an enrolment as
// well as a signed-in device.
FlowState with_code(FlowState flow) {
  flow.recovery_code = lockwren::core::SecretString(kRecoveryCode);
  flow.group_count = 8;
  // A fixed pair, so the check screen asks for the same groups on each run. Both numbers fall
  // within the eight groups, whether counted from zero or one.
  flow.challenge = {2, 5};
  return flow;
}

// A signed-in device's screen with the longest text a failed call leaves
// there (a failed sign-out's), which must still leave every button inside
// the window.
FlowState with_longest_message(Phase phase) {
  FlowState flow = signed_in();
  flow.phase = phase;
  flow.message = account::user_error_text({account::FfiError::Kind::storage, 0, "map_vorig_account"});
  return flow;
}

FlowState login_at(LoginStep step) {
  FlowState flow = fresh();
  flow.phase = Phase::login;
  // The pending login has to exist before its step is written through the arrow on the next line.
  flow.login = PendingLogin{};
  flow.login->step = step;
  flow.login_email = "anna@example.org";
  return flow;
}

// Pairs a name with a builder, not with a finished state, so a FlowState is made only when main
// reaches it. The name becomes the file name, so it must be unique: a duplicate would overwrite
// the earlier file. It must also start with the name of the screen the state leads to, which main
// checks.
std::vector<std::pair<std::string, std::function<FlowState()>>> fixtures() {
  return {
      {"welkom", fresh},
      {"uitnodiging", [] { return enrolment(EnrolmentStep::invitation); }},
      {"uitnodiging_inloggen",
       [] {
         FlowState flow = enrolment(EnrolmentStep::invitation);
         flow.offer_login = true;
         return flow;
       }},
      {"wachtwoord", [] { return enrolment(EnrolmentStep::password); }},
      {"code_app",
       [] {
         FlowState flow = enrolment(EnrolmentStep::authenticator);
         flow.totp_uri = lockwren::core::SecretString(kOtpauth);
         return flow;
       }},
      {"code_app_geheim",
       [] {
         FlowState flow = enrolment(EnrolmentStep::authenticator);
         flow.totp_uri = lockwren::core::SecretString(kOtpauth);
         flow.show_totp_secret = true;
         return flow;
       }},
      {"code_app_resuming",
       [] {
         FlowState flow = enrolment(EnrolmentStep::authenticator);
         flow.totp_uri = lockwren::core::SecretString(kOtpauth);
         flow.resuming = true;
         return flow;
       }},
      {"herstel_tonen", [] { return with_code(enrolment(EnrolmentStep::show_code)); }},
      {"herstel_controleren", [] { return with_code(enrolment(EnrolmentStep::check_code)); }},
      {"aangemeld", [] { return enrolment(EnrolmentStep::done); }},
      {"inloggen", [] { return login_at(LoginStep::credentials); }},
      {"vorig_wachtwoord", [] { return login_at(LoginStep::previous_password); }},
      {"vorig_wachtwoord_opzij",
       [] {
         FlowState flow = login_at(LoginStep::previous_password);
         flow.login->set_aside_question = true;
         return flow;
       }},
      {"inlog_code", [] { return login_at(LoginStep::code); }},
      {"welkom_terug", [] { return login_at(LoginStep::done); }},
      {"status", signed_in},
      {"status_login",
       [] {
         FlowState flow = signed_in();
         apply_engine_status(flow, SyncSummary{SyncSummary::Login{LoginReason::device_removed}}, "lockwren.nl");
         return flow;
       }},
      {"status_invites",
       [] {
         // The ids tie these calls together: the invitation ending in 1 is offered with a folder
         // name and then gets its details merged in, while the one ending in 2 has no name and is
         // marked postponed. An id changed in one place must be changed in the others.
         FlowState flow = signed_in();
         add_notices(flow, {"Geaccepteerd. De map verschijnt zo in je Lockwren-map."});
         set_offered_invites(flow, {{"3f2a1c9e-0000-4000-8000-000000000001", "ABCD EFGH IJKL", "Vakantie", false},
                                    {"3f2a1c9e-0000-4000-8000-000000000002", "MNOP QRST UVWX", std::nullopt, true}});
         merge_invitation_details(flow, {{"3f2a1c9e-0000-4000-8000-000000000001", {std::nullopt, "Bram"}}});
         flow.postponed_invitations.insert("3f2a1c9e-0000-4000-8000-000000000002");
         return flow;
       }},
      {"stoppen",
       [] {
         // Without quit_requested this is exactly the herstel_tonen state. As the name has no
         // underscore, main accepts it only if the screen is stoppen itself, so the quit request
         // must take precedence over the enrolment step.
         FlowState flow = with_code(enrolment(EnrolmentStep::show_code));
         flow.quit_requested = true;
         return flow;
       }},
      {"instellingen",
       [] {
         FlowState flow = signed_in();
         flow.phase = Phase::settings;
         return flow;
       }},
      {"instellingen_melding", [] { return with_longest_message(Phase::settings); }},
      {"instellingen_uitloggen",
       [] {
         FlowState flow = signed_in();
         flow.phase = Phase::settings;
         flow.sign_out_question = account::user_error_text({account::FfiError::Kind::busy, 2});
         return flow;
       }},
      {"apparaten",
       [] {
         FlowState flow = signed_in();
         flow.phase = Phase::devices;
         flow.devices = {{"0b6f5a2e-1111-4111-8111-111111111111", "werkplek", 1'700'000'000'000, true},
                         {"0b6f5a2e-2222-4222-8222-222222222222", "telefoon", 1'710'000'000'000, false}};
         // Must equal the id of a listed device; here it is the second one, telefoon.
         flow.revoke_target = "0b6f5a2e-2222-4222-8222-222222222222";
         return flow;
       }},
      {"wachtwoord_wijzigen",
       [] {
         FlowState flow = signed_in();
         flow.phase = Phase::password_change;
         // Left at its defaults, so this fixture shows whichever step a new password change starts
         // with; wachtwoord_code below sets the step explicitly.
         flow.password_change = PendingPasswordChange{};
         return flow;
       }},
      {"wachtwoord_code",
       [] {
         FlowState flow = signed_in();
         flow.phase = Phase::password_change;
         flow.password_change = PendingPasswordChange{};
         flow.password_change->step = PasswordChangeStep::code;
         return flow;
       }},
      {"herstel_code",
       [] {
         FlowState flow = fresh();
         flow.phase = Phase::recovery;
         flow.recovery = PendingRecovery{};
         return flow;
       }},
      {"herstel_bevestigen",
       [] {
         FlowState flow = fresh();
         flow.phase = Phase::recovery;
         flow.recovery = PendingRecovery{"anna@example.org", RecoveryStep::confirm, {}};
         return flow;
       }},
      {"herstel_wachtwoord",
       [] {
         FlowState flow = fresh();
         flow.phase = Phase::recovery;
         flow.recovery = PendingRecovery{"anna@example.org", RecoveryStep::password, {}};
         return flow;
       }},
      {"nieuwe_herstelcode_code",
       [] {
         FlowState flow = signed_in();
         flow.phase = Phase::new_recovery_code;
         return flow;
       }},
      // The new code of a signed-in device, shown with its rail of steps.
      {"herstel_tonen_nieuw",
       [] {
         FlowState flow = with_code(signed_in());
         flow.phase = Phase::new_recovery_code;
         // The same phase leads to different screens depending on this step: left alone it gives
         // the nieuwe_herstelcode_code fixture, set to show it gives a herstel_tonen screen.
         flow.new_code_step = NewCodeStep::show;
         return flow;
       }},
      {"nieuwe_herstelcode_code_melding", [] { return with_longest_message(Phase::new_recovery_code); }},
  };
}

}  // namespace

// Exits with 2 on wrong usage and 1 on the first failure. Files written before a failure stay in
// the directory, so the exit code, not their presence, tells whether the set is complete.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "gebruik: lockwren-ui-fixtures <map>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // A directory that already exists is no error, so the tool can be run again over its earlier
  // output.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "map niet te maken: %s\n", ec.message().c_str());
    return 1;
  }
  // Holds screens, not fixtures: variants of one screen add the same value, so the size can be
  // compared with kScreenCount at the end.
  std::set<Screen> covered;
  for (const auto& [name, make] : fixtures()) {
    const ViewModel model = build_view_model(make());
    // A fixture is named after its screen, a variant after it with a suffix.
    const std::string_view screen = screen_name(model.screen);
    // For code_app_geheim on screen code_app, the character at index 8 is an underscore, so it
    // passes; a name equal to the screen's passes without that look. A state that lands on another
    // screen fails here instead of yielding a misleading file.
    if (!name.starts_with(screen) || (name.size() > screen.size() && name[screen.size()] != '_')) {
      std::fprintf(stderr, "%s: toont scherm %s\n", name.c_str(), std::string(screen).c_str());
      return 1;
    }
    covered.insert(model.screen);
    auto json = serialize_view_model(model);
    if (!json) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), json.error().c_str());
      return 1;
    }
    std::ofstream out(dir / (name + ".json"), std::ios::binary | std::ios::trunc);
    out << *json << '\n';
    // Also catches a file that could not be opened, because a failed open leaves the stream in a
    // failed state.
    if (!out) {
      std::fprintf(stderr, "%s: niet geschreven\n", name.c_str());
      return 1;
    }
  }
  // A screen added to the program without a fixture makes the run fail here, after the other files
  // have been written.
  if (covered.size() != static_cast<std::size_t>(kScreenCount)) {
    std::fprintf(stderr, "niet elk scherm heeft een voorbeeld\n");
    return 1;
  }
  return 0;
}
