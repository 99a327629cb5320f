// Login, enrolment, tokens, step-up and devices, over HTTP.
#include "fixture.hpp"
#include "totp.hpp"

#include <fstream>

namespace lockwren::testserver::testing {
namespace {

// Exercises login, enrolment, token refresh, step-up and device handling through the HTTP API, and
// checks the TOTP and base32 helpers directly. A login goes from password to challenge token to
// second factor; that step gives a device token for a new device, or session tokens at once when
// the request carries the certificate of a known one. Challenge, device and refresh tokens work
// once, so tests fetch a new one for each attempt. Access tokens are checked against a server
// clock that advance() moves.
class AuthTest : public ServerTest {
 protected:
  // Does the password step with the right key and returns a new challenge token. It uses EXPECT
  // and not ASSERT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value.
  std::string challenge(const User& u) {
    auto r = http().post("/api/v1/auth/password", {{"auth_key", b64(u.keys.auth_key)}, {"email", u.email}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["factors"], Json::array({"totp"}));
    return r.json()["challenge_token"].get<std::string>();
  }
};

// Calls the helpers with the step number, not the time: 59 s falls in step 59 / 30 = 1. They are
// checked here on their own because an error in them would otherwise show up as puzzling login
// failures.
TEST(Totp, MatchesTheRfc6238Vector) {
  // RFC 6238 appendix B, SHA-1 seed, T = 59 s: 94287082, of which 6 digits.
  std::string secret = "12345678901234567890";
  EXPECT_EQ(testserver::totp_code(core::as_bytes(secret), 1), "287082");
  // Integer division gives step 37037036. The expected code starts with a zero, so this also
  // checks that short values are padded to six digits and not printed as 81804.
  EXPECT_EQ(testserver::totp_code(core::as_bytes(secret), 1111111109 / 30), "081804");
  // Six bytes are 48 bits, which take ten base32 characters with two zero bits filling the last.
  // The expected text has no = signs after it, so the encoder leaves out padding.
  EXPECT_EQ(testserver::base32_encode(core::as_bytes(std::string("foobar"))), "MZXW6YTBOI");
}

TEST_F(AuthTest, EnrolmentActivatesTheAccountAndListsTheDevice) {
  auto u = enrol("Anna@Example.org");
  // Enrolled with capitals and asked for with other capitals and spaces around it. Getting the
  // real parameters, and not the made-up ones an unknown address gets, shows that both forms lead
  // to the same account.
  auto pre = http().post("/api/v1/auth/prelogin", {{"email", "  anna@example.ORG "}});
  ASSERT_EQ(pre.status, 200);
  EXPECT_EQ(unb64(pre.json()["kdf_params"]), u.keys.kdf_params);
  auto devices = http().get("/api/v1/devices", u.access);
  ASSERT_EQ(devices.status, 200) << devices.body;
  auto list = devices.json()["devices"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["writer_id"], uuid(u.device.writer));
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[0]["created_at"], "2025-10-09T08:53:50Z");
  EXPECT_EQ(unb64(list[0]["writer_cert"]), u.device.cert);
}

// Prelogin must not reveal whether an address has an account. The made-up parameters therefore
// have the real length of 59 bytes and stay equal between calls, as changing values would give
// them away.
TEST_F(AuthTest, PreloginOfAnUnknownOrUnfinishedAddressGivesStableFakeParameters) {
  auto a = http().post("/api/v1/auth/prelogin", {{"email", "nobody@example.org"}});
  auto b = http().post("/api/v1/auth/prelogin", {{"email", "nobody@example.org"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["kdf_params"], b.json()["kdf_params"]);
  EXPECT_EQ(unb64(a.json()["kdf_params"]).size(), 59u);
  // Accepted but not finished: the staged parameters stay hidden.
  auto inv = control("/_test/invitations", {{"email", "half@example.org"}});
  // The keys must carry the user id that the invitation names; an accept with any other id is
  // refused as invalid_request.
  auto keys = make_account_keys(parse_id(inv["user_id"]));
  auto accept = http().post("/api/v1/invitations/accept", accept_body(keys, inv["token"].get<std::string>()));
  ASSERT_EQ(accept.status, 200) << accept.body;
  auto pre = http().post("/api/v1/auth/prelogin", {{"email", "half@example.org"}});
  EXPECT_NE(unb64(pre.json()["kdf_params"]), keys.kdf_params);
}

// Shows both ways out of the second factor. Without a device in the request the reply holds a
// device token, which /auth/device trades for a session while registering the certificate. With a
// registered certificate in the request the session tokens come back directly.
TEST_F(AuthTest, NewDeviceLoginRegistersTheDeviceAndKnownDeviceLoginReusesIt) {
  auto u = enrol("bob@example.org");
  auto sf = http().post("/api/v1/auth/second-factor",
                        {{"challenge_token", challenge(u)}, {"totp_code", totp_code(u.email)}});
  ASSERT_EQ(sf.status, 200) << sf.body;
  EXPECT_EQ(unb64(sf.json()["account"]["kdf_params"]), u.keys.kdf_params);
  EXPECT_EQ(unb64(sf.json()["account"]["account_public_keys"]), u.keys.public_keys);
  auto second = u.keys.new_device();
  auto dev = http().post("/api/v1/auth/device", {{"device", {{"name", "Tweede"}, {"writer_cert", b64(second.cert)}}},
                                                 {"device_token", sf.json()["device_token"]}});
  ASSERT_EQ(dev.status, 200) << dev.body;
  auto access = dev.json()["access_token"].get<std::string>();
  EXPECT_EQ(http().get("/api/v1/devices", access).json()["devices"].size(), 2u);

  // Sends the certificate just registered again. This needs a new challenge and a new TOTP code,
  // as the ones of the first login have been spent.
  auto known = http().post("/api/v1/auth/second-factor",
                           {{"challenge_token", challenge(u)},
                            {"device", {{"name", "Tweede"}, {"writer_cert", b64(second.cert)}}},
                            {"totp_code", totp_code(u.email)}});
  ASSERT_EQ(known.status, 200) << known.body;
  EXPECT_TRUE(known.json().contains("access_token"));
  EXPECT_TRUE(known.json().contains("refresh_token"));
}

// Covers four refusals that share one error: a wrong password, a spent challenge, a replayed code
// and a spent device token. The caller learns that the credentials failed but not which rule
// stopped them.
TEST_F(AuthTest, CredentialRefusalsAreUnauthorized) {
  auto u = enrol("carol@example.org");
  auto wrong_pw = http().post("/api/v1/auth/password", {{"auth_key", b64(Bytes(32, 0))}, {"email", u.email}});
  EXPECT_EQ(wrong_pw.status, 401);
  EXPECT_EQ(wrong_pw.json()["error"], "unauthorized");

  // A wrong code spends the challenge: the right code on it fails too.
  auto token = challenge(u);
  auto wrong = http().post("/api/v1/auth/second-factor", {{"challenge_token", token}, {"totp_code", "000000"}});
  EXPECT_EQ(wrong.json()["error"], "unauthorized");
  auto late = http().post("/api/v1/auth/second-factor",
                          {{"challenge_token", token}, {"totp_code", totp_code(u.email)}});
  EXPECT_EQ(late.json()["error"], "unauthorized");

  // A code of a step already used is a replay.
  auto code = totp_code(u.email);
  auto first = http().post("/api/v1/auth/second-factor", {{"challenge_token", challenge(u)}, {"totp_code", code}});
  EXPECT_EQ(first.status, 200) << first.body;
  auto replay = http().post("/api/v1/auth/second-factor", {{"challenge_token", challenge(u)}, {"totp_code", code}});
  EXPECT_EQ(replay.json()["error"], "unauthorized");

  // The device token is spent by its first use.
  auto sf = http().post("/api/v1/auth/second-factor",
                        {{"challenge_token", challenge(u)}, {"totp_code", totp_code(u.email)}});
  auto d1 = u.keys.new_device();
  // A second, unused certificate, so that the retry cannot be refused for a writer id already
  // taken; the spent device token is the one thing wrong with it.
  auto d2 = u.keys.new_device();
  auto ok = http().post("/api/v1/auth/device", {{"device", {{"name", "a"}, {"writer_cert", b64(d1.cert)}}},
                                                {"device_token", sf.json()["device_token"]}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto again = http().post("/api/v1/auth/device", {{"device", {{"name", "b"}, {"writer_cert", b64(d2.cert)}}},
                                                   {"device_token", sf.json()["device_token"]}});
  EXPECT_EQ(again.json()["error"], "unauthorized");
}

// Puts faulty certificates through an otherwise correct login. Three are invalid in themselves;
// the last is the account's own valid certificate, refused as a conflict because its writer id is
// already registered.
TEST_F(AuthTest, ADeviceCertificateIsCheckedOnRegistration) {
  auto u = enrol("dora@example.org");
  auto other = make_account_keys(random_id());
  struct Case {
    const char* name;
    Bytes cert;
    const char* kind;
  };
  auto forged = u.keys.new_device().cert;
  // Flipping one bit always changes the byte, whatever its value, while the length and the signed
  // fields stay intact. So only the signature check can catch it.
  forged[120] ^= 1;  // signature byte
  std::vector<Case> cases = {
      {"other account", other.new_device().cert, "invalid_request"},
      {"bad signature", forged, "invalid_request"},
      {"truncated", Bytes(u.device.cert.begin(), u.device.cert.end() - 1), "invalid_request"},
      {"writer id taken", u.device.cert, "conflict"},
  };
  for (auto& c : cases) {
    // The login is repeated inside the loop because a device token is spent by its first use;
    // sharing one would let later cases fail for the wrong reason.
    auto sf = http().post("/api/v1/auth/second-factor",
                          {{"challenge_token", challenge(u)}, {"totp_code", totp_code(u.email)}});
    ASSERT_EQ(sf.status, 200) << sf.body;
    auto r = http().post("/api/v1/auth/device", {{"device", {{"name", "x"}, {"writer_cert", b64(c.cert)}}},
                                                 {"device_token", sf.json()["device_token"]}});
    EXPECT_EQ(r.json()["error"], c.kind) << c.name << ": " << r.body;
  }
}

// Refreshing replaces the refresh token but does not cut off the access token already given out.
// Trying the old refresh token again is refused, yet it does not end the session: the new one
// still works after it.
TEST_F(AuthTest, ARefreshTokenWorksOnceOnly) {
  auto u = enrol("erik@example.org");
  auto first = http().post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto pair = first.json();
  EXPECT_EQ(http().get("/api/v1/folders", pair["access_token"]).status, 200);
  // The earlier access token lives until its own expiry.
  EXPECT_EQ(http().get("/api/v1/folders", u.access).status, 200);
  auto second = http().post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}});
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.json()["error"], "unauthorized");
  auto next = http().post("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}});
  EXPECT_EQ(next.status, 200) << next.body;
}

TEST_F(AuthTest, AccessTokensExpireWithTheClockAndLogoutEndsTheSession) {
  auto u = enrol("fay@example.org");
  // Fifteen minutes on the server's clock are enough to end the access token. The refresh token
  // must outlive it, since the next line uses it to get a new pair.
  advance(15 * 60 * 1000);
  EXPECT_EQ(http().get("/api/v1/folders", u.access).status, 401);
  auto pair = http().post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}}).json();
  std::string access = pair["access_token"];
  EXPECT_EQ(http().get("/api/v1/folders", access).status, 200);
  EXPECT_EQ(http().post("/api/v1/auth/logout", Json::object(), access).status, 200);
  EXPECT_EQ(http().get("/api/v1/folders", access).status, 401);
  // Logout has to end the refresh token as well; otherwise the closed session could simply fetch
  // itself a new access token.
  EXPECT_EQ(http().post("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}}).status, 401);
}

// Sets up a second device with its own session and revokes it from the first. The revocation must
// be refused before the step-up, work once after it, and then show in the device list, in the old
// session and at the next login.
TEST_F(AuthTest, RevokingADeviceNeedsAStepUpAndEndsItsSessions) {
  auto u = enrol("gijs@example.org");
  auto sf = http().post("/api/v1/auth/second-factor",
                        {{"challenge_token", challenge(u)}, {"totp_code", totp_code(u.email)}});
  auto second = u.keys.new_device();
  auto dev = http().post("/api/v1/auth/device", {{"device", {{"name", "Oud"}, {"writer_cert", b64(second.cert)}}},
                                                 {"device_token", sf.json()["device_token"]}});
  std::string second_access = dev.json()["access_token"];
  auto path = "/api/v1/devices/" + uuid(second.writer);
  auto no_step = http().request("DELETE", path, "{}", u.access);
  EXPECT_EQ(no_step.status, 403);
  EXPECT_EQ(no_step.json()["error"], "step_up_required");

  auto start = http().post("/api/v1/auth/reauth/start", Json::object(), u.access);
  ASSERT_EQ(start.status, 200) << start.body;
  auto wrong = http().post("/api/v1/auth/reauth/finish",
                           {{"challenge_token", start.json()["challenge_token"]}, {"totp_code", "000000"}}, u.access);
  EXPECT_EQ(wrong.json()["error"], "unauthorized");
  start = http().post("/api/v1/auth/reauth/start", Json::object(), u.access);
  auto fin = http().post("/api/v1/auth/reauth/finish",
                         {{"challenge_token", start.json()["challenge_token"]}, {"totp_code", totp_code(u.email)}},
                         u.access);
  ASSERT_EQ(fin.status, 200) << fin.body;

  // The device behind the current session cannot revoke itself. This is tried after the step-up,
  // so the refusal is a conflict and not a missing confirmation.
  EXPECT_EQ(http().request("DELETE", "/api/v1/devices/" + uuid(u.device.writer), "{}", u.access).json()["error"],
            "conflict");
  EXPECT_EQ(http().request("DELETE", path, "{}", u.access).status, 200);
  // A second revocation finds nothing, so a client that repeats a lost request has to expect
  // not_found here.
  EXPECT_EQ(http().request("DELETE", path, "{}", u.access).json()["error"], "not_found");
  EXPECT_EQ(http().get("/api/v1/folders", second_access).status, 401);
  EXPECT_EQ(http().get("/api/v1/devices", u.access).json()["devices"].size(), 1u);
  // Its known-device login is refused as a revoked device.
  auto known = http().post("/api/v1/auth/second-factor",
                           {{"challenge_token", challenge(u)},
                            {"device", {{"name", "Oud"}, {"writer_cert", b64(second.cert)}}},
                            {"totp_code", totp_code(u.email)}});
  // Password and code are both right this time, so the answer is 403 and not 401: the user is
  // known, but this device is no longer admitted.
  EXPECT_EQ(known.status, 403);
  EXPECT_EQ(known.json()["error"], "forbidden");
}

// A wrong TOTP code ends the registration that start opened, but not the enrolment itself: the
// same enrolment token can start a new one. It is spent, together with the invitation, when a
// registration finishes.
TEST_F(AuthTest, AWrongEnrolmentCodeVoidsTheRegistration) {
  auto inv = control("/_test/invitations", {{"email", "hans@example.org"}});
  auto lookup = http().post("/api/v1/invitations/lookup", {{"token", inv["token"]}});
  ASSERT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.json()["user_id"], inv["user_id"]);
  EXPECT_EQ(lookup.json()["email"], "hans@example.org");
  EXPECT_EQ(lookup.json()["role"], "user");
  auto keys = make_account_keys(parse_id(inv["user_id"]));
  auto accept = http().post("/api/v1/invitations/accept", accept_body(keys, inv["token"].get<std::string>()));
  std::string enrolment = accept.json()["enrollment_token"];
  auto start = http().post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}});
  auto uri = start.json()["otpauth_uri"].get<std::string>();
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  // The secret after it differs per run and is left unchecked.
  EXPECT_EQ(uri.rfind("otpauth://totp/Lockwren:hans@example.org?secret=", 0), 0u) << uri;
  auto device = keys.new_device();
  // Captures start by reference on purpose. When start is assigned again below, the same lambda
  // sends the new registration token; with a copy it would keep sending the voided one.
  auto finish = [&](const std::string& code) {
    return http().post("/api/v1/enroll/totp/finish", {{"code", code},
                                                      {"device", {{"name", "L"}, {"writer_cert", b64(device.cert)}}},
                                                      {"enrollment_token", enrolment},
                                                      {"name", "App"},
                                                      {"registration_token", start.json()["registration_token"]}});
  };
  auto right = totp_code("hans@example.org");
  EXPECT_EQ(finish("000000").json()["error"], "unauthorized");
  // The code was right for this registration, but the wrong attempt before it has already voided
  // it.
  EXPECT_EQ(finish(right).json()["error"], "unauthorized");
  start = http().post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}});
  auto done = finish(totp_code("hans@example.org"));
  ASSERT_EQ(done.status, 200) << done.body;
  // Finished: the enrolment token and the invitation are spent.
  EXPECT_EQ(http().post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}}).status, 401);
  EXPECT_EQ(http().post("/api/v1/invitations/lookup", {{"token", inv["token"]}}).json()["error"], "not_found");
}

