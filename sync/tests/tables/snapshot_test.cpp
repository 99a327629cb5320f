/*
 * Pins the JSON form in which a unit snapshot is stored, in both directions. The text kFixture and
 * the value from fixture_snapshot() describe the same snapshot, so a change of format has to be
 * made in both. The tests encode the value and compare bytes, then decode edited copies of the
 * text: most edits must be refused with one and the same error, a few must be accepted. Blobs
 * already stored in this form stop being readable if the decoder becomes stricter, so the accepted
 * cases matter as much as the refused ones.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/snapshot.hpp>
#include "row_fixtures.hpp"

namespace lockwren::sync::snapshot_test {
namespace {

using test::filled;
using test::id_of;

// Every record and list of the snapshot filled, as encode_snapshot writes it.
constexpr std::string_view kFixture =
    R"({"v":1,"state":{"folder_id":"EREREREREREREREREREREQ","anchor_seq":7,)"
    R"("anchor_hash":"p6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6c","owner":"7u7u7u7u7u7u7u7u7u7u7g",)"
    R"("members":[["IiIiIiIiIiIiIiIiIiIiIg",2],["7u7u7u7u7u7u7u7u7u7u7g",1]],)"
    R"("member_keys":[["7u7u7u7u7u7u7u7u7u7u7g","MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM"]],)"
    R"("writers":[{"user":"IiIiIiIiIiIiIiIiIiIiIg","writer":"AgICAgICAgICAgICAgICAg",)"
    R"("ed25519":"ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY","scope":3,"folder_id":"EREREREREREREREREREREQ"},)"
    R"({"user":"7u7u7u7u7u7u7u7u7u7u7g","writer":"AQEBAQEBAQEBAQEBAQEBAQ",)"
    R"("ed25519":"VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVU","scope":1,"folder_id":null}],)"
    R"("revoked_writers":[["IiIiIiIiIiIiIiIiIiIiIg","AwMDAwMDAwMDAwMDAwMDAw"]],"generation":2,)"
    R"("append_key":"d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c",)"
    R"("ring_hash":"REREREREREREREREREREREREREREREREREREREREREQ"},"root_node":"mZmZmZmZmZmZmZmZmZmZmQ",)"
    R"("ever_shared":true,"owners":["7u7u7u7u7u7u7u7u7u7u7g","IiIiIiIiIiIiIiIiIiIiIg","7u7u7u7u7u7u7u7u7u7u7g"],)"
    R"("authors":["IiIiIiIiIiIiIiIiIiIiIg","7u7u7u7u7u7u7u7u7u7u7g"],)"
    R"("purged":[["mZmZmZmZmZmZmZmZmZmZmQ",1],["mZmZmZmZmZmZmZmZmZmZmQ",3]]})";

// Several lists are filled in another order than the text has them, so that the byte comparison
// also proves the order of writing.
UnitSnapshot fixture_snapshot() {
  UnitSnapshot s;
  s.state.folder_id = id_of(0x11);
  s.state.anchor_seq = 7;
  s.state.anchor_hash = filled<32>(0xA7);
  s.state.owner = id_of(0xEE);
  // The owner is given first, but the text lists 0x22 before 0xEE: members are written in order of
  // id, with the role as a number (Owner 1, Writer 2).
  s.state.members = {{id_of(0xEE), core::Role::Owner}, {id_of(0x22), core::Role::Writer}};
  s.state.member_keys = {{id_of(0xEE), filled<32>(0x33)}};
  // One writer without a folder and one with, so both the null and the id form of folder_id occur
  // in the text.
  s.state.writers = {{{id_of(0xEE), id_of(0x01)}, core::WriterEntry{std::nullopt, 1, filled<32>(0x55)}},
                     {{id_of(0x22), id_of(0x02)}, core::WriterEntry{id_of(0x11), 3, filled<32>(0x66)}}};
  s.state.revoked_writers = {{id_of(0x22), id_of(0x03)}};
  s.state.generation = 2;
  s.state.append_key = filled<32>(0x77);
  s.state.ring_hash = filled<32>(0x44);
  s.root_node = id_of(0x99);
  s.ever_shared = true;
  // Owners keep their order and their repeats: 0xEE stands first and last here and in the text.
  // The authors below are written sorted.
  s.owners = {id_of(0xEE), id_of(0x22), id_of(0xEE)};
  s.authors = {id_of(0xEE), id_of(0x22)};
  // Given as 3 then 1 and written as 1 then 3, because entries with the same id are ordered by
  // their number.
  s.purged = {{id_of(0x99), 3}, {id_of(0x99), 1}};
  return s;
}

core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

core::Bytes encode(const UnitSnapshot& s) {
  return encode_snapshot(s.state, s.root_node, s.ever_shared, s.owners, s.authors, s.purged);
}

// Changes only the first occurrence, so a pattern must carry enough of its surroundings to be
// unique. The folder id of 0x11 occurs twice, for example, and the cases tell the two apart by the
// key that follows or precedes it.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text(kFixture);
  const auto at = text.find(from);
  // Throws when the pattern is absent. Otherwise a changed fixture would leave a variant identical
  // to the original text, and its case would no longer test the edit.
  if (at == std::string::npos) throw std::logic_error(std::string(from));
  return text.replace(at, from.size(), to);
}

TEST(Snapshot, FixtureIsWrittenByteForByteAndReadBack) {
  const UnitSnapshot snapshot = fixture_snapshot();
  const core::Bytes blob = encode(snapshot);
  EXPECT_EQ(std::string(blob.begin(), blob.end()), kFixture);
  // Encoding the same value again must give the same bytes.
  EXPECT_EQ(encode(snapshot), blob);
  EXPECT_EQ(decode_snapshot(blob).value(), snapshot);
  // Decoding and encoding again must lose nothing and reorder nothing.
  EXPECT_EQ(encode(decode_snapshot(blob).value()), blob);
}

TEST(Snapshot, EmptyStateHasEmptyListsAndNulls) {
  core::FolderState state;
  const core::Bytes blob = encode_snapshot(state, std::nullopt, false, {}, {}, {});
  const std::string text(blob.begin(), blob.end());
  // Absent values are written as null and empty lists as [], not left out. The decoder needs this,
  // as it refuses a snapshot without append_key or root_node.
  for (const char* part : {R"("writers":[])", R"("revoked_writers":[])", R"("purged":[])", R"("append_key":null)",
                           R"("root_node":null)", R"("members":[])"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  const UnitSnapshot read = decode_snapshot(blob).value();
  EXPECT_EQ(read.root_node, std::nullopt);
  EXPECT_EQ(read.state.append_key, std::nullopt);
}

struct Variant {
  std::string_view name;
  std::string blob;
};

TEST(Snapshot, EveryRefusalIsTheOneStorageError) {
  // Most cases differ from the accepted fixture in one place, so a wrongly accepted one points at
  // the rule that gave way. Sixteen bytes take 22 base64url characters, and the last one carries
  // two bits of data and four zero bits: Q is 010000, while R is 010001 and sets a bit that
  // belongs to no byte. The two large numbers are 2^64 and 2^32, each one more than its field can
  // hold. Role 3 is accepted in the next test, so 0 and 4 lie just outside the range.
  const Variant refused[] = {
      {"version 2", replaced(R"("v":1)", R"("v":2)")},
      {"version as text", replaced(R"("v":1)", R"("v":"1")")},
      {"no version", replaced(R"("v":1,)", "")},
      {"no append_key", replaced(R"("append_key":"d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c",)", "")},
      {"no root_node", replaced(R"("root_node":"mZmZmZmZmZmZmZmZmZmZmQ",)", "")},
      {"no ever_shared", replaced(R"("ever_shared":true,)", "")},
      {"unknown key in the snapshot", replaced(R"("v":1,)", R"("v":1,"extra":null,)")},
      {"unknown key in the state", replaced(R"("anchor_seq":7,)", R"("anchor_seq":7,"x":null,)")},
      {"unknown key in a writer", replaced(R"("scope":1,)", R"("scope":1,"name":"a",)")},
      {"key twice", replaced(R"("ever_shared":true,)", R"("ever_shared":true,"ever_shared":true,)")},
      {"folder id of 15 bytes",
       replaced(R"("folder_id":"EREREREREREREREREREREQ","anchor)", R"("folder_id":"ERERERERERERERERERER","anchor)")},
      {"writer's folder id of 15 bytes", replaced(R"("scope":3,"folder_id":"EREREREREREREREREREREQ")",
                                                  R"("scope":3,"folder_id":"ERERERERERERERERERER")")},
      {"owner of 15 bytes", replaced(R"("owner":"7u7u7u7u7u7u7u7u7u7u7g")", R"("owner":"7u7u7u7u7u7u7u7u7u7u")")},
      {"root node of 17 bytes",
       replaced(R"("root_node":"mZmZmZmZmZmZmZmZmZmZmQ")", R"("root_node":"mZmZmZmZmZmZmZmZmZmZmZk")")},
      {"hash of 31 bytes", replaced(R"("ring_hash":"REREREREREREREREREREREREREREREREREREREREREQ")",
                                    R"("ring_hash":"RERERERERERERERERERERERERERERERERERERERERA")")},
      {"writer key of 31 bytes",
       replaced("ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY", "ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZg")},
      {"role 0", replaced(R"("IiIiIiIiIiIiIiIiIiIiIg",2])", R"("IiIiIiIiIiIiIiIiIiIiIg",0])")},
      {"role 4", replaced(R"("IiIiIiIiIiIiIiIiIiIiIg",2])", R"("IiIiIiIiIiIiIiIiIiIiIg",4])")},
      {"role 256", replaced(R"("IiIiIiIiIiIiIiIiIiIiIg",2])", R"("IiIiIiIiIiIiIiIiIiIiIg",256])")},
      {"scope 0", replaced(R"("scope":3)", R"("scope":0)")},
      {"scope 5", replaced(R"("scope":3)", R"("scope":5)")},
      {"member pair of three", replaced(R"("IiIiIiIiIiIiIiIiIiIiIg",2])", R"("IiIiIiIiIiIiIiIiIiIiIg",2,2])")},
      {"padded base64url", replaced(R"("mZmZmZmZmZmZmZmZmZmZmQ",1])", R"("mZmZmZmZmZmZmZmZmZmZmQ==",1])")},
      {"stray bits in the last character",
       replaced(R"("root_node":"mZmZmZmZmZmZmZmZmZmZmQ")", R"("root_node":"mZmZmZmZmZmZmZmZmZmZmR")")},
      {"standard alphabet", replaced(R"("owner":"7u7u7u7u7u7u7u7u7u7u7g")", R"("owner":"7u7u7u7u7u7u7u7u7u7u+g")")},
      {"negative seq", replaced(R"("anchor_seq":7)", R"("anchor_seq":-7)")},
      {"seq beyond 64 bits", replaced(R"("anchor_seq":7)", R"("anchor_seq":18446744073709551616)")},
      {"generation beyond 32 bits", replaced(R"("generation":2)", R"("generation":4294967296)")},
      {"fraction", replaced(R"("generation":2)", R"("generation":2.0)")},
      {"purged seq as text", replaced(R"("mZmZmZmZmZmZmZmZmZmZmQ",3])", R"("mZmZmZmZmZmZmZmZmZmZmQ","3"])")},
      {"writers null", replaced(R"("revoked_writers":[[)", R"("revoked_writers":null,"x":[[)")},
      {"trailing text", std::string(kFixture) + "x"},
      {"trailing second object", std::string(kFixture) + "{}"},
      {"cut short", std::string(kFixture.substr(0, kFixture.size() - 1))},
      {"not an object", "[]"},
      {"folder placeholder", "{}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto read = decode_snapshot(bytes_of(c.blob));
    ASSERT_FALSE(read);
    // The error is compared whole, so the reason for a refusal does not show in it: a wrong
    // version and a cut-off text read the same to the caller.
    EXPECT_EQ(read.error(), SyncError(SyncError::Storage{"De momentopname van een map is onleesbaar."}));
  }
}

TEST(Snapshot, AcceptedVariantsAndRepeatedEntries) {
  // Whitespace around the object is allowed, while any other trailing text is refused above.
  EXPECT_TRUE(decode_snapshot(bytes_of(std::string(kFixture) + " \n\t\r")));
  EXPECT_TRUE(decode_snapshot(bytes_of(" \n" + std::string(kFixture))));

  // Keys in another order.
  EXPECT_EQ(decode_snapshot(bytes_of(replaced(R"("v":1,"state")", R"("state")").replace(1, 0, R"("v":1,)"))).value(),
            fixture_snapshot());

  // Member 0x22 now occurs twice, first with role 3 and then with role 2, to show which of the two
  // counts.
  const std::string repeated = replaced(R"("members":[["IiIiIiIiIiIiIiIiIiIiIg",2],)",
                                        R"("members":[["IiIiIiIiIiIiIiIiIiIiIg",3],["IiIiIiIiIiIiIiIiIiIiIg",2],)");
  // The second edit is made by hand on the text with the repeated member, because replaced()
  // starts from the untouched fixture each time.
  const std::string twice = [&] {
    std::string text = repeated;
    const std::string authors = R"("authors":["IiIiIiIiIiIiIiIiIiIiIg",)";
    text.replace(text.find(authors), authors.size(), authors + R"("IiIiIiIiIiIiIiIiIiIiIg",)");
    return text;
  }();
  const UnitSnapshot read = decode_snapshot(bytes_of(twice)).value();
  // The later pair wins, so the role is 2 and not 3.
  EXPECT_EQ(read.state.members.at(id_of(0x22)), core::Role::Writer);
  EXPECT_EQ(read.authors.size(), 2u);
  // Unlike the authors, where the repeat collapses to two, the owners are a plain list and keep
  // their third entry.
  EXPECT_EQ(read.owners.size(), 3u);
  // Neither repeat leaves a trace in the value, so encoding it again would give the fixture text.
  EXPECT_EQ(read, fixture_snapshot());

  // A root_node of null is valid and means none, whereas leaving out the key is refused above.
  const std::string nulls = replaced(R"("root_node":"mZmZmZmZmZmZmZmZmZmZmQ")", R"("root_node":null)");
  EXPECT_EQ(decode_snapshot(bytes_of(nulls)).value().root_node, std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::snapshot_test
