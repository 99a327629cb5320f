// The reading rules every record shares, shown on the shared records.
#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

#include <lockwren/client/wire/account_replies.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/shared_records.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::reader_rules_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// A complete sample head in object form. The tests below change it as text, for example by
// dropping its first brace to put another member in front.
const std::string kHead = std::string(R"({"seq":7,"hash":")") + std::string(kHash32) + R"("})";

// Three spellings give one record: the object, the array in the order seq, hash, and the object
// with its keys reversed.
TEST(HeadJsonReading, ObjectAndArrayFormsReadTheSame) {
  const HeadJson from_object = accepted<HeadJson>(kHead);
  EXPECT_EQ(from_object.seq, 7u);
  EXPECT_EQ(from_object.hash.size(), 32u);
  EXPECT_EQ(from_object.hash[31], 31);
  EXPECT_EQ(accepted<HeadJson>(R"([7,")" + std::string(kHash32) + R"("])"), from_object);
  EXPECT_EQ(accepted<HeadJson>(R"({"hash":")" + std::string(kHash32) + R"(","seq":7})"), from_object);
}

TEST(HeadJsonReading, KeysThatNameNoFieldAreSkippedWhateverTheyHold) {
  const HeadJson expected = accepted<HeadJson>(kHead);
  // Skipped values must be sound JSON, but they are not converted. 18446744073709551616 is 2^64,
  // too large for 64 bits, and 1e999999 does not fit a double, yet both pass. Names inside a
  // skipped object are not compared either, so the inner seq may appear twice. Field names match
  // by exact case, which makes Seq an unknown key and leaves seq at 7.
  for (std::string_view extra : {
           R"("folder_id":"0f8fad5b-d9cb-469f-a165-70867728950e")",
           R"("x":null)",
           R"("x":true)",
           R"("x":-1.5e300)",
           R"("x":18446744073709551616)",
           R"("x":{"seq":"not a number","seq":[]})",
           R"("x":[[[{"a":[1,2,{}]}]]])",
           R"("Seq":8)",
           R"("":0)",
           R"("x":1e999999)",
           R"("x":-1E+400)",
           R"("x":[2e308,{"y":-9e99999,"z":"1e999"}])",
       }) {
    SCOPED_TRACE(extra);
    // The extra member comes first, so the reader has to stop exactly at the end of the skipped
    // value. Ending too early or too late would spoil the seq and hash that follow.
    const std::string json = std::string(R"({)") + std::string(extra) + R"(,"seq":7,"hash":")" + std::string(kHash32) +
                             R"("})";
    EXPECT_EQ(accepted<HeadJson>(json), expected);
  }
}

TEST(HeadJsonReading, RefusedDocuments) {
  const std::string h = std::string(kHash32);
  // Faults are reported in the order they are met: for a null hash followed by a second hash, the
  // null is refused before the repeat is seen. Repeated names are refused even when the key is
  // unknown. The line break in a hash is a JSON escape, so the document parses and it is the
  // base64url step that refuses it. A seq of 1e999999 is a syntax error here, though the same
  // number passes under an unknown key. The NUL is added as a one-character string because a
  // literal would end at it.
  expect_refused<HeadJson>({
      {"seq twice", R"({"seq":7,"seq":7,"hash":")" + h + R"("})", K::duplicate_field},
      {"hash twice, first null", R"({"hash":null,"seq":7,"hash":")" + h + R"("})", K::wrong_type},
      {"unknown key twice", R"({"x":1,"seq":7,"x":1,"hash":")" + h + R"("})", K::duplicate_field},
      {"no hash", R"({"seq":7})", K::missing_field},
      {"empty object", R"({})", K::missing_field},
      {"empty array", R"([])", K::array_length},
      {"one element", R"([7])", K::array_length},
      {"three elements", R"([7,")" + h + R"(",1])", K::array_length},
      {"hash with padding", R"({"seq":7,"hash":"AAECAw=="})", K::invalid_value},
      {"hash with plus", R"({"seq":7,"hash":"AAEC+w"})", K::invalid_value},
      {"hash with slash", R"({"seq":7,"hash":"AAEC/w"})", K::invalid_value},
      {"hash with a line break", R"({"seq":7,"hash":"AAEC\nAw"})", K::invalid_value},
      {"hash a number", R"({"seq":7,"hash":7})", K::wrong_type},
      {"a string document", R"("seq")", K::wrong_type},
      {"a number document", R"(7)", K::wrong_type},
      {"null document", R"(null)", K::wrong_type},
      {"second document", kHead + R"( {})", K::trailing_data},
      {"trailing comma", kHead + R"(,)", K::trailing_data},
      {"trailing letter", kHead + R"(x)", K::trailing_data},
      {"trailing NUL", kHead + std::string(1, '\0'), K::trailing_data},
      {"seq beyond a double", R"({"seq":1e999999,"hash":")" + h + R"("})", K::syntax},
      {"empty body", "", K::syntax},
      {"white space only", " \n", K::syntax},
      {"cut short", R"({"seq":7,"hash":")", K::syntax},
      {"byte-order mark", "\xEF\xBB\xBF" + kHead, K::syntax},
      {"single quotes", R"({'seq':7})", K::syntax},
      {"comment", R"({"seq":7,/*c*/"hash":""})", K::syntax},
  });
}

