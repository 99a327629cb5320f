// Recovery, password change, recovery-code renewal, contacts, links, app keys
// and rate limits.
#include "fixture.hpp"

#include <thread>

namespace lockwren::testserver::testing {
namespace {

// Drives recovery, password change, contact lookup, folder links, app keys and rate limits through
// the HTTP API and judges the server by status codes, JSON replies and the codes in its test
// mailbox. A test enrols its users first; their access tokens, keys and device certificates then
// feed the later requests. Recovery runs as a chain: start gives a recovery token, the second
// factor trades it for a reset token, complete trades that for an enrolment token, and TOTP
// enrolment puts the new password in force. Time limits are crossed by moving the server's clock
// with advance(), not by waiting.
class AccountTest : public ServerTest {
 protected:
  // Gives the last code in the test mailbox for this address, or an empty string when there is
  // none. Tests rely on the empty result to prove that no mail went out, so it must not be turned
  // into a failure here.
  std::string mailed(const std::string& email) {
    auto codes = http().get("/_test/mail?email=" + email).json()["codes"];
    return codes.empty() ? std::string() : codes.back().get<std::string>();
  }
  // Sends the proof of the recovery code as the caller gives it, right or wrong. The status alone
  // does not tell which it was: a wrong proof also gets 200 and a token, so callers look at
  // mailed() to tell a real start from a decoy.
  HttpReply recovery_start(const User& u, const Bytes& recovery_auth) {
    return http().post("/api/v1/recovery/start", {{"email", u.email}, {"recovery_auth", b64(recovery_auth)}});
  }
  // Confirms the session behind u.access with a fresh TOTP code: the challenge token from start
  // goes back with the code in finish. The same access token must go with both calls and with the
  // guarded call afterwards. The function returns void because ASSERT_EQ can only be used in such
  // a function.
  void step_up(const User& u) {
    auto start = http().post("/api/v1/auth/reauth/start", Json::object(), u.access);
    auto fin = http().post("/api/v1/auth/reauth/finish",
                           {{"challenge_token", start.json()["challenge_token"]}, {"totp_code", totp_code(u.email)}},
                           u.access);
    ASSERT_EQ(fin.status, 200) << fin.body;
  }
  // Runs the password step alone and returns its status; 200 means the password was accepted, not
  // that a session exists. A refusal counts towards the lock of five failures, so a test should
  // not add wrong attempts freely.
  int password_login(const User& u, const Bytes& auth_key) {
    return http().post("/api/v1/auth/password", {{"auth_key", b64(auth_key)}, {"email", u.email}}).status;
  }
  // Has to equal the default of AcceptSecrets::recovery_auth, 32 bytes of value 7. If that default
  // changes without this one, starts that should be genuine become decoys and no code is mailed.
  const Bytes recovery_auth_ = Bytes(32, 7);  // what enrol() sent
};

// Walks the whole recovery chain and checks on both sides of its last step which password counts.
// Until enrolment finishes the old credentials must keep working, so that a recovery broken off
// halfway does not shut the user out.
TEST_F(AccountTest, RecoveryStagesTheNewPasswordUntilTheEnrolmentFinishes) {
  auto u = enrol("anna@example.org");
  auto start = recovery_start(u, recovery_auth_);
  ASSERT_EQ(start.status, 200) << start.body;
  std::string token = start.json()["recovery_token"];
  auto code = mailed(u.email);
  ASSERT_EQ(code.size(), 8u);
  // The wrong code is chosen to differ from the mailed one, so the refusal cannot fail by chance.
  // One wrong attempt must leave the recovery token usable, as the next request succeeds with the
  // same token.
  auto wrong = http().post("/api/v1/recovery/second-factor",
                           {{"email_code", code == "00000000" ? "00000001" : "00000000"}, {"recovery_token", token}});
  EXPECT_EQ(wrong.json()["error"], "unauthorized");
  auto sf = http().post("/api/v1/recovery/second-factor", {{"email_code", code}, {"recovery_token", token}});
  ASSERT_EQ(sf.status, 200) << sf.body;
  EXPECT_EQ(sf.json()["user_id"], uuid(u.id()));
  // These are the 154 bytes of value 8 that AcceptSecrets holds by default: the server hands back
  // unchanged what the account stored when the invitation was accepted.
  EXPECT_EQ(unb64(sf.json()["wrapped_recovery_secret"]), Bytes(154, 8));
  // Spent by its success.
  EXPECT_EQ(http().post("/api/v1/recovery/second-factor", {{"email_code", code}, {"recovery_token", token}}).status,
            401);

  // New keys for the same user id, of which only auth_key and kdf_params are sent. The account's
  // signing keys stay as they were, which is why the device certificate below is still made from
  // u.keys and not from fresh.
  auto fresh = make_account_keys(u.id());
  auto complete = http().post("/api/v1/recovery/complete", {{"auth_key", b64(fresh.auth_key)},
                                                            {"kdf_params", b64(fresh.kdf_params)},
                                                            {"reset_token", sf.json()["reset_token"]},
                                                            {"wrapped_account_secret", b64(Bytes(154, 5))}});
  ASSERT_EQ(complete.status, 200) << complete.body;
  std::string enrolment = complete.json()["enrollment_token"];
  // Staged only: the old password still logs in, prelogin shows the old parameters.
  EXPECT_EQ(unb64(http().post("/api/v1/auth/prelogin", {{"email", u.email}}).json()["kdf_params"]), u.keys.kdf_params);
  EXPECT_EQ(password_login(u, u.keys.auth_key), 200);

  auto totp = http().post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}});
  ASSERT_EQ(totp.status, 200) << totp.body;
  auto device = u.keys.new_device();
  // The point where the staged values take effect. The reply must already carry the new parameters
  // and the new wrapped secret, and the checks after it show prelogin, password login and the old
  // session all following.
  auto finish = http().post("/api/v1/enroll/totp/finish",
                            {{"code", totp_code(u.email)},
                             {"device", {{"name", "Hersteld"}, {"writer_cert", b64(device.cert)}}},
                             {"enrollment_token", enrolment},
                             {"name", "Nieuwe app"},
                             {"registration_token", totp.json()["registration_token"]}});
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(unb64(finish.json()["account"]["kdf_params"]), fresh.kdf_params);
  EXPECT_EQ(unb64(finish.json()["account"]["wrapped_account_secret"]), Bytes(154, 5));
  EXPECT_EQ(unb64(http().post("/api/v1/auth/prelogin", {{"email", u.email}}).json()["kdf_params"]), fresh.kdf_params);
  EXPECT_EQ(password_login(u, u.keys.auth_key), 401);
  EXPECT_EQ(password_login(u, fresh.auth_key), 200);
  EXPECT_EQ(http().get("/api/v1/folders", u.access).status, 401);  // earlier sessions ended
}

