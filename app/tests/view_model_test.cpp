// The screen choice, the view model and its JSON form.
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/view_model.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_test_support.hpp"

namespace lockwren::app::view_model_test {
namespace {

using testing::fresh_flow;

// Takes a flow the whole way to the text the page receives. If serializing fails, the failure is
// recorded and an empty string returned, so a caller comparing text goes on to its own check.
std::string json_of(const FlowState& flow) {
  auto json = serialize_view_model(build_view_model(flow));
  EXPECT_TRUE(json);
  return json ? *json : std::string();
}

// The comparison is on the complete text, so adding, renaming or moving a key fails here. Not each
// empty field is null: lists are [], login_email is an empty string and group_count starts at 8.
TEST(ViewModelJson, AFreshFlowIsTheWelcomeScreenWithEveryKeyEmpty) {
  EXPECT_EQ(json_of(fresh_flow()),
            R"({"screen":"welkom","steps":null,"message":null,"hint":null,"link_mask":null,"invitation_email":null,)"
            R"("unfinished_email":null,"offer_login":false,"resuming":false,"qr_svg":null,"totp_secret":null,)"
            R"("recovery_groups":[],"challenge":[],"group_count":8,"login_email":"","login_unfinished":false,)"
            R"("account_email":null,"status":null,"notices":[],"invites":[],"quit_warning":null,"devices":[],)"
            R"("revoke_target":null,"sign_out_question":null,"set_aside_question":null,"recovery_email":null})");
}

// Texts that name Windows reach the page in the Linux words of the one
// table: the message, the hint, the status and the notices alike; a name
// the person chose stays as it is.
TEST(ViewModelJson, TextsNamingWindowsAreShownInTheLinuxWords) {
  // The replacement depends on the place in the sentence, so a plain word swap would not do:
  // "Windows gaf" at the start becomes "Je systeem gaf", "Windows liet" further on becomes "je
  // systeem liet", and "voor Windows" becomes "voor Linux". The Verkenner and the tray icon have
  // wording of their own.
  const struct {
    std::string windows;
    std::string shown;
  } rows[] = {
      {"De Lockwren-map staat nog niet in de Verkenner. Probeer het zo nog eens.",
       "De Lockwren-map staat nog niet in je bestandsbeheer. Probeer het zo nog eens."},
      {"Windows gaf de bewaarde gegevens van Lockwren niet vrij. Log opnieuw in; je bestanden blijven bewaard.",
       "Je systeem gaf de bewaarde gegevens van Lockwren niet vrij. Log opnieuw in; je bestanden blijven bewaard."},
      {"Lockwren wil die opzijzetten, maar Windows liet dat niet toe.",
       "Lockwren wil die opzijzetten, maar je systeem liet dat niet toe."},
      {"Je wachtwoord is gewijzigd, maar Windows bewaarde de nieuwe gegevens van Lockwren niet.",
       "Je wachtwoord is gewijzigd, maar je systeem bewaarde de nieuwe gegevens van Lockwren niet."},
      {"Daarmee inloggen kan in deze versie voor Windows nog niet.",
       "Daarmee inloggen kan in deze versie voor Linux nog niet."},
      {"Lockwren voor Windows kan dit nog niet oplossen.", "Lockwren voor Linux kan dit nog niet oplossen."},
      {"Je vindt het icoon rechtsonder bij de klok.",
       "Je vindt het icoon in de balk bovenin; zonder die balk start je Lockwren gewoon opnieuw om dit venster te "
       "zien."},
  };
  for (const auto& row : rows) {
    FlowState flow = fresh_flow();
    flow.signed_in = true;
    // Status and notices reach the model on this screen, so one flow can check all the translated
    // fields together.
    flow.phase = Phase::status;
    flow.message = row.windows;
    flow.hint = row.windows;
    flow.status = Status{StatusKind::attention, row.windows, row.windows};
    flow.notices = {row.windows};
    // Contains the word on purpose: an address that went through the same replacement would no
    // longer be the user's own.
    flow.account_email = "windows@example.org";
    auto shown = nlohmann::json::parse(json_of(flow));
    EXPECT_EQ(shown["message"], row.shown);
    EXPECT_EQ(shown["hint"], row.shown);
    EXPECT_EQ(shown["status"]["headline"], row.shown);
    EXPECT_EQ(shown["status"]["detail"], row.shown);
    EXPECT_EQ(shown["notices"][0], row.shown);
    EXPECT_EQ(shown["account_email"], "windows@example.org");
  }
}

// Searches the raw text, because parsing it first would hide both the order of the keys and the
// way characters are escaped.
TEST(ViewModelJson, NestedRecordsAndEscapesAreWrittenInTableOrder) {
  FlowState flow = fresh_flow();
  flow.signed_in = true;
  flow.phase = Phase::status;
  // The line break and the quotes must leave as \n and \" for the JSON to stay valid.
  flow.message = "regel een\n\"twee\"";
  flow.status = Status{StatusKind::busy, "2 wijzigingen worden verstuurd", "Je kunt gewoon doorwerken."};
  flow.notices = {"n1"};
  // The folder name ends up inside the "kop" sentence, between quotes that are escaped, while its
  // own apostrophe is written as it is.
  flow.invitations = {{"f1", "AB CD", std::string("Foto's"), false}};
  const std::string json = json_of(flow);
  EXPECT_NE(json.find(R"("message":"regel een\n\"twee\"")"), std::string::npos) << json;
  EXPECT_NE(
      json.find(R"("status":{"kind":"busy","headline":"2 wijzigingen worden verstuurd",)"
                R"("detail":"Je kunt gewoon doorwerken."},"notices":["n1"],"invites":[{"folder_id":"f1",)"
                R"("kop":"Iemand wil de map \"Foto's\" met je delen","uitleg":"Accepteer je, dan staat de map )"
                R"(meteen in je Lockwren-map. Kies je Niet nu, dan blijft ze hier op je wachten.","code":"AB CD",)"
                R"("uitgesteld":false}])"),
      std::string::npos)
      << json;
}

// One row of the table below: a change to a fresh flow, and the screen and step rail it must lead
// to.
struct ScreenCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*set)(FlowState&);
  Screen screen;
  // Counted from 0. Empty means that the screen has no rail; rail_size is then not compared.
  std::optional<std::uint64_t> current;
  std::size_t rail_size;  // 5 enrolment, 6 recovery, 3 login
};