TEST_F(AuthTest, ARepeatedAcceptReplacesThePendingAccountAndVoidsTheFirstEnrolment) {
  auto inv = control("/_test/invitations", {{"email", "jet@example.org"}});
  // Reads inv by reference, so that assigning inv2 to it below makes the same lambda accept the
  // second invitation.
  auto accept = [&](const AccountKeys& keys) {
    return http().post("/api/v1/invitations/accept", accept_body(keys, inv["token"].get<std::string>()));
  };
  auto first_keys = make_account_keys(parse_id(inv["user_id"]));
  // Same user id, but newly made keys. At the end the account must show the parameters of this
  // set, which proves that the second accept replaced the first and was not just ignored.
  auto second_keys = make_account_keys(parse_id(inv["user_id"]));
  std::string first = accept(first_keys).json()["enrollment_token"];
  std::string second = accept(second_keys).json()["enrollment_token"];
  EXPECT_EQ(http().post("/api/v1/enroll/totp/start", {{"enrollment_token", first}}).status, 401);
  auto start = http().post("/api/v1/enroll/totp/start", {{"enrollment_token", second}});
  ASSERT_EQ(start.status, 200);
  auto device = second_keys.new_device();
  auto done = http().post("/api/v1/enroll/totp/finish", {{"code", totp_code("jet@example.org")},
                                                         {"device", {{"name", "L"}, {"writer_cert", b64(device.cert)}}},
                                                         {"enrollment_token", second},
                                                         {"name", "App"},
                                                         {"registration_token", start.json()["registration_token"]}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(unb64(done.json()["account"]["kdf_params"]), second_keys.kdf_params);
  // Keys that name another user are refused.
  auto stray = make_account_keys(random_id());
  auto inv2 = control("/_test/invitations", {{"email", "kees@example.org"}});
  inv = inv2;
  EXPECT_EQ(accept(stray).json()["error"], "invalid_request");
}

// Gets the secret from the test endpoint, decodes it to its 20 raw bytes and looks for both forms
// in the database files. Either one turning up means that it was written without encryption.
TEST_F(AuthTest, TheTotpSecretIsNotStoredInClear) {
  auto u = enrol("ida@example.org");
  std::string base32 = http().get("/_test/totp?email=" + u.email).json()["secret"];
  std::string secret;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : base32) {
    // Adds five bits per character: A to Z give 0 to 25, and the digits 2 to 7 give 26 to 31.
    // There is no case for = signs, so the text must come without padding.
    acc = (acc << 5) | static_cast<std::uint32_t>(ch >= 'A' ? ch - 'A' : ch - '2' + 26);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Takes the oldest eight bits not yet used; the mask drops bits that were already written.
      // For "MZ" the values 12 and 25 make 409 in ten bits, and 409 >> 2 is 102, the letter f,
      // with two bits left for the next byte.
      secret.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  ASSERT_EQ(secret.size(), 20u);
  // The write-ahead log is searched too, because SQLite keeps recent changes there until they are
  // copied into the main file.
  for (auto name : {"server.sqlite3", "server.sqlite3-wal"}) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
    EXPECT_EQ(bytes.find(base32), std::string::npos) << name;
  }
}

// The requests have more wrong with them than the token: an empty body, or a folder that does not
// exist. A 401 for them shows that the token is checked first, so a caller without one cannot find
// out which folders exist.
TEST_F(AuthTest, CallsWithoutAValidTokenAreRefusedBeforeAnything) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/folders"},
           {"POST", "/api/v1/folders"},
           {"GET", "/api/v1/devices"},
           {"POST", "/api/v1/auth/logout"},
           {"GET", "/api/v1/events"},
           {"GET", "/api/v1/folders/" + uuid(random_id()) + "/changes?after=0&limit=10"}}) {
    auto r = http().request(method, path, method == "GET" ? "" : "{}", "bogus-token");
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.json()["error"], "unauthorized");
  }
}

}  // namespace
}  // namespace lockwren::testserver::testing