// A wrong recovery code must look like a right one to the caller: status 200 and a token. The
// difference shows in the empty mailbox and in the second factor, where even the account's own
// valid TOTP code is refused.
TEST_F(AccountTest, AWrongRecoveryCodeGetsADecoyThatNothingSatisfies) {
  auto u = enrol("bram@example.org");
  auto start = recovery_start(u, Bytes(32, 1));
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(mailed(u.email), "");
  auto sf = http().post("/api/v1/recovery/second-factor",
                        {{"recovery_token", start.json()["recovery_token"]}, {"totp_code", totp_code(u.email)}});
  EXPECT_EQ(sf.status, 401);
  EXPECT_EQ(sf.json()["error"], "unauthorized");
}

TEST_F(AccountTest, TheAppCodeAlsoConfirmsARecoveryAndFiveWrongCodesVoidIt) {
  auto u = enrol("cees@example.org");
  std::string token = recovery_start(u, recovery_auth_).json()["recovery_token"];
  auto ok = http().post("/api/v1/recovery/second-factor",
                        {{"recovery_token", token}, {"totp_code", totp_code(u.email)}});
  EXPECT_EQ(ok.status, 200) << ok.body;

  // The earlier token ended in a successful second factor, so the count of wrong codes starts on a
  // new recovery.
  token = recovery_start(u, recovery_auth_).json()["recovery_token"];
  auto code = mailed(u.email);
  // Picks a code that is sure to differ from the mailed one: if that is 11111111, it sends
  // 22222222, and otherwise 11111111.
  std::string bad = code == "11111111" ? "22222222" : "11111111";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http().post("/api/v1/recovery/second-factor", {{"email_code", bad}, {"recovery_token", token}}).status,
              401);
  }
  // After five wrong codes the mailed code itself must fail. The check accepts any refusal, since
  // the rule tested is that the token is dead and not which error says so.
  auto late = http().post("/api/v1/recovery/second-factor", {{"email_code", code}, {"recovery_token", token}});
  EXPECT_NE(late.status, 200);
}

