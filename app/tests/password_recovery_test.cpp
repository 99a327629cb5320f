// The password change, the recovery with the recovery code and a new
// recovery code, through the page commands against the loopback server.
#include <lockwren/app/secrets.hpp>
#include <lockwren/app/view_model.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/account/profile_access.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/recovery.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "test_app.hpp"

namespace lockwren::app::testing::password_recovery_test {
namespace {

namespace account = client::account;
using Json = nlohmann::json;

// Drives the password change, the recovery and the new recovery code as a page would: each test
// sends commands through app_.view and compares the returned model, the flow state, the files in
// the data directory and, in places, the server's request log. The fixture enrols an account with
// direct client calls, because these commands need a finished enrolment on disk. Checks after a
// command then go round the page: they unseal the stored key, open the profile with it, or log in
// from a separate directory, so that screen, disk and server must agree.
constexpr std::string_view kPassword = "paard batterij nietje";
constexpr std::string_view kNewPassword = "vier nieuwe woorden hier";
// The password change and the new recovery code step must refuse a wrong code with the same text,
// so both tests compare with this one.
constexpr std::string_view kCodeRefused =
    "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";

// Blocks the test thread until the coroutine has delivered its result. The io_context must be run
// by another thread; called from that thread, get() would wait for work that cannot start.
template <class T>
T run(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  // The coroutine only refers to this promise, so the function may not return before get() has the
  // value.
  std::promise<T> done;
  // The state comes in through parameters, which are kept in the coroutine frame; captures would
  // stay in the lambda object instead.
  auto body = [](std::promise<T>& into, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    into.set_value(co_await std::move(t));
  };
  boost::asio::co_spawn(runtime.io_context(), body(done, std::move(task)), boost::asio::detached);
  return done.get_future().get();
}

// Reads in binary mode so that sealed files compare byte for byte. A file that cannot be opened
// gives an empty string, so a difference alone does not prove that the file is there; the tests
// also read the key back.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives a code that is certain to differ but keeps its length and digits, so it passes the form
// check and is refused as a wrong code: "123456" becomes "223456" and "923456" becomes "023456".
// The code must not be empty.
std::string other_code(std::string code) {
  code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  return code;
}

// GoogleTest builds a new fixture for each test, so the app, its flow and its counters start
// afresh every time.
class PasswordRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same authenticator code may serve two steps within one period.
    app_.driver().control("/_test/settings", {{"totp_replay_check", false}});
  }

  // An account enrolled into the app's data directory, its local secrets
  // kept as a finished enrolment keeps them; the recovery code it showed.
  std::string enrol_this_device(const std::string& email, bool signed_in) {
    auto& runtime = app_.runtime();
    const std::string link = app_.invitation_link(email);
    // The token is what follows the '#'. Without a '#', npos + 1 wraps to 0 and the whole link
    // would be taken as the token.
    const std::string token = link.substr(link.find('#') + 1);
    auto pending = run(runtime, account::accept_invitation(runtime.blocking_pool(), app_.server().address(),
                                                           core::SecretString(token), core::SecretString(kPassword)));
    EXPECT_TRUE(pending) << pending.error().source;
    // ASSERT macros need a function that returns void, so this helper throws to stop the test
    // before the failed result is dereferenced.
    if (!pending) throw std::runtime_error("accept");
    const std::string code((*pending)->recovery_code);
    // A local copy, because finish_enrolment receives only a view and the bytes must stay alive
    // during that call.
    const core::ByteArray<32> check = (*pending)->check_tag;
    finish_enrolment(*pending, email, core::ByteView(check));
    // The flow is put in its signed-in state by hand, since no enrolment page was used. With false
    // the secrets are on disk but the flow stays at its start, which is what the recovery test
    // needs.
    if (signed_in) {
      app_.flow().signed_in = true;
      app_.flow().phase = Phase::status;
    }
    return code;
  }

  // The authenticator step of an enrolment, done with the client's calls,
  // and the local secrets written as the app writes them.
  void finish_enrolment(const account::PendingEnrollment& pending, const std::string& email,
                        std::optional<core::ByteView> check) {
    auto& runtime = app_.runtime();
    // The authenticator must be started before its code can finish the enrolment. A failing ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(run(runtime, account::start_totp(pending)));
    auto outcome = run(runtime, account::finish_totp_enrollment(pending, app_.totp_code(email), "werkplek",
                                                                app_.paths().data_dir, {}));
    ASSERT_TRUE(outcome) << outcome.error().source;
    LoginSecrets secrets{core::SecretBytes(outcome->kek.view()), std::nullopt,
                         client::wire::format_uuid(outcome->writer_id)};
    // Without a check the field stays nullopt, which is how the recovery test calls this: its new
    // recovery code only comes in a later step.
    if (check) secrets.recovery_check = core::SecretBytes(*check);
    ASSERT_TRUE(persist_login_secrets(app_.host().data_protection(), app_.paths().data_dir, std::move(secrets)));
  }

