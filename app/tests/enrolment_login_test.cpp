// Enrolment from an invitation and login, through the page commands, end to
// end against the loopback server.
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <lockwren/app/copied_code.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/flow_steps.hpp>
#include <lockwren/app/login_steps.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/password_change.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/account/session_renewal.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/platform/clipboard.hpp>

#include "signed_in_device.hpp"
#include "test_app.hpp"

namespace lockwren::app::testing::enrolment_login_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by the enrolments and by the logins that should succeed. At 27 characters it clears the
// minimum of 10 that the password screen asks for.
constexpr const char* kPassword = "correct paard batterij niet";
// The login's text for a refused code. The first confirmation of an enrolment answers with a
// longer text that points to a new QR code, so the two are not interchangeable in these tests.
constexpr const char* kWrongCodeText = "Die code klopte niet. Wacht op de volgende code en probeer het opnieuw.";

// A code the authenticator cannot show now: the current one with its last
// digit changed.
std::string other_code(const std::string& code) {
  // 123456 becomes 123450 and 123450 becomes 123451. Length and digits stay as they should be, so
  // the code gets past the form check that stops "12345" and is refused for its value. The code
  // must not be empty, because back() needs a last character.
  std::string wrong = code;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  return wrong;
}

// The server takes a code twice within its step, so one device can enrol and
// log in again within the same 30 seconds.
void allow_code_reuse(TestApp& app) { app.driver().control("/_test/settings", {{"totp_replay_check", false}}); }

// The enrolment through the commands up to the recovery code on screen.
json enrol_to_recovery_code(TestApp& app, const std::string& email) {
  // The checks here are EXPECT and not ASSERT, since a fatal gtest assertion can't be used in a
  // function that returns a value. After a failed step the rest still runs, and the dumped model
  // shows which screen came instead.
  EXPECT_EQ(app.view("kies_aanmelden")["screen"], "uitnodiging");
  // The spaces, angle brackets and newline imitate a link pasted out of a mail, so every enrolment
  // through this helper also relies on them being stripped.
  json model = app.view("uitnodiging_lezen", {{"link", "  <" + app.invitation_link(email) + ">\n"}});
  EXPECT_EQ(model["screen"], "wachtwoord") << model.dump();
  model = app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}});
  EXPECT_EQ(model["screen"], "code_app") << model.dump();
  EXPECT_TRUE(model["qr_svg"].is_string()) << model.dump();
  model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "herstel_tonen") << model.dump();
  // The caller needs this model later: the check screen names positions only, and the groups
  // themselves are taken from here.
  return model;
}

// The two groups the check screen asks for, typed back from the shown code.
json typed_groups(const json& shown, const json& check) {
  json answers = json::array();
  for (const auto& position : check["challenge"]) {
    // Positions on screen count from 1 and the array from 0: a challenge of 2 and 5 picks the
    // elements 1 and 4. The answers keep the order in which the challenge lists them.
    answers.push_back(shown["recovery_groups"][position.get<std::size_t>() - 1]);
  }
  return answers;
}

// Takes an account all the way to the status screen. It leaves a profile, a key and a device mark
// on disk and one engine start on the host's counter, which later checks of that counter must
// include or reset. A test that logs in afterwards calls allow_code_reuse first, because the code
// confirmed here may still be the current one.
void enrol(TestApp& app, const std::string& email) {
  const json shown = enrol_to_recovery_code(app, email);
  const json check = app.view("herstelcode_verder");
  EXPECT_EQ(app.view("herstelcode_controleren", {{"antwoorden", typed_groups(shown, check)}})["screen"], "aangemeld");
  EXPECT_EQ(app.view("klaar")["screen"], "status");
}

// This system as a device that has not logged in: its data directory moved
// out of the way and the flow as the program starts it.
void become_new_device(TestApp& app) {
  // The target name is fixed, so after an enrolment this works once per TestApp: a second rename
  // would meet a folder with files in it and throw.
  fs::rename(app.paths().data_dir, app.paths().data_dir.parent_path() / "eerder-apparaat");
  fs::create_directories(app.paths().tmp);
  // The right-hand side is evaluated first, so the address is read out of the old flow before the
  // assignment replaces it. The new flow thus talks to the same loopback server, but keeps no
  // password, login or enrolment from before.
  app.flow() = new_flow_state(app.paths(), "tweede", *app.flow().server_address);
}

// This system's own profile without its key, as after a lost "kek.dpapi".
void lose_key(TestApp& app) {
  // Removing a file that is not there is no error. The profile and the device mark are left alone,
  // and the flow is rebuilt afterwards so that nothing held in memory stands in for the missing
  // key.
  fs::remove(app.paths().data_dir / "kek.dpapi");
  app.flow() = new_flow_state(app.paths(), "werkplek", *app.flow().server_address);
}

// Runs one task on the app's runtime and waits for its result.
template <class T>
T run_on(TestApp& app, boost::asio::awaitable<T> task) {
  // Bridges the coroutine to the test thread: the coroutine fills the promise and the test blocks
  // on its future. Call it from the test thread, not from the runtime's own, which has to stay
  // free to run the task.
  std::promise<T> done;
  auto future = done.get_future();
  // The task comes in as a parameter and not as a capture, so it is moved into the coroutine's own
  // frame. The promise is passed by reference and belongs to the caller, which stays blocked until
  // a result is set.
  auto body = [](std::promise<T>& into, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    into.set_value(co_await std::move(t));
  };
  boost::asio::co_spawn(app.runtime().io_context(), body(done, std::move(task)), [](std::exception_ptr) {});
  return future.get();
}