// Both changes are first tried without a step-up and must be refused for that reason. One
// step_up() then covers the three requests that follow, and the failed password change among them
// does not use it up.
TEST_F(AccountTest, PasswordChangeAndRecoveryCodeRenewalNeedAStepUp) {
  auto u = enrol("dora@example.org");
  auto fresh = make_account_keys(u.id());
  Json change = {{"auth_key", b64(u.keys.auth_key)},
                 {"kdf_params", b64(fresh.kdf_params)},
                 {"new_auth_key", b64(fresh.auth_key)},
                 {"wrapped_account_secret", b64(Bytes(154, 3))}};
  EXPECT_EQ(http().post("/api/v1/auth/password/change", change, u.access).json()["error"], "step_up_required");
  Json renew = {{"recovery_auth", b64(Bytes(32, 9))}, {"wrapped_recovery_secret", b64(Bytes(154, 9))}};
  EXPECT_EQ(http().post("/api/v1/auth/recovery-code", renew, u.access).json()["error"], "step_up_required");
  step_up(u);
  // Only the proof of the current password is spoiled in this copy. The session is stepped up by
  // now, so the answer must be unauthorized and no longer step_up_required: a step-up does not
  // replace the old password.
  auto wrong = change;
  wrong["auth_key"] = b64(Bytes(32, 0));
  EXPECT_EQ(http().post("/api/v1/auth/password/change", wrong, u.access).json()["error"], "unauthorized");
  ASSERT_EQ(http().post("/api/v1/auth/password/change", change, u.access).status, 200);
  EXPECT_EQ(password_login(u, fresh.auth_key), 200);
  EXPECT_EQ(password_login(u, u.keys.auth_key), 401);
  EXPECT_EQ(http().get("/api/v1/folders", u.access).status, 200);  // sessions stay

  ASSERT_EQ(http().post("/api/v1/auth/recovery-code", renew, u.access).status, 200);
  // The replaced recovery code still gets 200, as any wrong code would. No recovery was started
  // earlier in this test, so the empty mailbox proves that this start was a decoy.
  EXPECT_EQ(recovery_start(u, recovery_auth_).status, 200);
  EXPECT_EQ(mailed(u.email), "");  // the old code now gets a decoy
  recovery_start(u, Bytes(32, 9));
  EXPECT_EQ(mailed(u.email).size(), 8u);
}

// A client whose reply was lost sends the same request again; the server
// takes it as it took the first.
TEST_F(AccountTest, AnIdenticalRecoveryCodeRequestIsAcceptedTwice) {
  auto u = enrol("dirk@example.org");
  step_up(u);
  Json renew = {{"recovery_auth", b64(Bytes(32, 5))}, {"wrapped_recovery_secret", b64(Bytes(154, 5))}};
  ASSERT_EQ(http().post("/api/v1/auth/recovery-code", renew, u.access).status, 200);
  ASSERT_EQ(http().post("/api/v1/auth/recovery-code", renew, u.access).status, 200);
  recovery_start(u, Bytes(32, 5));
  EXPECT_EQ(mailed(u.email).size(), 8u) << "the code of both requests works";
}

