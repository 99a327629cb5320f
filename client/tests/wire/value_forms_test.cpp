// Identifiers, byte strings, date-times, integers and texts as JSON values.
#include <gtest/gtest.h>

#include <lockwren/client/wire/account_replies.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/client/wire/date_time.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/link_records.hpp>
#include <lockwren/client/wire/shared_records.hpp>
#include <lockwren/client/wire/stored_records.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::value_forms_test {
namespace {
using namespace testing_support;

TEST(UuidText, EverySpellingReadsTheSameIdentifierAndIsWrittenLowerHyphenated) {
  const Uuid expected = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                         0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  // Upper and lower case may be mixed, the urn:uuid: prefix included. Hyphens can be left out
  // altogether, and braces or the prefix may surround the hyphenated form.
  for (std::string_view text : {
           "0f8fad5b-d9cb-469f-a165-70867728950e",
           "0F8FAD5B-D9CB-469F-A165-70867728950E",
           "0f8fad5bd9cb469fa16570867728950e",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
           "URN:UUID:0F8FAD5B-d9cb-469f-a165-70867728950e",
       }) {
    SCOPED_TRACE(text);
    auto parsed = uuid_field(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, expected);
    // The spelling read is not remembered: whichever form came in, lower case with hyphens goes
    // out.
    EXPECT_EQ(format_uuid(*parsed), "0f8fad5b-d9cb-469f-a165-70867728950e");
  }
}

// The near misses matter most: the right characters with a hyphen one place off, or an opening
// brace closed by a parenthesis, must not slip through as a known form.
TEST(UuidText, OtherTextsAreRefused) {
  for (std::string_view text : {
           "",
           "0f8fad5bd9cb469fa16570867728950",       // 31 digits
           "0f8fad5bd9cb469fa16570867728950e0",     // 33 digits
           "0f8fad5b-d9cb-469f-a165-70867728950",   // 35 characters
           "0f8fad5bd-9cb-469f-a165-70867728950e",  // hyphen one place late
           "0f8fad5b-d9cb-469f-a165_70867728950e",  // not a hyphen
           "0f8fad5b-d9cb-469f-a165-70867728950g",  // not a hex digit
           "{0f8fad5b-d9cb-469f-a165-70867728950e)", "(0f8fad5b-d9cb-469f-a165-70867728950e}",
           "urn:uuid;0f8fad5b-d9cb-469f-a165-70867728950e", "uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
           "{0f8fad5bd9cb469fa16570867728950e}",  // braces need the hyphenated form
       }) {
    SCOPED_TRACE(text);
    auto parsed = uuid_field(text);
    ASSERT_FALSE(parsed.has_value());
    // The text is a proper string with bad content, so the kind is invalid_value and not
    // wrong_type.
    EXPECT_EQ(parsed.error().kind, ReadErrorKind::invalid_value);
  }
}

// This stricter reading differs from uuid_field in the form only: letter case is still free, but
// the plain, braced and urn:uuid: spellings are refused.
TEST(UuidText, TheHyphenatedReadingTakesOnlyThe36CharacterForm) {
  const Uuid expected = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                         0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  EXPECT_EQ(parse_hyphenated_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"), expected);
  EXPECT_EQ(parse_hyphenated_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"), expected);
  // The first three non-empty texts are valid for uuid_field, so using one function for the other
  // would change what is accepted.
  for (std::string_view text : {
           "",
           "0f8fad5bd9cb469fa16570867728950e",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
           "0f8fad5bd-9cb-469f-a165-70867728950e",
           "0f8fad5b-d9cb-469f-a165-70867728950g",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_hyphenated_uuid(text).has_value());
  }
}

TEST(Base64url, DecodesUnpaddedUrlSafeText) {
  struct Case {
    std::string_view text;
    core::Bytes bytes;
  };
  // Two characters carry one byte, three carry two, four carry three. "AAE" is 0, 0, 4 in six-bit
  // values; its first 16 bits are 0x00 0x01 and the last two are zero.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"AA", {0x00}},
           {"AAE", {0x00, 0x01}},
           {"AAEC", {0x00, 0x01, 0x02}},
           {"-_8", {0xfb, 0xff}},
           {"_w", {0xff}},
       }) {
    SCOPED_TRACE(c.text);
    auto bytes = deserialize_base64url(c.text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
  }
}

TEST(Base64url, EveryLengthAndByteValueRoundTrips) {
  // Running through the lengths covers the three possible endings, 0, 1 or 2 leftover bytes, many
  // times over, from the empty string to texts of 400 characters.
  for (std::size_t size = 0; size <= 300; ++size) {
    core::Bytes bytes(size);
    // 37 is odd, so 256 bytes in a row take 256 different values; the longer sizes therefore
    // contain each byte value. Adding the size shifts the pattern from one length to the next.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + size);
    const std::string text = base64url_encode(bytes);
    // This rounds size * 4 / 3 up: 1 byte gives 2 characters, 2 give 3 and 3 give 4, with no
    // padding counted.
    EXPECT_EQ(text.size(), (size * 4 + 2) / 3);
    auto back = deserialize_base64url(text);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_EQ(*back, bytes) << size;
    std::string json;
    JsonWriter out(json);
    serialize_base64url(out, bytes);
    // The alphabet has no character that JSON must escape, so the value is just the text in
    // quotes.
    EXPECT_EQ(json, "\"" + text + "\"") << size;
  }
}

// Large byte strings filled in later, over the cores, give the same text as
// those written at once, small ones and those around them included.
TEST(Base64url, ByteStringsFilledLaterWriteTheSameText) {
  // Three items hold two large payloads, about 120 KiB, and forty hold 27, about 1.6 MiB, so both
  // a small and a large amount of deferred work is tried.
  for (const std::size_t items : {3, 40}) {
    SCOPED_TRACE(items);
    ChangesPage page;
    for (std::size_t i = 0; i < items; ++i) {
      // 60 * 1024 is divisible by three, so adding i varies the leftover bytes at the end of the
      // payloads and with them the length of the encoded text.
      core::Bytes payload(60 * 1024 + i);
      for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 31 + i);
      // Each item mixes sizes: a 32-byte string, one of 5000 bytes and a large payload. Every
      // third item has no payload, so deferred strings also stand next to a missing value.
      page.changes.push_back(ChangeItem{i + 1, core::Bytes(32, static_cast<std::uint8_t>(i)),
                                        core::Bytes(5000, static_cast<std::uint8_t>(i)),
                                        i % 3 == 2 ? std::nullopt : std::optional<core::Bytes>(payload)});
    }
    page.head = HeadJson{items, core::Bytes(32, 1)};
    std::string later;
    JsonWriter out(later);
    // Has to be set before the page is written, since it changes how the large strings are handled
    // during write_json.
    out.fill_large_later();
    write_json(out, page);
    // The deferred strings must be in place before `later` is compared, so finish() comes first.
    out.finish();
    EXPECT_EQ(later, to_json(page));
  }
}

TEST(Base64url, RefusesPaddingForeignCharactersBadLengthsAndStrayBits) {
  // "AB" carries twelve bits for one byte, and the four spare bits are 0001. If they were ignored,
  // "AA" and "AB" would give the same byte. A length of 4k+1 leaves a single character with six
  // bits, too few for a byte.
  for (std::string_view text : {
           "AA==",         // padding at the end
           "AA=A",         // padding inside
           "+w",           // standard alphabet
           "/w",           // standard alphabet
           "AA A",         // white space
           "AAA\n",        // line break
           "A",            // length 4k+1
           "AAAAA",        // length 4k+1
           "AB",           // bits past the last byte set
           "AAB",          // bits past the last byte set
           "AAE\xc3\xa9",  // a non-ASCII character
           "AAAAAA.A",     // a foreign character inside a later group of four
           "AAAAAAA\x80",  // a high byte ending a group of four
       }) {
    SCOPED_TRACE(text);
    auto bytes = deserialize_base64url(text);
    ASSERT_FALSE(bytes.has_value());
    // Whatever the cause, the message is the same, and its exact wording is checked.
    EXPECT_EQ(bytes.error().message, "geen geldige base64url");
  }
}

TEST(Base64url, RefusesAForeignCharacterAnywhereInALongText) {
  // 900 bytes give 1200 characters without a remainder. Replacing one character keeps the length
  // valid, so a refusal must come from the character itself.
  const std::string good = base64url_encode(core::Bytes(900, 0x5a));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string text = good;
    // Even places get an ASCII character outside the alphabet, odd places a byte above 127, which
    // is negative where char is signed and would be a bad table index if used as it is.
    text[at] = at % 2 == 0 ? '=' : '\x80';
    ASSERT_FALSE(deserialize_base64url(text).has_value()) << at;
  }
}

