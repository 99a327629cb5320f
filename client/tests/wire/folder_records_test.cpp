// The folder list and a folder's description with its members and keys.
#include <gtest/gtest.h>

#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/reply_envelopes.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::folder_records_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// Held as std::string so the JSON texts below can be joined with +. They stand before
// kSummaryFields, kSummaryArray7 and kMember because namespace-scope objects in one file are
// initialised from top to bottom, and those strings are built from them.
const std::string A(kIdA);
const std::string B(kIdB);

// The seven required fields of a FolderSummary, as object members.
const std::string kSummaryFields = R"("folder_id":")" + A + R"(","role":"owner","is_root":true,"owner_id":")" + B +
                                   R"(","head":{"seq":4,"hash":"AAEC"},"generation":3,"rotation_required":false)";
// The same seven values in array form, matched by position instead of name. The closing bracket is
// left off so that a test can append the two optional values, or one too many, before it ends the
// list.
const std::string kSummaryArray7 = R"([")" + A + R"(","owner",true,")" + B + R"(",[4,"AAEC"],3,false)";

// Four spellings of a missing optional must give one equal record: key absent, key null, array
// ending after the seventh value, and array with two nulls at the end.
TEST(FolderSummaryReading, OptionalFieldsAbsentOrNullGiveNone) {
  // The base64url text AAEC holds the three bytes 0, 1 and 2, which is why the expected hash is
  // {0, 1, 2}. The two nullopts stand for used_bytes and owner_email.
  const FolderSummary expected{id(kIdA), "owner", true,         id(kIdB),    HeadJson{4, {0, 1, 2}},
                               3,        false,   std::nullopt, std::nullopt};
  EXPECT_EQ(accepted<FolderSummary>("{" + kSummaryFields + "}"), expected);
  EXPECT_EQ(accepted<FolderSummary>("{" + kSummaryFields + R"(,"used_bytes":null,"owner_email":null})"), expected);
  EXPECT_EQ(accepted<FolderSummary>(kSummaryArray7 + "]"), expected);
  EXPECT_EQ(accepted<FolderSummary>(kSummaryArray7 + ",null,null]"), expected);
  // used_bytes is read as a signed number, so -5 comes through unchanged and is not refused for
  // its sign.
  const FolderSummary full = accepted<FolderSummary>(kSummaryArray7 + R"(,-5,"o@example.org"])");
  EXPECT_EQ(full.used_bytes, -5);
  EXPECT_EQ(full.owner_email, "o@example.org");
}

// Each case puts one faulty summary after a sound one. The reader has then already taken a folder
// when it meets the fault, and it must still report an error instead of returning the folders read
// so far.
TEST(FolderSummaryReading, ABadSummaryRefusesTheWholeFolderList) {
  const std::string good = "{" + kSummaryFields + "}";
  auto list = [&](const std::string& bad) { return R"({"folders":[)" + good + "," + bad + "]}"; };
  // A boolean must be true or false, so 1 and null are both wrong_type. 9223372036854775808 is
  // 2^63, one above the largest signed 64-bit value, and 1.0 is refused although its value is
  // whole. Array form takes 7 to 9 values, so 6 and 10 fall just outside. The last case repeats
  // role with another value, and the reader refuses it instead of choosing one.
  expect_refused<list_folders::R>({
      {"owner_email a number", list("{" + kSummaryFields + R"(,"owner_email":5})"), K::wrong_type},
      {"is_root 1",
       list(R"({"folder_id":")" + A + R"(","role":"r","is_root":1,"owner_id":")" + B +
            R"(","head":[1,""],"generation":0,"rotation_required":false})"),
       K::wrong_type},
      {"is_root null",
       list(R"({"folder_id":")" + A + R"(","role":"r","is_root":null,"owner_id":")" + B +
            R"(","head":[1,""],"generation":0,"rotation_required":false})"),
       K::wrong_type},
      {"generation above 63 bits",
       list(R"({"folder_id":")" + A + R"(","role":"r","is_root":true,"owner_id":")" + B +
            R"(","head":[1,""],"generation":9223372036854775808,"rotation_required":false})"),
       K::wrong_type},
      {"generation 1.0",
       list(R"({"folder_id":")" + A + R"(","role":"r","is_root":true,"owner_id":")" + B +
            R"(","head":[1,""],"generation":1.0,"rotation_required":false})"),
       K::wrong_type},
      {"array of 6", list(R"([")" + A + R"(","owner",true,")" + B + R"(",[4,"AAEC"],3])"), K::array_length},
      {"array of 10", list(kSummaryArray7 + ",null,null,null]"), K::array_length},
      {"role twice", list("{" + kSummaryFields + R"(,"role":"x"})"), K::duplicate_field},
  });
  // The control for the table above: the same list wrapper with an unknown key is accepted and
  // gives two folders. That shows the refusals come from the faulty item and not from the wrapper,
  // and that generation_x is not mistaken for generation.
  EXPECT_EQ(accepted<list_folders::R>(list("{" + kSummaryFields + R"(,"generation_x":-1})")).folders.size(), 2u);
}

