// Enrolment through an invitation, login with a second factor and the root
// folder, against the loopback server.
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/account/password_change.hpp>
#include <lockwren/client/account/profile_access.hpp>
#include <lockwren/client/account/profile_reload.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/recovery.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/account/session_renewal.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "../api/api_fixture.hpp"
#include "../tree/chain_support.hpp"

namespace lockwren::client::account::account_end_to_end_test {
namespace {

namespace ts = testserver::testing;
using tree::testing::RecordingSink;

// The password that enrol and login use. At 21 characters it is well past the ten that the
// invitation test below shows to be enough.
constexpr std::string_view kPassword = "paard batterij nietje";

// Gives each test its own server, runtime and directory, so faults, clock changes and failed
// attempts do not carry over to the next. A device is a subdirectory of dir_: two names act as two
// systems that share one server. The helpers build on each other: enrol makes the account and its
// first device, login adds or reopens a device, and load_root checks what that device can open.
class AccountTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use server_ without
  // checking it.
  void SetUp() override {
    auto s = ts::LoopbackServer::start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    dir_ = ts::fresh_temp_dir("lockwren-account");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ts::ServerDriver& driver() { return server_->driver(); }
  const std::string& address() const { return server_->address(); }
  boost::asio::thread_pool& pool() { return runtime_.blocking_pool(); }
  std::filesystem::path device_dir(const std::string& name) { return dir_ / name; }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks until the coroutine has its result, so a test reads as a plain sequence of steps.
    return api::testing::run(runtime_, std::move(task));
  }

  std::string invitation_link(const std::string& email) {
    auto invitation = driver().control("/_test/invitations", {{"email", email}});
    // The link carries the default server address although the requests go to the loopback one,
    // since the link's address is itself checked. The token follows the '#'. The newline imitates
    // pasted text, which the invitation code has to cope with.
    return std::string(kDefaultServerAddress) + "/uitnodiging#" + invitation["token"].get<std::string>() + "\n";
  }

  RootFolderArgs root_args() { return RootFolderArgs{tree::AskUser{}, sink_, false}; }

  // A whole enrolment on the device directory; the recovery code it showed.
  LoginOutcome enrol(const std::string& email, const std::string& device, std::string* recovery_code = nullptr) {
    // The order is fixed: accepting yields the pending enrolment, start_totp registers an
    // authenticator on it, and a code for that registration then finishes it into a profile on the
    // device directory.
    auto pending = run(accept_invitation(pool(), address(), core::SecretString(invitation_link(email)),
                                         core::SecretString(kPassword)));
    EXPECT_TRUE(pending) << pending.error().source;
    // gtest's ASSERT macros work only in functions that return void, so a helper with a result
    // records the failure with EXPECT and then throws to end the test.
    if (!pending) throw std::runtime_error("accept");
    if (recovery_code) *recovery_code = std::string((*pending)->recovery_code);
    auto uri = run(start_totp(*pending));
    EXPECT_TRUE(uri) << uri.error().source;
    // The blanks around the code are deliberate: each test that enrols also shows that the code is
    // trimmed.
    auto outcome = run(finish_totp_enrollment(*pending, " " + driver().totp_code(email) + "\n", "Laptop",
                                              device_dir(device), root_args()));
    EXPECT_TRUE(outcome) << outcome.error().source;
    if (!outcome) throw std::runtime_error("finish");
    return std::move(*outcome);
  }

  // The first half of a login. The device string serves twice, as the directory and as the name
  // given to start_login. A failure comes back to the caller, as many tests expect one.
  AccountResult<PendingLogin> password_step(const std::string& email, std::string_view password,
                                            const std::string& device) {
    return run(start_login(pool(), address(), device_dir(device), email, core::SecretString(password), device));
  }

  AccountResult<LoginOutcome> login(const std::string& email, const std::string& device) {
    return login_with(email, kPassword, device);
  }
  // A whole login. A failure of the password step is handed on unchanged, and the code is drawn
  // only once that step has succeeded, so a refused password uses up no code.
  AccountResult<LoginOutcome> login_with(const std::string& email, std::string_view password,
                                         const std::string& device) {
    auto pending = password_step(email, password, device);
    if (!pending) return tl::unexpected(std::move(pending.error()));
    api::SecondFactorAnswer answer = api::TotpCode{core::SecretString(driver().totp_code(email))};
    return run(login_second_factor(std::move(answer), std::move(*pending), root_args()));
  }

  // The root folder as this device sees it, loaded and verified.
  tree::UnitView load_root(const std::string& device, const LoginOutcome& outcome) {
    // Puts together from the stored profile and the outcome's key what a running client holds: the
    // secrets, the account secret and the ids. The device must therefore have been enrolled or
    // logged in before, and a key that does not fit the profile shows up here.
    auto profile = read_profile(device_dir(device));
    EXPECT_TRUE(profile && *profile);
    auto unlocked = open_profile_secrets(**profile, outcome.kek);
    EXPECT_TRUE(unlocked);
    UnlockedProfile opened;
    opened.secrets = *unlocked;
    auto secret = core::open_account_secret((*profile)->wrapped_account_secret, outcome.user_id, outcome.kek);
    EXPECT_TRUE(secret);
    opened.account_secret = *secret;
    opened.user_id = outcome.user_id;
    opened.writer_id = outcome.writer_id;
    auto account = account_context_of(opened);
    EXPECT_TRUE(account);
    // The access token comes from the profile and not from the outcome, so a successful load also
    // shows that the stored token works.
    auto api = api::new_api_client(address(), std::string_view(unlocked->access_token));
    EXPECT_TRUE(api);
    // A sink of its own keeps what this load reports out of sink_, whose notices a test searches.
    RecordingSink sink;
    auto view = run(tree::load_folder(tree::AskUser{}, **api, *account, sink, outcome.root_folder));
    EXPECT_TRUE(view) << view.error();
    return std::move(*view);
  }

