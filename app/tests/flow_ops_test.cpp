// The flow's small operations: the login's opening, the quit warning, the
// recovery-code check, navigation and resets, the host's status updates and
// the invitation cards.
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/invitations.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/view_model.hpp>

#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace lockwren::app::flow_ops_test {
namespace {

using testing::fresh_flow;
using testing::TableFiles;
using Kind = client::account::FfiError::Kind;

// The refusal that start_screen, begin_enrolment and go_back leave in flow.message while a
// recovery code is on screen. The tests compare it in full, so a change of wording in the flow has
// to be made here too.
const std::string kBusyText =
    "Je bent al bezig met aanmelden; maak dat eerst af. Schrijf je herstelcode op en typ de twee groepjes over.";

// Builds an enrolment that is showing its recovery code. begin_enrolment runs first because it
// creates the pending enrolment that later tests reach through flow.enrolment. The challenge holds
// zero-based group numbers: {0, 2} asks for AB10 and 7K2M out of AB10-CDEF-7K2M-0000, the pair
// typed in the recovery answer test.
FlowState showing_code() {
  FlowState flow = fresh_flow();
  begin_enrolment(flow);
  flow.enrolment_step = EnrolmentStep::show_code;
  flow.recovery_code = core::SecretString("AB10-CDEF-7K2M-0000");
  flow.challenge = {0, 2};
  return flow;
}

// Each row gives start_screen an address and a set of files on disk, then states the address that
// ends up in login_email, whether the login counts as unfinished, and whether the profile is
// recognised as this device's own.
TEST(StartScreen, TheProfileOnDiskDecidesWhichAddressIsFound) {
  const struct {
    const char* what;
    TableFiles files;
    std::optional<std::string> address;
    bool unfinished;
    std::string login_email;
    bool own;
  } cases[] = {
      {"no profile", TableFiles{}, std::nullopt, false, "", false},
      {"profile with its key",
       [] {
         TableFiles f;
         f.profile = true;
         f.kek = true;
         f.email = "a@b.nl";
         return f;
       }(),
       std::nullopt, false, "", false},
      {"key unreadable",
       [] {
         // A key that fails to read is kept apart from a key that is absent: the login is not
         // marked unfinished, and the address passed in is used instead of the one in the profile.
         TableFiles f;
         f.profile = true;
         f.kek = tl::unexpected(client::account::FfiError{Kind::storage, 0, "dpapi"});
         f.email = "a@b.nl";
         return f;
       }(),
       std::string("x@y.nl"), false, "x@y.nl", false},
      {"own profile, writer id in other case",
       [] {
         // The two ids differ in letter case alone, so the comparison has to ignore case. A match
         // fills own_profile_email and keeps login_unfinished false, even though no key was set
         // for this row.
         TableFiles f;
         f.profile = true;
         f.email = "a@b.nl";
         f.writer_id = "0b6f5a2e-1111-4111-8111-11111111abcd";
         f.device = std::optional<std::string>("0B6F5A2E-1111-4111-8111-11111111ABCD");
         return f;
       }(),
       std::nullopt, false, "a@b.nl", true},
      {"no device record",
       [] {
         // Without a device record there is nothing to match the writer id against, so the same
         // kind of profile now counts as an unfinished login. Its address is still offered.
         TableFiles f;
         f.profile = true;
         f.email = "a@b.nl";
         f.writer_id = "0b6f5a2e-1111-4111-8111-111111111111";
         return f;
       }(),
       std::nullopt, true, "a@b.nl", false},
      {"given address wins, empty counts as none",
       [] {
         TableFiles f;
         f.profile = true;
         f.email = "a@b.nl";
         return f;
       }(),
       std::string(""), true, "a@b.nl", false},
  };
  for (const auto& c : cases) {
    FlowState flow = fresh_flow();
    // Leftovers from an earlier screen, set so that the checks at the end of the loop prove
    // start_screen clears them.
    flow.message = "oud";
    flow.sign_out_question = "vraag";
    ASSERT_TRUE(start_screen(flow, c.address, c.files)) << c.what;
    EXPECT_EQ(flow.phase, Phase::login) << c.what;
    // An ASSERT, because the lines below dereference flow.login and a missing login would crash
    // the run instead of failing one row.
    ASSERT_TRUE(flow.login) << c.what;
    EXPECT_EQ(flow.login->step, LoginStep::credentials);
    EXPECT_EQ(flow.login_unfinished, c.unfinished) << c.what;
    EXPECT_EQ(flow.login_email, c.login_email) << c.what;
    EXPECT_EQ(flow.login->own_profile_email.has_value(), c.own) << c.what;
    EXPECT_FALSE(flow.message);
    EXPECT_FALSE(flow.sign_out_question);
  }
}

// A refused start must leave the flow as it was: the phase stays put and the address passed in is
// not stored.
TEST(StartScreen, RefusedWhenSignedInOrWhileACodeIsShown) {
  FlowState signed_in = fresh_flow();
  signed_in.signed_in = true;
  signed_in.phase = Phase::status;
  EXPECT_FALSE(start_screen(signed_in, std::string("a@b.nl"), TableFiles{}));
  EXPECT_EQ(signed_in.phase, Phase::status);
  EXPECT_TRUE(signed_in.login_email.empty());

  FlowState flow = showing_code();
  EXPECT_FALSE(start_screen(flow, std::nullopt, TableFiles{}));
  EXPECT_EQ(flow.message, kBusyText);
  EXPECT_EQ(flow.phase, Phase::enrolment);
  // The step decides the refusal, not the presence of a code: recovery_code is still set here, yet
  // the start succeeds once the step is no longer show_code.
  flow.enrolment_step = EnrolmentStep::password;
  EXPECT_TRUE(start_screen(flow, std::nullopt, TableFiles{}));
}

// The outcomes are applied in turn to one flow, so each message replaces the one before it. The
// order matters: none comes first, while message is still empty, and completed comes last because
// it signs the flow in.
TEST(ApplyLoginOutcome, EachOutcomeHasItsEffect) {
  FlowState flow = fresh_flow();
  flow.phase = Phase::login;
  flow.login = PendingLogin{};
  flow.login->step = LoginStep::previous_password;
  flow.login_email = "a@b.nl";
  apply_login_outcome(flow, LoginOutcome::none);
  EXPECT_FALSE(flow.message);
  // The text for continues belongs to the step the login has reached, here previous_password,
  // which is why that step is set before the call.
  apply_login_outcome(flow, LoginOutcome::continues);
  EXPECT_EQ(flow.message, client::account::user_error_text({Kind::old_password_needed}));
  apply_login_outcome(flow, LoginOutcome::code_rejected);
  EXPECT_EQ(flow.message, "Die code klopte niet. Wacht op de volgende code en probeer het opnieuw.");
  apply_login_outcome(flow, LoginOutcome::completed);
  EXPECT_TRUE(flow.signed_in && flow.engine_start_pending);
  EXPECT_EQ(flow.account_email, "a@b.nl");
  EXPECT_EQ(flow.status, first_run_status());
  // Completing the login sets the flags, the account address and the first status, but does not
  // move the phase itself.
  EXPECT_EQ(flow.phase, Phase::login);
}

TEST(QuitWarningText, FirstMatchingCaseWins) {
  FlowState flow = showing_code();
  EXPECT_EQ(quit_warning_text(flow),
            "Je herstelcode is nog niet gecontroleerd. Stop je Lockwren nu, dan kun je hem "
            "daarna niet meer bekijken.");
  // A pending account whose completion is still running outranks the unchecked code: the step is
  // still show_code, yet the warning changes. Within that case recovery_relink picks the text
  // about the recovery, and clearing it gives the one about the enrolment.
  flow.enrolment->account_handle = std::make_shared<client::account::PendingEnrollmentData>();
  flow.enrolment->completion = CompletionState::completing;
  flow.recovery_relink = true;
  EXPECT_EQ(quit_warning_text(flow),
            "Je herstel is nog niet af: de koppeling met je telefoonapp ontbreekt nog. Stop "
            "je Lockwren nu, dan doe je het herstel straks opnieuw met je herstelcode.");
  flow.recovery_relink = false;
  EXPECT_TRUE(quit_warning_text(flow)->starts_with("Je aanmelding is nog niet af."));
  FlowState new_code = fresh_flow();
  new_code.phase = Phase::new_recovery_code;
  new_code.new_code_step = NewCodeStep::check;
  new_code.recovery_code = core::SecretString("AAAA");
  EXPECT_TRUE(quit_warning_text(new_code)->starts_with("Je nieuwe herstelcode is nog niet gecontroleerd."));
  EXPECT_FALSE(quit_warning_text(fresh_flow()));
}

TEST(CheckRecoveryAnswerFields, TooLongWrongAndRight) {
  FlowState flow = showing_code();
  check_recovery_answer_fields(flow, {"AB10", "7K2M"});
  EXPECT_FALSE(flow.message) << "nothing happens on the show screen";
  flow.enrolment_step = EnrolmentStep::check_code;
  // Two groups were asked for, so a third answer gets the same text as an answer that is too long,
  // even when the first two are right.
  check_recovery_answer_fields(flow, {"AB10", "7K2M", "x"});
  EXPECT_EQ(flow.message, "Dat is te lang. Kijk of je het goede hebt getypt of geplakt.");
  check_recovery_answer_fields(flow, {"AB10", std::string(17, 'a')});
  EXPECT_EQ(flow.message, "Dat is te lang. Kijk of je het goede hebt getypt of geplakt.");
  check_recovery_answer_fields(flow, {"AB11", "7K2N"});
  EXPECT_EQ(flow.message, "Dat klopt nog niet. Kijk nog eens op je papier.");
  // A wrong answer must keep the code, or the user could not try again.
  ASSERT_TRUE(flow.recovery_code);
  flow.enrolment->account_handle = std::make_shared<client::account::PendingEnrollmentData>();
  flow.enrolment->completion = CompletionState::finished;
  // Typing is forgiving: lower case is accepted and the letter o passes for the digit 0, so ab1o
  // matches AB10. Since completion is already finished, this right answer also closes the
  // enrolment, wipes the code and releases the account handle.
  check_recovery_answer_fields(flow, {"ab1o", "7k2m"});
  EXPECT_FALSE(flow.message);
  EXPECT_FALSE(flow.recovery_code);
  EXPECT_EQ(flow.enrolment_step, EnrolmentStep::done);
  EXPECT_EQ(flow.enrolment->completion, CompletionState::closed);
  EXPECT_FALSE(flow.enrolment->account_handle);
}

TEST(FinishNewRecoveryCode, BackToSettingsOrToTheEndOfTheRecovery) {
  FlowState settings = fresh_flow();
  settings.phase = Phase::new_recovery_code;
  settings.new_code_step = NewCodeStep::check;
  finish_new_recovery_code(settings);
  EXPECT_EQ(settings.phase, Phase::settings);
  EXPECT_EQ(settings.hint, "Je nieuwe herstelcode werkt nu. De oude werkt niet meer; gooi dat papier weg.");
  // A copy of the finished flow put back in the new-code phase, so recovery_new_code is what sends
  // it to the closing screen instead of to settings.
  FlowState recovery = settings;
  recovery.phase = Phase::new_recovery_code;
  recovery.recovery_new_code = true;
  finish_new_recovery_code(recovery);
  EXPECT_EQ(choose_screen(recovery).screen, Screen::aangemeld);
}

// The three resets have separate scopes. clear_pending_actions drops the sign-out question and the
// device list but keeps the message, reset_flow drops login and message but keeps the enrolment,
// and reset_enrolment drops the enrolment, its code and the quit request but keeps the login.
TEST(Resets, EachClearsItsOwnPart) {
  FlowState flow = showing_code();
  flow.sign_out_question = "vraag";
  flow.devices = {{"w", "n", 0, true}};
  flow.login = PendingLogin{};
  flow.message = "m";
  clear_pending_actions(flow);
  EXPECT_FALSE(flow.sign_out_question);
  EXPECT_TRUE(flow.devices.empty());
  EXPECT_EQ(flow.message, "m");
  reset_flow(flow);
  EXPECT_FALSE(flow.login);
  EXPECT_FALSE(flow.message);
  EXPECT_TRUE(flow.recovery_code) << "reset_flow leaves the enrolment";
  EXPECT_EQ(flow.enrolment_step, EnrolmentStep::show_code);
  // reset_flow has just removed the login, so a new one is needed to show that reset_enrolment
  // leaves it alone.
  flow.login = PendingLogin{};
  flow.login->step = LoginStep::code;
  flow.quit_requested = true;
  reset_enrolment(flow);
  EXPECT_FALSE(flow.enrolment);
  EXPECT_FALSE(flow.recovery_code);
  EXPECT_EQ(flow.enrolment_step, EnrolmentStep::invitation);
  EXPECT_FALSE(flow.quit_requested);
  ASSERT_TRUE(flow.login) << "reset_enrolment leaves the login";
  EXPECT_EQ(flow.login->step, LoginStep::code);
}

TEST(GoBack, ByPhaseAndStep) {
  TableFiles files;
  {
    FlowState flow = fresh_flow();
    begin_enrolment(flow);
    flow.enrolment_step = EnrolmentStep::password;
    flow.link_mask = "mask";
    flow.invitation_email = "a@b.nl";
    flow.hint = "h";
    flow.enrolment->password = core::SecretString("wachtwoord");
    // Going back from the password step forgets the invitation link, its address and the typed
    // password, but keeps the hint and the enrolment object itself.
    go_back(flow, files);
    EXPECT_EQ(choose_screen(flow).screen, Screen::uitnodiging);
    EXPECT_FALSE(flow.link_mask);
    EXPECT_FALSE(flow.invitation_email);
    EXPECT_EQ(flow.hint, "h");
    ASSERT_TRUE(flow.enrolment);
    EXPECT_FALSE(flow.enrolment->password);
  }
  {
    FlowState flow = fresh_flow();
    flow.phase = Phase::recovery;
    flow.recovery = PendingRecovery{"herstel@b.nl", RecoveryStep::confirm, {}};
    flow.login_email = "login@b.nl";
    go_back(flow, files);
    EXPECT_EQ(choose_screen(flow).screen, Screen::inloggen);
    // The address typed in the recovery replaces the older login address, so the user does not
    // have to type it again.
    EXPECT_EQ(flow.login_email, "herstel@b.nl");
    flow.phase = Phase::recovery;
    flow.recovery = PendingRecovery{};
    go_back(flow, files);
    EXPECT_EQ(flow.login_email, "herstel@b.nl") << "without a recovery address, login_email";
  }
  {
    // Back climbs one level at a time: devices to settings, then settings to status.
    FlowState flow = fresh_flow();
    flow.signed_in = true;
    flow.phase = Phase::devices;
    go_back(flow, files);
    EXPECT_EQ(flow.phase, Phase::settings);
    go_back(flow, files);
    EXPECT_EQ(flow.phase, Phase::status);
  }
  {
    FlowState flow = showing_code();
    go_back(flow, files);
    EXPECT_EQ(flow.message, kBusyText);
    EXPECT_EQ(flow.enrolment_step, EnrolmentStep::show_code);
  }
  {
    FlowState flow = fresh_flow();
    flow.signed_in = true;
    flow.phase = Phase::new_recovery_code;
    // With this flag the new code belongs to a recovery, so back leads to the closing screen and
    // not to settings.
    flow.recovery_new_code = true;
    go_back(flow, files);
    EXPECT_EQ(choose_screen(flow).screen, Screen::aangemeld);
  }
}

TEST(Navigation, BeginningsAndTheEndOfAFlow) {
  FlowState signed_in = fresh_flow();
  signed_in.signed_in = true;
  signed_in.phase = Phase::status;
  EXPECT_FALSE(begin_enrolment(signed_in));
  EXPECT_EQ(signed_in.phase, Phase::status);

  FlowState busy = showing_code();
  EXPECT_FALSE(begin_enrolment(busy));
  EXPECT_EQ(busy.message, kBusyText);
  EXPECT_TRUE(busy.recovery_code);

  FlowState welcome = fresh_flow();
  // Recovery can be entered from the login but not from the welcome screen, and a refusal leaves
  // the phase unchanged.
  EXPECT_FALSE(begin_recovery(welcome));
  EXPECT_EQ(welcome.phase, Phase::welcome);
  welcome.phase = Phase::login;
  EXPECT_TRUE(begin_recovery(welcome));
  EXPECT_EQ(choose_screen(welcome).screen, Screen::herstel_code);

  FlowState done = fresh_flow();
  done.phase = Phase::enrolment;
  done.enrolment_step = EnrolmentStep::done;
  finish_flow(done);
  EXPECT_EQ(done.phase, Phase::welcome);
  // finish_flow has moved the phase, so the end state is set up again. This time signed_in is
  // true, which changes the destination from welcome to status.
  done.phase = Phase::enrolment;
  done.enrolment_step = EnrolmentStep::done;
  done.signed_in = true;
  finish_flow(done);
  EXPECT_EQ(done.phase, Phase::status);

  FlowState settings = fresh_flow();
  settings.signed_in = true;
  settings.phase = Phase::new_recovery_code;
  settings.recovery_new_code = true;
  open_settings(settings);
  EXPECT_EQ(settings.phase, Phase::new_recovery_code) << "not after a recovery";
  settings.recovery_new_code = false;
  open_settings(settings);
  EXPECT_EQ(settings.phase, Phase::settings);
  begin_password_change(settings);
  EXPECT_EQ(choose_screen(settings).screen, Screen::wachtwoord_wijzigen);
}

// A status or start error that arrives while nobody is signed in is dropped without touching
// flow.status. Once signed in, a login request signs the flow out and makes apply_engine_status
// return true, while an ordinary status such as Busy is stored and returns false.
TEST(StatusUpdates, LoginNeededClosesTheSideScreensButNotAShownCode) {
  FlowState flow = fresh_flow();
  EXPECT_FALSE(apply_engine_status(flow, {SyncSummary::Login{LoginReason::session_expired}}, "h"));
  EXPECT_FALSE(flow.status) << "not signed in: nothing";
  EXPECT_EQ(apply_start_error(flow, {Kind::offline}, "h"), StartErrorOutcome::give_up);
  EXPECT_FALSE(flow.status);

  flow.signed_in = true;
  flow.engine_start_pending = true;
  flow.phase = Phase::password_change;
  flow.password_change = PendingPasswordChange{};
  EXPECT_TRUE(apply_engine_status(flow, {SyncSummary::Login{LoginReason::device_removed}}, "h"));
  EXPECT_EQ(flow.phase, Phase::status);
  EXPECT_FALSE(flow.password_change);
  EXPECT_FALSE(flow.signed_in || flow.engine_start_pending);
  EXPECT_EQ(flow.status->kind, StatusKind::login);

  FlowState shown = fresh_flow();
  shown.signed_in = true;
  shown.phase = Phase::new_recovery_code;
  shown.new_code_step = NewCodeStep::show;
  EXPECT_TRUE(apply_engine_status(shown, {SyncSummary::Login{LoginReason::session_expired}}, "h"));
  // The phase must survive the forced login here: leaving it would take away a recovery code the
  // user may not have written down yet.
  EXPECT_EQ(shown.phase, Phase::new_recovery_code);

  FlowState ok = fresh_flow();
  ok.signed_in = true;
  EXPECT_FALSE(apply_engine_status(ok, {SyncSummary::Busy{3}}, "h"));
  EXPECT_EQ(ok.status->headline, "3 wijzigingen worden verstuurd");
}

TEST(StatusUpdates, AStartErrorIsRetriedTurnedIntoALoginOrShown) {
  const struct {
    client::account::FfiError error;
    StartErrorOutcome outcome;
    StatusKind kind;
    std::string headline;
  } cases[] = {
      {{Kind::rate_limited, 900}, StartErrorOutcome::retry_later, StatusKind::pause, "Wacht op internet"},
      {{Kind::busy}, StartErrorOutcome::retry_later, StatusKind::pause, "Lockwren start zo"},
      {{Kind::not_logged_in}, StartErrorOutcome::login_again, StatusKind::login, "Log opnieuw in"},
      {{Kind::device_revoked}, StartErrorOutcome::login_again, StatusKind::login, "Log opnieuw in"},
      {{Kind::wrong_kek}, StartErrorOutcome::login_again, StatusKind::login, "Log opnieuw in"},
      {{Kind::storage, 0, "map_vorig_account"},
       StartErrorOutcome::give_up,
       StatusKind::attention,
       "Dit vraagt je aandacht"},
  };
  for (const auto& c : cases) {
    FlowState flow = fresh_flow();
    // Needed for every row, since apply_start_error gives up and sets no status when the flow is
    // not signed in.
    flow.signed_in = true;
    EXPECT_EQ(apply_start_error(flow, c.error, "h"), c.outcome) << c.headline;
    EXPECT_EQ(flow.status->kind, c.kind);
    EXPECT_EQ(flow.status->headline, c.headline);
  }
}

// X then Y ends as Y, X because each notice goes to the front. A repeated B moves forward instead
// of appearing twice, and adding D to B, A, C makes four, so C at the back drops out.
TEST(AddNotices, NewestFirstOnceEachAtMostThree) {
  FlowState flow = fresh_flow();
  add_notices(flow, {"X", "Y"});
  EXPECT_EQ(flow.notices, (std::vector<std::string>{"Y", "X"}));
  flow.notices = {"A", "B", "C"};
  add_notices(flow, {"B"});
  EXPECT_EQ(flow.notices, (std::vector<std::string>{"B", "A", "C"}));
  add_notices(flow, {"D"});
  EXPECT_EQ(flow.notices, (std::vector<std::string>{"D", "B", "A"}));
  add_notices(flow, {"D"});
  EXPECT_EQ(flow.notices, (std::vector<std::string>{"D", "B", "A"}));
}

TEST(SetOfferedInvites, ForgetsPostponedAndAcceptedFoldersNoLongerOffered) {
  FlowState flow = fresh_flow();
  set_offered_invites(flow, {{"a", "C", std::nullopt, false}, {"b", "C", std::nullopt, false}});
  flow.postponed_invitations = {"a"};
  flow.accepted_invitations = {"b"};
  // Ids missing from the new offer are removed from both sets: a loses its postponement, while b
  // is still offered and stays accepted. When a returns below, it counts as a new invitation.
  set_offered_invites(flow, {{"b", "C", std::nullopt, false}});
  EXPECT_TRUE(flow.postponed_invitations.empty());
  EXPECT_EQ(flow.accepted_invitations, std::set<std::string>{"b"});
  set_offered_invites(flow, {{"a", "C", std::nullopt, false}});
  flow.signed_in = true;
  flow.phase = Phase::status;
  EXPECT_FALSE(build_view_model(flow).invites.at(0).uitgesteld) << "offered again: new";
}

TEST(InviteDetailsDue, WantedFetchesAtMostOncePerMinute) {
  using std::chrono::seconds;
  // An hour past the clock's epoch, so that going back 120 seconds further down still gives a time
  // after it.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  FlowState flow = fresh_flow();
  flow.signed_in = true;
  flow.invitations = {{"a", "C", std::nullopt, true}};
  EXPECT_FALSE(invite_details_due(flow, t0)) << "all accepted elsewhere";
  flow.invitations.push_back({"b", "C", std::nullopt, false});
  EXPECT_TRUE(invite_details_due(flow, t0));
  flow.invitations_checked_at = t0;
  EXPECT_FALSE(invite_details_due(flow, t0 + seconds(59)));
  // 59,999 ms is still 59 whole seconds. Rounding up to 60 would allow the fetch too early.
  EXPECT_FALSE(invite_details_due(flow, t0 + std::chrono::milliseconds(59'999)));
  EXPECT_TRUE(invite_details_due(flow, t0 + seconds(60)));
  EXPECT_FALSE(invite_details_due(flow, t0 - seconds(120))) << "a clock before the check counts as 0";
  // A known sharer is enough to stop fetching, even though the folder's name is still absent.
  merge_invitation_details(flow, {{"b", {std::nullopt, "Bram"}}});
  EXPECT_FALSE(invite_details_due(flow, t0 + seconds(600))) << "every sharer known";
  merge_invitation_details(flow, {{"b", {"Foto's", std::nullopt}}});
  EXPECT_EQ(flow.invitation_details["b"].owner, "Bram") << "an absent value never erases";
  EXPECT_EQ(flow.invitation_details["b"].name, "Foto's");
  merge_invitation_details(flow, {{"b", {" \t", std::nullopt}}});
  EXPECT_EQ(flow.invitation_details["b"].name, "Foto's") << "a blank name is no name";
  flow.signed_in = false;
  // Clearing the details makes the sharer of b unknown again, so being signed out is what prevents
  // the fetch here.
  flow.invitation_details.clear();
  EXPECT_FALSE(invite_details_due(flow, t0 + seconds(600)));
}

// Cards keep the order of the offers. Accepted elsewhere decides the title first, so a gets that
// wording although it is also postponed; c, postponed but not accepted elsewhere, gets the waiting
// title. Names and owners are trimmed, and blank ones count as unknown, as with d's owner.
TEST(InviteCards, TitlesByElsewhereThenPostponed) {
  const std::map<std::string, InvitationDetails> details = {{"b", {"Uit details", " Bram "}},
                                                            {"d", {std::nullopt, "  "}}};
  const std::vector<PendingInvitation> offered = {
      {"a", "C1", std::string(" Foto's "), true},
      {"b", "C2", std::nullopt, false},
      {"c", "C3", std::string("  "), false},
      {"d", "C4", std::nullopt, false},
      {"e", "C5", std::nullopt, true},
  };
  const auto cards = build_invite_cards(offered, details, {"a", "c"});
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_EQ(cards[0].kop, "Accepteer de gedeelde map \"Foto's\" ook op dit systeem");
  EXPECT_TRUE(cards[0].uitgesteld);
  EXPECT_EQ(cards[1].kop, "Bram wil de map \"Uit details\" met je delen");
  EXPECT_EQ(cards[2].kop, "Een gedeelde map wacht op je") << "the invitation's blank name wins over details";
  EXPECT_EQ(cards[2].uitleg, "Iemand wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.");
  EXPECT_EQ(cards[3].kop, "Iemand wil een map met je delen");
  EXPECT_EQ(cards[4].kop, "Accepteer een gedeelde map ook op dit systeem");
  EXPECT_EQ(cards[1].code, "C2");
}

TEST(Invitations, OfferedChecksAndOwnerConfirmation) {
  FlowState flow = fresh_flow();
  flow.invitations = {{"a", "AB CD", std::nullopt, false}};
  EXPECT_TRUE(is_offered_invite(flow, "a", "AB CD"));
  // An offer is matched on its exact code, spaces included, unlike the owner confirmation below.
  EXPECT_FALSE(is_offered_invite(flow, "a", "ABCD"));
  flow.accepted_invitations = {"a"};
  EXPECT_FALSE(is_offered_invite(flow, "a", "AB CD"));
  // Spaces are ignored when the two codes are compared, and the result is the first code as it was
  // written, with its space.
  EXPECT_EQ(is_owner_confirmation_needed("AB CD", "needs_owner_confirmation", std::string("ABCD")), "AB CD");
  EXPECT_FALSE(is_owner_confirmation_needed("AB CD", "needs_owner_confirmation", std::string(" ")));
  // Two empty codes are equal, but that must not count as a confirmation.
  EXPECT_FALSE(is_owner_confirmation_needed("", "needs_owner_confirmation", std::string("")));
  EXPECT_FALSE(is_owner_confirmation_needed("ABCD", "tamper", std::string("ABCD")));
  EXPECT_FALSE(is_owner_confirmation_needed("ABCD", "needs_owner_confirmation", std::nullopt));
}

}  // namespace
}  // namespace lockwren::app::flow_ops_test