// A FolderInfo with the given members and extra members of the object.
std::string folder_info(const std::string& members, const std::string& extra = "") {
  // members is the inside of the JSON list without its brackets, so an empty string gives
  // "members":[] and several members are joined with commas. extra goes in after that list and
  // must begin with its own comma. The fixed part leaves out ring_blob, owner_grant, chain_keys
  // and pseudo_members, so a test can add them without repeating a key.
  return R"({"folder_id":")" + A + R"(","owner_id":")" + B +
         R"(","role":"owner","head":[1,"AAEC"],"generation":-1,"rotation_required":true,"members":[)" + members + "]" +
         extra + "}";
}

// A member with just its three required fields. The key text AQ is the single byte 1.
const std::string kMember = R"({"user_id":")" + A + R"(","role":"writer","account_public_keys":"AQ"})";

// Fixes what a caller sees when the server leaves optional parts out: empty bytes, empty lists,
// false, or no value, depending on the field. The generation of -1 shows that negative numbers are
// accepted here too.
TEST(FolderInfoReading, DefaultsAndOptionalFields) {
  const FolderInfo info = accepted<FolderInfo>(folder_info(kMember));
  EXPECT_EQ(info.generation, -1);
  EXPECT_TRUE(info.ring_blob.empty());
  EXPECT_FALSE(info.owner_grant.has_value());
  EXPECT_TRUE(info.chain_keys.empty());
  EXPECT_TRUE(info.pseudo_members.empty());
  ASSERT_EQ(info.members.size(), 1u);
  // Comparing the whole record also checks the three values the JSON did not give: deleted is
  // false, email has no value and devices is empty.
  EXPECT_EQ(info.members[0], (MemberInfo{id(kIdA), "writer", {1}, false, std::nullopt, {}}));

  // A null owner_grant and an empty ring_blob both equal the absent case. The two are not
  // interchangeable: ring_blob has no null form, and RefusedDescriptions below expects wrong_type
  // for it.
  EXPECT_EQ(accepted<FolderInfo>(folder_info(kMember, R"(,"owner_grant":null,"ring_blob":"")")), info);
  // members must be present, but the list may be empty.
  EXPECT_TRUE(accepted<FolderInfo>(folder_info("")).members.empty());
  // For owner_grant an empty string differs from null: it gives a value that holds zero bytes.
  // Code that tests has_value() therefore sees a grant here and none in the null case.
  const FolderInfo grant = accepted<FolderInfo>(folder_info(kMember, R"(,"owner_grant":"","ring_blob":"AAEC")"));
  EXPECT_EQ(grant.owner_grant, core::Bytes{});
  EXPECT_EQ(grant.ring_blob, (core::Bytes{0, 1, 2}));
}

// Object and array forms may be mixed freely within one list. Each list below holds one entry of
// each form, and the two members share a user id to show that the reader neither merges nor sorts
// them.
TEST(FolderInfoReading, NestedRecordsKeepTheServersOrderAndRepeatedIds) {
  const std::string device = R"({"writer_id":")" + B + R"(","writer_cert":"AAEC","registered":true,"revoked":false})";
  const std::string member_with_devices =
      R"({"user_id":")" + A + R"(","role":"viewer","account_public_keys":"","deleted":true,"email":"a@x","devices":[)" +
      device + R"(,[")" + A + R"(","",false,true]]})";
  // The second pseudo member is an array of four values, so its fifth, revoked, falls back to
  // false. The first is an object that names revoked but not the flag before it, so there the
  // other flag takes the default.
  const FolderInfo info = accepted<FolderInfo>(folder_info(
      member_with_devices + "," + kMember,
      R"(,"chain_keys":[{"user_id":")" + B + R"(","account_public_keys":"AQ"},[")" + A +
          R"(",""]],"pseudo_members":[{"id":")" + B + R"(","kind":"link","account_public_keys":"","revoked":true},[")" +
          A + R"(","app_key","",true]])"));
  ASSERT_EQ(info.members.size(), 2u);
  EXPECT_EQ(info.members[0].user_id, info.members[1].user_id);  // both kept, in order
  EXPECT_EQ(info.members[0].role, "viewer");
  EXPECT_TRUE(info.members[0].deleted);
  EXPECT_EQ(info.members[0].email, "a@x");
  ASSERT_EQ(info.members[0].devices.size(), 2u);
  EXPECT_EQ(info.members[0].devices[0], (DeviceInfo{id(kIdB), {0, 1, 2}, true, false}));
  // Array order for a device is writer_id, writer_cert, registered, revoked. The two devices carry
  // opposite flags, so swapping registered and revoked in the reader would fail here.
  EXPECT_EQ(info.members[0].devices[1], (DeviceInfo{id(kIdA), {}, false, true}));
  EXPECT_EQ(info.chain_keys, (std::vector<ChainKey>{{id(kIdB), {1}}, {id(kIdA), {}}}));
  EXPECT_EQ(info.pseudo_members, (std::vector<PseudoMemberInfo>{{id(kIdB), "link", {}, false, true},
                                                                {id(kIdA), "app_key", {}, true, false}}));
  expect_round_trip(info);
}