  // The password change at the server after a step-up, with the rewrap's keys.
  api::ApiResult<void> change_password_at_server(const std::string& device, const LoginOutcome& outcome,
                                                 const PasswordRewrap& rewrap) {
    // Reads the profile again and opens it with the outcome's key, so it must run before the
    // profile is re-keyed.
    auto profile = read_profile(device_dir(device));
    EXPECT_TRUE(profile && *profile);
    auto secrets = open_profile_secrets(**profile, outcome.kek);
    EXPECT_TRUE(secrets);
    auto challenge = run(start_reauthentication(**profile, *secrets, outcome.kek, device_dir(device)));
    EXPECT_TRUE(challenge) << challenge.error().source;
    auto stepped = run(reauthenticate(challenge->client, challenge->challenge_token,
                                      api::TotpCode{core::SecretString(driver().totp_code(outcome.email))}));
    EXPECT_TRUE(stepped) << stepped.error().source;
    std::string body;
    wire::JsonWriter out(body);
    out.begin_object();
    out.key("auth_key");
    // The old key shows that the old password is known; the new key, the new parameters and the
    // newly wrapped secret go in the same request, so the server never holds a mix of old and new.
    wire::serialize_base64url(out, rewrap.old_auth_key.view());
    out.key("kdf_params");
    wire::serialize_base64url(out, rewrap.kdf_params);
    out.key("new_auth_key");
    wire::serialize_base64url(out, rewrap.new_auth_key.view());
    out.key("wrapped_account_secret");
    wire::serialize_base64url(out, rewrap.wrapped_account_secret);
    out.end_object();
    // Goes through the client that answered the challenge, because the step-up was made with that
    // one; a fresh client would not have it.
    return run(challenge->client->send_request(api::Method::post, "/api/v1/auth/password/change", body));
  }

  // Declared first and so destroyed last, after the server and the sink that its work may still
  // use.
  Runtime runtime_{Runtime::Options{2, 2}};
  std::unique_ptr<ts::LoopbackServer> server_;
  std::filesystem::path dir_;
  // Shared by every root_args() of a test, so the notices of all its enrolments and logins gather
  // in one place.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Takes each step by hand instead of through enrol, so that the state between the steps can be
// checked.
TEST_F(AccountTest, AnInvitationIsLookedUpAcceptedAndEnrolledIntoARootFolderWrittenByThisDevice) {
  const std::string email = "anna@voorbeeld.nl";
  const std::string link = invitation_link(email);
  auto token = token_from_invitation_link(link);
  // The lookup sends the bare token, which is cut out of the whole link first.
  ASSERT_TRUE(token);
  auto info = run(lookup_invitation(address(), *token));
  ASSERT_TRUE(info) << info.error().source;
  EXPECT_EQ(info->email, email);

  auto pending = run(accept_invitation(pool(), address(), core::SecretString(link), core::SecretString(kPassword)));
  ASSERT_TRUE(pending) << pending.error().source;
  const std::string code((*pending)->recovery_code);
  ASSERT_EQ(code.size(), core::kRecoveryCodeTextSize);
  {
    // The reference lives in a block of its own because finishing the enrolment drops this state;
    // used after that, it would dangle.
    auto& state = *(*pending)->state;
    auto decoded = core::decode_recovery_code(code);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, state.recovery_secret);
    // The tag is worked out again from both secrets, so it fails if the code shown and the secrets
    // kept do not belong together.
    EXPECT_EQ((*pending)->check_tag, recovery_check_tag(state.account_secret, state.recovery_secret));
    EXPECT_EQ(state.user_id, info->user_id);
  }
  auto uri = run(start_totp(*pending));
  ASSERT_TRUE(uri) << uri.error().source;
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(uri->rfind("otpauth://totp/", 0), 0u) << *uri;

  auto outcome = run(
      finish_totp_enrollment(*pending, driver().totp_code(email), "Laptop", device_dir("a"), root_args()));
  ASSERT_TRUE(outcome) << outcome.error().source;
  EXPECT_TRUE(outcome->new_device);
  EXPECT_FALSE((*pending)->state) << "the finished enrolment keeps no secrets";

  // A step on a finished enrolment must answer enrollment_spent and not reach for the state that
  // is gone.
  auto again = run(start_totp(*pending));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.kind(), AccountError::Kind::enrollment_spent);

  // From here on the checks use what was written: the root folder as loaded from the server and
  // the profile as read from disk.
  const tree::UnitView root = load_root("a", *outcome);
  ASSERT_TRUE(root.root_node);
  EXPECT_EQ(root.nodes.at(*root.root_node).meta.name, "Lockwren");
  EXPECT_TRUE(root.state.writers.contains({outcome->user_id, outcome->writer_id}));
  auto profile = read_profile(device_dir("a"));
  ASSERT_TRUE(profile && *profile);
  auto secrets = open_profile_secrets(**profile, outcome->kek);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->root_folder, outcome->root_folder);
  // A new profile pins exactly one account, its own, already confirmed and with its address.
  ASSERT_EQ(secrets->pins.size(), 1u);
  EXPECT_TRUE(secrets->pins.at(outcome->user_id).confirmed);
  EXPECT_EQ(secrets->pins.at(outcome->user_id).email, email);
}