  // A password step against the server from a directory of its own.
  account::AccountResult<account::PendingLogin> password_login(const std::string& email, std::string_view password) {
    auto& runtime = app_.runtime();
    // Each login gets a new directory, login-1, login-2 and so on, so it acts as another device
    // and leaves the app's own data directory alone.
    const auto dir = app_.home() / ("login-" + std::to_string(++logins_));
    return run(runtime, account::start_login(runtime.blocking_pool(), app_.server().address(), dir, email,
                                             core::SecretString(password), "elders"));
  }

  // Whether the recovery code still opens a recovery (an authenticator code
  // confirms it) or only a decoy.
  bool recovery_code_works(const std::string& email, const std::string& code) {
    // A start that succeeds proves nothing yet, as a decoy starts too; the confirmation below
    // decides.
    auto started = run(app_.runtime(),
                       account::start_recovery(app_.server().address(), email, core::SecretString(code)));
    if (!started) return false;
    client::api::RecoveryAnswer answer = client::api::TotpCode{core::SecretString(app_.totp_code(email))};
    // The recovery is left after its confirmation, so no password is set and the account can still
    // be used by later checks.
    return bool(run(app_.runtime(), account::confirm_recovery(std::move(answer), *started)));
  }

  // The result has two layers: an error when the file cannot be read or unsealed, and an empty
  // optional when there is no file. An error fails the test here; both reach the caller as
  // nullopt, so callers assert on the value before using it.
  std::optional<core::Key32> stored_kek() {
    auto key = read_sealed_key(app_.host().data_protection(), app_.paths().data_dir, client::kKekFileName);
    EXPECT_TRUE(key);
    return key ? std::move(*key) : std::nullopt;
  }

  // Has the server carry out the next POST to this path and then lose the answer. With times at 1
  // a second request gets through, so a test can tell a retry from a check of the outcome.
  void drop_next_reply(const std::string& path) {
    app_.driver().control("/_test/faults",
                          {{"method", "POST"}, {"path", path}, {"action", "handle_then_drop"}, {"times", 1}});
  }

  TestApp app_;
  // Counts the password logins of one test, to name their directories.
  int logins_ = 0;
};

TEST_F(PasswordRecoveryTest, ThePasswordFormRefusesInOrder) {
  enrol_this_device("form@voorbeeld.nl", true);
  app_.view("instellingen");
  EXPECT_EQ(app_.view("kies_wachtwoord_wijzigen")["screen"], "wachtwoord_wijzigen");
  const std::string long_text(1025, 'a');
  struct Case {
    std::string huidig, nieuw, herhaal, message;
  };
  // Each row passes the checks of the rows before it, which fixes their order: too long, empty,
  // too short, unequal, wrong current password. Nine times "é" is 18 bytes yet too short, and ten
  // pass, so the minimum counts characters and not bytes. An empty repeat is reported as unequal,
  // not as an empty field.
  const Case cases[] = {
      {long_text, "", "", "Dat is te lang. Kijk of je het goede hebt getypt of geplakt."},
      {"", "tien tekens", "tien tekens", "Vul alle velden in."},
      {std::string(kPassword), "ééééééééé", "ééééééééé",
       "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed."},
      {std::string(kPassword), "éééééééééé", "", "De twee wachtwoorden zijn niet gelijk."},
      {"niet het wachtwoord", std::string(kNewPassword), std::string(kNewPassword), "Dit wachtwoord klopt niet."},
  };
  for (const Case& c : cases) {
    // A refusal keeps the form open, so the next case can be sent without opening the page again.
    Json model = app_.view("wachtwoord_wijzigen", {{"huidig", c.huidig}, {"nieuw", c.nieuw}, {"herhaal", c.herhaal}});
    EXPECT_EQ(model["message"], c.message) << c.huidig.size() << " " << c.nieuw;
    EXPECT_EQ(model["screen"], "wachtwoord_wijzigen");
  }
  // The password_change state itself must still exist after a refusal, as it is dereferenced here;
  // only the password in it is gone.
  EXPECT_FALSE(app_.flow().password_change->current_password) << "a failed preparation clears the passwords";
  // 123456 has the right form, but no preparation succeeded, so there is no change for it to
  // confirm.
  EXPECT_EQ(app_.view("wachtwoord_code", {{"code", "123456"}})["message"], "Typ de 6 cijfers uit je telefoonapp.");
  EXPECT_EQ(app_.host().stops, 0) << "a code the step does not take stops no engine";
}