// The kind alone does not tell a bad base64url text from other invalid values, so the message is
// checked too. It is searched for the fixed words because other text, such as a path, may stand
// around them.
TEST(HeadJsonReading, BadBase64urlCarriesItsFixedText) {
  auto result = parse<HeadJson>(R"({"seq":7,"hash":"AAECAw=="})");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("geen geldige base64url"), std::string::npos);
}

// An empty string is valid base64url for zero bytes, so the reader itself sets no minimum length
// for a hash. Code that needs 32 bytes has to check that separately.
TEST(HeadJsonReading, AnEmptyHashIsAnEmptyByteString) {
  EXPECT_TRUE(accepted<HeadJson>(R"({"seq":7,"hash":""})").hash.empty());
}

// Uses the four white space characters that JSON knows: space, tab, carriage return and line feed.
// Other trailing characters are refused as trailing_data, as the table above shows.
TEST(DocumentReading, WhiteSpaceAroundTheDocumentIsAllowed) {
  EXPECT_EQ(accepted<HeadJson>(" \t\r\n" + kHead + " \n\r\t  \n"), accepted<HeadJson>(kHead));
}

TEST(DocumentReading, ABodyOverTheLimitIsRefusedBeforeParsing) {
  // The limit is inclusive: a body of exactly that many bytes is read, and one byte more is
  // too_large.
  EXPECT_TRUE(read_json<HeadJson>(kHead, kHead.size()).has_value());
  auto over = read_json<HeadJson>(kHead, kHead.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, K::too_large);
  // Not even its syntax is looked at.
  auto junk = read_json<HeadJson>("{{{{", 3);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, K::too_large);
}

// Each of the three optional fields has its own rule: a missing message gives an empty string and
// a null one is refused, while head and reason may be absent or null and then have no value.
TEST(ErrorBodyReading, PresenceRules) {
  const ErrorBody only_error = accepted<ErrorBody>(R"({"error":"not_found"})");
  EXPECT_EQ(only_error, (ErrorBody{"not_found", "", std::nullopt, std::nullopt}));

  const ErrorBody full = accepted<ErrorBody>(
      R"({"reason":"r","head":{"seq":3,"hash":"AAEC"},"message":"m","error":"chain_conflict"})");
  EXPECT_EQ(full, (ErrorBody{"chain_conflict", "m", HeadJson{3, {0, 1, 2}}, "r"}));
  // Array order is error, message, head, reason, and the head inside may take array form as well.
  // One to four values are accepted, so the error code alone is enough.
  EXPECT_EQ(accepted<ErrorBody>(R"(["chain_conflict","m",[3,"AAEC"],"r"])"), full);

  const ErrorBody nulls = accepted<ErrorBody>(R"({"error":"e","head":null,"reason":null})");
  EXPECT_FALSE(nulls.head.has_value());
  EXPECT_FALSE(nulls.reason.has_value());
  EXPECT_EQ(accepted<ErrorBody>(R"(["e"])"), (ErrorBody{"e", "", std::nullopt, std::nullopt}));

  // A head that is present must be complete: it is optional as a whole, but a head without its
  // hash refuses the entire error body instead of being dropped.
  expect_refused<ErrorBody>({
      {"message null", R"({"error":"e","message":null})", K::wrong_type},
      {"no error", R"({"message":"m"})", K::missing_field},
      {"error null", R"({"error":null})", K::wrong_type},
      {"head without hash", R"({"error":"chain_conflict","head":{"seq":3}})", K::missing_field},
      {"head a string", R"({"error":"chain_conflict","head":"x"})", K::wrong_type},
      {"five elements", R"(["e","m",null,null,1])", K::array_length},
  });
}

