// The replies of login, device registration, enrolment, invitations and recovery.
#include <gtest/gtest.h>

#include <lockwren/client/wire/account_replies.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::account_replies_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// Feeds JSON replies about accounts to their readers and checks the records, the kinds of refusal
// and the JSON written back. The records tested can come as an object with named fields or as an
// array of the same fields in order, and nested records may use either form. Unknown members are
// skipped, while repeated fields, missing fields and wrong array lengths are refused. Rows for
// expect_refused hold a label, the text and the expected kind.
const std::string A(kIdA);
// AQ, Ag and Aw are base64url for the single bytes 1, 2 and 3, the values in kAccountInfo below.
// The id has to be defined above this line, as these strings are initialised in the order they are
// written.
const std::string kAccount = R"({"user_id":")" + A +
                             R"(","account_public_keys":"AQ","wrapped_account_secret":"Ag","kdf_params":"Aw"})";
const AccountInfo kAccountInfo{id(kIdA), {1}, {2}, {3}};

TEST(PreloginReply, KdfParamsAreKeptAsTheirBytes) {
  // Fifty-nine equal bytes come back as they went in and an empty string gives no bytes, so
  // reading does not look inside the parameters.
  const core::Bytes params(59, 0x5a);
  EXPECT_EQ(accepted<prelogin::R>(R"({"kdf_params":")" + base64url_encode(params) + R"("})").kdf_params, params);
  EXPECT_TRUE(accepted<prelogin::R>(R"({"kdf_params":""})").kdf_params.empty());
  EXPECT_EQ(accepted<prelogin::R>(R"(["AQ"])").kdf_params, core::Bytes{1});
  // Only base64url without padding is taken: "=" is refused, and so are "+" and "/", whose places
  // "-" and "_" take in this alphabet.
  expect_refused<prelogin::R>({
      {"padded", R"({"kdf_params":"AQ=="})", K::invalid_value},
      {"plus", R"({"kdf_params":"A+"})", K::invalid_value},
      {"slash", R"({"kdf_params":"A/"})", K::invalid_value},
  });
}

TEST(SessionReplies, AccountInEitherForm) {
  const SessionResponse session = accepted<SessionResponse>(R"({"access_token":"a","refresh_token":"r","account":)" +
                                                            kAccount + "}");
  EXPECT_EQ(session, (SessionResponse{"a", "r", kAccountInfo}));
  EXPECT_EQ(accepted<SessionResponse>(R"({"access_token":"a","refresh_token":"r","account":[")" + A +
                                      R"(","AQ","Ag","Aw"]})"),
            session);
  // The two forms mix: the outer record is an array here and the account inside it an object.
  EXPECT_EQ(accepted<SessionResponse>(R"(["a","r",)" + kAccount + "]"), session);
  expect_round_trip(session);
  // An absent account is a missing field, but null is a value of the wrong type, since the account
  // is not optional. Length errors inside the nested array are reported in the same way as those
  // outside it.
  expect_refused<SessionResponse>({
      {"no account", R"({"access_token":"a","refresh_token":"r"})", K::missing_field},
      {"account null", R"({"access_token":"a","refresh_token":"r","account":null})", K::wrong_type},
      {"account a string", R"({"access_token":"a","refresh_token":"r","account":"x"})", K::wrong_type},
      {"account array of 3", R"(["a","r",[")" + A + R"(","AQ","Ag"]])", K::array_length},
      {"array of 2", R"(["a","r"])", K::array_length},
      {"array of 4", R"(["a","r",)" + kAccount + ",1]", K::array_length},
  });

  EXPECT_EQ(accepted<DeviceSetupResponse>(R"({"device_token":"d","account":)" + kAccount + "}"),
            (DeviceSetupResponse{"d", kAccountInfo}));
  expect_refused<DeviceSetupResponse>({
      {"device token a number", R"({"device_token":7,"account":)" + kAccount + "}", K::wrong_type},
      {"array of 3", R"(["d",)" + kAccount + ",1]", K::array_length},
  });
}

TEST(AccountInfoReading, UserIdInEverySpelling) {
  // Upper case, no hyphens, braces and the urn prefix are spellings of one UUID and have to give
  // the same id. Code that compares ids can then rely on the bytes and need not look at the text.
  for (std::string_view spelling :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(spelling);
    const auto reply = accepted<DeviceSetupResponse>(
        R"({"device_token":"d","account":{"user_id":")" + std::string(spelling) +
        R"(","account_public_keys":"","wrapped_account_secret":"","kdf_params":""}})");
    EXPECT_EQ(reply.account.user_id, id(kIdA));
  }
  expect_refused<DeviceSetupResponse>({
      {"other text",
       R"({"device_token":"d","account":{"user_id":"me","account_public_keys":"","wrapped_account_secret":"","kdf_params":""}})",
       K::invalid_value},
  });
}