TEST_F(PasswordRecoveryTest, APasswordChangeTakesAWrongCodeThenTheRightOneAndRekeysThisDevice) {
  const std::string email = "wissel@voorbeeld.nl";
  enrol_this_device(email, true);
  const std::string old_sealed = file_bytes(app_.paths().data_dir / "kek.dpapi");
  app_.view("instellingen");
  app_.view("kies_wachtwoord_wijzigen");
  Json model = app_.view("wachtwoord_wijzigen",
                         {{"huidig", kPassword}, {"nieuw", kNewPassword}, {"herhaal", kNewPassword}});
  ASSERT_EQ(model["screen"], "wachtwoord_code") << model["message"];

  // The code sent next is correct, so only the running start can be the reason for the refusal. It
  // must come before the engine is stopped, hence zero stops.
  app_.host().start_running = true;
  model = app_.view("wachtwoord_code", {{"code", app_.totp_code(email)}});
  EXPECT_EQ(model["message"], "Lockwren start nog. Probeer het zo nog eens.");
  EXPECT_EQ(app_.host().stops, 0);
  app_.host().start_running = false;

  model = app_.view("wachtwoord_code", {{"code", other_code(app_.totp_code(email))}});
  EXPECT_EQ(model["screen"], "wachtwoord_code");
  EXPECT_EQ(model["message"], kCodeRefused);
  // The engine is stopped for the attempt itself, so a refused code costs one stop and must be
  // followed by one start.
  EXPECT_EQ(app_.host().stops, 1);
  EXPECT_EQ(app_.host().starts, 1) << "the engine starts again after a failed code";
  // The sealed key may change only once the server has accepted the new password; otherwise the
  // old password would no longer match this device.
  EXPECT_EQ(file_bytes(app_.paths().data_dir / "kek.dpapi"), old_sealed);

  const std::string code = app_.totp_code(email);
  // Authenticator apps often show a code in two groups, so "123 456" must be read as "123456".
  model = app_.view("wachtwoord_code", {{"code", code.substr(0, 3) + " " + code.substr(3)}});
  EXPECT_EQ(model["screen"], "instellingen") << model["message"];
  EXPECT_EQ(model["hint"],
            "Je wachtwoord is gewijzigd. Op je andere apparaten log je opnieuw in met je nieuwe wachtwoord; daar "
            "vraagt Lockwren één keer ook je vorige wachtwoord.");
  EXPECT_FALSE(app_.flow().password_change);
  // One start after the wrong code and one after the successful change.
  EXPECT_EQ(app_.host().starts, 2);

  EXPECT_NE(file_bytes(app_.paths().data_dir / "kek.dpapi"), old_sealed) << "kek.dpapi replaced";
  // A changed file could still hold a useless key. The key is therefore unsealed and tried on the
  // stored profile, as the two must be replaced together.
  auto kek = stored_kek();
  ASSERT_TRUE(kek);
  auto profile = account::load_profile_or_login_hint(app_.paths().data_dir);
  ASSERT_TRUE(profile);
  EXPECT_TRUE(account::unlock_account_secret_with_kek(*profile, *kek)) << "the profile opens with the new key";
  EXPECT_TRUE(password_login(email, kNewPassword));
  auto old = password_login(email, kPassword);
  ASSERT_FALSE(old);
  // The kind matters: a network fault would also make the login fail, but would not show that the
  // old password was refused.
  EXPECT_EQ(old.error().error.kind(), account::AccountError::Kind::wrong_password);
}

