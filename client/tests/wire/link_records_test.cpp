// Share links, app keys, contacts, the account's own devices and the
// re-authentication challenge.
#include <gtest/gtest.h>

#include <lockwren/client/wire/link_records.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::link_records_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// String copies of the ids, so that raw literals can be joined to them with +. The order of
// definition matters only for strings built from them at namespace scope.
const std::string A(kIdA);
const std::string B(kIdB);
// A bare member without commas on either side, so each use has to supply its own separators.
const std::string kCreated = R"("created_at":"2024-03-01T10:00:00Z")";

// middle is put between kind and owner_copy, so it must be empty or end in a comma. The fixed part
// sets revoked to false and expired to true, which lets a test notice if the reader swaps the two.
std::string link(const std::string& middle) {
  return R"({"link_id":")" + A + R"(","kind":"read",)" + middle + R"("owner_copy":"AAEC",)" + kCreated +
         R"(,"revoked":false,"expired":true})";
}

// Absent, null and array form must all compare equal for a link without options. The tests after
// that fill the options and check the edges of their ranges.
TEST(LinkInfoReading, OptionalFieldsAbsentOrNull) {
  const LinkInfo absent = accepted<LinkInfo>(link(""));
  EXPECT_EQ(absent.link_id, id(kIdA));
  // One check for five optionals: the expression is true as soon as one of them holds a value.
  // link_blob is not among them and is covered further down by comparing against this same record.
  EXPECT_FALSE(absent.node_id || absent.key_generation || absent.current_key_generation || absent.kdf_params ||
               absent.expires_at);
  EXPECT_EQ(absent.created_at, *parse_rfc3339("2024-03-01T10:00:00Z"));
  EXPECT_TRUE(absent.expired);
  EXPECT_EQ(
      accepted<LinkInfo>(link(
          R"("node_id":null,"key_generation":null,"current_key_generation":null,"kdf_params":null,"expires_at":null,)")),
      absent);
  // Eleven values, ending with revoked and expired. The twelfth, link_blob, comes last and may be
  // missing, while the nulls in the middle are needed to keep the later values in place.
  EXPECT_EQ(accepted<LinkInfo>(R"([")" + A +
                               R"(","read",null,null,null,"AAEC",null,null,"2024-03-01T10:00:00Z",false,true])"),
            absent);

  // 4294967295 is 2^32 - 1, the largest generation that fits. The current generation of 0 must
  // come back as a present zero, not as no value.
  const LinkInfo full = accepted<LinkInfo>(link(
      R"("node_id":")" + B +
      R"(","key_generation":4294967295,"current_key_generation":0,"kdf_params":"AQ","expires_at":"2024-03-02T00:00:00+02:00",)"));
  EXPECT_EQ(full.node_id, id(kIdB));
  EXPECT_EQ(full.key_generation, 4294967295u);
  EXPECT_EQ(full.current_key_generation, 0u);
  EXPECT_EQ(full.kdf_params, core::Bytes{1});
  // The offset is applied on reading and the time is written back in UTC: midnight on 2 March at
  // +02:00 is 22:00 on 1 March.
  EXPECT_EQ(format_rfc3339(*full.expires_at), "2024-03-01T22:00:00Z");
  expect_round_trip(full);
  expect_round_trip(absent);
  // AQI is the bytes 1 and 2. A null link_blob must equal the record that never named it.
  const LinkInfo with_blob = accepted<LinkInfo>(link(R"("link_blob":"AQI",)"));
  EXPECT_EQ(with_blob.link_blob, (core::Bytes{1, 2}));
  EXPECT_EQ(accepted<LinkInfo>(link(R"("link_blob":null,)")), absent);
  expect_round_trip(with_blob);
}

