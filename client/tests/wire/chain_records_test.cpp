// Pages of chain links and published heads as the server hands them out.
#include <cstdio>
#include <functional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/wire/chain_records.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::chain_records_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// Reads and writes the JSON of chain links, pages of them with the server's head, and signed heads
// per writer. The short cases fix which forms are accepted and which kind of refusal a faulty text
// gets. The long cases compare two routes through the reader: plain long strings, which can be
// read ahead, and the same strings with one escape, which are read character by character. Both
// have to give equal records and the same refusal, so a change to either route has to keep the
// other in step.
const std::string H(kHash32);

TEST(ChangeItemReading, PayloadIsNoneWhenAbsentOrNullAndEmptyWhenEmpty) {
  // The text AAEC stands for the bytes 0, 1 and 2.
  const ChangeItem absent = accepted<ChangeItem>(R"({"seq":1,"hash":")" + H + R"(","signed_change":"AAEC"})");
  EXPECT_EQ(absent, (ChangeItem{1, b64(H), {0, 1, 2}, std::nullopt}));
  EXPECT_EQ(accepted<ChangeItem>(R"({"seq":1,"hash":")" + H + R"(","signed_change":"AAEC","payload":null})"), absent);
  // An empty string is a payload of no bytes, which is not the same as none. Later steps rely on
  // this: parse_genesis has separate errors for a genesis without payload and for one with an
  // empty payload.
  const ChangeItem empty = accepted<ChangeItem>(R"({"payload":"","seq":1,"hash":")" + H +
                                                R"(","signed_change":"AAEC"})");
  ASSERT_TRUE(empty.payload.has_value());
  EXPECT_TRUE(empty.payload->empty());
  // The payload is the last field, so the array form may leave it off: three or four elements are
  // accepted, and null in fourth place equals three.
  EXPECT_EQ(accepted<ChangeItem>(R"([1,")" + H + R"(","AAEC"])"), absent);
  EXPECT_EQ(accepted<ChangeItem>(R"([1,")" + H + R"(","AAEC",null])"), absent);
  EXPECT_EQ(accepted<ChangeItem>(R"([1,")" + H + R"(","AAEC",""])"), empty);
}

TEST(ChangeItemReading, ExtraMembersOfAnyTypeAreSkipped) {
  // The empty signed_change gives no bytes and the payload AQ the single byte 1, so skipping the
  // extra member must not disturb the fields around it.
  const ChangeItem expected{5, b64(H), {}, core::Bytes{1}};
  for (std::string_view extra :
       {R"("x":1)", R"("x":"s")", R"("x":null)", R"("x":[{}])", R"("x":{"y":[]})", R"("x":false)"}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(accepted<ChangeItem>(R"({"seq":5,)" + std::string(extra) + R"(,"hash":")" + H +
                                   R"(","signed_change":"","payload":"AQ"})"),
              expected);
  }
}

TEST(ChangeItemReading, HashesOfAnyLengthAndTheLargestSequenceNumberAreTaken) {
  // The reader does not judge the length of a hash. That is left to verify_fetched_link, which
  // refuses hashes of 31 and 33 bytes.
  const std::string h31 = base64url_encode(core::Bytes(31, 7));
  const std::string h33 = base64url_encode(core::Bytes(33, 7));
  // This number is 2^64 - 1, the largest that seq can hold; it has to arrive exactly and not
  // rounded through a floating-point value.
  EXPECT_EQ(accepted<ChangeItem>(R"([18446744073709551615,")" + h31 + R"(",""])").hash.size(), 31u);
  EXPECT_EQ(accepted<ChangeItem>(R"([0,")" + h33 + R"(",""])").hash.size(), 33u);
  EXPECT_EQ(accepted<ChangeItem>(R"([18446744073709551615,"",""])").seq, UINT64_MAX);
}