TEST_F(PasswordRecoveryTest, APasswordChangeWhoseReplyIsLostIsFinished) {
  const std::string email = "verloren@voorbeeld.nl";
  enrol_this_device(email, true);
  const std::string old_sealed = file_bytes(app_.paths().data_dir / "kek.dpapi");
  app_.view("instellingen");
  app_.view("kies_wachtwoord_wijzigen");
  ASSERT_EQ(app_.view("wachtwoord_wijzigen",
                      {{"huidig", kPassword}, {"nieuw", kNewPassword}, {"herhaal", kNewPassword}})["screen"],
            "wachtwoord_code");
  // Set only now, after the form was accepted, so that it hits the change itself.
  drop_next_reply("/api/v1/auth/password/change");
  // Leaves only the requests of the code step in the log, so the last path below belongs to the
  // handling of the lost reply.
  app_.driver().clear_request_log();
  Json model = app_.view("wachtwoord_code", {{"code", app_.totp_code(email)}});
  EXPECT_EQ(model["screen"], "instellingen") << model["message"];
  EXPECT_TRUE(model["message"].is_null());
  std::vector<std::string> paths;
  for (const Json& request : app_.driver().request_log()) paths.push_back(request["path"].get<std::string>());
  EXPECT_EQ(paths.back(), "/api/v1/auth/prelogin") << "the lost reply was checked, not sent again";
  EXPECT_NE(file_bytes(app_.paths().data_dir / "kek.dpapi"), old_sealed);
  // The server did carry out the change, so this device must end with the new key even though it
  // never saw the answer.
  auto kek = stored_kek();
  ASSERT_TRUE(kek);
  auto profile = account::load_profile_or_login_hint(app_.paths().data_dir);
  ASSERT_TRUE(profile);
  EXPECT_TRUE(account::unlock_account_secret_with_kek(*profile, *kek));
  EXPECT_TRUE(password_login(email, kNewPassword));
}