TEST(Base64url, OptionalByteStringsTakeNullAsNone) {
  // There are two layers: the outer result says that reading succeeded, the inner optional that
  // there is no value.
  auto none = deserialize_opt_base64url(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = deserialize_opt_base64url("AAE");
  ASSERT_TRUE(some.has_value());
  // The first * opens the result, the second the optional inside it.
  EXPECT_EQ(**some, (core::Bytes{0x00, 0x01}));
  EXPECT_FALSE(deserialize_opt_base64url("AA=").has_value());

  std::string text;
  JsonWriter out(text);
  out.begin_array();
  // None is written as null and empty bytes as "", so the two stay distinct on the way back.
  serialize_opt_base64url(out, std::nullopt);
  serialize_opt_base64url(out, core::Bytes{0xfb, 0xff});
  serialize_base64url(out, core::Bytes{});
  out.end_array();
  EXPECT_EQ(text, R"([null,"-_8",""])");
}

TEST(DateTimeText, ReadsRfc3339WithOffsetsIntoUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // The offset is subtracted: 00:30 at +01:00 is 23:30 UTC on the day before, here in the year
  // before. Fractions are written with three, six or nine digits, whichever is enough, and a zero
  // fraction disappears. Digits after the ninth are cut off, not rounded.
  for (const Case& c : std::vector<Case>{
           {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
           {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
           {"2023-12-31T23:30:00-00:30", "2024-01-01T00:00:00Z"},
           {"2024-05-06t07:08:09z", "2024-05-06T07:08:09Z"},
           {"2024-05-06T07:08:09.5Z", "2024-05-06T07:08:09.500Z"},
           {"2024-05-06T07:08:09.000001Z", "2024-05-06T07:08:09.000001Z"},
           {"2024-05-06T07:08:09.123456789123Z", "2024-05-06T07:08:09.123456789Z"},
           {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
           {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
           {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
           {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(format_rfc3339(*parsed), c.utc);
  }
}

TEST(DateTimeText, RefusesTextsThatAreNoDateTimeWithOffset) {
  // Ranges are checked twice: on the fields as written, and on the year after the offset is
  // applied. 0000-01-01T00:00:00+00:01 has valid fields but falls one minute before year 0 in UTC.
  // Second 60 is refused too, so leap seconds cannot be read.
  for (std::string_view text : {
           "",
           "2024-01-01T00:00:00",   // no offset
           "2024-01-01 00:00:00Z",  // space for T
           "2024-01-01",            // date only
           "2023-02-29T00:00:00Z",  // not a leap year
           "2024-13-01T00:00:00Z",
           "2024-00-01T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2024-01-01T24:00:00Z",
           "2024-01-01T23:60:00Z",
           "2024-01-01T23:59:60Z",
           "2024-01-01T00:00:00.Z",
           "2024-01-01T00:00:00+0100",
           "2024-01-01T00:00:00+24:00",
           "2024-01-01T00:00:00+01:60",
           "2024-01-01T00:00:00Zjunk",
           "24-01-01T00:00:00Z",
           "0000-01-01T00:00:00+00:01",  // before year 0 in UTC
           "9999-12-31T23:59:59-00:01",  // after year 9999 in UTC
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, ReadErrorKind::invalid_value);
  }
}

TEST(DateTimeText, MillisecondsSince1970RoundDown) {
  // Half a millisecond before 1970 is -0.5 ms. Rounding down gives -1, whereas cutting toward zero
  // would give 0 and put the time in 1970.
  const DateTime t = *parse_rfc3339("1969-12-31T23:59:59.9995Z");
  EXPECT_EQ(t.unix_millis(), -1);
  // -1 ms is the last whole millisecond of 1969, so the conversion must borrow from the second and
  // give 59.999.
  EXPECT_EQ(DateTime::from_unix_millis(-1), *parse_rfc3339("1969-12-31T23:59:59.999Z"));
  EXPECT_EQ(DateTime::from_unix_millis(1'700'000'000'123).unix_millis(), 1'700'000'000'123);
}

// Integers of each width, through the records whose fields have them.
TEST(IntegerFields, AcceptWholeNumbersWithinTheirWidth) {
  // Both ends of the unsigned 64-bit range, 0 and 2^64 - 1, are valid.
  EXPECT_EQ(accepted<HeadJson>(R"({"seq":0,"hash":""})").seq, 0u);
  EXPECT_EQ(accepted<HeadJson>(R"({"seq":18446744073709551615,"hash":""})").seq, 18446744073709551615u);
  // Stops right after the "generation" key, so that each check can append its own number and the
  // rest of the object.
  const std::string summary_prefix = std::string(R"({"folder_id":")") + std::string(kIdA) +
                                     R"(","role":"owner","is_root":true,"owner_id":")" + std::string(kIdB) +
                                     R"(","head":[1,""],"generation":)";
  EXPECT_EQ(accepted<FolderSummary>(summary_prefix + R"(-1,"rotation_required":false})").generation, -1);
  // The lowest signed value has no positive counterpart, so a reader that parsed the digits first
  // and then negated them could overflow here.
  EXPECT_EQ(accepted<FolderSummary>(summary_prefix + R"(-9223372036854775808,"rotation_required":false})").generation,
            INT64_MIN);
  EXPECT_EQ(accepted<FolderSummary>(summary_prefix + R"(9223372036854775807,"rotation_required":false})").generation,
            INT64_MAX);
  // scope is an unsigned 8-bit field, and 255 is its largest value.
  EXPECT_EQ(accepted<WriterRepr>(R"({"user":"","writer":"","ed25519":"","scope":255,"folder_id":null})").scope, 255);
}

TEST(IntegerFields, RefuseSignFractionExponentTextAndOverflow) {
  std::vector<Refusal> seq;
  // "1e3", "7.0" and "-0" are whole numbers in value, but the spelling decides: only plain digits
  // count for an unsigned field. 18446744073709551616 is 2^64, just past the range.
  for (std::string_view v : {"-1", "1.5", "1e3", "1E3", "7.0", "\"7\"", "-0", "null", "true", "18446744073709551616",
                             "99999999999999999999999"}) {
    // The value is part of the name, so a failure shows which spelling was let through.
    seq.push_back(
        {"seq " + std::string(v), R"({"seq":)" + std::string(v) + R"(,"hash":""})", ReadErrorKind::wrong_type});
  }
  expect_refused<HeadJson>(seq);

  const std::string summary_prefix = std::string(R"({"folder_id":")") + std::string(kIdA) +
                                     R"(","role":"owner","is_root":true,"owner_id":")" + std::string(kIdB) +
                                     R"(","head":[1,""],"generation":)";
  std::vector<Refusal> generation;
  // The first two lie one step outside the signed 64-bit range at either end. The others show that
  // allowing a minus sign does not allow a fraction or an exponent.
  for (std::string_view v : {"9223372036854775808", "-9223372036854775809", "1.0", "-1e2"}) {
    generation.push_back({"generation " + std::string(v),
                          summary_prefix + std::string(v) + R"(,"rotation_required":false})",
                          ReadErrorKind::wrong_type});
  }
  expect_refused<FolderSummary>(generation);

  // One step outside the range on both sides, 256 and -1; neither may wrap to a value from 0 to
  // 255.
  expect_refused<WriterRepr>({
      {"scope 256", R"({"user":"","writer":"","ed25519":"","scope":256,"folder_id":null})", ReadErrorKind::wrong_type},
      {"scope -1", R"({"user":"","writer":"","ed25519":"","scope":-1,"folder_id":null})", ReadErrorKind::wrong_type},
  });
}

TEST(TextFields, EscapesAreDecodedAndWrittenBackMinimally) {
  const TokenPair pair = accepted<TokenPair>(
      R"({"access_token":"a\"b\\c\/d\n\t\u0001\u00e9\ud83d\ude00","refresh_token":""})");
  EXPECT_EQ(pair.access_token, "a\"b\\c/d\n\t\x01\xc3\xa9\xf0\x9f\x98\x80");
  // Only what JSON requires is escaped again: the quote, the backslash and the control characters.
  // The slash and the non-ASCII characters go out as they are, so the text differs from the one
  // read.
  EXPECT_EQ(to_json(pair),
            "{\"access_token\":\"a\\\"b\\\\c/d\\n\\t\\u0001\xc3\xa9\xf0\x9f\x98\x80\","
            "\"refresh_token\":\"\"}");
}

TEST(TextFields, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  // The literal is split because b is a hex digit and would otherwise become part of \xff. \xc3
  // starts a two-byte character that never ends, and \xed\xa0\x80 is a surrogate written as UTF-8,
  // which is not valid either.
  const TokenPair pair{
      "a\xff"
      "b\xc3",
      "\xed\xa0\x80"};
  // \xef\xbf\xbd is U+FFFD. The surrogate's three bytes give three of them, one for each byte.
  EXPECT_EQ(to_json(pair),
            "{\"access_token\":\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\","
            "\"refresh_token\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(TextFields, LoneSurrogateEscapesAreRefused) {
  // Half a surrogate pair is no character, so the document fails as bad syntax instead of giving a
  // replacement character.
  expect_refused<TokenPair>({
      {"lone high surrogate", R"({"access_token":"\ud800","refresh_token":""})", ReadErrorKind::syntax},
  });
}

// Long plain strings are read from the document in place: every kind of
// field that takes text gets the same value as from a spelling with an
// escape, which the parser reads character by character.
TEST(TextFields, LongPlainTextsReadTheSameAsEscapedOnes) {
  const std::string plain(400, 'm');
  const std::string escaped = "\\u006d" + std::string(399, 'm');
  // A valid identifier without hyphens, so the refusal at the end of this test cannot be blamed on
  // writer_id.
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const std::string& text : {plain, escaped}) {
    SCOPED_TRACE(text.substr(0, 8));
    // Checks ordinary text fields first, with the long text in two fields of one document.
    const ErrorBody error = accepted<ErrorBody>(R"({"error":")" + text + R"(","message":")" + text + R"("})");
    EXPECT_EQ(error.error, plain);
    EXPECT_EQ(error.message, plain);
    // A document with secrets takes every plain string from the document.
    const PasswordResponse reply = accepted<PasswordResponse>(
        R"({"challenge_token":")" + text + R"(","factors":["totp",")" + text +
        R"("],"webauthn_options":{"challenge":")" + text + R"(","n":[")" + text + R"("]}})");
    // The token is not a plain string type, so its text is taken out with text_of before
    // comparing.
    EXPECT_EQ(core::text_of(reply.challenge_token), plain);
    // A short and a long entry share one list, so both lengths must come through in order.
    EXPECT_EQ(reply.factors, (std::vector<std::string>{"totp", plain}));
    ASSERT_TRUE(reply.webauthn_options);
    // These options are kept as free-form JSON, so long strings also have to be right inside a
    // nested object and array.
    EXPECT_EQ(*reply.webauthn_options, (JsonValue{{"challenge", plain}, {"n", {plain}}}));
  }
  // The 300 letters are valid hex digits, so only the length is wrong. A long text must meet the
  // same identifier check as a short one.
  expect_refused<HeadEntry>({
      {"a long text that is no id",
       R"({"user_id":")" + std::string(300, 'a') + R"(","writer_id":")" + id + R"(","signed_head":""})",
       ReadErrorKind::invalid_value},
  });
}

}  // namespace
}  // namespace lockwren::client::wire::value_forms_test
