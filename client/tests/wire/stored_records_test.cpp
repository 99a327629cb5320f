// Server-derived state written as JSON into the local state and read back.
#include <gtest/gtest.h>

#include <lockwren/client/wire/stored_records.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::stored_records_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// The parentheses matter: this is a count and a value. Braces would ask for a list of two bytes.
core::Bytes filled(std::size_t n, std::uint8_t v) { return core::Bytes(n, v); }

// Each small byte string has its own value, so two swapped fields would show up in the stored
// text. ring_blob is chosen to use both URL-safe characters: 0xfb 0xff encodes as "-_8".
FolderInfo sample_folder() {
  FolderInfo info;
  info.folder_id = id(kIdA);
  info.owner_id = id(kIdB);
  info.role = "owner";
  info.head = HeadJson{12, {0, 1, 2}};
  info.generation = 2;
  info.rotation_required = false;
  info.ring_blob = {0xfb, 0xff};
  info.owner_grant = std::nullopt;
  // The member carries an e-mail address on purpose, so that the tests can show it is left out of
  // the stored text.
  info.members = {
      MemberInfo{id(kIdB), "owner", {1}, false, "owner@example.org", {DeviceInfo{id(kIdA), {2}, true, false}}}};
  info.chain_keys = {ChainKey{id(kIdA), {3}}};
  info.pseudo_members = {PseudoMemberInfo{id(kIdB), "link", {4}, true, false}};
  return info;
}

// The exact text for sample_folder(), with keys in the writer's order. The one-byte strings 1 to 4
// appear as "AQ", "Ag", "Aw" and "BA".
constexpr std::string_view kSampleStored =
    R"({"folder_id":"0f8fad5b-d9cb-469f-a165-70867728950e","owner_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("role":"owner","head":{"seq":12,"hash":"AAEC"},"generation":2,"rotation_required":false,)"
    R"("ring_blob":"-_8","owner_grant":null,)"
    R"("members":[{"user_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","role":"owner","account_public_keys":"AQ",)"
    R"("deleted":false,"devices":[{"writer_id":"0f8fad5b-d9cb-469f-a165-70867728950e","writer_cert":"Ag",)"
    R"("registered":true,"revoked":false}]}],)"
    R"("chain_keys":[{"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","account_public_keys":"Aw"}],)"
    R"("pseudo_members":[{"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"link","account_public_keys":"BA",)"
    R"("member":true,"revoked":false}]})";

TEST(FolderDescription, IsWrittenCompactlyWithoutMemberEmailAndWithNullOwnerGrant) {
  // The missing owner_grant must be written as null rather than left out, and no "email" key may
  // appear under the member.
  EXPECT_EQ(write_folder_description(sample_folder()), kSampleStored);
}

TEST(FolderDescription, ReadsBackUnchangedButForTheEmail) {
  auto read = read_folder_description(kSampleStored, kLimit);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  FolderInfo expected = sample_folder();
  // The address was not written, so it cannot come back; everything else must equal the sample.
  expected.members[0].email = std::nullopt;
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(write_folder_description(*read), kSampleStored);
}

TEST(FolderDescription, EmptyListsAndExtraKeys) {
  FolderInfo bare = sample_folder();
  bare.members.clear();
  bare.chain_keys.clear();
  bare.pseudo_members.clear();
  // An owner_grant that is present but empty is not the same as none: it is written as "" and has
  // to read back as empty bytes, not as null.
  bare.owner_grant = core::Bytes{};
  const std::string text = write_folder_description(bare);
  EXPECT_NE(text.find(R"("owner_grant":"","members":[],"chain_keys":[],"pseudo_members":[]})"), std::string::npos);
  std::string with_extra = text;
  // Position 1 is just behind the opening brace, so the member with its trailing comma keeps the
  // object valid. The folder reader skips such unknown keys; the StateRepr reader further down
  // refuses them.
  with_extra.insert(1, R"("schema":{"v":[1,2]},)");
  auto read = read_folder_description(with_extra, kLimit);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, bare);
  // One byte less than the text needs is already too small a limit, and the kind tells this apart
  // from a malformed record.
  auto too_big = read_folder_description(text, text.size() - 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, K::too_large);
}