// Another device changes the account's password; this device's profile
// stays sealed under the old one.
void change_password_elsewhere(TestApp& app, const std::string& email, const std::string& old_password,
                               const std::string& new_password) {
  namespace account = client::account;
  // Plays the other device with this device's own profile and key, so both must still be on disk:
  // call it before lose_key. It needs a valid code too, and therefore code reuse when the
  // enrolment has just used one.
  const fs::path data = app.paths().data_dir;
  auto profile = client::read_profile(data);
  // Two questions in one: whether the read succeeded, and whether there was a profile to read. A
  // fatal assertion leaves just this helper; the calling test carries on with its next line.
  ASSERT_TRUE(profile && *profile);
  auto kek = read_sealed_key(app.host().data_protection(), data, "kek.dpapi");
  ASSERT_TRUE(kek && *kek);
  auto secrets = client::open_profile_secrets(**profile, **kek);
  ASSERT_TRUE(secrets);
  // Derives the old and new authentication keys and wraps the account secret under the new
  // password. The work goes to the blocking pool, which keeps it off the thread that runs the
  // coroutines.
  auto rewrap = run_on(
      app, account::rewrap_password_on_pool(app.runtime().blocking_pool(), **profile, core::SecretString(old_password),
                                            core::SecretString(new_password)));
  ASSERT_TRUE(rewrap);
  // The change is sent over a session that has just been confirmed again with a code. The same
  // client is used for the reauthentication and for the request below.
  auto challenge = run_on(app, account::start_reauthentication(**profile, *secrets, **kek, data));
  ASSERT_TRUE(challenge);
  auto stepped = run_on(app, account::reauthenticate(challenge->client, challenge->challenge_token,
                                                     client::api::TotpCode{core::SecretString(app.totp_code(email))}));
  ASSERT_TRUE(stepped);
  // The body carries the old authentication key beside the new one, and no password. The binary
  // values are written as base64url because JSON strings can't hold raw bytes. The writer appends
  // to this string by reference, so it is complete only after end_object.
  std::string body;
  client::wire::JsonWriter out(body);
  out.begin_object();
  out.key("auth_key");
  client::wire::serialize_base64url(out, rewrap->old_auth_key.view());
  out.key("kdf_params");
  client::wire::serialize_base64url(out, rewrap->kdf_params);
  out.key("new_auth_key");
  client::wire::serialize_base64url(out, rewrap->new_auth_key.view());
  out.key("wrapped_account_secret");
  client::wire::serialize_base64url(out, rewrap->wrapped_account_secret);
  out.end_object();
  auto changed = run_on(
      app, challenge->client->send_request(client::api::Method::post, "/api/v1/auth/password/change", body));
  ASSERT_TRUE(changed);
}

// Binary mode prevents newline translation, so two profiles are compared byte for byte. A file
// that can't be opened gives an empty string and no error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the device mark as the server knows it. If it can't be read or is absent, the
// expectation fails and an empty string comes back, so nothing empty is dereferenced.
std::string writer_id_of(TestApp& app) {
  auto mark = load_device_secret(app.host().data_protection(), app.paths().data_dir);
  EXPECT_TRUE(mark && *mark);
  return mark && *mark ? **mark : std::string();
}

// The files, the engine start and the wiped secrets are checked while the recovery code is still
// on screen. The device is therefore complete before the user proves to have written the code
// down, and closing the enrolment adds no second start.
TEST(EnrolmentCommands, EnrolFromAnInvitationKeepsTheDeviceSecretsAndAsksForOneEngineStart) {
  TestApp app;
  const std::string email = "anna@example.org";
  const json shown = enrol_to_recovery_code(app, email);

  const fs::path data = app.paths().data_dir;
  for (const char* file : {"profiel.json", "kek.dpapi", "herstelcontrole.dpapi", "apparaat.dpapi"}) {
    EXPECT_TRUE(fs::exists(data / file)) << file;
  }
  EXPECT_EQ(app.host().starts, 1);
  EXPECT_EQ(shown["recovery_groups"].size(), shown["group_count"].get<std::size_t>());
  ASSERT_TRUE(app.flow().enrolment);
  EXPECT_FALSE(app.flow().enrolment->password) << "the chosen password is gone once the device is finished";
  EXPECT_FALSE(app.flow().enrolment->link_secret);
  EXPECT_FALSE(app.flow().totp_uri);

  // Copied for a minute; a wrong group keeps the check; the right ones end
  // the enrolment and take the code off the clipboard.
  json model = app.view("herstelcode_kopieren");
  EXPECT_EQ(model["hint"], "De code staat op het klembord en verdwijnt daar over een minuut.");
  std::string joined;
  // Groups AAAA and BBBB give "AAAA-BBBB". The dash is left out while the string is still empty,
  // so none leads the code. This is the exact text expected on the clipboard.
  for (const auto& group : shown["recovery_groups"]) joined += (joined.empty() ? "" : "-") + group.get<std::string>();
  EXPECT_EQ(app.host().clipboard->text(), joined);

  const json check = app.view("herstelcode_verder");
  EXPECT_EQ(check["screen"], "herstel_controleren");
  // Two answers, as many as the screen asks for, so it is their content that fails and not their
  // number.
  model = app.view("herstelcode_controleren", {{"antwoorden", {"ZZZZ", "ZZZZ"}}});
  EXPECT_EQ(model["screen"], "herstel_controleren");
  EXPECT_EQ(model["message"], "Dat klopt nog niet. Kijk nog eens op je papier.");
  // The answers are built from the check model fetched before the wrong attempt. They fit only if
  // that attempt left the challenge at the same positions.
  model = app.view("herstelcode_controleren", {{"antwoorden", typed_groups(shown, check)}});
  EXPECT_EQ(model["screen"], "aangemeld");
  // The clipboard is emptied as soon as the check succeeds, without waiting for the minute that
  // the hint mentions.
  EXPECT_EQ(app.host().clipboard->text(), "");
  EXPECT_FALSE(app.flow().recovery_code);
  EXPECT_EQ(app.flow().enrolment->completion, CompletionState::closed);
  EXPECT_EQ(app.view("klaar")["screen"], "status");
  EXPECT_EQ(app.host().starts, 1);
}