TEST_F(AccountTest, ASecondDeviceLogsInFindsTheRootFolderAndBecomesAWriter) {
  const std::string email = "bert@voorbeeld.nl";
  const LoginOutcome first = enrol(email, "a");

  // Directory "b" holds no profile yet, so the login makes a new device: another writer, but the
  // same root folder.
  auto second = login(email, "b");
  ASSERT_TRUE(second) << second.error().source;
  EXPECT_TRUE(second->new_device);
  EXPECT_EQ(second->root_folder, first.root_folder);
  EXPECT_NE(second->writer_id, first.writer_id);
  const tree::UnitView root = load_root("b", *second);
  EXPECT_TRUE(root.state.writers.contains({second->user_id, second->writer_id}));
  // The first device must stay a writer; adding one may not push out the other.
  EXPECT_TRUE(root.state.writers.contains({first.user_id, first.writer_id}));
  // The notice comes from the login, which was handed sink_ through root_args(); load_root reports
  // to a sink of its own.
  EXPECT_NE(std::find(sink_->notices.begin(), sink_->notices.end(), "Dit apparaat is nu schrijver in Lockwren."),
            sink_->notices.end());

  // The known device opens its profile and keeps its writer.
  auto known = login(email, "a");
  ASSERT_TRUE(known) << known.error().source;
  EXPECT_FALSE(known->new_device);
  EXPECT_EQ(known->writer_id, first.writer_id);
  EXPECT_EQ(known->root_folder, first.root_folder);
}

// A stored profile decides before the server is asked: another login's
// profile sends nothing, a password it proves wrong sends only prelogin, and
// a refusal of a password it proved right is the server's "unauthorized".
TEST_F(AccountTest, APasswordStepAgainstAStoredProfileAsksTheServerOnlyWhenItMust) {
  const std::string email = "kees@voorbeeld.nl";
  enrol(email, "a");
  // Kept to compare with after each case, since no refusal may change the file.
  auto before = read_profile(device_dir("a"));
  ASSERT_TRUE(before && *before);
  std::string other_server = address();
  other_server.replace(other_server.find("127.0.0.1"), 9, "localhost");
  // fault runs before the step and may plant a faulty answer; paths lists the requests the step
  // may send, in order, with an empty list for none at all.
  struct Case {
    std::string name;
    std::string server;
    std::string email;
    std::string password;
    std::function<void()> fault;
    AccountError error;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"another address",
       address(),
       "ander@voorbeeld.nl",
       std::string(kPassword),
       [] {},
       AccountError::Kind::other_account,
       {}},
      {"another server", other_server, email, std::string(kPassword), [] {}, AccountError::Kind::other_account, {}},
      {"a password the profile proves wrong",
       address(),
       email,
       "niet het wachtwoord",
       [] {},
       AccountError::Kind::wrong_password,
       {"/api/v1/auth/prelogin"}},
      {"the right password refused",
       address(),
       email,
       std::string(kPassword),
       [&] {
         // Answers one password request with a 401. The password is right and the profile confirms
         // it, so the refusal can come only from the server and must not be reported as a wrong
         // password.
         driver().control("/_test/faults", {{"method", "POST"},
                                            {"path", "/api/v1/auth/password"},
                                            {"times", 1},
                                            {"action", "reply"},
                                            {"status", 401},
                                            {"json", {{"error", "unauthorized"}, {"message", "x"}}}});
       },
       AccountError::server("unauthorized"),
       {"/api/v1/auth/prelogin", "/api/v1/auth/password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    // Cleared after the fault is planted and just before the step, so that the log holds this
    // step's requests.
    driver().clear_request_log();
    auto step = run(start_login(pool(), c.server, device_dir("a"), c.email, core::SecretString(c.password), "a"));
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().error, c.error);
    if (c.error.kind() == AccountError::Kind::other_account) {
      // This refusal has to read the same in the client's text and in the error passed over the
      // FFI, so both are checked.
      EXPECT_EQ(client_error_text(step.error().source),
                "Dit profiel hoort bij een ander account of een andere server.");
      EXPECT_EQ(ffi_error_from_account(step.error()).kind, FfiError::Kind::other_account);
    }
    std::vector<std::string> sent;
    for (const auto& request : driver().request_log()) sent.push_back(request["path"].get<std::string>());
    // Compares the whole list, so a request too many or in another order fails as well as one that
    // is missing.
    EXPECT_EQ(sent, c.paths);
    auto after = read_profile(device_dir("a"));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, **before) << "the stored profile is left as it was";
  }
  // Built by hand to check the mapping alone: the server's "unauthorized" becomes not_logged_in
  // for the FFI.
  auto refused = AccountFailure{AccountError::server("unauthorized"), ClientError::Refused{""}};
  EXPECT_EQ(ffi_error_from_account(refused).kind, FfiError::Kind::not_logged_in);
}