TEST_F(PasswordRecoveryTest, ARecoverySetsTheEarlierLoginAsideAndEndsWithANewRecoveryCode) {
  const std::string email = "herstel@voorbeeld.nl";
  // Leaves a finished login on disk while the flow is not signed in, so the recovery has earlier
  // data to set aside.
  const std::string old_code = enrol_this_device(email, false);
  ASSERT_EQ(app_.view("kies_inloggen")["screen"], "inloggen");
  ASSERT_EQ(app_.view("kies_herstel")["screen"], "herstel_code");

  Json model = app_.view("herstel_beginnen", {{"adres", email}, {"herstelcode", "0000-0000"}});
  EXPECT_EQ(model["message"], "De herstelcode of de bevestigingscode klopt niet.");
  // Spaces round the address are removed but its capitals are kept, and it still finds the account
  // enrolled in lower case.
  model = app_.view("herstel_beginnen", {{"adres", " Herstel@Voorbeeld.nl "}, {"herstelcode", old_code}});
  ASSERT_EQ(model["screen"], "herstel_bevestigen") << model["message"];
  EXPECT_EQ(app_.flow().login_email, "Herstel@Voorbeeld.nl");

  EXPECT_EQ(app_.view("herstel_bevestigen", {{"code", "12345"}})["message"],
            "Typ de 8 cijfers uit de mail van Lockwren, of de 6 cijfers uit je telefoonapp.");
  // Read after the recovery has begun. The list may hold several codes, and the last one is used.
  const Json codes = app_.driver().http().get("/_test/mail?email=" + email).json()["codes"];
  ASSERT_FALSE(codes.empty());
  const std::string mailed = codes.back().get<std::string>();
  model = app_.view("herstel_bevestigen", {{"code", " " + mailed + " "}});
  ASSERT_EQ(model["screen"], "herstel_wachtwoord") << model["message"];

  // "negen tkn" is nine characters, one below the minimum.
  EXPECT_EQ(app_.view("herstel_wachtwoord", {{"nieuw", "negen tkn"}, {"herhaal", "negen tkn"}})["message"],
            "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed.");
  // The repeat differs only in its last letter, "R" for "r", so the comparison must respect case.
  EXPECT_EQ(
      app_.view("herstel_wachtwoord", {{"nieuw", kNewPassword}, {"herhaal", "vier nieuwe woorden hieR"}})["message"],
      "De twee wachtwoorden zijn niet gelijk.");
  EXPECT_TRUE(account::profile_exists(app_.paths().data_dir)) << "nothing moved before both passwords pass";

  // The first command in this test that touches the earlier login: the data directory is set
  // aside, and the account continues here as a new device.
  model = app_.view("herstel_wachtwoord", {{"nieuw", kNewPassword}, {"herhaal", kNewPassword}});
  ASSERT_EQ(model["screen"], "code_app") << model["message"];
  EXPECT_EQ(model["hint"],
            "De gegevens van een eerdere aanmelding op dit systeem staan apart bewaard. Dit systeem wordt een nieuw "
            "apparaat in je account.");
  ASSERT_TRUE(app_.flow().totp_uri);
  EXPECT_FALSE(account::profile_exists(app_.paths().data_dir));
  // The working directories must exist again after the move, since the enrolment goes on in the
  // same place.
  EXPECT_TRUE(std::filesystem::is_directory(app_.paths().tmp));
  std::vector<std::filesystem::path> aside;
  // The earlier login ends up next to the data directory, under a name with the set-aside prefix.
  // Exactly one may appear, or the refused attempts above would have moved something as well.
  for (const auto& entry : std::filesystem::directory_iterator(app_.paths().data_dir.parent_path())) {
    if (entry.path().filename().string().starts_with(account::kSetAsidePrefix)) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(account::profile_exists(aside[0])) << "the earlier login is kept whole";
  EXPECT_TRUE(std::filesystem::exists(aside[0] / "kek.dpapi"));

  // The authenticator step belongs to the enrolment commands; here the
  // client finishes it and the flow goes on as after an accepted code.
  ASSERT_TRUE(app_.flow().enrolment && app_.flow().enrolment->account_handle);
  finish_enrolment(*app_.flow().enrolment->account_handle, email, std::nullopt);
  continue_after_recovery(app_.flow());
  // Only asks for the current model; continue_after_recovery has already moved the flow to its
  // next step.
  model = app_.view("toestand");
  ASSERT_EQ(model["screen"], "nieuwe_herstelcode_code");

  model = app_.view("nieuwe_herstelcode_code", {{"code", other_code(app_.totp_code(email))}});
  EXPECT_EQ(model["message"], kCodeRefused);
  EXPECT_EQ(model["screen"], "nieuwe_herstelcode_code");
  // Read after the refused code and compared after the accepted one, so the difference comes from
  // the accepted code.
  const std::string check_before = file_bytes(app_.paths().data_dir / "herstelcontrole.dpapi");

  model = app_.view("nieuwe_herstelcode_code", {{"code", app_.totp_code(email)}});
  ASSERT_EQ(model["screen"], "herstel_tonen") << model["message"];
  ASSERT_EQ(model["recovery_groups"].size(), 8u);
  EXPECT_EQ(app_.flow().group_count, 8u);
  ASSERT_EQ(app_.flow().challenge.size(), 2u);
  // Strictly rising, so the two entries can never be the same.
  EXPECT_LT(app_.flow().challenge[0], app_.flow().challenge[1]);
  const std::string new_code(core::text_of(*app_.flow().recovery_code));
  EXPECT_NE(new_code, old_code);
  EXPECT_NE(file_bytes(app_.paths().data_dir / "herstelcontrole.dpapi"), check_before);
  // The step is over once a code is shown. Sending it again must not make another code, or the one
  // on the screen would no longer be valid.
  EXPECT_EQ(app_.view("nieuwe_herstelcode_code", {{"code", app_.totp_code(email)}})["message"],
            "Dat kan nu nog niet. Begin opnieuw.");

  EXPECT_FALSE(recovery_code_works(email, old_code)) << "the old code no longer works";
  EXPECT_TRUE(recovery_code_works(email, new_code));
  EXPECT_TRUE(password_login(email, kNewPassword));
}

TEST_F(PasswordRecoveryTest, ANewRecoveryCodeWhoseReplyIsLostIsSentAgainAndShown) {
  const std::string email = "nieuw@voorbeeld.nl";
  const std::string old_code = enrol_this_device(email, true);
  app_.view("instellingen");
  ASSERT_EQ(app_.view("nieuwe_herstelcode")["screen"], "nieuwe_herstelcode_code");
  // Cleared before the command so that the bodies counted below come from this step alone.
  app_.driver().clear_request_log();
  drop_next_reply("/api/v1/auth/recovery-code");
  Json model = app_.view("nieuwe_herstelcode_code", {{"code", app_.totp_code(email)}});
  ASSERT_EQ(model["screen"], "herstel_tonen") << model["message"];
  std::vector<std::string> bodies;
  for (const Json& request : app_.driver().request_log()) {
    // Equal body hashes mean that the repeat carries the same content. The code shown to the user
    // then fits what the server stored, whichever of the two requests it acted on.
    if (request["path"] == "/api/v1/auth/recovery-code") bodies.push_back(request["body_blake3"].get<std::string>());
  }
  // The request whose answer was lost and one repeat, no more.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]) << "the identical request sent again";
  const std::string new_code(core::text_of(*app_.flow().recovery_code));
  EXPECT_TRUE(recovery_code_works(email, new_code));
  EXPECT_FALSE(recovery_code_works(email, old_code));
}

TEST_F(PasswordRecoveryTest, RecoveryAndNewCodeCommandsOutOfTurnOnlySayWhy) {
  const std::string not_now = "Dat kan nu nog niet. Begin opnieuw.";
  const std::string too_long = "Dat is te lang. Kijk of je het goede hebt getypt of geplakt.";
  // The length is checked before the turn: no recovery is open here, yet the long address is what
  // gets reported. The same command with short fields gives the other text.
  EXPECT_EQ(app_.view("herstel_beginnen", {{"adres", std::string(1025, 'a')}, {"herstelcode", ""}})["message"],
            too_long);
  EXPECT_EQ(app_.view("herstel_beginnen", {{"adres", "a@voorbeeld.nl"}, {"herstelcode", ""}})["message"], not_now);
  EXPECT_EQ(app_.view("herstel_bevestigen", {{"code", "12345678"}})["message"], not_now);
  // The empty repeat is not mentioned, so the turn is checked before the passwords are compared.
  EXPECT_EQ(app_.view("herstel_wachtwoord", {{"nieuw", std::string(kNewPassword)}, {"herhaal", ""}})["message"],
            not_now);
  app_.view("kies_inloggen");
  app_.view("kies_herstel");
  // An address of spaces alone is empty once trimmed.
  EXPECT_EQ(app_.view("herstel_beginnen", {{"adres", "   "}, {"herstelcode", "x"}})["message"], "Vul alle velden in.");
  EXPECT_EQ(app_.view("herstel_bevestigen", {{"code", "12345678"}})["message"], not_now) << "no recovery started";

  // Starts from a new flow, as the old one is halfway through a recovery, and then signs it in by
  // hand.
  app_.flow() = new_flow_state(app_.paths(), "werkplek", app_.server().address());
  app_.flow().signed_in = true;
  app_.flow().phase = Phase::status;
  EXPECT_EQ(app_.view("nieuwe_herstelcode")["screen"], "status") << "only from the settings";
  app_.view("instellingen");
  EXPECT_EQ(app_.view("nieuwe_herstelcode")["screen"], "nieuwe_herstelcode_code");
  EXPECT_EQ(app_.view("nieuwe_herstelcode_code", {{"code", "12345"}})["message"],
            "Typ de 6 cijfers uit je telefoonapp.");
  EXPECT_EQ(app_.view("nieuwe_herstelcode_code", {{"code", "123a56"}})["message"],
            "Typ de 6 cijfers uit je telefoonapp.");
  // 27 spaces and 6 digits make 33 characters. Trimmed, this would be a well-formed code, so the
  // length is checked on the text as typed.
  EXPECT_EQ(app_.view("nieuwe_herstelcode_code", {{"code", std::string(27, ' ') + "123456"}})["message"], too_long);
  // The log is never cleared in this test and nobody is enrolled, so an empty log shows that all
  // these refusals were made locally.
  EXPECT_TRUE(app_.driver().request_log().empty());
}

TEST_F(PasswordRecoveryTest, ANewRecoveryCodeWithoutTheKeyFileAsksToLogInAgain) {
  const std::string email = "sleutel@voorbeeld.nl";
  enrol_this_device(email, true);
  app_.view("instellingen");
  app_.view("nieuwe_herstelcode");
  // Removed after the page was opened, so the loss is only noticed when the code is sent. The code
  // is correct, which leaves the key as the only cause of the message.
  std::filesystem::remove(app_.paths().data_dir / "kek.dpapi");
  app_.driver().clear_request_log();
  Json model = app_.view("nieuwe_herstelcode_code", {{"code", app_.totp_code(email)}});
  EXPECT_EQ(model["message"], "Dat duurde te lang. Begin opnieuw met inloggen.") << "not read as a wrong code";
  EXPECT_EQ(model["screen"], "nieuwe_herstelcode_code");
  // The key is needed before anything is sent, so the server never sees this attempt.
  EXPECT_TRUE(app_.driver().request_log().empty());
}

}  // namespace
}  // namespace lockwren::app::testing::password_recovery_test