TEST(LinkInfoReading, RefusedLinks) {
  // 4294967296 is one past the largest 32-bit value and is refused instead of wrapping to 0. A
  // time without an offset is a string that names no fixed moment, so it gives invalid_value,
  // whereas a number in that place is wrong_type. Array form takes 11 or 12 values, so 10 and 13
  // are just outside. The last case works because link() already writes a kind of its own.
  expect_refused<LinkInfo>({
      {"key_generation 2^32", link(R"("key_generation":4294967296,)"), K::wrong_type},
      {"key_generation negative", link(R"("key_generation":-1,)"), K::wrong_type},
      {"key_generation fraction", link(R"("key_generation":0.5,)"), K::wrong_type},
      {"current_key_generation 2^32", link(R"("current_key_generation":4294967296,)"), K::wrong_type},
      {"expires_at without offset", link(R"("expires_at":"2024-03-02T00:00:00",)"), K::invalid_value},
      {"expires_at a number", link(R"("expires_at":1709337600,)"), K::wrong_type},
      {"no revoked", R"({"link_id":")" + A + R"(","kind":"k","owner_copy":"",)" + kCreated + R"(,"expired":true})",
       K::missing_field},
      {"no expired", R"({"link_id":")" + A + R"(","kind":"k","owner_copy":"",)" + kCreated + R"(,"revoked":true})",
       K::missing_field},
      {"no created_at", R"({"link_id":")" + A + R"(","kind":"k","owner_copy":"","revoked":true,"expired":true})",
       K::missing_field},
      {"no owner_copy", R"({"link_id":")" + A + R"(","kind":"k",)" + kCreated + R"(,"revoked":true,"expired":true})",
       K::missing_field},
      {"array of 10", R"([")" + A + R"(","read",null,null,null,"AAEC",null,null,"2024-03-01T10:00:00Z",false])",
       K::array_length},
      {"array of 13",
       R"([")" + A + R"(","read",null,null,null,"AAEC",null,null,"2024-03-01T10:00:00Z",false,true,"AQ",1])",
       K::array_length},
      {"link_blob a number", link(R"("link_blob":1,)"), K::wrong_type},
      {"kind twice", link(R"("kind":"x",)"), K::duplicate_field},
  });
}

TEST(AppKeyInfoReading, OptionalIdentifiersAndTimes) {
  // Kept without its braces so that each case can add members at the end before closing the
  // object.
  const std::string base = R"("app_key_id":")" + A + R"(","name":"backup","scope":"write",)" + kCreated +
                           R"(,"revoked":false)";
  const AppKeyInfo bare = accepted<AppKeyInfo>("{" + base + "}");
  EXPECT_FALSE(bare.writer_id || bare.parent_node || bare.last_used_at);
  EXPECT_EQ(bare.scope, "write");
  // The unknown key x with a list as its value is skipped. The time has both a fraction and a
  // negative offset: 10:00:00.25 at -01:00 is 11:00:00.250 in UTC, with the fraction written in
  // three digits.
  const AppKeyInfo full = accepted<AppKeyInfo>("{" + base + R"(,"writer_id":")" + B + R"(","parent_node":")" + A +
                                               R"(","last_used_at":"2024-03-01T10:00:00.25-01:00","x":[]})");
  EXPECT_EQ(full.writer_id, id(kIdB));
  EXPECT_EQ(full.parent_node, id(kIdA));
  EXPECT_EQ(format_rfc3339(*full.last_used_at), "2024-03-01T11:00:00.250Z");
  // revoked is the eighth and last value and is required, so array form has no shorter variant.
  // The optional ids and last_used_at must be sent as nulls, and seven values are refused below.
  EXPECT_EQ(accepted<AppKeyInfo>(R"([")" + A + R"(","backup","write",null,null,"2024-03-01T10:00:00Z",null,false])"),
            bare);
  expect_round_trip(full);
  expect_refused<AppKeyInfo>({
      {"no scope", R"({"app_key_id":")" + A + R"(","name":"n",)" + kCreated + R"(,"revoked":false})", K::missing_field},
      {"array of 7", R"([")" + A + R"(","n","s",null,null,"2024-03-01T10:00:00Z",null])", K::array_length},
      {"writer_id not UUID", "{" + base + R"(,"writer_id":"writer"})", K::invalid_value},
  });
}

// devices may be left out, or dropped from the end of the array, and then gives an empty list.
// Null is not accepted in its place.
TEST(ContactInfoReading, DevicesDefaultToEmptyAndOneBadDeviceRefusesAll) {
  const ContactInfo bare = accepted<ContactInfo>(R"({"user_id":")" + A + R"(","account_public_keys":"AQ"})");
  EXPECT_EQ(bare, (ContactInfo{id(kIdA), {1}, {}}));
  EXPECT_EQ(accepted<ContactInfo>(R"([")" + A + R"(","AQ"])"), bare);
  // One device in object form and one in array form, the second with an empty certificate. An
  // empty certificate is a valid value, and it is a different matter from a missing one.
  const ContactInfo with = accepted<ContactInfo>(R"({"user_id":")" + A +
                                                 R"(","account_public_keys":"AQ","devices":[{"writer_id":")" + B +
                                                 R"(","writer_cert":"AAEC"},[")" + A + R"(",""]]})");
  EXPECT_EQ(with.devices, (std::vector<ContactDevice>{{id(kIdB), {0, 1, 2}}, {id(kIdA), {}}}));
  expect_round_trip(with);
  // In the second case the first device is complete and the second lacks its certificate, so the
  // whole contact is refused even though a sound device was already read. A contact takes 2 or 3
  // values in array form and a device exactly 2.
  expect_refused<ContactInfo>({
      {"devices null", R"({"user_id":")" + A + R"(","account_public_keys":"AQ","devices":null})", K::wrong_type},
      {"device without writer_cert",
       R"({"user_id":")" + A + R"(","account_public_keys":"AQ","devices":[{"writer_id":")" + B +
           R"(","writer_cert":""},{"writer_id":")" + B + R"("}]})",
       K::missing_field},
      {"array of 1", R"([")" + A + R"("])", K::array_length},
      {"array of 4", R"([")" + A + R"(","AQ",[],1])", K::array_length},
      {"device array of 1", R"([")" + A + R"(","AQ",[[")" + B + R"("]]])", K::array_length},
  });
}