TEST(EnrolmentCommands, ReadingTheLinkMasksItAndRefusesWhatIsNoInvitation) {
  TestApp app;
  app.view("kies_aanmelden");
  const std::string address = app.server().address();
  ASSERT_TRUE(address.starts_with("http://"));
  // Eight bullets, whatever the length of the token, so the mask doesn't give that length away.
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

  json model = app.view("uitnodiging_lezen", {{"link", "(" + app.invitation_link("bo@example.org") + ")"}});
  EXPECT_EQ(model["screen"], "wachtwoord");
  EXPECT_EQ(model["link_mask"], address.substr(7) + "/uitnodiging#" + bullets) << "the http scheme is taken off too";
  EXPECT_EQ(model["invitation_email"], "bo@example.org");

  // A bare token reads as the link; its mask shows nothing of it.
  const std::string link = app.invitation_link("cas@example.org");
  // Everything after the '#' is the token. Without an address in front there is nothing to show
  // but the bullets.
  model = app.view("uitnodiging_lezen", {{"link", link.substr(link.find('#') + 1)}});
  EXPECT_EQ(model["link_mask"], bullets);
  EXPECT_EQ(model["invitation_email"], "cas@example.org");

  struct Case {
    std::string pasted;
    std::string message;
  };
  // The first input has nothing left once spaces and brackets are stripped, and the second is
  // reported as too long instead of as a bad invitation. The last two, with tokens of 4 and 43
  // characters, get one and the same text.
  const std::vector<Case> cases = {
      {" ( ) ", "Plak de link uit je uitnodiging."},
      {std::string(4097, 'a'), "Dat is te lang. Kijk of je het goede hebt getypt of geplakt."},
      {address + "/uitnodiging#AAAA",
       "Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of vraag om een nieuwe uitnodiging."},
      {address + "/uitnodiging#" + std::string(43, 'A'),
       "Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of vraag om een nieuwe uitnodiging."},
  };
  for (const Case& c : cases) {
    // All cases run in the same app after the invitation for cas was read, so each also proves
    // that a failure leaves that invitation in place.
    model = app.view("uitnodiging_lezen", {{"link", c.pasted}});
    EXPECT_EQ(model["message"], c.message) << c.pasted.substr(0, 60);
    EXPECT_EQ(model["invitation_email"], "cas@example.org") << "a failed read keeps the earlier one";
  }
}

TEST(EnrolmentCommands, TheInvitationsAddressIsCleanedLikeEveryServerText) {
  TestApp app;
  app.view("kies_aanmelden");
  const std::string link = app.invitation_link("dirk@example.org");
  // The link is made before this fault is set; the fault then replaces the server's lookup reply
  // with an address that holds a right-to-left override (U+202E) and a newline. Shown as they are,
  // these could reorder or break the text on screen.
  app.driver().control("/_test/faults", {{"path", "/api/v1/invitations/lookup"},
                                         {"action", "reply"},
                                         {"status", 200},
                                         {"json",
                                          {{"user_id", "0b5e3c1a-2d4f-4e6a-8b7c-9d0e1f2a3b4c"},
                                           {"email", "dirk\u202e@example.org\n"},
                                           {"role", "owner"}}}});
  const json model = app.view("uitnodiging_lezen", {{"link", link}});
  EXPECT_EQ(model["screen"], "wachtwoord") << model.dump();
  // One question mark per character, not per byte: U+202E takes three bytes in UTF-8 and still
  // becomes a single '?'.
  EXPECT_EQ(model["invitation_email"], "dirk?@example.org?");
}

TEST(EnrolmentCommands, AWrongFirstCodeShowsANewQrCode) {
  TestApp app;
  const std::string email = "eva@example.org";
  app.view("kies_aanmelden");
  app.view("uitnodiging_lezen", {{"link", app.invitation_link(email)}});
  // Both entries are equal, so the length is the one thing wrong: 4 characters where 10 are
  // needed.
  json model = app.view("wachtwoord_kiezen", {{"wachtwoord", "kort"}, {"herhaling", "kort"}});
  EXPECT_EQ(model["message"],
            "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed.");
  // The repeat differs by one trailing space. Passwords are compared exactly as typed, unlike
  // links and mail addresses, which are trimmed.
  model = app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", std::string(kPassword) + " "}});
  EXPECT_EQ(model["message"], "De twee wachtwoorden zijn niet gelijk.");
  model = app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}});
  ASSERT_EQ(model["screen"], "code_app");
  // Kept for the comparison after the wrong code: a different picture shows that a new secret was
  // handed out.
  const json first_qr = model["qr_svg"];

  model = app.view("code_app_bevestigen", {{"code", other_code(app.totp_code(email))}});
  EXPECT_EQ(model["screen"], "code_app");
  EXPECT_EQ(model["message"],
            "Die code klopte niet. Haal de vorige regel voor Lockwren weg uit je telefoonapp, scan deze nieuwe "
            "QR-code en typ de code die je dan ziet.");
  EXPECT_NE(model["qr_svg"], first_qr);
  // No account exists yet after a wrong first code, so this is a new attempt and not the finishing
  // of a half-done one.
  EXPECT_FALSE(model["resuming"].get<bool>());
  // The code is requested again after the failed try, because one computed for the first QR code
  // would not fit the secret that replaced it.
  model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "herstel_tonen") << model.dump();
  EXPECT_EQ(app.host().starts, 1);
}