// Sets the phase and step but no enrolment record, so the screen choice has to work from these two
// alone.
void enrolment_at(FlowState& flow, EnrolmentStep step) {
  flow.phase = Phase::enrolment;
  flow.enrolment_step = step;
}
// Without a step no login record is made; the choice must then fall back on the credentials
// screen.
void login_at(FlowState& flow, std::optional<LoginStep> step) {
  flow.phase = Phase::login;
  if (step) {
    flow.login = PendingLogin{};
    flow.login->step = *step;
  }
}

TEST(ScreenChoice, EveryPhaseAndStepHasItsScreenAndRail) {
  const ScreenCase cases[] = {
      {"welcome", [](FlowState& f) { f.phase = Phase::welcome; }, Screen::welkom, std::nullopt, 0},
      {"invitation", [](FlowState& f) { enrolment_at(f, EnrolmentStep::invitation); }, Screen::uitnodiging, 0, 5},
      {"password", [](FlowState& f) { enrolment_at(f, EnrolmentStep::password); }, Screen::wachtwoord, 1, 5},
      {"authenticator", [](FlowState& f) { enrolment_at(f, EnrolmentStep::authenticator); }, Screen::code_app, 2, 5},
      {"authenticator of a recovery",
       [](FlowState& f) {
         enrolment_at(f, EnrolmentStep::authenticator);
         // recovery_relink marks an enrolment step that belongs to a recovery. The rail then has
         // six steps, and the authenticator moves from index 2 to 3, after code, confirmation and
         // password.
         f.recovery_relink = true;
       },
       Screen::code_app, 3, 6},
      {"authenticator, new code flag only",
       [](FlowState& f) {
         enrolment_at(f, EnrolmentStep::authenticator);
         // On the authenticator screen this flag has no effect: the rail stays at five steps. Only
         // recovery_relink counts there.
         f.recovery_new_code = true;
       },
       Screen::code_app, 2, 5},
      {"show code", [](FlowState& f) { enrolment_at(f, EnrolmentStep::show_code); }, Screen::herstel_tonen, 3, 5},
      {"show code of a recovery",
       [](FlowState& f) {
         enrolment_at(f, EnrolmentStep::show_code);
         // From showing the code onward it is recovery_new_code that selects the six-step rail,
         // moving this screen from index 3 to 4. Showing and checking a code share one index.
         f.recovery_new_code = true;
       },
       Screen::herstel_tonen, 4, 6},
      {"check code", [](FlowState& f) { enrolment_at(f, EnrolmentStep::check_code); }, Screen::herstel_controleren, 3,
       5},
      {"check code of a recovery",
       [](FlowState& f) {
         enrolment_at(f, EnrolmentStep::check_code);
         f.recovery_new_code = true;
       },
       Screen::herstel_controleren, 4, 6},
      {"done", [](FlowState& f) { enrolment_at(f, EnrolmentStep::done); }, Screen::aangemeld, 4, 5},
      {"done of a recovery",
       [](FlowState& f) {
         enrolment_at(f, EnrolmentStep::done);
         f.recovery_new_code = true;
       },
       Screen::aangemeld, 5, 6},
      {"login without record", [](FlowState& f) { login_at(f, std::nullopt); }, Screen::inloggen, 0, 3},
      {"credentials", [](FlowState& f) { login_at(f, LoginStep::credentials); }, Screen::inloggen, 0, 3},
      {"previous password", [](FlowState& f) { login_at(f, LoginStep::previous_password); }, Screen::vorig_wachtwoord,
       0, 3},
      {"login code", [](FlowState& f) { login_at(f, LoginStep::code); }, Screen::inlog_code, 1, 3},
      {"login done", [](FlowState& f) { login_at(f, LoginStep::done); }, Screen::welkom_terug, 2, 3},
      {"status", [](FlowState& f) { f.phase = Phase::status; }, Screen::status, std::nullopt, 0},
      {"settings", [](FlowState& f) { f.phase = Phase::settings; }, Screen::instellingen, std::nullopt, 0},
      {"devices", [](FlowState& f) { f.phase = Phase::devices; }, Screen::apparaten, std::nullopt, 0},
      {"password change without record", [](FlowState& f) { f.phase = Phase::password_change; },
       Screen::wachtwoord_wijzigen, std::nullopt, 0},
      {"password change passwords",
       [](FlowState& f) {
         f.phase = Phase::password_change;
         // A new record starts at the passwords step, the same screen as having no record at all.
         f.password_change = PendingPasswordChange{};
       },
       Screen::wachtwoord_wijzigen, std::nullopt, 0},
      {"password change code",
       [](FlowState& f) {
         f.phase = Phase::password_change;
         f.password_change = PendingPasswordChange{};
         f.password_change->step = PasswordChangeStep::code;
       },
       Screen::wachtwoord_code, std::nullopt, 0},
      {"password change done",
       [](FlowState& f) {
         f.phase = Phase::password_change;
         f.password_change = PendingPasswordChange{};
         // A finished password change has no screen of its own and returns to the settings.
         f.password_change->step = PasswordChangeStep::done;
       },
       Screen::instellingen, std::nullopt, 0},
      {"recovery without record", [](FlowState& f) { f.phase = Phase::recovery; }, Screen::herstel_code, 0, 6},
      {"recovery code",
       [](FlowState& f) {
         f.phase = Phase::recovery;
         f.recovery = PendingRecovery{std::nullopt, RecoveryStep::code, {}};
       },
       Screen::herstel_code, 0, 6},
      {"recovery confirm",
       [](FlowState& f) {
         f.phase = Phase::recovery;
         f.recovery = PendingRecovery{std::nullopt, RecoveryStep::confirm, {}};
       },
       Screen::herstel_bevestigen, 1, 6},
      {"recovery password",
       [](FlowState& f) {
         f.phase = Phase::recovery;
         f.recovery = PendingRecovery{std::nullopt, RecoveryStep::password, {}};
       },
       Screen::herstel_wachtwoord, 2, 6},
      {"recovery password again",
       [](FlowState& f) {
         f.phase = Phase::recovery;
         // Typing the password again stays on the same screen and the same index as typing it
         // first.
         f.recovery = PendingRecovery{std::nullopt, RecoveryStep::password_again, {}};
       },
       Screen::herstel_wachtwoord, 2, 6},
      {"new code entry", [](FlowState& f) { f.phase = Phase::new_recovery_code; }, Screen::nieuwe_herstelcode_code,
       std::nullopt, 0},
      {"new code show",
       [](FlowState& f) {
         f.phase = Phase::new_recovery_code;
         // The screens are those of an enrolment, but outside a recovery they have no rail.
         f.new_code_step = NewCodeStep::show;
       },
       Screen::herstel_tonen, std::nullopt, 0},
      {"new code check",
       [](FlowState& f) {
         f.phase = Phase::new_recovery_code;
         f.new_code_step = NewCodeStep::check;
       },
       Screen::herstel_controleren, std::nullopt, 0},
      {"new code entry after a recovery",
       [](FlowState& f) {
         f.phase = Phase::new_recovery_code;
         // The flag alone adds the rail: the same entry screen now stands at index 4 of the six
         // recovery steps.
         f.recovery_new_code = true;
       },
       Screen::nieuwe_herstelcode_code, 4, 6},
      {"new code show after a recovery",
       [](FlowState& f) {
         f.phase = Phase::new_recovery_code;
         f.new_code_step = NewCodeStep::show;
         f.recovery_new_code = true;
       },
       Screen::herstel_tonen, 4, 6},
      {"new code check after a recovery",
       [](FlowState& f) {
         f.phase = Phase::new_recovery_code;
         f.new_code_step = NewCodeStep::check;
         f.recovery_new_code = true;
       },
       Screen::herstel_controleren, 4, 6},
      {"quit asked while a code is shown",
       [](FlowState& f) {
         enrolment_at(f, EnrolmentStep::show_code);
         // The shown code is what would be lost by quitting, so the warning screen replaces the
         // current one. The next row has no code, and there the same request leaves the screen as
         // it was.
         f.recovery_code = core::SecretString("AAAA-BBBB");
         f.quit_requested = true;
       },
       Screen::stoppen, std::nullopt, 0},
      {"quit asked with nothing to lose",
       [](FlowState& f) {
         f.phase = Phase::status;
         f.quit_requested = true;
       },
       Screen::status, std::nullopt, 0},
  };
  for (const ScreenCase& c : cases) {
    // A fresh flow for each row, so that no flag set by one row leaks into the next.
    FlowState flow = fresh_flow();
    c.set(flow);
    const ScreenChoice choice = choose_screen(flow);
    EXPECT_EQ(choice.screen, c.screen) << c.what;
    // An assertion, because the lines below read c.current and may do so only when both sides have
    // a rail. A mismatch ends the test, leaving later rows unchecked.
    ASSERT_EQ(choice.steps.has_value(), c.current.has_value()) << c.what;
    if (choice.steps) {
      EXPECT_EQ(choice.steps->current, *c.current) << c.what;
      EXPECT_EQ(choice.steps->names.size(), c.rail_size) << c.what;
    }
  }
  // The table compares only the length of a rail; this spells out the six names and their order,
  // which give the indexes above their meaning.
  EXPECT_EQ(
      choose_screen([] {
        FlowState f = fresh_flow();
        f.phase = Phase::recovery;
        return f;
      }())
          .steps->names,
      (std::vector<std::string>{"Herstelcode", "Bevestigen", "Wachtwoord", "Telefoonapp", "Nieuwe code", "Klaar"}));
}