TEST(ChangeItemReading, RefusedItems) {
  const std::string rest = R"("hash":")" + H + R"(","signed_change":"AAEC")";
  // A seq must be written as a plain whole number: 1e3 is refused although it equals 1000, and
  // 2^64 is refused and does not wrap to 0. "Seq" is merely an unknown member, so the complaint is
  // that seq is missing. A payload of null counts as seen, which makes the second one a duplicate.
  expect_refused<ChangeItem>({
      {"seq twice", R"({"seq":1,"seq":1,)" + rest + "}", K::duplicate_field},
      {"payload null then again", R"({"payload":null,"seq":1,)" + rest + R"(,"payload":"AA"})", K::duplicate_field},
      {"two elements", R"([1,")" + H + R"("])", K::array_length},
      {"five elements", R"([1,")" + H + R"(","AAEC",null,1])", K::array_length},
      {"null hash in array form", R"([1,null,"AAEC"])", K::wrong_type},
      {"no signed_change", R"({"seq":1,"hash":""})", K::missing_field},
      {"seq negative", R"({"seq":-1,)" + rest + "}", K::wrong_type},
      {"seq fraction", R"({"seq":1.5,)" + rest + "}", K::wrong_type},
      {"seq exponent", R"({"seq":1e3,)" + rest + "}", K::wrong_type},
      {"seq string", R"({"seq":"7",)" + rest + "}", K::wrong_type},
      {"seq above 64 bits", R"({"seq":18446744073709551616,)" + rest + "}", K::wrong_type},
      {"payload padded", R"({"seq":1,)" + rest + R"(,"payload":"AA=="})", K::invalid_value},
      {"field names are case-sensitive", R"({"Seq":1,)" + rest + "}", K::missing_field},
  });
}

TEST(ChangesPageReading, PagesAndTheirRefusals) {
  const std::string head = R"({"seq":2,"hash":")" + H + R"("})";
  const std::string item = R"({"seq":2,"hash":")" + H + R"(","signed_change":"AA"})";
  const ChangesPage empty = accepted<ChangesPage>(R"({"changes":[],"head":)" + head + "}");
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_EQ(empty.head, (HeadJson{2, b64(H)}));

  // The head may come before the changes, and items in object and array form may stand side by
  // side. The seqs run 2, 1, because putting them in order is not the reader's task.
  const ChangesPage two = accepted<ChangesPage>(R"({"head":[2,")" + H + R"("],"changes":[)" + item +
                                                R"(,[1,"","",""]]})");
  ASSERT_EQ(two.changes.size(), 2u);
  EXPECT_EQ(two.changes[0].seq, 2u);  // the server's order is kept
  EXPECT_EQ(two.changes[1].seq, 1u);
  EXPECT_EQ(accepted<ChangesPage>(R"([[)" + item + R"(,[1,"","",""]],)" + head + "]"), two);

  // One faulty item refuses the whole page; there is no result with only the good items.
  expect_refused<ChangesPage>({
      {"no head", R"({"changes":[]})", K::missing_field},
      {"changes null", R"({"changes":null,"head":)" + head + "}", K::wrong_type},
      {"no changes", R"({"head":)" + head + "}", K::missing_field},
      {"one bad item", R"({"changes":[)" + item + R"(,{"seq":3}],"head":)" + head + "}", K::missing_field},
      {"an item that is not a record", R"({"changes":[)" + item + R"(,7],"head":)" + head + "}", K::wrong_type},
      {"changes an object", R"({"changes":{},"head":)" + head + "}", K::wrong_type},
      {"one element", R"([[]])", K::array_length},
      {"three elements", R"([[],)" + head + ",1]", K::array_length},
      {"followed by more", R"({"changes":[],"head":)" + head + "} x", K::trailing_data},
  });
  accepted<ChangesPage>(R"({"changes":[],"head":)" + head + "}\t\r\n ");
}

// A long string written with one escape reads as the same text written
// plainly; both spellings must give the same record and the same refusal.
std::string long_payload_bytes_text() {
  // 3000 is a multiple of three, so the text is exactly 4000 characters without a partial group at
  // the end. As 7 is odd, the pattern runs through all 256 byte values before it repeats.
  core::Bytes bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return base64url_encode(bytes);
}