TEST(LoginCommands, ASecondDeviceLogsInAfterAWrongCode) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "femke@example.org";
  enrol(app, email);
  become_new_device(app);
  // Clears the start that the enrolment counted, so the figures below belong to the login alone.
  app.host().starts = 0;

  EXPECT_EQ(app.view("kies_inloggen")["screen"], "inloggen");
  // The address is typed with spaces around it and with capitals. The spaces are dropped and the
  // capitals stay in what is shown, yet the login reaches the account enrolled in lower case.
  json model = app.view("inloggen", {{"adres", " Femke@Example.org "}, {"wachtwoord", "niet mijn wachtwoord"}});
  EXPECT_EQ(model["screen"], "inloggen");
  EXPECT_EQ(model["message"], "Dit wachtwoord klopt niet.");
  EXPECT_FALSE(app.flow().login->password) << "a refused password is typed again";

  model = app.view("inloggen", {{"adres", " Femke@Example.org "}, {"wachtwoord", kPassword}});
  ASSERT_EQ(model["screen"], "inlog_code") << model.dump();
  EXPECT_EQ(model["login_email"], "Femke@Example.org");

  const std::string code = app.totp_code(email);
  // Five digits are stopped with a request for six, a different text from the one for a
  // well-formed code that is wrong.
  model = app.view("inlog_code", {{"code", "12345"}});
  EXPECT_EQ(model["message"], "Typ de 6 cijfers uit je telefoonapp.");
  model = app.view("inlog_code", {{"code", other_code(code)}});
  EXPECT_EQ(model["screen"], "inlog_code");
  EXPECT_EQ(model["message"], kWrongCodeText);
  EXPECT_EQ(app.host().starts, 0);

  // Typed in two halves, 123456 as "123 456", the way authenticator apps often show it. The space
  // must not count against the code.
  model = app.view("inlog_code", {{"code", code.substr(0, 3) + " " + code.substr(3)}});
  EXPECT_EQ(model["screen"], "welkom_terug") << model.dump();
  ASSERT_TRUE(app.flow().status);
  EXPECT_EQ(app.flow().status->headline, "Lockwren wordt klaargezet");
  EXPECT_TRUE(app.flow().signed_in);
  EXPECT_EQ(app.host().starts, 1);
  EXPECT_TRUE(fs::exists(app.paths().data_dir / "kek.dpapi"));
  EXPECT_NE(writer_id_of(app), "");
  // The login record remains after the welcome screen, so the test can look into it: the passwords
  // and the open attempt must be gone from it.
  const PendingLogin& login = *app.flow().login;
  EXPECT_FALSE(login.password);
  EXPECT_FALSE(login.previous_password);
  EXPECT_FALSE(login.attempt);
}

TEST(LoginCommands, ATakenDeviceGoesOnAsANewDeviceWithoutCallingTheRightCodeWrong) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "gijs@example.org";
  enrol(app, email);
  // Read before anything is revoked or moved, because the new login puts another mark in this
  // one's place.
  const std::string old_writer = writer_id_of(app);
  app.driver().control("/_test/devices/" + old_writer + "/revoke");
  lose_key(app);

  app.view("kies_inloggen");
  json model = app.view("inloggen", {{"adres", email}, {"wachtwoord", kPassword}});
  ASSERT_EQ(model["screen"], "inlog_code") << model.dump();
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "inlog_code") << "the step stays";
  // The code was right, so no error may appear. An absent message and a null one both count as
  // none; the explanation is in the hint instead.
  EXPECT_FALSE(model.contains("message") && model["message"].is_string()) << model.dump();
  EXPECT_EQ(model["hint"], std::string(kSetAsideHint));
  EXPECT_FALSE(fs::exists(app.paths().data_dir / "profiel.json")) << "the earlier data lies aside";

  // The second code finishes the login without the password being typed again. It may be the same
  // code as before, which is why reuse was allowed at the start.
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "welkom_terug") << model.dump();
  EXPECT_NE(writer_id_of(app), old_writer);
  EXPECT_EQ(app.host().starts, 2);  // the enrolment's and this login's
}

TEST(LoginCommands, AnotherAccountAfterASignOutSetsTheKeptProfileAsideAndOverwritesNothing) {
  TestApp app;
  allow_code_reuse(app);
  const std::string other = "joke@example.org";
  // This account has to exist at the server but not on this system. It is enrolled first and its
  // data moved away, after which piet's enrolment supplies the profile that the login will run
  // into.
  enrol(app, other);
  become_new_device(app);
  enrol(app, "piet@example.org");
  // Signed out: the profile and the device mark stay, the key goes.
  fs::remove(app.paths().data_dir / "herstelcontrole.dpapi");
  lose_key(app);
  // Taken before the login starts, as the reference for both comparisons at the end: the folder
  // set aside must match it and the new profile must not.
  const std::string kept = read_text(app.paths().data_dir / "profiel.json");

  app.view("kies_inloggen");
  json model = app.view("inloggen", {{"adres", other}, {"wachtwoord", kPassword}});
  ASSERT_EQ(model["screen"], "inlog_code") << model.dump();
  // The notice is already there at the password step. With a revoked device it comes after the
  // code, because there the account is the same and the profile alone shows no conflict.
  EXPECT_EQ(model["hint"], std::string(kSetAsideHint));
  model = app.view("inlog_code", {{"code", app.totp_code(other)}});
  EXPECT_EQ(model["screen"], "welkom_terug") << model.dump();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(app.paths().data_dir.parent_path())) {
    if (entry.path().filename().string().starts_with(client::account::kSetAsidePrefix)) aside.push_back(entry.path());
  }
  // Fatal, because the next line opens the first element. The folder left by become_new_device
  // lies in the same parent but must not be counted.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0] / "profiel.json"), kept) << "the earlier account's profile is kept whole";
  EXPECT_NE(read_text(app.paths().data_dir / "profiel.json"), kept);
}