// The flow is filled before the first model is built and then moved from screen to screen. A field
// missing from a model is therefore held back by the screen choice and not by a lack of data.
TEST(ViewModel, FieldsAppearOnlyOnTheirOwnScreens) {
  FlowState flow = fresh_flow();
  flow.status = first_run_status();
  flow.notices = {"a"};
  // Positions are kept from 0 and shown from 1: {0, 5} becomes {1, 6} on the check screen.
  flow.challenge = {0, 5};
  flow.group_count = 3;
  // Mixes a hyphen and a space to show that both separate groups.
  flow.recovery_code = core::SecretString("AAAA-BBBB CCCC");
  flow.invitations = {{"f1", "AB", std::nullopt, false}};
  flow.phase = Phase::enrolment;
  flow.enrolment_step = EnrolmentStep::show_code;
  ViewModel shown = build_view_model(flow);
  EXPECT_EQ(shown.recovery_groups, (std::vector<std::string>{"AAAA", "BBBB", "CCCC"}));
  EXPECT_TRUE(shown.challenge.empty());
  EXPECT_FALSE(shown.status);
  EXPECT_TRUE(shown.notices.empty());
  // Not the flow's 3, nor the three groups just shown: away from the check screen the model keeps
  // its default of 8.
  EXPECT_EQ(shown.group_count, 8u);

  flow.enrolment_step = EnrolmentStep::check_code;
  // Differs from the default, so the check below proves that this screen takes the number from the
  // flow.
  flow.group_count = 12;
  ViewModel check = build_view_model(flow);
  EXPECT_EQ(check.challenge, (std::vector<std::uint64_t>{1, 6}));
  EXPECT_TRUE(check.recovery_groups.empty());
  EXPECT_EQ(check.group_count, 12u);

  flow.phase = Phase::status;
  ViewModel status = build_view_model(flow);
  EXPECT_EQ(status.status, first_run_status());
  EXPECT_EQ(status.notices, std::vector<std::string>{"a"});
  // Invitations need more than the status screen: they stay hidden until signed_in is set, one
  // step further on.
  EXPECT_TRUE(status.invites.empty()) << "not signed in";
  flow.signed_in = true;
  EXPECT_EQ(build_view_model(flow).invites.size(), 1u);

  flow.phase = Phase::devices;
  flow.devices = {{"w1", "laptop", 0, true}};
  // The flow holds only a writer id; the model looks it up in the device list. "w2" is not there,
  // so there is no target, while "w1" yields the full row with its time 0 written as a date.
  flow.revoke_target = "w2";
  ViewModel devices = build_view_model(flow);
  EXPECT_EQ(devices.devices.size(), 1u);
  EXPECT_FALSE(devices.revoke_target) << "a writer id not in the list";
  flow.revoke_target = "w1";
  EXPECT_EQ(build_view_model(flow).revoke_target, (DeviceRow{"w1", "laptop", "Toegevoegd op 1 januari 1970", true}));

  flow.phase = Phase::recovery;
  flow.recovery = PendingRecovery{std::nullopt, RecoveryStep::confirm, {}};
  EXPECT_FALSE(build_view_model(flow).recovery_email);
  flow.recovery->email = "a@b.nl";
  EXPECT_EQ(build_view_model(flow).recovery_email, "a@b.nl");
  // The address lives in the recovery record, so dropping the record must empty the field even
  // though the phase is still recovery.
  flow.recovery.reset();
  EXPECT_FALSE(build_view_model(flow).recovery_email);
}