// Neither token has a default, so a reply with one of the two gives an error and no half-filled
// pair.
TEST(TokenPairReading, BothTokensAreRequired) {
  EXPECT_EQ(accepted<TokenPair>(R"({"access_token":"a","refresh_token":"r"})"), (TokenPair{"a", "r"}));
  expect_refused<TokenPair>({
      {"no refresh token", R"({"access_token":"a"})", K::missing_field},
      {"no access token", R"({"refresh_token":"r"})", K::missing_field},
      {"a number", R"({"access_token":1,"refresh_token":"r"})", K::wrong_type},
      {"trailing text", R"({"access_token":"a","refresh_token":"r"} x)", K::trailing_data},
  });
}

// A record that holds secrets has its strings taken from the document, not
// from the parser: escapes, unknown members and error positions read alike.
TEST(TokenPairReading, SecretsReadAsAnyOtherText) {
  const std::string long_token(300, 't');
  EXPECT_EQ(
      accepted<TokenPair>(R"({"x":"overgeslagen","access_token":"a\u0062c","refresh_token":")" + long_token + R"("})"),
      (TokenPair{"abc", core::SecretString(long_token)}));
  // The comma before the closing brace is the fault. Counting from 1, that comma is byte 45 and
  // the brace, where the error is found, is byte 46.
  const std::string broken = R"({"access_token":"abcdef","refresh_token":"r",})";
  auto as_secret = read_json<TokenPair>(broken, 1024);
  // ErrorBody knows neither key, so it skips both and reaches the same broken byte. Its required
  // error field is missing too, but the syntax error is met first and is the one reported.
  auto as_plain = read_json<ErrorBody>(broken, 1024);
  ASSERT_FALSE(as_secret);
  ASSERT_FALSE(as_plain);
  EXPECT_EQ(as_plain.error().message, "ongeldige JSON bij byte 46");
  // Compares the end of the message, so the secret reader may put text in front but has to give
  // the same wording and the same byte position.
  EXPECT_TRUE(as_secret.error().message.ends_with(as_plain.error().message))
      << as_secret.error().message << ": the same byte as an ordinary record";
}

TEST(ErrorTexts, NameThePathOfTheRefusedValue) {
  const std::string a(kIdA);
  const std::string member = R"({"user_id":")" + a + R"(","role":"writer","account_public_keys":""})";
  const std::string bad_member = R"({"user_id":")" + a +
                                 R"(","role":"writer","account_public_keys":"","devices":[{"writer_id":")" + a +
                                 R"(","registered":true,"revoked":false}]})";
  // Two sound members stand before the faulty one, so the index in the expected path proves that
  // the count moves on with each entry. Counting starts at 0: the third member is members[2] and
  // its first device is devices[0].
  const std::string json = R"({"folder_id":")" + a + R"(","owner_id":")" + a +
                           R"(","role":"owner","head":[1,""],"generation":0,"rotation_required":false,"members":[)" +
                           member + "," + member + "," + bad_member + "]}";
  auto result = parse<FolderInfo>(json);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, K::missing_field);
  // The path stops at the record that lacks the field, and the field itself is named in the text
  // after the colon.
  EXPECT_EQ(result.error().message, "members[2].devices[0]: ontbrekend veld `writer_cert`");
}

// Runs fn on a thread whose stack is far too small for one frame per level of
// a deep document, so any recursion in the parser or the reader would crash.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB is 524288 bytes, so a million nested calls would have about half a byte each. A
  // recursive reader cannot get through the deep documents on this stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer and one void pointer. A lambda without captures
  // converts to the first, and the address of fn travels as the second.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast removes const just for the trip through void*. The trampoline casts back to a const
  // function before calling it, so fn is not changed.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  // Waiting here keeps fn, and the caller's locals it refers to, alive until the thread has
  // finished. It also means the results the thread wrote can be read as soon as this function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(NestingLimits, AMillionLevelsUnderAnUnknownKeyAreSkippedWithoutRecursion) {
  const std::string deep_arrays = nested("[", "]", 1'000'000);
  // The innermost object needs a value after its last key, hence the 1. An array can simply be
  // empty.
  const std::string deep_objects = nested(R"({"a":)", "}", 1'000'000, "1");
  // Declared outside the thread so the results outlive it. They start empty, so a thread that
  // could not be started shows up below as a missing result.
  std::optional<ReadResult<HeadJson>> arrays, objects;
  on_small_stack([&] {
    // Dropping the first brace of kHead lets its members follow the deep value in the same object.
    // The limit of 16 << 20 is 16777216 bytes, well above the 2 million bytes of the arrays and
    // the 6 million of the objects, so the size check does not hide the depth test.
    arrays = read_json<HeadJson>(R"({"x":)" + deep_arrays + "," + kHead.substr(1), 16 << 20);
    objects = read_json<HeadJson>(R"({"x":)" + deep_objects + "," + kHead.substr(1), 16 << 20);
  });
  ASSERT_TRUE(arrays && arrays->has_value()) << (arrays ? arrays->error().message : "");
  EXPECT_EQ(**arrays, accepted<HeadJson>(kHead));
  ASSERT_TRUE(objects && objects->has_value()) << (objects ? objects->error().message : "");
}