// Puts numbers at the top of their ranges, 2^64 - 1 for anchor_seq and 2^32 - 1 for generation,
// and gives each byte string a repeated byte that is easy to find in the text.
StateRepr sample_state() {
  StateRepr s;
  s.folder_id = filled(16, 0x11);
  s.anchor_seq = 18446744073709551615u;
  s.anchor_hash = filled(32, 0x22);
  s.owner = filled(16, 0x33);
  s.members = {{filled(16, 0x33), 1}, {filled(16, 0x44), 3}};
  s.member_keys = {{filled(16, 0x33), filled(32, 0x55)}};
  // The two writers cover both cases of the optional folder_id: none for the first, a value for
  // the second.
  s.writers = {WriterRepr{filled(16, 0x33), filled(16, 0x66), filled(32, 0x77), 1, std::nullopt},
               WriterRepr{filled(16, 0x44), filled(16, 0x88), filled(32, 0x99), 4, filled(16, 0x11)}};
  s.revoked_writers = {{filled(16, 0x44), filled(16, 0xaa)}};
  s.generation = 4294967295u;
  s.append_key = filled(32, 0xbb);
  s.ring_hash = filled(32, 0xcc);
  return s;
}

// The other fields keep their defaults. An unset append_key is written as null because it is
// optional, while the plain byte strings come out as "" and the lists as [].
TEST(StateReprWriting, IdsAndKeysAreUnpaddedBase64urlOfTheirBytes) {
  StateRepr s;
  // Sixteen bytes make 128 bits, which need 22 characters of six bits each; padded base64 would
  // add two "=" signs.
  s.folder_id = filled(16, 0);
  const std::string text = to_json(s);
  EXPECT_EQ(text,
            R"({"folder_id":"AAAAAAAAAAAAAAAAAAAAAA","anchor_seq":0,"anchor_hash":"","owner":"","members":[],)"
            R"("member_keys":[],"writers":[],"revoked_writers":[],"generation":0,"append_key":null,"ring_hash":""})");
}

TEST(StateReprWriting, FullFixtureAndRoundTrip) {
  const StateRepr s = sample_state();
  const std::string text = to_json(s);
  // Members, member keys and revoked writers are written as two-element arrays, but writers as
  // objects with names. A 0x11 byte string shows the encoding: its bits regroup into 4, 17, 4, 17,
  // hence "ERER", and the leftover byte ends it in "EQ". The 32-byte strings take 43 characters.
  EXPECT_EQ(
      text,
      R"({"folder_id":"EREREREREREREREREREREQ","anchor_seq":18446744073709551615,)"
      R"("anchor_hash":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI","owner":"MzMzMzMzMzMzMzMzMzMzMw",)"
      R"("members":[["MzMzMzMzMzMzMzMzMzMzMw",1],["RERERERERERERERERERERA",3]],)"
      R"("member_keys":[["MzMzMzMzMzMzMzMzMzMzMw","VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVU"]],)"
      R"("writers":[{"user":"MzMzMzMzMzMzMzMzMzMzMw","writer":"ZmZmZmZmZmZmZmZmZmZmZg",)"
      R"("ed25519":"d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c","scope":1,"folder_id":null},)"
      R"({"user":"RERERERERERERERERERERA","writer":"iIiIiIiIiIiIiIiIiIiIiA",)"
      R"("ed25519":"mZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZk","scope":4,"folder_id":"EREREREREREREREREREREQ"}],)"
      R"("revoked_writers":[["RERERERERERERERERERERA","qqqqqqqqqqqqqqqqqqqqqg"]],"generation":4294967295,)"
      R"("append_key":"u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7s","ring_hash":"zMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMw"})");
  expect_round_trip(s);
}