TEST(ViewModel, TheAuthenticatorScreenShowsTheQrAndOnRequestTheSecret) {
  FlowState flow = fresh_flow();
  flow.phase = Phase::enrolment;
  flow.enrolment_step = EnrolmentStep::authenticator;
  // The issuer follows the secret, so the test also shows that the secret is read only up to the
  // next "&".
  flow.totp_uri = core::SecretString("otpauth://totp/L:a?secret=ABCDEFGHIJ&issuer=L");
  ViewModel model = build_view_model(flow);
  ASSERT_TRUE(model.qr_svg);
  // rfind with position 0 can match only at the start, which makes this a check of the prefix.
  EXPECT_EQ(model.qr_svg->rfind(R"(<?xml version="1.0" standalone="yes"?><svg )", 0), 0u);
  EXPECT_FALSE(model.totp_secret);
  flow.show_totp_secret = true;
  // Split into groups of four for reading and typing over: 10 characters give 4, 4 and 2.
  EXPECT_EQ(build_view_model(flow).totp_secret, "ABCD EFGH IJ");
  // While resuming, both fields go, even though show_totp_secret is still on and the URI is still
  // there.
  flow.resuming = true;
  model = build_view_model(flow);
  EXPECT_FALSE(model.qr_svg);
  EXPECT_FALSE(model.totp_secret);

  flow.resuming = false;
  flow.totp_uri = core::SecretString("otpauth://totp/L:a?secret=AB&x=" + std::string(4000, '9'));
  model = build_view_model(flow);
  EXPECT_FALSE(model.qr_svg) << "too long for any version";
  // A QR code that cannot be drawn must not take the secret along; typing it by hand is then the
  // way left.
  EXPECT_EQ(model.totp_secret, "AB");
}