TEST(LoginCommands, ALapsedSessionAtTheCodeStepIsNotCalledAWrongCode) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "hanna@example.org";
  enrol(app, email);
  become_new_device(app);
  app.view("kies_inloggen");
  ASSERT_EQ(app.view("inloggen", {{"adres", email}, {"wachtwoord", kPassword}})["screen"], "inlog_code");

  // The code is taken, then the device registration finds the session gone.
  app.driver().control("/_test/faults", {{"path", "/api/v1/auth/device"},
                                         {"action", "reply"},
                                         {"times", 1},
                                         {"status", 401},
                                         {"json", {{"error", "unauthorized"}, {"message", "verlopen"}}}});
  json model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "inlog_code");
  // The expected text comes from the same function that supplies the app's error texts, so a
  // change of wording doesn't break the test. The check after it makes sure this text isn't the
  // wrong-code one.
  EXPECT_EQ(model["message"], client::account::user_error_text({client::account::FfiError::Kind::not_logged_in}));
  EXPECT_NE(model["message"], kWrongCodeText);

  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "welkom_terug") << "a fresh challenge was ready: " << model.dump();
}

TEST(LoginCommands, SecretsThatCannotBeKeptDoNotReadAsAWrongCode) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "ivo@example.org";
  enrol(app, email);
  become_new_device(app);
  app.view("kies_inloggen");
  ASSERT_EQ(app.view("inloggen", {{"adres", email}, {"wachtwoord", kPassword}})["screen"], "inlog_code");

  // The key file's temporary name is taken by a directory: it cannot be written.
  fs::create_directories(app.paths().data_dir / "kek.dpapi.nieuw" / "bezet");
  json model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "inlog_code");
  EXPECT_EQ(model["message"], client::account::user_error_text(client::account::ffi_storage_error("io")));
  EXPECT_EQ(app.host().starts, 1) << "only the enrolment's";

  // The used session serves no second code: a fresh password step runs and
  // the next code completes the login.
  fs::remove_all(app.paths().data_dir / "kek.dpapi.nieuw");
  // This code is correct and still gets the wrong-code text, as it is spent on the used session.
  // After the lapsed session in the test before, one more code was enough; here it takes two.
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "inlog_code");
  EXPECT_EQ(model["message"], kWrongCodeText);
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "welkom_terug") << model.dump();
  EXPECT_EQ(app.host().starts, 2);
}

TEST(EnrolmentCommands, AHalfDoneEnrolmentIsFinishedWithOneMoreCode) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "joop@example.org";
  app.view("kies_aanmelden");
  app.view("uitnodiging_lezen", {{"link", app.invitation_link(email)}});
  ASSERT_EQ(app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}})["screen"], "code_app");

  // The account is made at the server, but the key cannot be kept here.
  const fs::path blocked = app.paths().data_dir / "kek.dpapi.nieuw";
  // The obstacle is put up after the QR code is shown and before the code is sent, so the server's
  // part succeeds and the local storage fails.
  fs::create_directories(blocked / "bezet");
  json model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "code_app");
  // Resuming with no QR code: the account and its authenticator entry already exist, so the user
  // keeps the entry and is asked for one more code.
  EXPECT_TRUE(model["resuming"].get<bool>());
  EXPECT_TRUE(model["qr_svg"].is_null());
  EXPECT_EQ(model["message"], client::account::user_error_text(client::account::ffi_storage_error("io")));
  EXPECT_EQ(app.host().starts, 0);

  fs::remove_all(blocked);
  model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "herstel_tonen") << model.dump();
  EXPECT_TRUE(fs::exists(app.paths().data_dir / "kek.dpapi"));
  EXPECT_TRUE(fs::exists(app.paths().data_dir / "herstelcontrole.dpapi"));
  EXPECT_EQ(app.host().starts, 1);
  // The attempt and the password had to survive the storage failure to make finishing possible.
  // Once the device is complete, both are cleared.
  EXPECT_FALSE(app.flow().enrolment->attempt);
  EXPECT_FALSE(app.flow().enrolment->password);
}

TEST(EnrolmentCommands, ALostFinishReplyTurnsToTheRepeatConfirmationAndShowsTheRecoveryCode) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "wim@example.org";
  app.view("kies_aanmelden");
  app.view("uitnodiging_lezen", {{"link", app.invitation_link(email)}});
  ASSERT_EQ(app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}})["screen"], "code_app");
  // Copied into a string of its own, since the handle belongs to the flow and the steps below
  // change it. The last check compares the code on screen with this copy.
  const std::string recovery_code((*app.flow().enrolment->account_handle)->recovery_code);

  // The server makes the account, but its answer never arrives.
  app.driver().control(
      "/_test/faults",
      {{"method", "POST"}, {"path", "/api/v1/enroll/totp/finish"}, {"action", "handle_then_drop"}, {"times", 1}});
  json model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "code_app");
  EXPECT_EQ(model["message"], client::account::user_error_text({client::account::FfiError::Kind::offline}));
  // Three codes are needed in all. The first ends as offline and not resuming; the second finds
  // that the account exists and switches to resuming, with a hint and no error; the third
  // completes the device.
  EXPECT_FALSE(model["resuming"].get<bool>());

  model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "code_app");
  EXPECT_TRUE(model["resuming"].get<bool>()) << model.dump();
  EXPECT_TRUE(model["message"].is_null()) << model.dump();
  EXPECT_EQ(model["hint"],
            "Je account is aangemaakt, maar het afronden lukte niet helemaal. Laat nog één keer zien dat jij het "
            "bent, dan maakt Lockwren het af.");
  EXPECT_TRUE(model["qr_svg"].is_null());

  model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
  ASSERT_EQ(model["screen"], "herstel_tonen") << model.dump();
  std::string shown;
  for (const auto& group : model["recovery_groups"]) shown += (shown.empty() ? "" : "-") + group.get<std::string>();
  EXPECT_EQ(shown, recovery_code) << "the new account's own recovery code";
  EXPECT_EQ(app.host().starts, 1);
}