std::string escaped_first(const std::string& text) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(text[0]));
  return escape + text.substr(1);
}

TEST(ChangeItemReading, LongStringsReadTheSameWithOrWithoutEscapes) {
  const std::string p = long_payload_bytes_text();
  // A field name beyond ordinary length, so that long strings are tried as names and skipped
  // values as well as payloads.
  const std::string key(300, 'k');
  const ChangeItem expected{1, b64(H), {0, 1, 2}, b64(p)};
  for (const std::string& json : {
           R"({"seq":1,"hash":")" + H + R"(","signed_change":"AAEC","payload":")" + p + R"("})",
           R"({"seq":1,"hash":")" + H + R"(","signed_change":"AAEC","payload":")" + escaped_first(p) + R"("})",
           R"({"x":")" + p + R"(","seq":1,")" + key + R"(":[")" + p + R"("],"hash":")" + H +
               R"(","signed_change":"AAEC","payload":")" + p + R"("})",
           R"([1,")" + H + R"(","AAEC",")" + p + R"("])",
       }) {
    // The first 60 characters are enough to tell the cases apart; the whole text runs to
    // thousands.
    SCOPED_TRACE(json.substr(0, 60));
    EXPECT_EQ(accepted<ChangeItem>(json), expected);
  }
}

TEST(ChangeItemReading, RefusalsAfterALongStringNameTheSameByteAsWithAnEscapeInIt) {
  // Two spellings of equal length: the escaped one is read character by character.
  const std::string plain(400, 'A');
  // The escape takes six characters and 394 more make 400, as many as in the plain text, so what
  // follows stands at the same byte. Decoded it is only 395 long, which does no harm because the
  // string is used just as an unknown name or skipped value.
  const std::string escaped = "\\u0041" + std::string(394, 'A');
  const std::string rest = R"("seq":1,"hash":")" + H + R"(","signed_change":"AAEC")";
  // The fault comes after the long string in each document: a stray character where a name
  // belongs, text behind the document, a second string there, a number out of range, a colon
  // inside an array, and a string that never ends. A reader that loses count while passing the
  // long string would name another byte.
  const std::vector<std::function<std::string(const std::string&)>> documents = {
      [&](const std::string& s) { return R"({"x":")" + s + R"(",)" + rest + ",x}"; },
      [&](const std::string& s) { return R"({"x":")" + s + R"(",)" + rest + "} x"; },
      [&](const std::string& s) { return R"({"x":")" + s + R"(",)" + rest + "}\"" + s + "\""; },
      [&](const std::string& s) {
        return R"({"x":")" + s + R"(","seq":1e999,"hash":")" + H + R"(","signed_change":""})";
      },
      [&](const std::string& s) { return R"({"x":")" + s + R"(",")" + s + R"(":[1,)" + rest + "}"; },
      [&](const std::string& s) { return R"({"x":")" + s + R"(",)" + rest + R"(,"z":")" + s; },
  };
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    auto from_plain = parse<ChangeItem>(documents[i](plain));
    auto from_escaped = parse<ChangeItem>(documents[i](escaped));
    ASSERT_FALSE(from_plain.has_value());
    ASSERT_FALSE(from_escaped.has_value());
    EXPECT_EQ(from_plain.error().kind, from_escaped.error().kind);
    EXPECT_EQ(from_plain.error().message, from_escaped.error().message);
    // Without a position in the messages, their being equal would say nothing about byte counts.
    EXPECT_NE(from_plain.error().message.find("bij byte"), std::string::npos) << from_plain.error().message;
  }
  // Duplicates are found by decoded name: the second key is spelled with an escape but is the same
  // field, and the message shows it decoded.
  const std::string key(300, 'k');
  auto twice = parse<ChangeItem>(R"({")" + key + R"(":1,)" + rest + R"(,")" + escaped_first(key) + R"(":2})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "dubbel veld `" + key + "`");
}