// The first confirmation sends nothing when this system holds a profile or no
// registration is kept; after a lost answer a refusal is read with prelogin.
TEST_F(AccountTest, TheFirstConfirmationsEdgesAreDecidedBeforeOrAfterTheRequest) {
  const std::string email = "lies@voorbeeld.nl";
  // Another account fills directory "bezet", so that a later attempt finds a profile in its way.
  enrol("al@voorbeeld.nl", "bezet");
  auto pending = run(
      accept_invitation(pool(), address(), core::SecretString(invitation_link(email)), core::SecretString(kPassword)));
  ASSERT_TRUE(pending) << pending.error().source;
  // A function and not a stored value, since the code changes with time and is needed more than
  // once.
  auto code = [&] { return driver().totp_code(email); };

  driver().clear_request_log();
  // start_totp has not run yet, so there is no registration to check a code against; the answer is
  // wrong_code without a request.
  auto no_registration = run(finish_totp_enrollment(*pending, "123456", "Laptop", device_dir("a"), root_args()));
  ASSERT_FALSE(no_registration);
  EXPECT_EQ(no_registration.error().error.kind(), AccountError::Kind::wrong_code);
  EXPECT_TRUE(driver().request_log().empty());

  ASSERT_TRUE(run(start_totp(*pending)));
  driver().clear_request_log();
  // The code is right and a registration exists, but the directory is taken. The attempt stops
  // before the request and so leaves the registration usable for the next attempt.
  auto profile_there = run(finish_totp_enrollment(*pending, code(), "Laptop", device_dir("bezet"), root_args()));
  ASSERT_FALSE(profile_there);
  EXPECT_EQ(profile_there.error().error.kind(), AccountError::Kind::other_account);
  EXPECT_TRUE(driver().request_log().empty());

  // This code does reach the server. A refusal there voids the registration but not the enrolment:
  // the state stays and only its authenticator goes, which is why start_totp runs again below.
  auto wrong = run(finish_totp_enrollment(*pending, "000000", "Laptop", device_dir("a"), root_args()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error.kind(), AccountError::Kind::wrong_code);
  ASSERT_TRUE((*pending)->state);
  EXPECT_FALSE((*pending)->state->authenticator) << "the voided registration is dropped";

  ASSERT_TRUE(run(start_totp(*pending)));
  // The calls below can draw the same code within one time step. With the replay check off, a
  // refusal has to come from the spent enrolment and not from a reused code.
  driver().control("/_test/settings", {{"totp_replay_check", false}});
  // The server carries out one finish request and then drops its answer, so the client cannot know
  // whether the account was made.
  driver().control(
      "/_test/faults",
      {{"method", "POST"}, {"path", "/api/v1/enroll/totp/finish"}, {"times", 1}, {"action", "handle_then_drop"}});
  auto lost = run(finish_totp_enrollment(*pending, code(), "Laptop", device_dir("a"), root_args()));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error.kind(), AccountError::Kind::offline);
  // The state is kept and marked as uncertain, because the next refusal has to be read differently
  // from that of a first attempt.
  EXPECT_TRUE((*pending)->state->completion_uncertain);
  // The same enrolment once more: the server has already completed it, so this attempt ends as
  // spent instead of as a wrong code, and only now are the secrets dropped.
  auto spent = run(finish_totp_enrollment(*pending, code(), "Laptop", device_dir("a"), root_args()));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().error.kind(), AccountError::Kind::enrollment_spent);
  EXPECT_FALSE((*pending)->state) << "the enrolment is spent";
  // Shows that the lost request took effect: the account exists, and the same directory can still
  // take a login.
  EXPECT_TRUE(login(email, "a")) << "the account was made";
}