// Failures of the first confirmation that send no finish request, or whose
// refusal is read with prelogin, each with what the next code meets.
TEST(EnrolmentCommands, FirstConfirmationEdgesEndInANewSecretOrTheRepeatConfirmation) {
  // The function in each case disturbs the state between the QR code and the confirmation. The
  // rest says what the screen must then show, and whether it goes on as a new attempt or as a
  // resumed one.
  struct Case {
    std::string name;
    std::function<void(TestApp&)> before;
    std::string message;
    bool resuming;
  };
  const std::string new_secret_text =
      "Die code klopte niet. Haal de vorige regel voor Lockwren weg uit je telefoonapp, scan deze nieuwe QR-code en "
      "typ de code die je dan ziet.";
  const std::vector<Case> cases = {
      {"no registration kept",
       [](TestApp& app) { (*app.flow().enrolment->account_handle)->state->authenticator.reset(); }, new_secret_text,
       false},
      {"a profile of another account in the data directory",
       [](TestApp& app) {
         client::Profile profile;
         // The server and the address both differ from the enrolment's, so this profile belongs to
         // someone else's account and may not be overwritten.
         profile.server = "https://elders.example";
         profile.email = "ander@example.org";
         profile.kdf_params = core::Bytes(59, 1);
         profile.wrapped_account_secret = core::Bytes(154, 2);
         client::ProfileSecrets secrets;
         ASSERT_TRUE(client::write_profile(app.paths().data_dir, profile,
                                           core::Key32(core::system_random().array<32>()), secrets));
       },
       client::account::user_error_text({client::account::FfiError::Kind::other_account}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    const std::string email = "ria@example.org";
    app.view("kies_aanmelden");
    app.view("uitnodiging_lezen", {{"link", app.invitation_link(email)}});
    ASSERT_EQ(app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}})["screen"],
              "code_app");
    c.before(app);
    // Reading the invitation and choosing the password also send requests. Clearing the log here
    // leaves the confirmation's own requests for the loop below.
    app.driver().clear_request_log();
    json model = app.view("code_app_bevestigen", {{"code", app.totp_code(email)}});
    EXPECT_EQ(model["screen"], "code_app");
    EXPECT_EQ(model["message"], c.message) << model.dump();
    EXPECT_EQ(model["resuming"].get<bool>(), c.resuming);
    for (const auto& request : app.driver().request_log()) {
      EXPECT_NE(request["path"], "/api/v1/enroll/totp/finish") << "no finish request";
    }
  }
}

TEST(LoginCommands, APasswordChangedElsewhereAsksForThePreviousOne) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "kim@example.org";
  const std::string new_password = "een heel ander wachtwoord";
  enrol(app, email);
  // The order matters: the change opens the profile with the key that the next line deletes.
  change_password_elsewhere(app, email, kPassword, new_password);
  lose_key(app);
  const std::string old_text = client::account::user_error_text({client::account::FfiError::Kind::old_password_needed});

  app.view("kies_inloggen");
  // The server accepts the new password, but the profile on disk is still sealed under the old
  // one. The login therefore stops to ask for that one before it takes a code.
  json model = app.view("inloggen", {{"adres", email}, {"wachtwoord", new_password}});
  ASSERT_EQ(model["screen"], "vorig_wachtwoord") << model.dump();
  EXPECT_EQ(model["message"], old_text);
  // A code sent while the previous password is being asked for is turned away with a message, and
  // the login isn't lost: the next command carries on from the same step.
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["message"], "Dat kan nu nog niet. Begin opnieuw.");

  // A wrong previous password isn't noticed yet and the code screen appears as usual. It comes to
  // light after the code, which brings the question back.
  EXPECT_EQ(app.view("vorig_wachtwoord", {{"wachtwoord", "niet het vorige"}})["screen"], "inlog_code");
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "vorig_wachtwoord");
  EXPECT_EQ(model["message"], old_text);
  EXPECT_FALSE(app.flow().login->previous_password);
  ASSERT_TRUE(app.flow().login->attempt) << "the session waits for the right previous password";

  // The new password isn't typed again: the attempt kept above carries it through to the next
  // code.
  EXPECT_EQ(app.view("vorig_wachtwoord", {{"wachtwoord", kPassword}})["screen"], "inlog_code");
  model = app.view("inlog_code", {{"code", app.totp_code(email)}});
  EXPECT_EQ(model["screen"], "welkom_terug") << model.dump();
  EXPECT_FALSE(app.flow().login->previous_password);
  EXPECT_FALSE(app.flow().login->password);
}