// Position decides the field in array form, so a value before members cannot be skipped even when
// its key is optional in object form. The eighth value is a null for owner_grant that merely holds
// its place.
TEST(FolderInfoReading, ArrayFormNeedsEverythingUpToMembers) {
  // Eight values with the list still open. Appending the members list makes the shortest accepted
  // form, nine values, and two more lists make the longest, eleven.
  const std::string first8 = R"([")" + A + R"(",")" + B + R"(","owner",[1,""],0,false,"",null)";
  EXPECT_TRUE(accepted<FolderInfo>(first8 + ",[]]").members.empty());
  EXPECT_TRUE(accepted<FolderInfo>(first8 + ",[],[],[]]").pseudo_members.empty());
  // Eight values stop just before members, and twelve are one more than the record has fields.
  expect_refused<FolderInfo>({
      {"8 values", first8 + "]", K::array_length},
      {"12 values", first8 + ",[],[],[],1]", K::array_length},
  });
}

// Faults at each depth of the description, from the folder itself down to a member's device, with
// the kind each must give. A fault deep inside refuses the whole folder.
TEST(FolderInfoReading, RefusedDescriptions) {
  const std::string device_without_cert = R"({"writer_id":")" + B + R"(","registered":true,"revoked":false})";
  const std::string member_with_bad_device = R"({"user_id":")" + A +
                                             R"(","role":"writer","account_public_keys":"","devices":[)" +
                                             device_without_cert + "]}";
  // Wraps the given device fields in one device of one otherwise sound member, so the missing
  // device field is the one fault in the document.
  auto device = [&](const std::string& fields) {
    return folder_info(R"({"user_id":")" + A + R"(","role":"w","account_public_keys":"","devices":[{)" + fields +
                       "}]}");
  };
  // Null is refused for fields that have a plain default, such as ring_blob, deleted and the
  // lists: leaving the key out is allowed, sending null is not. A wrong number of values in an
  // array gives array_length, where the object form would give missing_field. A member takes 3 to
  // 6 values, a pseudo member 3 to 5, and a device exactly 4. The folder id "x" has the right JSON
  // type but is no UUID, hence invalid_value and not wrong_type.
  expect_refused<FolderInfo>({
      {"no members",
       R"({"folder_id":")" + A + R"(","owner_id":")" + B +
           R"(","role":"owner","head":[1,""],"generation":0,"rotation_required":false})",
       K::missing_field},
      {"ring_blob null", folder_info(kMember, R"(,"ring_blob":null)"), K::wrong_type},
      {"pseudo_members null", folder_info(kMember, R"(,"pseudo_members":null)"), K::wrong_type},
      {"chain_keys null", folder_info(kMember, R"(,"chain_keys":null)"), K::wrong_type},
      {"members null",
       R"({"folder_id":")" + A + R"(","owner_id":")" + B +
           R"(","role":"owner","head":[1,""],"generation":0,"rotation_required":false,"members":null})",
       K::wrong_type},
      {"role twice", folder_info(kMember, R"(,"role":"owner")"), K::duplicate_field},
      {"third member's device without writer_cert", folder_info(kMember + "," + kMember + "," + member_with_bad_device),
       K::missing_field},
      {"member devices null",
       folder_info(R"({"user_id":")" + A + R"(","role":"w","account_public_keys":"","devices":null})"), K::wrong_type},
      {"member deleted null",
       folder_info(R"({"user_id":")" + A + R"(","role":"w","account_public_keys":"","deleted":null})"), K::wrong_type},
      {"member without account keys", folder_info(R"({"user_id":")" + A + R"(","role":"w"})"), K::missing_field},
      {"member array of 2", folder_info(R"([")" + A + R"(","w"])"), K::array_length},
      {"member array of 7", folder_info(R"([")" + A + R"(","w","",false,null,[],1])"), K::array_length},
      {"device without registered", device(R"("writer_id":")" + B + R"(","writer_cert":"","revoked":false)"),
       K::missing_field},
      {"device without revoked", device(R"("writer_id":")" + B + R"(","writer_cert":"","registered":false)"),
       K::missing_field},
      {"device without writer_id", device(R"("writer_cert":"","registered":false,"revoked":false)"), K::missing_field},
      {"device array of 3",
       folder_info(R"({"user_id":")" + A + R"(","role":"w","account_public_keys":"","devices":[[")" + B +
                   R"(","",true]]})"),
       K::array_length},
      {"chain key without keys", folder_info(kMember, R"(,"chain_keys":[{"user_id":")" + B + R"("}])"),
       K::missing_field},
      {"pseudo member array of 2", folder_info(kMember, R"(,"pseudo_members":[[")" + B + R"(","link"]])"),
       K::array_length},
      {"pseudo member array of 6",
       folder_info(kMember, R"(,"pseudo_members":[[")" + B + R"(","link","",false,false,1]])"), K::array_length},
      {"bad folder id",
       R"({"folder_id":"x","owner_id":")" + B +
           R"(","role":"owner","head":[1,""],"generation":0,"rotation_required":false,"members":[]})",
       K::invalid_value},
      {"followed by more", folder_info(kMember) + "{}", K::trailing_data},
  });
}