TEST(PasswordReply, FactorsAndWebauthnOptions) {
  // Options that are absent, null or left off the end of the array all read as no options, so
  // callers have one case to handle.
  const PasswordResponse empty = accepted<PasswordResponse>(R"({"challenge_token":"c","factors":[]})");
  EXPECT_EQ(empty, (PasswordResponse{"c", {}, std::nullopt}));
  EXPECT_EQ(accepted<PasswordResponse>(R"({"challenge_token":"c","factors":[],"webauthn_options":null})"), empty);
  EXPECT_EQ(accepted<PasswordResponse>(R"(["c",[]])"), empty);
  EXPECT_EQ(accepted<PasswordResponse>(R"(["c",[],null])"), empty);
  // The options are kept as whatever JSON value was sent, even false or a bare number. Only null
  // means that there are none.
  for (std::string_view options : {R"({"a":1})", R"([1,"x"])", R"("text")", "12.5", "-3", "true", "false"}) {
    SCOPED_TRACE(options);
    const PasswordResponse r = accepted<PasswordResponse>(
        R"({"challenge_token":"c","factors":["webauthn"],"webauthn_options":)" + std::string(options) + "}");
    ASSERT_TRUE(r.webauthn_options.has_value());
    EXPECT_EQ(*r.webauthn_options, JsonValue::parse(options));
  }
  // A null still counts as a sighting of the field, so options given after it are a duplicate. The
  // array form takes two or three elements, as only the last field is optional.
  expect_refused<PasswordResponse>({
      {"no factors", R"({"challenge_token":"c"})", K::missing_field},
      {"factors null", R"({"challenge_token":"c","factors":null})", K::wrong_type},
      {"a number among factors", R"({"challenge_token":"c","factors":["totp",2]})", K::wrong_type},
      {"options twice, first null",
       R"({"challenge_token":"c","factors":[],"webauthn_options":null,"webauthn_options":1})", K::duplicate_field},
      {"array of 4", R"(["c",[],null,null])", K::array_length},
      {"array of 1", R"(["c"])", K::array_length},
      {"followed by a second value", R"({"challenge_token":"c","factors":[]}[])", K::trailing_data},
  });
  // White space may follow the document, unlike the second value in the last row above.
  accepted<PasswordResponse>("{\"challenge_token\":\"c\",\"factors\":[]}  \n\n ");
}

TEST(PasswordReply, ASkippedMemberMayNestDeeperThanTheLimit) {
  // The nesting sits in an unknown member, which is stepped over and not built as a value, so 200
  // levels do not stop the reply from being read.
  const std::string deep = nested("[", "]", 200);
  EXPECT_EQ(accepted<PasswordResponse>(R"({"challenge_token":"c","x":)" + deep + R"(,"factors":[]})").challenge_token,
            "c");
}

TEST(OtherAccountReplies, FieldsAndArrayLengths) {
  EXPECT_EQ(accepted<RecoverySecondFactorResponse>(R"({"user_id":")" + A +
                                                   R"(","wrapped_recovery_secret":"AQ","reset_token":"t"})"),
            (RecoverySecondFactorResponse{id(kIdA), {1}, "t"}));
  EXPECT_EQ(accepted<TotpEnrollStart>(R"(["reg","otpauth://totp/x?secret=ABC"])"),
            (TotpEnrollStart{"reg", "otpauth://totp/x?secret=ABC"}));
  // The role is kept as plain text, so a role that this client does not know still reads.
  EXPECT_EQ(accepted<InvitationInfo>(R"({"user_id":")" + A + R"(","email":"e@x","role":"brand-new-role"})"),
            (InvitationInfo{id(kIdA), "e@x", "brand-new-role"}));
  EXPECT_EQ(accepted<invitations_accept::R>(R"({"enrollment_token":"e"})").enrollment_token, "e");
  EXPECT_EQ(accepted<recovery_complete::R>(R"(["e"])").enrollment_token, "e");
  EXPECT_EQ(accepted<recovery_start::R>(R"({"recovery_token":"r","unknown":{"deep":[[]]}})").recovery_token, "r");

  expect_refused<InvitationInfo>({{"no email", R"({"user_id":")" + A + R"(","role":"r"})", K::missing_field}});
  expect_refused<RecoverySecondFactorResponse>({{"array of 2", R"([")" + A + R"(","AQ"])", K::array_length}});
  expect_refused<TotpEnrollStart>({{"array of 3", R"(["a","b","c"])", K::array_length}});
  // An empty array fails on its length and an empty object on its missing field. A repeated token
  // is refused even when both values are equal.
  expect_refused<recovery_start::R>({
      {"empty array", R"([])", K::array_length},
      {"two elements", R"(["a","b"])", K::array_length},
      {"empty object", R"({})", K::missing_field},
      {"token twice", R"({"recovery_token":"a","recovery_token":"a"})", K::duplicate_field},
  });
}

TEST(AccountReplyWriting, FixturesAndRoundTrips) {
  EXPECT_EQ(to_json(SessionResponse{"a", "r", kAccountInfo}),
            R"({"access_token":"a","refresh_token":"r","account":{"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("account_public_keys":"AQ","wrapped_account_secret":"Ag","kdf_params":"Aw"}})");
  // Missing options are written as null and not left out; both read back as no options.
  EXPECT_EQ(to_json(PasswordResponse{"c", {"totp"}, std::nullopt}),
            R"({"challenge_token":"c","factors":["totp"],"webauthn_options":null})");
  // The null inside this array belongs to the options and has to survive, unlike a null in place
  // of the options.
  expect_round_trip(PasswordResponse{"c", {"totp", "webauthn"}, JsonValue::parse(R"({"z":[1,2.5,null],"a":"b"})")});
  expect_round_trip(RecoverySecondFactorResponse{id(kIdA), {1, 2}, "t"});
  expect_round_trip(InvitationInfo{id(kIdA), "e", "r"});
  expect_round_trip(TotpEnrollStart{"a", "b"});
  // The bytes ff 00 encode as "_wA", so this trip passes through a character in which base64url
  // differs from ordinary base64.
  expect_round_trip(prelogin::R{{0xff, 0}});
}

}  // namespace
}  // namespace lockwren::client::wire::account_replies_test
