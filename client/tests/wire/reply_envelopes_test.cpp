// The wrappers of the server operations' success replies, and purged pages.
#include <gtest/gtest.h>

#include <lockwren/client/wire/reply_envelopes.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::reply_envelopes_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// Held as a std::string so that + can join it to the raw literals around it; two literals alone
// cannot be added.
const std::string A(kIdA);

// An object names its field, while an array gives it by position. In [[]] the outer array is
// therefore the wrapper and the inner one its empty folder list.
TEST(ReplyEnvelopes, OneFieldWrappersInObjectAndArrayForm) {
  EXPECT_TRUE(accepted<list_folders::R>(R"({"folders":[]})").folders.empty());
  EXPECT_TRUE(accepted<list_folders::R>(R"([[]])").folders.empty());
  // The unknown key "extra" is skipped together with its nested value. "AAEC" is base64url for the
  // bytes 0, 1, 2.
  EXPECT_EQ(accepted<append_change::R>(R"({"head":{"seq":9,"hash":"AAEC"},"extra":{"a":[1]}})").head,
            (HeadJson{9, {0, 1, 2}}));
  // Two array forms nest here: the outer one holds the reply's single field, the inner one is the
  // head as sequence number and hash.
  EXPECT_EQ(accepted<append_change::R>(R"([[9,"AAEC"]])").head, (HeadJson{9, {0, 1, 2}}));
  EXPECT_EQ(accepted<create_app_key::R>(R"({"token":"tok"})").token, "tok");
  EXPECT_EQ(accepted<create_app_key::R>(R"(["tok"])").token, "tok");
  // The row inside the named list is itself in array form, so one reply may mix both forms.
  EXPECT_EQ(accepted<get_heads::R>(R"({"heads":[[")" + A + R"(",")" + A + R"(",""]]})").heads.size(), 1u);
  EXPECT_TRUE(accepted<list_links::R>(R"({"links":[]})").links.empty());
  EXPECT_TRUE(accepted<list_app_keys::R>(R"({"app_keys":[]})").app_keys.empty());
  // The fourth value is null, which stands for an optional field without a value; the closing ""
  // is an empty byte string, which is something else.
  EXPECT_EQ(accepted<list_devices::R>(R"({"devices":[[")" + A + R"(","pc",true,null,""]]})").devices.size(), 1u);
}

