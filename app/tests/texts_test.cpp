// Status, tray, error and result texts.
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/tray.hpp>

#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace lockwren::app::texts_test {
namespace {

using Kind = client::account::FfiError::Kind;
using client::account::FfiError;
using client::account::user_error_text;

// The sentence for kinds that have no wording of their own. The last five rows of the table below
// expect it, so an error such as read_only or quota_full still gives the user something to read.
constexpr const char* kDefault = "Er ging iets mis. Probeer het opnieuw.";

// Compares whole sentences, so changing a single word in user_error_text fails here. Kinds whose
// wording depends on the number or on the text after it have several rows, one for each side of a
// boundary.
TEST(UserErrorText, EveryKindHasItsSentence) {
  const struct {
    // Filled by position: kind, number, text. The meaning of the number depends on the kind. For
    // rate_limited it is a waiting time in seconds, rounded up to minutes with a minimum of one:
    // 0, 1, 59 and 60 give "een minuut", 61 gives 2 and 3600 gives 60. For busy it counts waiting
    // changes: 0 gives a general sentence, 1 the singular and 2 the plural.
    FfiError error;
    // The text after the number can select another sentence within a kind. internal with "server"
    // reads the same as unavailable. storage with "dpapi" has its own sentence, while "DPAPI" gets
    // the one about disk space, so the match is case-sensitive.
    std::string text;
  } cases[] = {
      {{Kind::offline}, "Er is geen verbinding met Lockwren. Kijk of je internet werkt en probeer het opnieuw."},
      {{Kind::unavailable}, "Lockwren is even niet bereikbaar. Probeer het over een paar minuten opnieuw."},
      {{Kind::internal, 0, "server"}, "Lockwren is even niet bereikbaar. Probeer het over een paar minuten opnieuw."},
      {{Kind::not_logged_in}, "Dat duurde te lang. Begin opnieuw met inloggen."},
      {{Kind::wrong_password}, "Dit wachtwoord klopt niet."},
      {{Kind::wrong_code}, "Die code klopt niet. Probeer het met de nieuwste code."},
      {{Kind::rate_limited, 0}, "Er is te vaak geprobeerd. Probeer het over ongeveer een minuut opnieuw."},
      {{Kind::rate_limited, 1}, "Er is te vaak geprobeerd. Probeer het over ongeveer een minuut opnieuw."},
      {{Kind::rate_limited, 59}, "Er is te vaak geprobeerd. Probeer het over ongeveer een minuut opnieuw."},
      {{Kind::rate_limited, 60}, "Er is te vaak geprobeerd. Probeer het over ongeveer een minuut opnieuw."},
      {{Kind::rate_limited, 61}, "Er is te vaak geprobeerd. Probeer het over ongeveer 2 minuten opnieuw."},
      {{Kind::rate_limited, 3600}, "Er is te vaak geprobeerd. Probeer het over ongeveer 60 minuten opnieuw."},
      {{Kind::device_revoked}, "Dit systeem is uit je account gehaald. Log opnieuw in om het weer toe te voegen."},
      {{Kind::other_account},
       "Op dit systeem staat al een ander Lockwren-account. Log in met het adres van dat account."},
      {{Kind::old_password_needed},
       "Je wachtwoord is veranderd. Typ ook je vorige wachtwoord, dan kan Lockwren je gegevens op dit systeem "
       "openen."},
      {{Kind::password_too_short},
       "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed."},
      {{Kind::invalid_invitation},
       "Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of vraag om een nieuwe "
       "uitnodiging."},
      {{Kind::busy, 0}, "Lockwren is nog even bezig. Probeer het over een minuut opnieuw."},
      {{Kind::busy, 1},
       "Er staat nog 1 wijziging klaar die nog niet bij Lockwren is. Kies Eerst versturen, dan gaat Lockwren ermee "
       "door; log daarna opnieuw uit. Log je toch uit, dan gaan ze niet meer naar Lockwren. Ze blijven wel op dit "
       "systeem staan."},
      {{Kind::busy, 2},
       "Er staan nog 2 wijzigingen klaar die nog niet bij Lockwren zijn. Kies Eerst versturen, dan gaat Lockwren "
       "ermee door; log daarna opnieuw uit. Log je toch uit, dan gaan ze niet meer naar Lockwren. Ze blijven wel op "
       "dit systeem staan."},
      {{Kind::storage, 0, "dpapi"},
       "Windows gaf de bewaarde gegevens van Lockwren niet vrij. Log opnieuw in; je bestanden blijven bewaard."},
      {{Kind::storage, 0, "DPAPI"},
       "Lockwren kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw."},
      {{Kind::storage, 0, "map_vorig_account"},
       "Er staat nog een Lockwren-map van een ander account op dit systeem. Lockwren wil die opzijzetten, maar "
       "Windows liet dat niet toe; waarschijnlijk is er een bestand uit die map geopend. Sluit dat bestand en start "
       "Lockwren opnieuw. Er is niets weggegooid."},
      {{Kind::enrollment_spent}, "Je account bestaat al. Log in met je wachtwoord en de code uit je telefoonapp."},
      {{Kind::step_up_required}, "Laat eerst nog even zien dat jij het bent, met een code uit je telefoonapp."},
      {{Kind::wrong_kek}, "Lockwren kan je gegevens op dit systeem niet openen. Log opnieuw in."},
      {{Kind::this_device}, "Dit systeem zelf haal je uit je account met Uitloggen."},
      {{Kind::repair_needed}, "Lockwren moet eerst een map in orde maken. Probeer het over een minuut opnieuw."},
      {{Kind::recovery_refused}, "De herstelcode of de bevestigingscode klopt niet."},
      {{Kind::needs_confirmation}, kDefault},
      {{Kind::blocked, 0, "rotation_required"}, kDefault},
      {{Kind::not_found}, kDefault},
      {{Kind::read_only}, kDefault},
      {{Kind::quota_full}, kDefault},
  };
  // The kind's name and the number are printed because one kind fills several rows. The storage
  // rows all have number 0, so those are told apart by the compared sentences.
  for (const auto& c : cases) {
    EXPECT_EQ(user_error_text(c.error), c.text)
        << client::account::ffi_error_kind_name(c.error.kind) << " " << c.error.number;
  }
}

// flow_error_text is called here with a bare FlowError kind, with a whole FlowError and with an
// FfiError; the last must come out with the engine's own sentence.
TEST(FlowErrorText, OwnKindsHaveTheirTextAndEngineErrorsArePassedOn) {
  // Both enums have a password_too_short. They must give one sentence, or the advice would depend
  // on which side turned the password down.
  EXPECT_EQ(flow_error_text(FlowError::Kind::password_too_short), flow_error_text(FfiError{Kind::password_too_short}));
  EXPECT_EQ(flow_error_text(FfiError{Kind::wrong_password}), "Dit wachtwoord klopt niet.");
  EXPECT_EQ(flow_error_text(FlowError(FlowError::Kind::invitation_used, "")),
            "Deze uitnodiging is al gebruikt. Op dit systeem staat een aanmelding voor  die nog niet af is. Log in met "
            "je wachtwoord en de code uit je telefoonapp om hem af te maken.");
  EXPECT_EQ(flow_error_text(FlowError::Kind::code_format), "Typ de 6 cijfers uit je telefoonapp.");
  EXPECT_EQ(flow_error_text(FlowError::Kind::link_missing), "Plak de link uit je uitnodiging.");
  // Unlike code_format above, this text names two lengths: 8 digits from the mail or 6 from the
  // phone app.
  EXPECT_EQ(flow_error_text(FlowError::Kind::recovery_code_format),
            "Typ de 8 cijfers uit de mail van Lockwren, of de 6 cijfers uit je telefoonapp.");
}

// The first count is of folders whose closing off is unfinished, the second of folders whose owner
// must be confirmed first.
TEST(ResultTexts, RevokeAndSignOutSentences) {
  // With both counts at zero there is nothing left to tell, and the result is empty instead of a
  // sentence; a caller has to test for that before using it.
  EXPECT_FALSE(revoke_result_text(0, 0));
  // One folder takes the singular "1 map", and the sentence about owners is left out entirely
  // instead of speaking of 0 folders.
  EXPECT_EQ(revoke_result_text(1, 0),
            "Het apparaat is afgemeld, maar bij 1 map is het afsluiten nog niet af. Typ straks nog eens een code en "
            "kies opnieuw Afmelden, dan maakt Lockwren het af.");
  EXPECT_EQ(revoke_result_text(2, 3),
            "Het apparaat is afgemeld, maar bij 2 mappen is het afsluiten nog niet af. Bij 3 mappen moet eerst de "
            "eigenaar bevestigd worden. Typ straks nog eens een code en kies opnieuw Afmelden, dan maakt Lockwren "
            "het af.");
  // Only the mention of the backup folder is checked, so the rest of the text may change freely.
  // The folder name has to agree with the one back_up_unsent_work creates, because the user goes
  // looking for it.
  EXPECT_EQ(signed_out_text(false).find("Lockwren-niet-verstuurd"), std::string::npos);
  EXPECT_TRUE(signed_out_text(true).ends_with(
      " Een reservekopie van wat nog niet verstuurd was, staat in de map Lockwren-niet-verstuurd naast de gegevens "
      "van Lockwren."));
}

TEST(SyncStatus, EachSummaryGivesItsCard) {
  // Busy takes the singular only for 1; both 0 and 12 use the plural. The two Login reasons share
  // a headline and differ in the detail, which is where the user learns why signing in is needed.
  const struct {
    SyncSummary summary;
    Status status;
  } cases[] = {
      {{SyncSummary::Ok{}}, {StatusKind::ok, "Alles bijgewerkt", "Je bestanden staan veilig."}},
      {{SyncSummary::Busy{1}}, {StatusKind::busy, "1 wijziging wordt verstuurd", "Je kunt gewoon doorwerken."}},
      {{SyncSummary::Busy{0}}, {StatusKind::busy, "0 wijzigingen worden verstuurd", "Je kunt gewoon doorwerken."}},
      {{SyncSummary::Busy{12}}, {StatusKind::busy, "12 wijzigingen worden verstuurd", "Je kunt gewoon doorwerken."}},
      {{SyncSummary::Offline{}},
       {StatusKind::pause, "Even geen verbinding",
        "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is."}},
      {{SyncSummary::Attention{""}}, {StatusKind::attention, "Dit vraagt je aandacht", ""}},
      {{SyncSummary::Login{LoginReason::session_expired}},
       {StatusKind::login, "Log opnieuw in",
        "Je aanmelding op dit systeem is verlopen. Log opnieuw in, dan gaat Lockwren verder; je bestanden blijven "
        "bewaard."}},
      {{SyncSummary::Login{LoginReason::data_unreadable}},
       {StatusKind::login, "Log opnieuw in",
        "Lockwren kan je gegevens op dit systeem niet meer openen. Log opnieuw in; je bestanden blijven bewaard."}},
  };
  // The host is passed for each row though none of these texts names it; the device_removed text
  // in the next test does.
  for (const auto& c : cases) EXPECT_EQ(sync_status(c.summary, "lockwren.nl"), c.status) << c.status.headline;
  // An engine that is busy at start is shown as a pause. StatusKind::busy is the kind used for
  // changes being sent.
  EXPECT_EQ(starting_status({Kind::busy}).kind, StatusKind::pause);
  EXPECT_EQ(starting_status({Kind::busy}).headline, "Lockwren start zo");
  // The 900 does not appear in this headline, unlike the minutes in the rate_limited sentences
  // above.
  EXPECT_EQ(starting_status({Kind::rate_limited, 900}).headline, "Wacht op internet");
  EXPECT_EQ(first_run_status().kind, StatusKind::starting);
}

TEST(LoginStatus, ADeviceRemovedNamesTheServerOfTheProfileNotTheDefault) {
  // The setting of make run is a loopback http server; the detail names it.
  EXPECT_EQ(server_host("http://127.0.0.1:8080"), "127.0.0.1:8080");
  // The scheme and the closing slash are dropped, while a port, as in the line above, is kept. A
  // slash left behind would end up in the middle of the sentence below.
  EXPECT_EQ(server_host("https://lockwren.nl/"), "lockwren.nl");
  EXPECT_EQ(login_status(LoginReason::device_removed, server_host("http://127.0.0.1:8080")).detail,
            "Dit systeem is op 127.0.0.1:8080 afgemeld. Log opnieuw in om het weer toe te voegen; je bestanden op dit "
            "systeem blijven bewaard.");
}

// One flow is changed step by step, so the order matters: each expectation builds on the fields
// left by the steps before it.
TEST(TrayStatus, TheInvitationHeadlineReplacesOnlyAnOkStatus) {
  FlowState flow = testing::fresh_flow();
  EXPECT_EQ(tray_status(flow), (Status{StatusKind::attention, "Nog niet aangemeld", ""}));
  // Signed in but without a status yet, the tray falls back on the first-run card.
  flow.signed_in = true;
  EXPECT_EQ(tray_status(flow), first_run_status());
  flow.status = sync_status({SyncSummary::Ok{}}, "h");
  // An invitation counts as waiting while its id is in neither the postponed nor the accepted
  // list. With "a" postponed, "b" still waits, and that is enough for the headline.
  flow.invitations = {{"a", "C1", std::nullopt, false}, {"b", "C2", std::nullopt, false}};
  flow.postponed_invitations = {"a"};
  EXPECT_EQ(tray_status(flow).headline, "Er wacht een gedeelde map op je");
  EXPECT_EQ(tray_status(flow).detail, "Open Lockwren om haar te accepteren.");
  flow.postponed_invitations = {"a", "b"};
  EXPECT_EQ(tray_status(flow), *flow.status) << "all postponed";
  // Emptied first, so that the accepted list alone has to silence both invitations.
  flow.postponed_invitations.clear();
  flow.accepted_invitations = {"a", "b"};
  EXPECT_EQ(tray_status(flow), *flow.status) << "all accepted";
  flow.accepted_invitations.clear();
  flow.status = sync_status({SyncSummary::Busy{3}}, "h");
  EXPECT_EQ(tray_status(flow), *flow.status) << "busy stays busy with invitations waiting";
  // The Busy status is still set, but signed out it no longer counts and the headline asks for
  // signing in.
  flow.signed_in = false;
  EXPECT_EQ(tray_status(flow).headline, "Nog niet aangemeld");
  // A login status is the exception: it is shown even when signed out, because it says why the
  // user has to sign in again.
  flow.status = login_status(LoginReason::session_expired, "h");
  EXPECT_EQ(tray_status(flow), *flow.status);
}

// The limit includes the prefix "Lockwren: ", which takes 10 characters and leaves 110 for the
// headline.
TEST(TrayTooltip, IsCutToItsFirst120Characters) {
  const std::string headline_120(120, 'x');  // 130 with the prefix
  const std::string tooltip = tray_tooltip(Status{StatusKind::ok, headline_120, ""});
  EXPECT_EQ(tooltip, "Lockwren: " + std::string(110, 'x'));
  EXPECT_EQ(tray_tooltip(Status{StatusKind::ok, "Alles bijgewerkt", ""}), "Lockwren: Alles bijgewerkt");
  // Characters, not bytes: 120 e-acutes take 240 bytes.
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\xC3\xA9";
  // 10 bytes of prefix and 110 accents of two bytes make 230 bytes for 120 characters. A cut at
  // 120 bytes would have kept only 55 accents.
  EXPECT_EQ(tray_tooltip(Status{StatusKind::ok, accents, ""}).size(), 10u + 110u * 2u);
}

}  // namespace
}  // namespace lockwren::app::texts_test