// Each case alters one spot of a valid full text, so the expected kind can come only from that
// change.
TEST(StateReprReading, EveryKeyIsRequiredAndUnknownKeysAreRefused) {
  const std::string text = to_json(sample_state());
  // Removes a piece of the valid text, with its comma if a whole key goes. The check inside
  // reports a piece that no longer matches after a change of the fixture.
  auto without = [&](std::string_view member) {
    std::string t = text;
    const auto at = t.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    t.erase(at, member.size());
    return t;
  };
  // Inserts right behind the opening brace; the argument must end in a comma.
  auto with_first = [&](std::string_view member) {
    std::string t = text;
    t.insert(1, member);
    return t;
  };
  // A missing optional key is refused too: append_key and a writer's folder_id may be null but not
  // absent. Unknown keys are refused whatever their value, inside a writer as well as at the top.
  expect_refused<StateRepr>({
      {"extra key with null", with_first(R"("extra":null,)"), K::unknown_field},
      {"extra key in a writer",
       [&] {
         std::string t = text;
         // Only writers start with a "user" key, so this finds the first writer, and + 1 steps
         // past its brace.
         t.insert(t.find(R"({"user")") + 1, R"("x":1,)");
         return t;
       }(),
       K::unknown_field},
      {"no append_key", without(R"("append_key":"u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7s",)"), K::missing_field},
      {"writer without folder_id", without(R"(,"folder_id":null)"), K::missing_field},
      {"generation above 32 bits",
       [&] {
         std::string t = text;
         // 4294967296 is 2^32, one more than generation can hold. It must be refused, not wrapped
         // to 0.
         t.replace(t.find("4294967295"), 10, "4294967296");
         return t;
       }(),
       K::wrong_type},
      {"role above 8 bits",
       [&] {
         std::string t = text;
         // The quote in the pattern ties the match to a pair whose last value is 3, the second
         // member. 256 is the first number that does not fit in eight bits.
         t.replace(t.find(R"(",3])"), 4, R"(",256])");
         return t;
       }(),
       K::wrong_type},
      {"member pair of three",
       [&] {
         std::string t = text;
         t.replace(t.find(R"(",3])"), 4, R"(",3,1])");
         return t;
       }(),
       K::array_length},
      {"member pair of one",
       [&] {
         std::string t = text;
         // The pattern is 28 characters long: two for the opening, 22 for the identifier, one
         // quote and three for ",3]".
         t.replace(t.find(R"(["RERERERERERERERERERERA",3])"), 28, R"(["RERERERERERERERERERERA"])");
         return t;
       }(),
       K::array_length},
      {"member pair as an object",
       [&] {
         std::string t = text;
         // Keys named after the positions do not make an object into a pair; only the array form
         // is read.
         t.replace(t.find(R"(["RERERERERERERERERERERA",3])"), 28, R"({"0":"RERERERERERERERERERERA","1":3})");
         return t;
       }(),
       K::wrong_type},
      {"padded id",
       [&] {
         std::string t = text;
         // The first match is the top-level folder_id. "==" is the right padding for 16 bytes in
         // standard base64, and it is still refused.
         t.replace(t.find("EREREREREREREREREREREQ"), 22, "EREREREREREREREREREREQ==");
         return t;
       }(),
       K::invalid_value},
  });
  auto nulls = parse<StateRepr>(
      without(R"("u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7s")").insert(text.find(R"("append_key":)") + 13, "null"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  EXPECT_FALSE(nulls->append_key.has_value());
}

// Eleven values stand for the eleven fields, and the writer inside takes its five fields in the
// same way. The empty strings also show that the reader does not demand a certain byte length.
TEST(StateReprReading, TheArrayFormTakesEveryFieldInOrder) {
  const StateRepr s = sample_state();
  auto read = parse<StateRepr>(R"(["EREREREREREREREREREREQ",1,"","",[],[],[["","",)"
                               R"("",2,null]],[],7,null,""])");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->folder_id, s.folder_id);
  EXPECT_EQ(read->writers.size(), 1u);
  // 2 is the fourth value of the writer's array, so a shift by one position would show here.
  EXPECT_EQ(read->writers[0].scope, 2);
  EXPECT_EQ(read->generation, 7u);
  // The last value, for ring_hash, is left off. A shorter array is not filled up with defaults.
  expect_refused<StateRepr>({
      {"ten values", R"(["",1,"","",[],[],[],[],7,null])", K::array_length},
  });
}

// write_json puts out only the list itself. The caller owns the surrounding object and must write
// the key first, or the document would not be valid JSON.
TEST(PurgedList, IsWrittenAsPairsIntoTheCallersBuffer) {
  const PurgedList purged = {{filled(16, 0x11), 7}, {filled(16, 0x22), 18446744073709551615u}};
  std::string buffer;
  // The writer appends to the caller's string, so the finished text is read from `buffer`.
  JsonWriter out(buffer);
  out.begin_object();
  out.key("v");
  // The explicit type selects the unsigned 64-bit form of number().
  out.number(std::uint64_t{1});
  out.key("purged");
  write_json(out, purged);
  out.end_object();
  EXPECT_EQ(buffer,
            R"({"v":1,"purged":[["EREREREREREREREREREREQ",7],["IiIiIiIiIiIiIiIiIiIiIg",18446744073709551615]]})");
  // The bare list is a document of its own here, and 2^64 - 1 has to come back exactly.
  auto back = parse<PurgedList>(R"([["EREREREREREREREREREREQ",7],["IiIiIiIiIiIiIiIiIiIiIg",18446744073709551615]])");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, purged);
  // A negative number in a pair and a null in place of the list both refuse the whole text.
  EXPECT_FALSE(parse<PurgedList>(R"([["EREREREREREREREREREREQ",-7]])").has_value());
  EXPECT_FALSE(parse<PurgedList>(R"(null)").has_value());
}

}  // namespace
}  // namespace lockwren::client::wire::stored_records_test