// A page of long payloads, over the size that is read ahead on every core;
// spelled with each payload's first character escaped it is read in one pass.
std::string long_page(bool escaped, std::size_t bad_item, std::string_view tail, std::string_view bad = "+") {
  // 65536 bytes encode to 87382 characters, so 24 payloads alone come to 2097168.
  core::Bytes bytes(64 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::string page = R"({"changes":[)";
  for (std::size_t item = 0; item < 24; ++item) {
    // The first byte is the item's number, which makes the payloads differ, so one that ends up at
    // the wrong item is noticed.
    bytes[0] = static_cast<std::uint8_t>(item);
    std::string p = base64url_encode(bytes);
    // Puts the fault in the middle of the text, at character 43691, where a check of the ends
    // alone would miss it. The replacement may be longer than one byte.
    if (item == bad_item) p.replace(p.size() / 2, 1, bad);
    if (item > 0) page += ",";
    // The skipped member "x" ends in "=", which is not valid base64url. Reading ahead must
    // therefore not decode or refuse long strings that belong to unknown members.
    page += R"({"seq":)" + std::to_string(item + 1) + R"(,"hash":")" + H + R"(","x":")" + p.substr(0, 8000) +
            R"(=","signed_change":"AAEC","payload":")" + (escaped ? escaped_first(p) : p) + R"("})";
  }
  return page + R"(],"head":{"seq":24,"hash":")" + H + R"("}})" + std::string(tail);
}

ReadResult<ChangesPage> read_long_page(bool escaped, std::size_t bad_item, std::string_view tail,
                                       std::string_view bad = "+") {
  return read_json<ChangesPage>(long_page(escaped, bad_item, tail, bad), std::size_t{64} << 20);
}

TEST(ChangesPageReading, LongPayloadsReadAheadGiveTheSamePageAndTheFirstRefusal) {
  // No item has this index, so the page stays without a faulty payload.
  const std::size_t none = SIZE_MAX;
  const auto page = read_long_page(false, none, "");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->changes.size(), 24u);
  const auto one_pass = read_long_page(true, none, "");
  ASSERT_TRUE(one_pass.has_value()) << one_pass.error().message;
  EXPECT_EQ(*page, *one_pass);
  // The length and first byte of item 5 show that a payload was decoded whole and landed at its
  // own item.
  EXPECT_EQ(page->changes[5].payload->size(), 64u * 1024);
  EXPECT_EQ((*page->changes[5].payload)[0], 5);
  // A NUL anywhere, a byte outside plain ASCII in a payload, a stray quote.
  const std::string nul(1, '\0');
  // A row gives the item to spoil, the text behind the page and what replaces the character; with
  // no item to spoil, the replacement goes unused. Rows with both a spoiled payload and a tail
  // have two faults, and both routes must settle on the same one. The stray quote ends its string
  // early, so what follows it is read as structure.
  for (const auto& [bad, tail, what] : std::vector<std::tuple<std::size_t, std::string, std::string>>{
           {7, "", "+"},
           {7, " x", "+"},
           {23, "", "+"},
           {none, " x", "+"},
           {0, ",1", "+"},
           {7, "", nul},
           {7, "", "\xc3\xa9"},
           {7, "", "\""},
           {none, nul, "+"},
           {none, "\"" + nul + "\"", "+"},
           {none, " \"", "+"},
       }) {
    SCOPED_TRACE(std::to_string(bad) + tail + what);
    auto ahead = read_long_page(false, bad, tail, what);
    auto one_pass = read_long_page(true, bad, tail, what);
    ASSERT_FALSE(ahead.has_value());
    ASSERT_FALSE(one_pass.has_value());
    EXPECT_EQ(ahead.error().kind, one_pass.error().kind);
    // The escapes move byte positions; a refused payload names none.
    if (bad != none && what != nul && what != "\"") {
      // These refusals name the field and no position, so the messages can be compared whole.
      // Elsewhere the 24 escapes make the page 120 characters longer, and only the kinds can
      // agree.
      EXPECT_EQ(ahead.error().message, one_pass.error().message);
    }
  }
  // The page has a faulty payload and text behind its end; the payload comes first in the text, so
  // its refusal is the one given.
  auto refused = read_long_page(false, 7, " x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "changes[7].payload: geen geldige base64url");
  // The two bytes form one valid UTF-8 character, which a JSON string may hold, so the refusal
  // concerns the base64url and not the JSON.
  auto not_ascii = read_long_page(false, 7, "", "\xc3\xa9");
  ASSERT_FALSE(not_ascii.has_value());
  EXPECT_EQ(not_ascii.error().message, "changes[7].payload: geen geldige base64url");
  const std::string text = long_page(false, none, "");
  auto trailing_nul = read_long_page(false, none, nul);
  ASSERT_FALSE(trailing_nul.has_value());
  EXPECT_EQ(trailing_nul.error().kind, K::trailing_data);
  // Positions count from 1: the NUL follows the last character of the page, at offset text.size(),
  // and is reported as one more. It is a character like others here and does not end the text.
  EXPECT_EQ(trailing_nul.error().message, "tekens na het document bij byte " + std::to_string(text.size() + 1));
}