TEST_F(AccountTest, WrongPasswordsAndCodesGiveTheirTextsAndFiveFailuresAWait) {
  const std::string email = "cor@voorbeeld.nl";
  enrol(email, "a");

  // Directory "b" has no profile that could prove the password wrong, so this refusal is the
  // server's.
  auto wrong = password_step(email, "een ander wachtwoord", "b");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error.kind(), AccountError::Kind::wrong_password);
  EXPECT_EQ(client_error_text(account_error_text(wrong.error().error)),
            client_error_text(ClientError::WrongPassword{}));

  struct Case {
    std::string name;
    // Runs when the loop reaches its case and not when the table is built, because the replayed
    // code first has to be used up.
    std::function<std::string()> code;
  };
  // Lives outside the table because the lambda captures it by reference and runs later.
  std::string used;
  const std::vector<Case> cases = {
      {"wrong code", [] { return std::string("000000"); }},
      {"replayed code",
       [&] {
         auto first = login(email, "c");
         EXPECT_TRUE(first) << first.error().source;
         used = driver().totp_code(email);
         auto pending = password_step(email, kPassword, "d");
         EXPECT_TRUE(pending);
         // Uses the code up in a login on "d" that succeeds; the loop then offers the same code on
         // "e", where only the replay can be the reason for a refusal.
         auto ok = run(login_second_factor(api::TotpCode{core::SecretString(used)}, std::move(*pending), root_args()));
         EXPECT_TRUE(ok) << ok.error().source;
         return used;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drawn before the password step, since making the replayed code runs two whole logins of its
    // own.
    const std::string code = c.code();
    auto pending = password_step(email, kPassword, "e");
    ASSERT_TRUE(pending) << pending.error().source;
    auto refused = run(login_second_factor(api::TotpCode{core::SecretString(code)}, std::move(*pending), root_args()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.kind(), AccountError::Kind::wrong_code);
    // The same error has two texts: one that names the code and one, for the client, that says
    // only that the login failed.
    EXPECT_EQ(account_error_display(refused.error().error), "De code klopt niet.");
    EXPECT_EQ(client_error_text(account_error_text(refused.error().error)), "Aanmelden is niet gelukt.");
  }

  std::optional<AccountFailure> last;
  // Stops at the first rate_limited answer. Six rounds are enough for five failures and the wait
  // after them, even if the failures earlier in this test do not count.
  for (int i = 0; i < 6 && !(last && last->error.kind() == AccountError::Kind::rate_limited); ++i) {
    auto pending = password_step(email, "nog een ander wachtwoord", "e");
    ASSERT_FALSE(pending);
    last = pending.error();
  }
  ASSERT_TRUE(last);
  // The wait is given in seconds. One text shows the 900 as it is, the other turns it into
  // minutes: 900 / 60 = 15.
  EXPECT_EQ(last->error, AccountError::rate_limited(900));
  EXPECT_EQ(account_error_display(last->error),
            "Er zijn te veel pogingen gedaan; probeer het over 900 seconden opnieuw.");
  EXPECT_EQ(client_error_text(account_error_text(last->error)),
            "Te veel pogingen. Probeer het over 15 minuten opnieuw.");
}

TEST_F(AccountTest, ALostAcceptAnswerIsSentAgainAndGivesAWorkingAccount) {
  const std::string email = "dirk@voorbeeld.nl";
  // Planted before the enrolment: the server handles the first accept request and drops its
  // answer. enrol itself sees no failure, because accept_invitation sends the request again.
  driver().control(
      "/_test/faults",
      {{"method", "POST"}, {"path", "/api/v1/invitations/accept"}, {"times", 1}, {"action", "handle_then_drop"}});
  const LoginOutcome first = enrol(email, "a");
  int accepts = 0;
  for (const auto& request : driver().request_log()) {
    if (request["path"] == "/api/v1/invitations/accept") ++accepts;
  }
  // One request whose answer was lost and one repeat, and no more than that.
  EXPECT_EQ(accepts, 2);
  // A second device can find the root folder only if the server kept the same keys as the first
  // device, so this shows that the repeat did not leave the two apart.
  auto second = login(email, "b");
  ASSERT_TRUE(second) << second.error().source;
  EXPECT_EQ(second->root_folder, first.root_folder);
}

TEST_F(AccountTest, InvitationsAndPasswordsAreCheckedBeforeKeysAreMade) {
  const std::string email = "eva@voorbeeld.nl";
  struct Case {
    std::string name;
    std::string link;
    std::string password;
    AccountError::Kind kind;
  };
  // One valid link serves the first and the third case and the success at the end, so a refused
  // attempt must not use it up.
  const std::string good = invitation_link(email);
  // The first case keeps the valid token and changes only the host. The password of the third has
  // nine characters but 18 bytes in UTF-8, so a limit counted in bytes would let it through.
  const std::vector<Case> cases = {
      {"other server's link", "https://elders.nl/uitnodiging#" + good.substr(good.find('#') + 1),
       std::string(kPassword), AccountError::Kind::invalid_invitation},
      {"unknown token", std::string(43, 'A'), std::string(kPassword), AccountError::Kind::invalid_invitation},
      {"nine characters", good, "ééééééééé", AccountError::Kind::password_too_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver().clear_request_log();
    auto pending = run(
        accept_invitation(pool(), address(), core::SecretString(c.link), core::SecretString(c.password)));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().error.kind(), c.kind);
    // A lookup may have been sent; what must not happen is an accept, as that would use up the
    // invitation.
    for (const auto& request : driver().request_log()) EXPECT_NE(request["path"], "/api/v1/invitations/accept");
  }
  // One character more than the refused password, with the same link: ten is the shortest length
  // that passes.
  auto ten = run(accept_invitation(pool(), address(), core::SecretString(good), core::SecretString("éééééééééé")));
  EXPECT_TRUE(ten) << ten.error().source;
}

TEST_F(AccountTest, StepUpWorksAndExpires) {
  const std::string email = "gijs@voorbeeld.nl";
  const LoginOutcome outcome = enrol(email, "a");
  auto profile = read_profile(device_dir("a"));
  ASSERT_TRUE(profile && *profile);
  auto secrets = open_profile_secrets(**profile, outcome.kek);
  ASSERT_TRUE(secrets);
  // A random id that belongs to no device, so the call can revoke nothing and its answer tells how
  // far it got: step_up_required before the step-up, not_found after it.
  const api::Uuid unknown_writer = core::system_random().array<16>();

  auto challenge = run(start_reauthentication(**profile, *secrets, outcome.kek, device_dir("a")));
  ASSERT_TRUE(challenge) << challenge.error().source;
  ASSERT_EQ(challenge->factors, std::vector<api::SecondFactorKind>{api::SecondFactorKind::totp});
  // Captures the challenge by reference, so once challenge has been replaced below, the same call
  // goes through the new client.
  auto protected_call = [&] { return run(challenge->client->revoke_device(unknown_writer)); };
  EXPECT_EQ(protected_call().error().server_kind(), "step_up_required");

  auto wrong = run(reauthenticate(challenge->client, challenge->challenge_token, api::TotpCode{"000000"}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error.kind(), AccountError::Kind::wrong_code);

  // After the wrong code a new challenge is started instead of answering the old one a second
  // time.
  auto again = run(start_reauthentication(**profile, *secrets, outcome.kek, device_dir("a")));
  ASSERT_TRUE(again) << again.error().source;
  challenge = std::move(again);
  auto stepped = run(reauthenticate(challenge->client, challenge->challenge_token,
                                    api::TotpCode{core::SecretString(" " + driver().totp_code(email) + "\n")}));
  ASSERT_TRUE(stepped) << stepped.error().source;
  EXPECT_EQ(protected_call().error().server_kind(), "not_found") << "stepped up: the call itself is answered";

  // 5 * 60,000 + 1,000 = 301,000, in milliseconds five minutes and one second, which is enough for
  // the step-up to have lapsed.
  driver().advance(5 * 60'000 + 1'000);
  EXPECT_EQ(protected_call().error().server_kind(), "step_up_required");
}

// Follows a recovery from the code shown at enrolment to a new device, with a wrong turn at
// several steps to show that the same recovery can still go on afterwards.
TEST_F(AccountTest, TheRecoveryCodeSetsANewPasswordAndEndsEveryOtherSession) {
  const std::string email = "hanna@voorbeeld.nl";
  std::string code;
  const LoginOutcome first = enrol(email, "a", &code);
  // Read before the recovery starts, because the refresh token of this first session is tried at
  // the very end.
  auto first_profile = read_profile(device_dir("a"));
  ASSERT_TRUE(first_profile && *first_profile);
  auto first_secrets = open_profile_secrets(**first_profile, first.kek);
  ASSERT_TRUE(first_secrets);

  auto wrong_code = run(start_recovery(address(), email, "niet-een-code"));
  ASSERT_FALSE(wrong_code);
  EXPECT_EQ(wrong_code.error().error.kind(), AccountError::Kind::recovery_refused);

  // One planted 401 on the start request. It must come through as the server's own error, since
  // the recovery code itself was right; being planted once, it leaves the next start alone.
  driver().control("/_test/faults", {{"method", "POST"},
                                     {"path", "/api/v1/recovery/start"},
                                     {"times", 1},
                                     {"action", "reply"},
                                     {"status", 401},
                                     {"json", {{"error", "unauthorized"}, {"message", "x"}}}});
  auto expired = run(start_recovery(address(), email, core::SecretString(code)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().error, AccountError::server("unauthorized")) << "not a refused recovery code";

  // Blanks and capitals in the address must not keep the account from being found.
  auto recovery = run(start_recovery(address(), " Hanna@Voorbeeld.nl ", core::SecretString(code)));
  ASSERT_TRUE(recovery) << recovery.error().source;
  // Codes are trimmed before they are checked and sent.
  auto refused = run(confirm_recovery(api::EmailCode{" 00000000\t"}, *recovery));
  // A refused confirmation leaves the recovery open: the next call confirms the same object, this
  // time with a code from the authenticator.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FfiError::Kind::recovery_refused);
  auto confirmed = run(
      confirm_recovery(api::TotpCode{core::SecretString(" " + driver().totp_code(email) + "\n")}, *recovery));
  ASSERT_TRUE(confirmed) << user_error_text(confirmed.error());

  const std::string new_password = "een heel nieuw wachtwoord";
  // A relative directory is refused as a storage error. The recovery is not used up by it, as the
  // next call completes with the same object.
  auto relative = run(complete_recovery(pool(), "Lockwren", core::SecretString(new_password), *recovery));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), (FfiError{FfiError::Kind::storage, 0, "path"}));
  auto enrolment = run(complete_recovery(pool(), device_dir("r"), core::SecretString(new_password), *recovery));
  ASSERT_TRUE(enrolment) << user_error_text(enrolment.error());
  EXPECT_EQ(std::string((*enrolment)->recovery_code), code) << "the code just used stays until a new one is made";
  // Completing a recovery gives a pending enrolment just as an invitation does, so the same two
  // steps finish it, with a newly registered authenticator.
  ASSERT_TRUE(run(start_totp(*enrolment)));
  auto recovered = run(
      finish_totp_enrollment(*enrolment, driver().totp_code(email), "Hersteld", device_dir("r"), root_args()));
  ASSERT_TRUE(recovered) << recovered.error().source;
  EXPECT_EQ(recovered->root_folder, first.root_folder) << "the same account secret opens the same root folder";
  const tree::UnitView root = load_root("r", *recovered);
  EXPECT_TRUE(root.state.writers.contains({recovered->user_id, recovered->writer_id}));

  // "x" and "y" are directories without a profile, so both answers show which password the server
  // now holds.
  auto old_password = password_step(email, kPassword, "x");
  ASSERT_FALSE(old_password);
  EXPECT_EQ(old_password.error().error.kind(), AccountError::Kind::wrong_password);
  auto pending = password_step(email, new_password, "y");
  ASSERT_TRUE(pending) << pending.error().source;

  // Made without an access token, as the refresh token alone is to be judged.
  auto api = api::new_api_client(address(), std::nullopt);
  ASSERT_TRUE(api);
  auto refreshed = run((*api)->refresh_tokens(first_secrets->refresh_token));
  ASSERT_TRUE(refreshed) << refreshed.error();
  // The outer result is good and the inner one is empty: the server answered, and the answer was
  // no. A failed request would have stopped at the check above.
  EXPECT_FALSE(*refreshed) << "the first device's session ended with the recovery";
}

// A recovery on a system that still holds the account's earlier
// profile: that data directory is set aside first, so the completion does
// not stop at the profile it finds.
TEST_F(AccountTest, TheRecoveryCommandSetsAnEarlierLoginsDataDirectoryAside) {
  const std::string email = "joost@voorbeeld.nl";
  std::string code;
  // Leaves a profile in "a", the very directory the recovery is to use later.
  enrol(email, "a", &code);
  ASSERT_TRUE(profile_exists(device_dir("a")));

  auto recovery = run(start_recovery(address(), email, core::SecretString(code)));
  ASSERT_TRUE(recovery) << recovery.error().source;
  ASSERT_TRUE(run(confirm_recovery(api::TotpCode{core::SecretString(driver().totp_code(email))}, *recovery)));
  const std::string new_password = "vier nieuwe woorden hier";
  // Without the set-aside step the completion stops at the profile it finds. It leaves the
  // recovery usable, which the second completion below relies on.
  auto without_steps = run(complete_recovery(pool(), device_dir("a"), core::SecretString(new_password), *recovery));
  ASSERT_FALSE(without_steps);
  EXPECT_EQ(without_steps.error().kind, FfiError::Kind::other_account);

  // The new-password step: an earlier login's directory is set aside, then
  // the completion makes this system a new device of the recovered account.
  auto moved = set_aside_data_dir(device_dir("a"), unix_time_string());
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_FALSE(profile_exists(device_dir("a")));
  // The old directory moves to a new name next to the old one, so it is looked for in dir_ by its
  // prefix. Exactly one may turn up, and it must still hold the profile.
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kSetAsidePrefix, 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(profile_exists(dir_ / aside[0])) << "nothing of the earlier login is removed";

  // The same call as the refused one, with the same directory and recovery; only the set-aside in
  // between has changed the outcome.
  auto enrolment = run(complete_recovery(pool(), device_dir("a"), core::SecretString(new_password), *recovery));
  ASSERT_TRUE(enrolment) << enrolment.error().text;
  ASSERT_TRUE((*enrolment)->state);
  EXPECT_TRUE((*enrolment)->state->from_recovery);
  ASSERT_TRUE(run(start_totp(*enrolment)));
  auto recovered = run(
      finish_totp_enrollment(*enrolment, driver().totp_code(email), "Hersteld", device_dir("a"), root_args()));
  ASSERT_TRUE(recovered) << recovered.error().source;
  EXPECT_TRUE(profile_exists(device_dir("a")));
}

// Follows a change over two devices: "a" makes it and re-keys its profile at once, while "b" keeps
// its old profile until its next login.
TEST_F(AccountTest, APasswordChangeTakesTheNewPasswordAndTheOtherDeviceRekeysItsProfile) {
  const std::string email = "ilse@voorbeeld.nl";
  const std::string new_password = "drie nieuwe woorden";
  const LoginOutcome first = enrol(email, "a");
  auto second = login(email, "b");
  ASSERT_TRUE(second) << second.error().source;

  auto stored = load_profile_or_login_hint(device_dir("a"));
  ASSERT_TRUE(stored) << stored.error().source;
  // The old password is checked against the stored profile, so a wrong one yields no new keys at
  // all.
  auto wrong = run(rewrap_password_on_pool(pool(), *stored, core::SecretString("niet het wachtwoord"),
                                           core::SecretString(new_password)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error.kind(), AccountError::Kind::wrong_password);

  auto rewrap = run(
      rewrap_password_on_pool(pool(), *stored, core::SecretString(kPassword), core::SecretString(new_password)));
  ASSERT_TRUE(rewrap) << rewrap.error().source;
  auto params = core::decode_kdf_params(rewrap->kdf_params);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->memory_kib, kFreshKdfMemoryKib);
  EXPECT_NE(rewrap->kdf_params, stored->kdf_params) << "a fresh salt";
  // The new key opens the newly wrapped secret and the content is unchanged. Only the wrapping is
  // replaced, so what depends on the account secret stays readable.
  auto reopened = core::open_account_secret(rewrap->wrapped_account_secret, first.user_id, rewrap->new_kek);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened == rewrap->unlocked.account_secret) << "the account secret itself stays";

  // The server goes first. Were the profile replaced before it, a refusal would leave this device
  // with a password the server does not know, and first.kek would no longer open the profile for
  // this call.
  ASSERT_TRUE(change_password_at_server("a", first, *rewrap));
  // Takes both keys: the old one has to open the profile that is there, and the new one closes it
  // again.
  auto replaced = replace_profile_locked(device_dir("a"), first.user_id, first.writer_id, first.kek, rewrap->kdf_params,
                                         rewrap->wrapped_account_secret, rewrap->new_kek);
  ASSERT_TRUE(replaced) << replaced.error().source;
  auto rekeyed = load_profile_or_login_hint(device_dir("a"));
  ASSERT_TRUE(rekeyed);
  EXPECT_TRUE(unlock_account_secret(*rekeyed, new_password));
  // The old password must fail as a wrong password and not as a damaged profile, since users see a
  // different text for each.
  auto old_open = unlock_account_secret(*rekeyed, kPassword);
  ASSERT_FALSE(old_open);
  EXPECT_TRUE(old_open.error().get<ClientError::WrongPassword>());

  // At the server the old password is refused and the new one works.
  auto refused = password_step(email, kPassword, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), AccountError::Kind::wrong_password);
  ASSERT_TRUE(password_step(email, new_password, "y"));

  // The other device's profile still opens with its own key, and reloads.
  auto other = load_profile_or_login_hint(device_dir("b"));
  ASSERT_TRUE(other);
  // Opened with the key and not with a password, as a device that is still logged in would do.
  auto other_unlocked = unlock_account_secret_with_kek(*other, second->kek);
  ASSERT_TRUE(other_unlocked) << other_unlocked.error();
  ProfileContext context{device_dir("b"), *other, second->user_id, second->writer_id, second->kek};
  // A running session on "b" has to go on as before: its own key still fits its own file.
  ASSERT_TRUE(reload_profile_secrets_locked(context, other_unlocked->secrets));

  // Its next login with the new password re-keys it, given the old password.
  auto pending = password_step(email, new_password, "b");
  ASSERT_TRUE(pending) << pending.error().source;
  // The server accepts the new password, but the profile on "b" is still wrapped under the old
  // one. The pending login says so in its form, which tells the caller to ask for the old password
  // too.
  ASSERT_TRUE(std::holds_alternative<RekeyProfileForm>(pending->form));
  driver().clear_request_log();
  // The missing old password is noticed before the code is sent, so the made-up code does not
  // matter and no attempt is counted.
  auto no_old = run(
      login_second_factor(pool(), api::TotpCode{"123456"}, std::move(*pending), std::nullopt, root_args()));
  ASSERT_FALSE(no_old);
  EXPECT_EQ(no_old.error().error.kind(), AccountError::Kind::old_password_needed);
  EXPECT_TRUE(driver().request_log().empty()) << "nothing sent without the old password";

  // The pending login was moved into the refused call, so the password step has to be taken again.
  pending = password_step(email, new_password, "b");
  ASSERT_TRUE(pending) << pending.error().source;
  auto relogged = run(login_second_factor(pool(), api::TotpCode{core::SecretString(driver().totp_code(email))},
                                          std::move(*pending), core::SecretString(kPassword), root_args()));
  ASSERT_TRUE(relogged) << relogged.error().source;
  EXPECT_FALSE(relogged->new_device);
  EXPECT_EQ(relogged->writer_id, second->writer_id);
  auto b_profile = load_profile_or_login_hint(device_dir("b"));
  ASSERT_TRUE(b_profile);
  // "b" takes over the parameters and the wrapped secret that "a" made and does not wrap anew, so
  // both devices and the server end up with the same bytes.
  EXPECT_EQ(b_profile->kdf_params, rewrap->kdf_params);
  EXPECT_EQ(b_profile->wrapped_account_secret, rewrap->wrapped_account_secret);
  EXPECT_TRUE(unlock_account_secret(*b_profile, new_password));
  EXPECT_FALSE(unlock_account_secret(*b_profile, kPassword));
  // Once re-keyed, "b" logs in with the new password alone; the old one is not asked for again.
  auto known = login_with(email, new_password, "b");
  ASSERT_TRUE(known) << known.error().source;
  EXPECT_EQ(known->root_folder, first.root_folder);
}

