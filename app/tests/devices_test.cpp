// The devices screen through the page commands, end to end against the
// loopback server: the list with this system first, choosing a device, and
// signing it out with a fresh authenticator code.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/account/login.hpp>

#include "signed_in_device.hpp"

namespace lockwren::app::testing::devices_test {
namespace {

using client::account::FfiError;

constexpr std::string_view kWrongCodeText =
    "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";

// A second device of the account, logged in with the client's own login in a
// directory of its own: a writer of the root folder like this one.
bool log_in_second_device(TestApp& app, const std::string& email, const std::string& name) {
  namespace account = client::account;
  auto& runtime = app.runtime();
  // Login takes two steps: the password gives a pending login, and the code step below consumes it
  // by move. Failures are reported with ADD_FAILURE and a false result, because the ASSERT macros
  // work only in functions that return void.
  auto pending = run_on(runtime,
                        account::start_login(runtime.blocking_pool(), app.server().address(), app.home() / name, email,
                                             core::SecretString(kTestPassword), name));
  if (!pending) {
    ADD_FAILURE() << "password: " << pending.error().source;
    return false;
  }
  client::api::SecondFactorAnswer answer = client::api::TotpCode{core::SecretString(app.totp_code(email))};
  auto done = run_on(runtime,
                     account::login_second_factor(std::move(answer), std::move(*pending), account::RootFolderArgs{}));
  if (!done) ADD_FAILURE() << "code: " << done.error().source;
  return done.has_value();
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test uses several codes of the same account in quick succession, and codes made within
    // one time step are equal. With the replay check on, the second use would be refused.
    app_.driver().control("/_test/settings", {{"totp_replay_check", false}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on two
    // signed-in devices.
    ASSERT_TRUE(sign_in_device(app_, kEmail));
    ASSERT_TRUE(log_in_second_device(app_, kEmail, "tweede"));
  }
  // Drops the host's engine reference while app_, with its server and runtime, still exists.
  void TearDown() override { app_.host().engine.reset(); }

  // One command does both steps: it chooses a device, or signs out the device already chosen when
  // a code comes with it.
  nlohmann::json revoke(const std::string& writer_id, const std::string& code) {
    return app_.view("apparaat_afmelden", {{"writerId", writer_id}, {"code", code}});
  }
  std::string wrong_code() {
    std::string code = app_.totp_code(kEmail);
    // Changes the first digit only, so the code keeps its six digits and gets past the format
    // check: 482913 becomes 082913, and 082913 becomes 182913.
    code[0] = code[0] == '0' ? '1' : '0';
    return code;
  }

  static constexpr const char* kEmail = "fien@voorbeeld.nl";
  TestApp app_;
};

// The device is signed in but no engine was opened, so the screen must still come up, with a text
// and an empty list.
TEST_F(DevicesTest, WithoutARunningEngineTheScreenSaysLockwrenIsStillStarting) {
  auto model = app_.view("apparaten");
  EXPECT_EQ(model["screen"], "apparaten");
  EXPECT_EQ(model["message"], std::string(kEngineStartingText));
  EXPECT_TRUE(model["devices"].empty());
}

TEST_F(DevicesTest, AnotherDeviceIsChosenThenSignedOutWithTheRightCodeOnly) {
  app_.host().engine = open_app_engine(app_);
  ASSERT_TRUE(app_.host().engine);

  auto listed = app_.view("apparaten");
  EXPECT_EQ(listed["screen"], "apparaten");
  ASSERT_EQ(listed["devices"].size(), 2U) << listed.dump();
  EXPECT_TRUE(listed["devices"][0]["dit_apparaat"].get<bool>()) << "this system first";
  EXPECT_EQ(listed["devices"][1]["naam"], "tweede");
  // The ids are taken by position, which relies on the order checked just above.
  const std::string own = listed["devices"][0]["writer_id"];
  const std::string other = listed["devices"][1]["writer_id"];

  struct Case {
    std::string writer_id;
    std::string code;
    std::optional<std::string> message;
    bool chosen;
  };
  // The rows run in order on one app, each from the state the row before left. The refusal for
  // this device clears the choice, so the code in the third row only chooses again; the unknown id
  // clears it once more, and the sixth row restores it. From there on, a code that is too long,
  // malformed or wrong gives a message and keeps the choice.
  const Case cases[] = {
      {other, "", std::nullopt, true},
      {own, "", client::account::user_error_text(FfiError{FfiError::Kind::this_device}), false},
      {other, "123456", std::nullopt, true},  // a code for a device not yet chosen only chooses it
      {other, "   ", std::nullopt, true},
      {"00000000-0000-0000-0000-000000000000", "", "Dat apparaat staat niet meer in de lijst.", false},
      {other, "", std::nullopt, true},
      {other, std::string(33, '1'), "Dat is te lang. Kijk of je het goede hebt getypt of geplakt.", true},
      {other, "12a456", "Typ de 6 cijfers uit je telefoonapp.", true},
      {other, wrong_code(), std::string(kWrongCodeText), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer_id + " / " + c.code);
    auto model = revoke(c.writer_id, c.code);
    if (c.message) {
      EXPECT_EQ(model["message"], *c.message);
    } else {
      EXPECT_TRUE(model["message"].is_null()) << model["message"];
    }
    if (c.chosen) {
      EXPECT_EQ(model["revoke_target"]["writer_id"], other);
    } else {
      EXPECT_TRUE(model["revoke_target"].is_null());
    }
  }

  // A correct code with a space in the middle, as 482 913 for 482913, has to be accepted.
  const std::string code = app_.totp_code(kEmail);
  // Cleared here so that the count below covers only the requests of this sign-out.
  app_.driver().clear_request_log();
  auto done = revoke(other, code.substr(0, 3) + " " + code.substr(3));
  EXPECT_EQ(done["hint"],
            "tweede is afgemeld. Het kan niet meer bij je bestanden op Lockwren; wat er al op dat "
            "apparaat stond, blijft daar wel staan.");
  EXPECT_TRUE(done["message"].is_null()) << done["message"];
  EXPECT_TRUE(done["revoke_target"].is_null());
  ASSERT_EQ(done["devices"].size(), 1U);
  EXPECT_EQ(done["devices"][0]["writer_id"], own);
  int link_commits = 0;
  for (const auto& request : app_.driver().request_log()) {
    const std::string path = request["path"];
    // Counts accepted commits only: a POST answered with 300 or higher changed nothing and may
    // have been repeated.
    if (request["method"] == "POST" && path.ends_with("/changes") && request["status"].get<int>() < 300) ++link_commits;
  }
  EXPECT_EQ(link_commits, 2) << "the writer is revoked in the root folder's chain, then the folder key renewed";

  // Opens the screen again, so the shorter list is not just an edit of the view that came back
  // from the sign-out.
  EXPECT_EQ(app_.view("apparaten")["devices"].size(), 1U) << "the server forgot the device";
}

// The server refuses the revocation until a folder's writers are repaired:
// the repair runs once and the revocation is tried once more; a second
// refusal is reported as it came.
TEST_F(DevicesTest, ARevocationThatNeedsARepairIsRepairedAndTriedOnceMore) {
  app_.host().engine = open_app_engine(app_);
  ASSERT_TRUE(app_.host().engine);
  auto listed = app_.view("apparaten");
  ASSERT_EQ(listed["devices"].size(), 2U) << listed.dump();
  const std::string other = listed["devices"][1]["writer_id"];
  struct Case {
    int refusals;
    std::optional<std::string> message;
    bool signed_out;
  };
  // The failing case has to come first, since the other one removes the device. With two refusals
  // both the first try and the retry are refused; with one, only the first try is. Either way the
  // refusals are used up, so none carries over into the next case.
  const Case cases[] = {
      {2, client::account::user_error_text(FfiError{FfiError::Kind::repair_needed}), false},
      {1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    app_.driver().control("/_test/faults", {{"method", "DELETE"},
                                            {"path", "/api/v1/devices/" + other},
                                            {"action", "revoked_device_writer"},
                                            {"times", c.refusals}});
    // An empty code only chooses the device. It is sent before the log is cleared, so its requests
    // stay out of the count.
    revoke(other, "");
    app_.driver().clear_request_log();
    auto model = revoke(other, app_.totp_code(kEmail));
    if (c.message) {
      EXPECT_EQ(model["message"], *c.message);
      EXPECT_EQ(model["revoke_target"]["writer_id"], other);
    } else {
      EXPECT_TRUE(model["message"].is_null()) << model.dump();
      EXPECT_TRUE(model["revoke_target"].is_null());
    }
    std::vector<std::string> calls;
    for (const auto& request : app_.driver().request_log()) {
      const std::string path = request["path"];
      if (request["method"] == "DELETE") calls.push_back("revoke");
      // A device list asked for before the first revocation is not part of the repair, so it is
      // not recorded.
      if (request["method"] == "GET" && path == "/api/v1/devices" && !calls.empty()) calls.push_back("devices");
    }
    // A minimum rather than an exact number, because the list may be fetched again for the screen
    // afterwards. The order is fixed only for the first two calls, and the number of revocations
    // is checked by itself.
    ASSERT_GE(calls.size(), 3U) << "revoked, repaired (the devices asked), revoked again";
    EXPECT_EQ(calls.front(), "revoke");
    EXPECT_EQ(calls[1], "devices");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "revoke"), 2) << "one repair, one more revocation";
    // Two devices remain after the second refusal and one after the successful retry.
    EXPECT_EQ(model["devices"].size(), c.signed_out ? 1U : 2U) << model.dump();
  }
}

}  // namespace
}  // namespace lockwren::app::testing::devices_test