// The text names a day only, so the time within the day has to be dropped. The first case is 22:13
// UTC, and a zone two hours further east would already give 15 November.
TEST(AddedOnText, DaysAreCountedInUtcFromTheEpoch) {
  const struct {
    // Milliseconds since the epoch, negative before it. -1 has to round down to the previous day;
    // division that truncates toward zero would give 1 January 1970. The fourth case is a leap day
    // in a century year, and the last goes back exactly 365 days, the length of 1969.
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {1'700'000'000'000, "Toegevoegd op 14 november 2023"},
      {0, "Toegevoegd op 1 januari 1970"},
      {-1, "Toegevoegd op 31 december 1969"},
      {951'782'400'000, "Toegevoegd op 29 februari 2000"},
      {-86'400'000LL * 365, "Toegevoegd op 1 januari 1969"},
  };
  for (const auto& c : cases) EXPECT_EQ(added_on_text(c.ms), c.text) << c.ms;
}

// Four separate flows: no enrolment, an enrolment without an account handle, one with a recovery
// code, and one that belongs to a recovery.
TEST(ContinueAfterRecovery, AnEnrolmentShowsItsCodeAndARecoveryAsksForANewOne) {
  {
    FlowState flow = fresh_flow();
    flow.status = Status{StatusKind::ok, "x", "y"};
    // A copy to compare with, because without an enrolment record the call has to leave the flow
    // alone.
    const FlowState before = flow;
    continue_after_recovery(flow);
    EXPECT_EQ(flow.status, before.status) << "nothing changes without an enrolment";
    EXPECT_FALSE(flow.signed_in);
  }
  {
    FlowState flow = fresh_flow();
    // Must come first: it creates the enrolment record that continue_after_recovery looks for and
    // that the next block reads through flow.enrolment.
    begin_enrolment(flow);
    flow.invitation_email = "a@b.nl";
    flow.totp_uri = core::SecretString("otpauth://x");
    continue_after_recovery(flow);
    EXPECT_FALSE(flow.recovery_code);
    // Without an account handle there is no code to count, so the number of groups is 0. The
    // challenge still gets two positions, the fixed pair 0 and 1.
    EXPECT_EQ(flow.group_count, 0u);
    EXPECT_EQ(flow.challenge, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(flow.enrolment_step, EnrolmentStep::show_code);
    // The URI carries the authenticator's secret and has no use after that step, so it is cleared.
    EXPECT_FALSE(flow.totp_uri);
    EXPECT_TRUE(flow.signed_in && flow.engine_start_pending);
    EXPECT_EQ(flow.account_email, "a@b.nl");
    EXPECT_EQ(flow.status, first_run_status());
  }
  {
    FlowState flow = fresh_flow();
    begin_enrolment(flow);
    auto handle = std::make_shared<client::account::PendingEnrollmentData>();
    // Eight groups of four characters, which is where the group count of 8 below comes from.
    handle->recovery_code = core::SecretString("000G-40R4-0M30-E209-185G-R38E-1YKA-94MP");
    flow.enrolment->account_handle = handle;
    continue_after_recovery(flow);
    EXPECT_EQ(flow.group_count, 8u);
    ASSERT_EQ(flow.challenge.size(), 2u);
    // The positions asked for are not fixed here, so only their rules are checked: two different
    // ones, in ascending order and below the number of groups.
    EXPECT_LT(flow.challenge[0], flow.challenge[1]);
    EXPECT_LT(flow.challenge[1], 8u);
  }
  {
    FlowState flow = fresh_flow();
    begin_enrolment(flow);
    // Turns the enrolment into the second part of a recovery. Instead of showing a code, the call
    // then moves to the phase that asks for a new one.
    flow.recovery_relink = true;
    flow.invitation_email = "a@b.nl";
    // Left over from before, so the test can see that the old code is cleared and not shown as the
    // new one.
    flow.recovery_code = core::SecretString("AAAA");
    flow.new_code_step = NewCodeStep::code;
    continue_after_recovery(flow);
    EXPECT_EQ(flow.phase, Phase::new_recovery_code);
    EXPECT_TRUE(flow.recovery_new_code);
    // One flag takes over from the other, matching the rail table: recovery_relink counts for the
    // authenticator, recovery_new_code for the screens after it.
    EXPECT_FALSE(flow.recovery_relink);
    EXPECT_FALSE(flow.enrolment);
    EXPECT_FALSE(flow.recovery_code);
    EXPECT_EQ(flow.account_email, "a@b.nl");
    EXPECT_TRUE(flow.signed_in);
    // Ties the result to the screen choice: the phase and code step left behind must open the
    // entry screen for a new recovery code.
    EXPECT_EQ(choose_screen(flow).screen, Screen::nieuwe_herstelcode_code);
  }
}

}  // namespace
}  // namespace lockwren::app::view_model_test