// Comparing whole replies shows that neither the letter case of the identifier nor the order of
// the keys leaves a trace in the value read.
TEST(ReplyEnvelopes, CreateFolderReadsAnyIdentifierSpelling) {
  const create_folder::R lower = accepted<create_folder::R>(R"({"folder_id":")" + A + R"(","head":[0,"AAEC"]})");
  const create_folder::R upper = accepted<create_folder::R>(
      R"({"head":[0,"AAEC"],"folder_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(lower.folder_id, id(kIdA));
  // Without names the order counts: folder_id comes first, then head.
  EXPECT_EQ(accepted<create_folder::R>(R"([")" + A + R"(",[0,"AAEC"]])"), lower);
}

// Each row pairs a text with the error kind it must give, so a refusal for the wrong reason fails
// as well.
TEST(ReplyEnvelopes, RefusedWrappers) {
  // The form decides the kind: {} lacks a named field and gives missing_field, while [] has too
  // few positions and gives array_length. A repeated key is refused even though both values are
  // the same.
  expect_refused<list_folders::R>({
      {"folders null", R"({"folders":null})", K::wrong_type},
      {"no folders", R"({"other":[]})", K::missing_field},
      {"empty object", R"({})", K::missing_field},
      {"empty array", R"([])", K::array_length},
      {"two elements", R"([[],[]])", K::array_length},
      {"folders twice", R"({"folders":[],"folders":[]})", K::duplicate_field},
  });
  // In array form a missing second value counts as a wrong length, not as a missing field.
  expect_refused<create_folder::R>({
      {"no head", R"({"folder_id":")" + A + R"("})", K::missing_field},
      {"one element", R"([")" + A + R"("])", K::array_length},
  });
  expect_refused<create_app_key::R>({
      {"token a number", R"({"token":5})", K::wrong_type},
      {"token null", R"({"token":null})", K::wrong_type},
  });
  // The first row is valid and the second has "x" for an identifier. One bad row refuses the whole
  // reply; the good row is not returned on its own.
  expect_refused<get_heads::R>({
      {"one bad head", R"({"heads":[[")" + A + R"(",")" + A + R"(",""],["x",")" + A + R"(",""]]})", K::invalid_value},
  });
}

// An absent next, a null next and an array that stops after versions must give equal pages, so a
// caller has just one "no next" value to test.
TEST(PurgedPages, NextIsOptionalAndRowsMustBeWholeVersions) {
  const get_purged::Page last = accepted<get_purged::Page>(R"({"versions":[{"node_id":")" + A + R"(","version":3}]})");
  EXPECT_EQ(last.versions, (std::vector<get_purged::Row>{{id(kIdA), 3}}));
  EXPECT_FALSE(last.next.has_value());
  EXPECT_EQ(accepted<get_purged::Page>(R"({"versions":[[")" + A + R"(",3]],"next":null})"), last);
  // Read from the outside in: the page, its list of versions, then one row of identifier and
  // version. The page's second position, next, may be left off.
  EXPECT_EQ(accepted<get_purged::Page>(R"([[[")" + A + R"(",3]]])"), last);
  // next may come before versions in an object, and a page with no rows can still carry a next
  // value.
  EXPECT_EQ(accepted<get_purged::Page>(R"({"next":500,"versions":[]})").next, 500u);
  // The second version is 2^64 - 1, the largest unsigned 64-bit value. It would change on the way
  // if numbers passed through a double.
  expect_round_trip(get_purged::Page{{{id(kIdA), 1}, {id(kIdA), 18446744073709551615u}}, 2});
  // The writer puts out "next":null for an empty next, although the reader also takes a page
  // without that key.
  EXPECT_EQ(to_json(get_purged::Page{{{id(kIdA), 1}}, std::nullopt}),
            R"({"versions":[{"node_id":"0f8fad5b-d9cb-469f-a165-70867728950e","version":1}],"next":null})");

  // Versions and next are unsigned whole numbers, so a sign or a fraction is a wrong type. The bad
  // version sits in the second row to show that rows after the first are checked too. versions
  // itself may be empty, but neither null nor absent.
  expect_refused<get_purged::Page>({
      {"negative version", R"({"versions":[[")" + A + R"(",1],[")" + A + R"(",-1]]})", K::wrong_type},
      {"fractional version", R"({"versions":[[")" + A + R"(",1.5]]})", K::wrong_type},
      {"versions null", R"({"versions":null})", K::wrong_type},
      {"no versions", R"({"next":1})", K::missing_field},
      {"next negative", R"({"versions":[],"next":-1})", K::wrong_type},
      {"three elements", R"([[],1,2])", K::array_length},
      {"row without version", R"({"versions":[{"node_id":")" + A + R"("}]})", K::missing_field},
  });
}

TEST(ReplyEnvelopeWriting, FixturesAndRoundTrips) {
  // The single byte 0xff splits into the six-bit values 63 and 48, which are "_" and "w" in the
  // URL-safe alphabet, with no padding after them.
  EXPECT_EQ(to_json(create_folder::R{id(kIdA), HeadJson{0, {0xff}}}),
            R"({"folder_id":"0f8fad5b-d9cb-469f-a165-70867728950e","head":{"seq":0,"hash":"_w"}})");
  // The quote inside the token must be escaped, or the JSON string would end after the t.
  EXPECT_EQ(to_json(create_app_key::R{"t\"k"}), R"({"token":"t\"k"})");
  // An empty list is written as [], since the reader refuses both null and a missing key for a
  // list.
  EXPECT_EQ(to_json(list_links::R{}), R"({"links":[]})");
  expect_round_trip(create_folder::R{id(kIdA), HeadJson{0, {0xff}}});
  expect_round_trip(list_devices::R{{OwnDevice{id(kIdA), "pc", true, std::nullopt, {1}}}});
  // Covers the optional fields without a value next to an empty list, which must come back as
  // empty and not as something else.
  expect_round_trip(list_app_keys::R{{AppKeyInfo{id(kIdA), "n", "s", std::nullopt, id(kIdA), {}, std::nullopt, true}}});
}

}  // namespace
}  // namespace lockwren::client::wire::reply_envelopes_test