// The two optional fields follow different rules: current falls back to false but refuses null,
// while created_at accepts null as well as being absent.
TEST(OwnDeviceReading, CurrentDefaultsToFalseAndCreatedAtMayBeNull) {
  const std::string rest = R"("writer_id":")" + A + R"(","name":"laptop","writer_cert":"AAEC")";
  const OwnDevice bare = accepted<OwnDevice>("{" + rest + "}");
  EXPECT_FALSE(bare.current);
  EXPECT_FALSE(bare.created_at.has_value());
  EXPECT_EQ(accepted<OwnDevice>("{" + rest + R"(,"created_at":null})"), bare);
  const OwnDevice current = accepted<OwnDevice>("{" + rest + R"(,"current":true,)" + kCreated + "}");
  EXPECT_TRUE(current.current);
  // Array order differs from the object text above: current and created_at come before
  // writer_cert. Because the required certificate is last, both must be given, so the array has
  // exactly five values.
  EXPECT_EQ(accepted<OwnDevice>(R"([")" + A + R"(","laptop",true,"2024-03-01T10:00:00Z","AAEC"])"), current);
  expect_round_trip(current);
  // The last case shows that array form does not relax the rule for current: a null that holds its
  // place is still wrong_type, though the null for created_at beside it is allowed.
  expect_refused<OwnDevice>({
      {"current null", "{" + rest + R"(,"current":null})", K::wrong_type},
      {"no writer_cert", R"({"writer_id":")" + A + R"(","name":"n"})", K::missing_field},
      {"array of 4", R"([")" + A + R"(","laptop",true,null])", K::array_length},
      {"current null in array form", R"([")" + A + R"(","laptop",null,null,"AAEC"])", K::wrong_type},
  });
}

// factors is required but may be empty. Null options are read as no options, not as an option
// value that holds a JSON null, which is why the null and absent forms compare equal.
TEST(ReauthStartReading, FactorsAndOptions) {
  const ReauthStart empty = accepted<ReauthStart>(R"({"challenge_token":"c","factors":[]})");
  EXPECT_TRUE(empty.factors.empty());
  EXPECT_FALSE(empty.webauthn_options.has_value());
  EXPECT_EQ(accepted<ReauthStart>(R"({"challenge_token":"c","factors":[],"webauthn_options":null})"), empty);
  EXPECT_EQ(accepted<ReauthStart>(R"(["c",[]])"), empty);
  EXPECT_EQ(accepted<ReauthStart>(R"(["c",[],null])"), empty);

  // Factor names are kept as plain strings in the order received, and the options are kept as a
  // JSON value whose members can be looked up.
  const ReauthStart full = accepted<ReauthStart>(
      R"({"challenge_token":"c","factors":["totp","webauthn","sms"],"webauthn_options":{"challenge":"x","timeout":60000}})");
  EXPECT_EQ(full.factors, (std::vector<std::string>{"totp", "webauthn", "sms"}));
  // Stops the test here if the options are missing, since the next check dereferences them.
  ASSERT_TRUE(full.webauthn_options.has_value());
  EXPECT_EQ((*full.webauthn_options)["timeout"], 60000);
  expect_round_trip(full);

  // A null counts as a use of its key: the options given first as null and then as an object are a
  // duplicate, so the later value does not quietly replace the null. Array form takes 2 or 3
  // values.
  expect_refused<ReauthStart>({
      {"no factors", R"({"challenge_token":"c"})", K::missing_field},
      {"factors null", R"({"challenge_token":"c","factors":null})", K::wrong_type},
      {"a number among the factors", R"({"challenge_token":"c","factors":["totp",1]})", K::wrong_type},
      {"options twice, first null",
       R"({"challenge_token":"c","factors":[],"webauthn_options":null,"webauthn_options":{}})", K::duplicate_field},
      {"array of 1", R"(["c"])", K::array_length},
      {"array of 4", R"(["c",[],null,1])", K::array_length},
  });
}

}  // namespace
}  // namespace lockwren::client::wire::link_records_test