TEST(HeadEntryReading, IdentifiersAndTheSignedHead) {
  // The writer id has no hyphens and is in upper case, yet gives the same id as the hyphenated
  // spelling in the array below.
  const HeadEntry entry = accepted<HeadEntry>(
      R"({"user_id":")" + std::string(kIdA) +
      R"(","writer_id":"7C9E6679742540DE944BE07FC1F90AE7","signed_head":"AAEC"})");
  EXPECT_EQ(entry, (HeadEntry{id(kIdA), id(kIdB), {0, 1, 2}}));
  EXPECT_EQ(accepted<HeadEntry>(R"([")" + std::string(kIdA) + R"(",")" + std::string(kIdB) + R"(","AAEC"])"), entry);
  // Text that is not a UUID has the right type but an invalid value, while a number in its place
  // has the wrong type.
  expect_refused<HeadEntry>({
      {"user id not UUID text", R"({"user_id":"abc","writer_id":")" + std::string(kIdB) + R"(","signed_head":""})",
       K::invalid_value},
      {"writer id a number", R"({"user_id":")" + std::string(kIdA) + R"(","writer_id":5,"signed_head":""})",
       K::wrong_type},
      {"no signed head", R"({"user_id":")" + std::string(kIdA) + R"(","writer_id":")" + std::string(kIdB) + R"("})",
       K::missing_field},
      {"two elements", R"([")" + std::string(kIdA) + R"(",")" + std::string(kIdB) + R"("])", K::array_length},
  });
}

TEST(ChainRecordWriting, CompactFixturesAndRoundTrips) {
  // The hash bytes fb ff become "-_8", which uses both characters that set base64url apart. One
  // payload is absent and the other empty: they are written as null and "", so the difference
  // survives a round trip.
  const ChangesPage page{{ChangeItem{1, {0xfb, 0xff}, {1}, std::nullopt}, ChangeItem{2, {}, {}, core::Bytes{}}},
                         HeadJson{2, {0, 1, 2}}};
  EXPECT_EQ(to_json(page), R"({"changes":[{"seq":1,"hash":"-_8","signed_change":"AQ","payload":null},)"
                           R"({"seq":2,"hash":"","signed_change":"","payload":""}],"head":{"seq":2,"hash":"AAEC"}})");
  expect_round_trip(page);
  const HeadEntry entry{id(kIdA), id(kIdB), {9}};
  // Ids are written in lower case with hyphens, whatever spelling the reader accepts.
  EXPECT_EQ(to_json(entry), R"({"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                            R"("writer_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","signed_head":"CQ"})");
  expect_round_trip(entry);
}

}  // namespace
}  // namespace lockwren::client::wire::chain_records_test
