// The folder information kept in folders.info_json: what the reader refuses
// and what it fills in (write_folder_description / read_folder_description).
#include <gtest/gtest.h>

#include <lockwren/client/wire/stored_records.hpp>

#include "wire_test_support.hpp"

namespace lockwren::client::wire::stored_folder_information_test {
namespace {
using namespace testing_support;
using K = ReadErrorKind;

// The smallest stored record, as the writer writes it.
constexpr std::string_view kBare =
    R"({"folder_id":"0f8fad5b-d9cb-469f-a165-70867728950e","owner_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("role":"viewer","head":{"seq":3,"hash":"AAEC"},"generation":-2,"rotation_required":true,)"
    R"("ring_blob":"","owner_grant":null,"members":[],"chain_keys":[],"pseudo_members":[]})";

// Replaces the first match only, so `from` has to carry enough context to hit the intended place.
// To drop a key, pass its comma along with it and an empty `to`; the rest then stays valid JSON.
std::string edited(std::string_view from, std::string_view to) {
  std::string text(kBare);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The limit is the text's own length, which is still accepted, so no case here can fail for its
// size.
ReadResult<FolderInfo> read(std::string_view text) { return read_folder_description(text, text.size()); }

// generation is signed, unlike seq, so -2 has to survive. The final comparison is byte for byte
// and therefore also fixes the order of the keys and the lack of white space.
TEST(StoredFolderInformation, NegativeGenerationAndEmptyValuesRoundTrip) {
  auto info = read(kBare);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->generation, -2);
  // null becomes "no value" here, whereas the "" of ring_blob stands for an empty byte string.
  EXPECT_EQ(info->owner_grant, std::nullopt);
  EXPECT_EQ(write_folder_description(*info), kBare);
}

TEST(StoredFolderInformation, EveryRefusal) {
  // The cut at 40 characters falls inside the folder_id string and leaves it open, hence a syntax
  // error. An absent "chain_keys" would take a default, but an explicit null is a wrong type. -3
  // is refused for the unsigned seq although generation may be negative.
  const std::vector<Refusal> cases = {
      {"placeholder of a new row", "{}", K::missing_field},
      {"cut short", std::string(kBare.substr(0, 40)), K::syntax},
      {"text after the record", std::string(kBare) + "x", K::trailing_data},
      {"second record", std::string(kBare) + "{}", K::trailing_data},
      {"no members", edited(R"("members":[],)", ""), K::missing_field},
      {"no head", edited(R"("head":{"seq":3,"hash":"AAEC"},)", ""), K::missing_field},
      {"head without hash", edited(R"(,"hash":"AAEC")", ""), K::missing_field},
      {"key twice", edited(R"("role":"viewer",)", R"("role":"viewer","role":"owner",)"), K::duplicate_field},
      {"padded base64url", edited(R"("hash":"AAEC")", R"("hash":"AAE=")"), K::invalid_value},
      {"negative seq", edited(R"("seq":3)", R"("seq":-3)"), K::wrong_type},
      {"generation as text", edited(R"("generation":-2)", R"("generation":"-2")"), K::wrong_type},
      {"id that is no UUID", edited(R"("owner_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7")", R"("owner_id":"7c9e")"),
       K::invalid_value},
      {"members null", edited(R"("members":[])", R"("members":null)"), K::wrong_type},
      {"chain keys null", edited(R"("chain_keys":[])", R"("chain_keys":null)"), K::wrong_type},
      {"member without keys",
       edited(R"("members":[])", R"("members":[{"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","role":"writer"}])"),
       K::missing_field},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.json);
    // Stops the test when a text is unexpectedly accepted, because there is no error to look at in
    // the next check.
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
  }
}

// Absence and null differ for lists: a left-out chain_keys reads as empty, while a null one is
// refused in the test above.
TEST(StoredFolderInformation, AbsentKeysTakeTheirDefaultsAndUnknownKeysAreSkipped) {
  // Drops four top-level keys and adds a member without "deleted" and "devices". The unknown keys
  // "x" and "z", one nested and one at the top, must not disturb the fields around them.
  const std::string sparse = edited(
      R"("ring_blob":"","owner_grant":null,"members":[],"chain_keys":[],"pseudo_members":[])",
      R"("members":[{"user_id":"0f8fad5b-d9cb-469f-a165-70867728950e","role":"writer",)"
      R"("account_public_keys":"AQ","email":"w@example.org","x":{"y":[1]}}],"z":null)");
  // White space after the record is allowed; other text there counts as trailing data.
  auto info = read(sparse + " \t\r\n");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->ring_blob.empty());
  EXPECT_EQ(info->owner_grant, std::nullopt);
  EXPECT_TRUE(info->chain_keys.empty());
  EXPECT_TRUE(info->pseudo_members.empty());
  // The lines below index the first member, so the test must stop here if there is none.
  ASSERT_EQ(info->members.size(), 1u);
  EXPECT_FALSE(info->members[0].deleted);
  EXPECT_TRUE(info->members[0].devices.empty());
  // The member's e-mail address is read from a server reply but never stored.
  EXPECT_EQ(info->members[0].email, "w@example.org");
  // Writing spells the defaults out, so the stored text holds keys that the sparse input lacked,
  // while the e-mail address drops out.
  const std::string stored = write_folder_description(*info);
  EXPECT_EQ(stored.find("email"), std::string::npos);
  // After one write the text is stable: reading it and writing it again changes nothing.
  EXPECT_EQ(write_folder_description(read(stored).value()), stored);
}

}  // namespace
}  // namespace lockwren::client::wire::stored_folder_information_test