// Both flags are left out, once as absent keys and once by an array that ends after the third
// value. The object also names kind before id, since key order does not matter.
TEST(FolderInfoReading, PseudoMemberFlagsDefaultToFalse) {
  const FolderInfo info = accepted<FolderInfo>(folder_info("", R"(,"pseudo_members":[{"kind":"link","id":")" + A +
                                                                   R"(","account_public_keys":"AQ"},[")" + B +
                                                                   R"(","app_key",""]])"));
  EXPECT_EQ(info.pseudo_members, (std::vector<PseudoMemberInfo>{{id(kIdA), "link", {1}, false, false},
                                                                {id(kIdB), "app_key", {}, false, false}}));
}

// Pins the written text exactly: keys in a fixed order, head as an object and not as an array, and
// an empty optional written as null instead of being left out. A change to the order or to the
// null would alter what the other side receives.
TEST(FolderRecordWriting, SummaryFixtureAndRoundTrip) {
  const FolderSummary summary{id(kIdA), "owner", true,         id(kIdB), HeadJson{4, {0, 1, 2}},
                              -3,       false,   std::nullopt, "o@x"};
  EXPECT_EQ(to_json(summary), R"({"folder_id":"0f8fad5b-d9cb-469f-a165-70867728950e","role":"owner","is_root":true,)"
                              R"("owner_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","head":{"seq":4,"hash":"AAEC"},)"
                              R"("generation":-3,"rotation_required":false,"used_bytes":null,"owner_email":"o@x"})");
  expect_round_trip(summary);
  // Default-built records must survive too: empty strings, empty lists and ids that were not set
  // have to be written in a form the reader takes back.
  expect_round_trip(FolderSummary{});
  expect_round_trip(FolderInfo{});
}

}  // namespace
}  // namespace lockwren::client::wire::folder_records_test