// The folders beside the data directory whose names begin with prefix.
std::vector<fs::path> beside_data_dir(const TestApp& app, const std::string& prefix) {
  // Looks at the parent folder alone and not inside its entries. The order of a directory iterator
  // is unspecified, so callers check the size before they use the first element.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(app.paths().data_dir.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(LoginCommands, WithoutThePreviousPasswordThisSystemBecomesANewDeviceAndKeepsWhatWasUnsent) {
  struct Case {
    const char* name;
    int unsent;
  };
  // The same steps run twice. What differs is the queued work, which decides whether a separate
  // backup and a second sentence in the hint are expected.
  for (const Case& c : {Case{"nothing unsent", 0}, Case{"two changes unsent", 2}}) {
    SCOPED_TRACE(c.name);
    TestApp app;
    allow_code_reuse(app);
    const std::string email = "noor@example.org";
    const std::string new_password = "een heel ander wachtwoord";
    enrol(app, email);
    ASSERT_TRUE(queue_unsent_work(app, c.unsent));
    const std::optional<std::string> old_writer = app.host().local_files().read_writer_id();
    ASSERT_TRUE(old_writer);
    change_password_elsewhere(app, email, kPassword, new_password);
    // The engine found the session gone, as after a recovery elsewhere.
    apply_engine_status(app.flow(), SyncSummary{SyncSummary::Login{LoginReason::session_expired}}, "lockwren.nl");
    ASSERT_EQ(app.view("opnieuw_inloggen")["screen"], "inloggen");
    json model = app.view("inloggen", {{"adres", email}, {"wachtwoord", new_password}});
    ASSERT_EQ(model["screen"], "vorig_wachtwoord") << model.dump();
    EXPECT_TRUE(model["set_aside_question"].is_null());

    // Asks the question and does nothing else. Moving the data takes the separate command below,
    // so one click can't put a profile away.
    model = app.view("vorig_vergeten");
    EXPECT_EQ(model["screen"], "vorig_wachtwoord");
    EXPECT_EQ(model["set_aside_question"], std::string(kSetAsideQuestion));
    EXPECT_TRUE(model["message"].is_null());
    EXPECT_TRUE(beside_data_dir(app, "Lockwren-opzij-").empty()) << "nothing moves before the answer";

    model = app.view("vorig_opzijzetten");
    EXPECT_EQ(model["screen"], "inlog_code") << model.dump();
    EXPECT_TRUE(model["message"].is_null()) << model.dump();
    EXPECT_TRUE(model["set_aside_question"].is_null());
    const auto aside = beside_data_dir(app, "Lockwren-opzij-");
    ASSERT_EQ(aside.size(), 1U);
    // The profile and the state database move together, so the folder set aside is complete in
    // itself.
    EXPECT_TRUE(fs::is_regular_file(aside[0] / "profiel.json"));
    EXPECT_TRUE(fs::is_regular_file(aside[0] / "toestand.sqlite"));
    EXPECT_FALSE(fs::exists(app.paths().data_dir / "profiel.json"));
    const auto backups = beside_data_dir(app, "Lockwren-niet-verstuurd-");
    std::string hint(kSetAsideHint);
    // With two changes unsent there is one backup folder, and the hint reads kSetAsideHint, a
    // space and kUnsentBackupText. With none there is no backup folder and the hint is the first
    // sentence alone.
    if (c.unsent > 0) {
      ASSERT_EQ(backups.size(), 1U);
      EXPECT_TRUE(fs::is_regular_file(backups[0] / "toestand.sqlite"));
      hint += ' ';
      hint += kUnsentBackupText;
    } else {
      EXPECT_TRUE(backups.empty());
    }
    EXPECT_EQ(model["hint"], hint);

    // The session opened with the new password is still in use, so a code is enough to finish as a
    // new device.
    model = app.view("inlog_code", {{"code", app.totp_code(email)}});
    EXPECT_EQ(model["screen"], "welkom_terug") << model.dump();
    const std::optional<std::string> new_writer = app.host().local_files().read_writer_id();
    ASSERT_TRUE(new_writer);
    EXPECT_NE(*new_writer, *old_writer) << "a new device of the account";
    EXPECT_TRUE(app.flow().signed_in);
  }
}

TEST(LoginCommands, TheSetAsideQuestionComesOnlyOnThePreviousPasswordScreenAndGoesWithAnAnswer) {
  TestApp app;
  // Both commands come first without a login under way. They must leave the welcome screen and the
  // disk as they are.
  EXPECT_TRUE(app.view("vorig_vergeten")["set_aside_question"].is_null()) << "no login";
  EXPECT_EQ(app.view("vorig_opzijzetten")["screen"], "welkom");
  EXPECT_TRUE(beside_data_dir(app, "Lockwren-opzij-").empty());

  app.view("kies_inloggen");
  EXPECT_TRUE(app.view("vorig_vergeten")["set_aside_question"].is_null()) << "credentials step";
  // The step is set by hand, which spares this test an account, a password change and a server
  // login. It covers the question itself and not the road to it.
  app.flow().login->step = LoginStep::previous_password;
  // Even on the right screen the move needs the question to have been asked first. A missing hint
  // shows that nothing was set aside.
  EXPECT_TRUE(app.view("vorig_opzijzetten")["hint"].is_null()) << "not asked yet";
  EXPECT_TRUE(app.view("vorig_vergeten")["set_aside_question"].is_string());
  app.view("vorig_wachtwoord", {{"wachtwoord", "toch nog geweten"}});
  EXPECT_FALSE(app.flow().login->set_aside_question) << "typing the previous password answers it";
  EXPECT_TRUE(beside_data_dir(app, "Lockwren-opzij-").empty());
}