TEST_F(AccountTest, AContactIsFoundByItsAddress) {
  auto u = enrol("erik@example.org");
  auto v = enrol("fay@example.org");
  auto r = http().post("/api/v1/contacts/lookup", {{"email", " FAY@example.org"}}, u.access);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["user_id"], uuid(v.id()));
  EXPECT_EQ(unb64(r.json()["account_public_keys"]), v.keys.public_keys);
  ASSERT_EQ(r.json()["devices"].size(), 1u);
  EXPECT_EQ(unb64(r.json()["devices"][0]["writer_cert"]), v.device.cert);
  EXPECT_EQ(http().post("/api/v1/contacts/lookup", {{"email", "nobody@example.org"}}, u.access).json()["error"],
            "not_found");
}

// Follows one link and one app key from creation to revocation on a folder with an owner and an
// ordinary member. The member is there to show that belonging to the folder is not enough to list
// either kind.
TEST_F(AccountTest, LinksAndAppKeysAreTheOwnersAndShowAsPseudoMembers) {
  auto owner = enrol("gijs@example.org");
  auto member = enrol("hans@example.org");
  auto c = create_folder(owner);
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, member.id(), 2, owner.id())).status, 200);
  auto links = folder_path(c.folder) + "/links";
  EXPECT_TRUE(http().get(links, owner.access).json()["links"].empty());
  EXPECT_EQ(http().get(links, member.access).json()["error"], "forbidden");

  auto link_id = random_id();
  // The link has account keys of its own. Two ids are in play: link_id names the link in the URLs
  // and lists, while link_keys.user is the account that the add-member change below puts in the
  // chain.
  auto link_keys = make_account_keys(random_id());
  Json create = {{"account_public_keys", b64(link_keys.public_keys)},
                 {"expires_at", "2025-10-09T09:00:00Z"},
                 {"key_generation", 1},
                 {"kind", "folder"},
                 {"link_blob", b64(Bytes(75, 1))},
                 {"link_id", uuid(link_id)},
                 {"owner_copy", b64(Bytes(114, 2))}};
  ASSERT_EQ(http().post(links, create, owner.access).status, 200);
  // The same body again is refused because its link_id is taken. Unlike the renewal of a recovery
  // code, creating a link is not repeatable.
  EXPECT_EQ(http().post(links, create, owner.access).json()["error"], "conflict");
  auto list = http().get(links, owner.access).json()["links"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["link_id"], uuid(link_id));
  EXPECT_EQ(list[0]["kind"], "folder");
  EXPECT_EQ(list[0]["key_generation"], 1);
  EXPECT_EQ(list[0]["current_key_generation"], 1);
  EXPECT_EQ(list[0]["expires_at"], "2025-10-09T09:00:00Z");
  EXPECT_EQ(list[0]["expired"], false);
  EXPECT_EQ(list[0]["revoked"], false);

  // The link's account may be added to the chain, and then shows as a member.
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, link_keys.user, 3, owner.id())).status, 200);
  auto info = http().get(folder_path(c.folder), owner.access).json();
  // The chain now names three accounts, but members counts the owner and the ordinary member only.
  // The link's account is reported apart under pseudo_members, and its public keys under
  // chain_keys.
  EXPECT_EQ(info["members"].size(), 2u);
  ASSERT_EQ(info["pseudo_members"].size(), 1u);
  EXPECT_EQ(info["pseudo_members"][0]["kind"], "link");
  EXPECT_EQ(info["pseudo_members"][0]["member"], true);
  ASSERT_EQ(info["chain_keys"].size(), 1u);
  EXPECT_EQ(unb64(info["chain_keys"][0]["account_public_keys"]), link_keys.public_keys);

  auto one = links + "/" + uuid(link_id);
  EXPECT_EQ(http()
                .request("PUT", one, Json{{"key_generation", 2}, {"link_blob", b64(Bytes(75, 3))}}.dump(), owner.access)
                .status,
            200);
  EXPECT_EQ(http().get(links, owner.access).json()["links"][0]["key_generation"], 2);
  // Revoking marks the link and does not remove it: the list still has the entry afterwards, now
  // with revoked set. An id that was never created gives not_found instead.
  EXPECT_EQ(http().request("DELETE", one, "{}", owner.access).status, 200);
  EXPECT_EQ(http().get(links, owner.access).json()["links"][0]["revoked"], true);
  EXPECT_EQ(http().request("DELETE", links + "/" + uuid(random_id()), "{}", owner.access).json()["error"], "not_found");
  // The link ends at 09:00:00. From a clock at 08:53:50, the time the device test in auth_test.cpp
  // sees after enrolment, ten minutes lead to 09:03:50, past the end. The step stays below the
  // fifteen minutes after which access tokens are refused, so owner.access still works.
  advance(10 * 60 * 1000);
  EXPECT_EQ(http().get(links, owner.access).json()["links"][0]["expired"], true);

  auto keys = folder_path(c.folder) + "/app-keys";
  EXPECT_TRUE(http().get(keys, owner.access).json()["app_keys"].empty());
  auto app_id = random_id();
  auto made = http().post(keys, {{"app_key_id", uuid(app_id)}, {"name", "Scanner"}, {"scope", "append"}}, owner.access);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["token"].get<std::string>().size(), 43u);
  auto app_list = http().get(keys, owner.access).json()["app_keys"];
  ASSERT_EQ(app_list.size(), 1u);
  EXPECT_EQ(app_list[0]["name"], "Scanner");
  EXPECT_TRUE(app_list[0]["writer_id"].is_null());
  EXPECT_EQ(http().request("DELETE", keys + "/" + uuid(app_id), "{}", owner.access).status, 200);
  EXPECT_EQ(http().get(keys, owner.access).json()["app_keys"][0]["revoked"], true);
  EXPECT_EQ(http().get(keys, member.access).json()["error"], "forbidden");
}