TEST_F(AccountTest, AProfileIsReplacedOnlyForTheSameLoginAndItsKey) {
  const std::string email = "jan@voorbeeld.nl";
  const LoginOutcome first = enrol(email, "a");
  auto stored = load_profile_or_login_hint(device_dir("a"));
  ASSERT_TRUE(stored);
  // Serves both as the old key that does not fit and as the new key in each case.
  const core::Key32 other_key(core::system_random().array<32>());
  // Filler with no meaning. Each case must be refused, and the comparison at the end of the loop
  // would show these bytes if they reached the file.
  const core::Bytes params(59, 1);
  const core::Bytes wrapped(154, 2);
  struct Case {
    std::string name;
    std::filesystem::path dir;
    ProfileId writer_id;
    core::Key32 old_kek;
    AccountError error;
    std::string text;
  };
  // Each case has one thing wrong and the rest right: the writer, the old key or the directory.
  // That way each error can be traced to its own check.
  const std::vector<Case> cases = {
      {"another login's writer", device_dir("a"), core::system_random().array<16>(), first.kek,
       AccountError::Kind::other_account, std::string(kProfileReplacedByOtherLoginText)},
      {"a key that does not open it", device_dir("a"), first.writer_id, other_key,
       AccountError::profile("profile_damaged"), client_error_text(ClientError::DamagedProfile{})},
      {"no profile", device_dir("leeg"), first.writer_id, first.kek, AccountError::profile("profile_missing"),
       std::string(kNotLoggedInHintText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replaced = replace_profile_locked(c.dir, first.user_id, c.writer_id, c.old_kek, params, wrapped, other_key);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().error, c.error);
    EXPECT_EQ(client_error_text(replaced.error().source), c.text);
    // Reads "a" even in the case that names another directory, so a replacement that landed in the
    // wrong place would be noticed too.
    auto after = load_profile_or_login_hint(device_dir("a"));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *stored) << "the file is left as it was";
  }
}

}  // namespace
}  // namespace lockwren::client::account::account_end_to_end_test