TEST(EnrolmentCommands, AnEarlierSignUpOnThisSystemIsOfferedOrSetAsideNeverLost) {
  TestApp app;
  allow_code_reuse(app);
  const std::string email = "lot@example.org";
  // Kept because the same link is pasted again later, when its invitation has been used.
  const std::string used_link = app.invitation_link(email);
  app.view("kies_aanmelden");
  app.view("uitnodiging_lezen", {{"link", used_link}});
  app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}});
  ASSERT_EQ(app.view("code_app_bevestigen", {{"code", app.totp_code(email)}})["screen"], "herstel_tonen");

  // A complete sign-in is on this system: a second account is refused.
  app.flow() = new_flow_state(app.paths(), "werkplek", *app.flow().server_address);
  app.view("kies_aanmelden");
  app.view("uitnodiging_lezen", {{"link", app.invitation_link("max@example.org")}});
  json model = app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}});
  EXPECT_EQ(model["message"], "Op dit systeem ben je al aangemeld.");
  EXPECT_EQ(model["screen"], "wachtwoord");

  // Without its key the sign-up is unfinished: its used link offers the login.
  lose_key(app);
  app.view("kies_aanmelden");
  // The server no longer accepts this link. The app recognises the case by the unfinished profile
  // on disk, names its address and offers the login in place of a plain refusal.
  model = app.view("uitnodiging_lezen", {{"link", used_link}});
  EXPECT_EQ(model["message"],
            "Deze uitnodiging is al gebruikt. Op dit systeem staat een aanmelding voor lot@example.org die nog niet af "
            "is. Log in met je wachtwoord en de code uit je telefoonapp om hem af te maken.");
  EXPECT_TRUE(model["offer_login"].get<bool>());
  EXPECT_EQ(model["unfinished_email"], "lot@example.org");

  // A new account instead: the unfinished one is set aside beside the data directory.
  const std::string other = "max@example.org";
  app.view("uitnodiging_lezen", {{"link", app.invitation_link(other)}});
  model = app.view("wachtwoord_kiezen", {{"wachtwoord", kPassword}, {"herhaling", kPassword}});
  EXPECT_EQ(model["screen"], "code_app") << model.dump();
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(app.paths().data_dir.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(client::account::kSetAsidePrefix)) {
      set_aside = fs::exists(entry.path() / "profiel.json");
    }
  }
  EXPECT_TRUE(set_aside);
  // The data directory must be free of the old profile before the new enrolment writes its own,
  // and the temporary folder must be there again for it.
  EXPECT_FALSE(fs::exists(app.paths().data_dir / "profiel.json"));
  EXPECT_TRUE(fs::is_directory(app.paths().tmp));
  EXPECT_EQ(app.view("code_app_bevestigen", {{"code", app.totp_code(other)}})["screen"], "herstel_tonen");
}

TEST(RecoveryCodeClipboard, OnlyTheLastCopyIsClearedAndNothingCopiedSince) {
  using std::chrono::milliseconds;
  // A bare io_context run by hand, with no app around it, so the test decides how long the timers
  // get.
  boost::asio::io_context io;
  auto clipboard = platform::memory_clipboard();
  const auto first = clipboard->set_text(core::SecretString("AAAA-BBBB-CCCC-DDDD-EEEE")).value();
  clear_copied_code_later(io, *clipboard, first, milliseconds(20));
  const auto second = clipboard->set_text(core::SecretString("FFFF-GGGG-HHHH-JJJJ-KKKK")).value();
  clear_copied_code_later(io, *clipboard, second, milliseconds(300));
  // Within these 150 ms the 20 ms timer of the first copy fires and the 300 ms timer of the second
  // doesn't. The first finds a newer copy on the clipboard and must leave it there.
  io.run_for(milliseconds(150));
  EXPECT_EQ(clipboard->text(), "FFFF-GGGG-HHHH-JJJJ-KKKK") << "the first copy's clearing finds a newer copy";
  io.restart();
  io.run();
  EXPECT_EQ(clipboard->text(), "");

  const auto third = clipboard->set_text(core::SecretString("MMMM-NNNN-PPPP-QQQQ-RRRR")).value();
  clear_copied_code_later(io, *clipboard, third, milliseconds(20));
  // Puts text on the clipboard as another program would. The timer for the third copy still fires,
  // but must see that the content is no longer its own.
  clipboard->copy_elsewhere("iets anders");
  // The previous run ended because no work was left, which stops the context. Without a restart
  // the next run would return at once, and the check below would pass without the timer having
  // fired.
  io.restart();
  io.run();
  EXPECT_EQ(clipboard->text(), "iets anders");
}

TEST(RecoveryCodeClipboard, ACopyTheDesktopRefusesSaysSoAndSchedulesNoClearing) {
  TestApp app;
  app.host().clipboard->copy_elsewhere("iets van eerder");
  // Refusal is switched on after the earlier text was placed, so that text is there to survive the
  // failed copy.
  app.host().clipboard->refuse_sets(true);
  const std::string email = "tom@example.org";
  enrol_to_recovery_code(app, email);
  json model = app.view("herstelcode_kopieren");
  EXPECT_EQ(model["hint"], "Kopiëren lukte niet. Schrijf de code over of druk hem af.");
  EXPECT_FALSE(app.host().copied_code) << "nothing to clear";
  EXPECT_EQ(app.host().clipboard->text(), "iets van eerder");
  // The recovery code is still on screen, so the same command can simply be repeated. This time
  // the copy is recorded, and there is something to clear later.
  app.host().clipboard->refuse_sets(false);
  model = app.view("herstelcode_kopieren");
  EXPECT_EQ(model["hint"], "De code staat op het klembord en verdwijnt daar over een minuut.");
  EXPECT_TRUE(app.host().copied_code);
}

}  // namespace
}  // namespace lockwren::app::testing::enrolment_login_test