// Tests two separate limits. Five wrong passwords lock the account, so that even the right one
// gets 429 until fifteen minutes have passed on the server's clock. Five unknown invitation tokens
// get 404 and the sixth 429, until the setting turns rate limits off.
TEST_F(AccountTest, FiveFailuresLockAnAccountForAQuarterOfAnHour) {
  auto u = enrol("ilse@example.org");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(password_login(u, Bytes(32, 0)), 401);
  auto locked = http().post("/api/v1/auth/password", {{"auth_key", b64(u.keys.auth_key)}, {"email", u.email}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["error"], "too_many_attempts");
  advance(15 * 60 * 1000);
  EXPECT_EQ(password_login(u, u.keys.auth_key), 200);

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http().post("/api/v1/invitations/lookup", {{"token", "nope"}}).status, 404);
  }
  EXPECT_EQ(http().post("/api/v1/invitations/lookup", {{"token", "nope"}}).status, 429);
  control("/_test/settings", {{"rate_limits", false}});
  EXPECT_EQ(http().post("/api/v1/invitations/lookup", {{"token", "nope"}}).status, 404);
}

TEST_F(AccountTest, TooManyStreamOpensInAMinuteAreRefused) {
  auto u = enrol("jan@example.org");
  // Thirty opens; a refusal for too many open streams (the server has not yet
  // seen an earlier hang-up) is no open and is simply tried again.
  for (int opened = 0, tries = 0; opened < 30; ++tries) {
    ASSERT_LT(tries, 300);
    EventStream s(port(), u.access);
    // Two limits answer 429 and only the text tells them apart: this one is about streams open at
    // the same time. Any other 429 falls through to the assertion and fails the test.
    if (s.status() == 429 && s.body().find("open verbindingen") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ASSERT_EQ(s.status(), 200) << opened;
    ++opened;
  }
  // Gives the server real time to notice the last hang-ups. Otherwise the next refusal could come
  // from the limit on open streams and not from the limit per minute, which the text check below
  // asks for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EventStream s(port(), u.access);
  EXPECT_EQ(s.status(), 429);
  EXPECT_NE(s.body().find("Te veel verzoeken in korte tijd"), std::string::npos) << s.body();
  // Moves the server's clock a full minute, so that the thirty opens no longer count and a new
  // stream is accepted.
  advance(60'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EventStream t(port(), u.access);
  EXPECT_EQ(t.status(), 200);
}

}  // namespace
}  // namespace lockwren::testserver::testing