// Depth counts for a value the record keeps, here webauthn_options, in contrast to the skipped
// values of the previous test. The refusal must come without using up the small stack.
TEST(NestingLimits, AMillionLevelsInATakenValueAreRefusedAtLevel128) {
  const std::string deep = nested("[", "]", 1'000'000);
  std::optional<ReadResult<PasswordResponse>> in_field;
  std::optional<ReadResult<HeadJson>> at_root;
  on_small_stack([&] {
    in_field = read_json<PasswordResponse>(R"({"challenge_token":"c","factors":[],"webauthn_options":)" + deep + "}",
                                           16 << 20);
    at_root = read_json<HeadJson>(deep, 16 << 20);
  });
  ASSERT_TRUE(in_field && !in_field->has_value());
  EXPECT_EQ(in_field->error().kind, K::too_deep);
  ASSERT_TRUE(at_root && !at_root->has_value());
  EXPECT_EQ(at_root->error().kind, K::wrong_type);  // a list where seq belongs
}

TEST(NestingLimits, AnyValueMayReachLevel127ButNot128) {
  // The record's own object is level 1, so 126 arrays inside it reach 127.
  auto with = [](std::string value) {
    return R"({"challenge_token":"c","factors":["totp"],"webauthn_options":)" + value + "}";
  };
  // 126 arrays plus the record's own object make 127 levels, the deepest accepted value. Written
  // out again, each array takes two brackets, which gives the 252 characters checked below.
  const PasswordResponse ok = accepted<PasswordResponse>(with(nested("[", "]", 126)));
  ASSERT_TRUE(ok.webauthn_options.has_value());
  EXPECT_EQ(ok.webauthn_options->dump().size(), 252u);
  // Objects and arrays count alike: 125 objects around one empty array are again 126 levels inside
  // the record.
  accepted<PasswordResponse>(with(nested(R"({"k":)", "}", 125, "[]")));

  // One array more brings the total to 128, the first depth that is refused.
  auto too_deep = parse<PasswordResponse>(with(nested("[", "]", 127)));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, K::too_deep);
  auto objects_too_deep = parse<PasswordResponse>(with(nested(R"({"k":)", "}", 127, "1")));
  ASSERT_FALSE(objects_too_deep.has_value());
  EXPECT_EQ(objects_too_deep.error().kind, K::too_deep);

  // In array form the record's array is level 1 as well.
  accepted<PasswordResponse>(R"(["c",[],)" + nested("[", "]", 126) + "]");
  EXPECT_FALSE(parse<PasswordResponse>(R"(["c",[],)" + nested("[", "]", 127) + "]").has_value());
}

// A kept value follows looser rules than a record. The repeated b inside it is accepted and the
// later 3 replaces the 1, whereas a repeated key of the record itself would be duplicate_field.
// Code that writes such a value back must not expect the names in the order they were sent.
TEST(AnyValue, IsHeldWholeInTheByteOrderOfItsNamesAndALaterNameWins) {
  const PasswordResponse r = accepted<PasswordResponse>(
      R"({"challenge_token":"c","factors":[],"webauthn_options":{"b":1,"a":{"d":[true,null,-2,1.5,"x"],"c":{}},"B":2,"b":3}})");
  ASSERT_TRUE(r.webauthn_options.has_value());
  // Names are sorted by byte at each level: B (0x42) before a (0x61) before b (0x62), and c before
  // d inside a. List elements keep the order they came in.
  EXPECT_EQ(
      to_json(r),
      R"({"challenge_token":"c","factors":[],"webauthn_options":{"B":2,"a":{"c":{},"d":[true,null,-2,1.5,"x"]},"b":3}})");
  expect_round_trip(r);

  const PasswordResponse utf8 = accepted<PasswordResponse>(
      R"({"challenge_token":"c","factors":[],"webauthn_options":{"\u00e9":1,"z":2,"Z":3}})");
  EXPECT_EQ(to_json(utf8.webauthn_options),
            "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}");  // bytes 0x5a < 0x7a < 0xc3
}

}  // namespace
}  // namespace lockwren::client::wire::reader_rules_test
