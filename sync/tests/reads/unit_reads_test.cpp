// Unit status, ownership and counter reads on a real database.
#include <lockwren/sync/reads/unit_reads.hpp>

#include <limits>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/meta.hpp>
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::unit_reads_test {
namespace {

using test::add_op;
using test::id_of;
using test::OpSpec;

// The account whose role the ownership and read-only checks ask about.
const Uuid kMe = id_of(0xA1);

class UnitReadsTest : public test::LocalStateTest {
 protected:
  // Stores one unit in which kMe has the given role, or is missing from the member table when
  // there is none. A snapshot that is passed in replaces the generated one, which lets a test
  // store damaged bytes.
  void put_unit(const Uuid& unit, std::optional<core::Role> role, bool read_only = false, bool unlisted = false,
                std::optional<std::string> tamper = std::nullopt, core::Bytes snapshot = {}) {
    FolderRow row = test::folder_row(unit);
    std::map<Uuid, core::Role> members;
    if (role) members.emplace(kMe, *role);
    row.snapshot = snapshot.empty() ? test::snapshot_with_members(unit, members) : snapshot;
    row.read_only = read_only;
    row.unlisted = unlisted;
    row.tamper = tamper;
    ASSERT_TRUE(upsert_folder(db(), row, KeptFlags{false, false, false}));
    // Writes the flags straight into the columns after the upsert, so the stored values do not
    // depend on how upsert_folder treats flags in the row.
    if (read_only || unlisted || tamper) {
      ASSERT_TRUE(db().execute("UPDATE folders SET read_only = ?2, unlisted = ?3, tamper = ?4 WHERE folder_id = ?1",
                               {unit, read_only, unlisted, tamper}));
    }
  }
};

// The units are stored in reverse id order. The 7 expected for the second is the known_seq that
// the row fixture starts with.
TEST_F(UnitReadsTest, KnownSeqsComeInUnitOrder) {
  EXPECT_TRUE(read_known_seqs(store())->empty());
  put_unit(id_of(0x30), core::Role::Owner);
  put_unit(id_of(0x10), core::Role::Owner);
  ASSERT_TRUE(db().execute("UPDATE folders SET known_seq = 3 WHERE folder_id = ?1", {id_of(0x10)}));
  const std::map<Uuid, std::uint64_t> expected{{id_of(0x10), 3}, {id_of(0x30), 7}};
  EXPECT_EQ(read_known_seqs(store()), expected);
}

// A plain function over two values, so it needs no database. A unit is pulled when it is unknown
// here or when the server's number is higher than the known one.
TEST(UnitsBehindHelloTest, PicksUnknownUnitsAndUnitsTheServerIsAheadOfInHelloOrder) {
  const std::map<Uuid, std::uint64_t> known{{id_of(0x10), 7}, {id_of(0x20), 0}};
  struct Case {
    std::vector<FolderData> hello;
    std::vector<Uuid> pulled;
  };
  // Against a known 7, the numbers 6 and 7 pull nothing and 8 does. An unknown unit is pulled even
  // at 0. A unit named twice in the hello comes out twice, as the result follows the hello entry
  // by entry.
  const Case cases[] = {
      {{}, {}},
      {{{id_of(0x10), 7}}, {}},
      {{{id_of(0x10), 6}}, {}},
      {{{id_of(0x10), 8}}, {id_of(0x10)}},
      {{{id_of(0x30), 0}}, {id_of(0x30)}},
      {{{id_of(0x30), 1}, {id_of(0x20), 1}, {id_of(0x10), 7}, {id_of(0x30), 1}},
       {id_of(0x30), id_of(0x20), id_of(0x30)}},
      {{{id_of(0x10), std::numeric_limits<std::uint64_t>::max()}}, {id_of(0x10)}},
  };
  for (const Case& c : cases) EXPECT_EQ(units_behind_hello(c.hello, known), c.pulled);
}

// The same row gives two answers: read_unit_status lets the tamper report override and stop the
// unit, while the other read returns the stored status, still ok, with the report beside it.
TEST_F(UnitReadsTest, ATamperReportStandsAboveTheStoredStatus) {
  const Uuid unit = id_of(0x10);
  put_unit(unit, core::Role::Owner, false, false, std::string(R"({"kind":"other","message":"x"})"));
  auto effective = read_unit_status(store(), unit);
  ASSERT_TRUE(effective);
  EXPECT_TRUE(status_stops_unit(*effective));
  auto stored = read_unit_status_and_tamper(store(), unit);
  ASSERT_TRUE(stored);
  EXPECT_EQ(folder_status_name(stored->first), "ok");
  EXPECT_FALSE(status_stops_unit(stored->first));
  EXPECT_TRUE(stored->second);
  EXPECT_EQ(read_unit_status(store(), id_of(0x99)).error(), SyncError(SyncError::NotFound{}));
  EXPECT_EQ(read_unit_status_and_tamper(store(), id_of(0x99)).error(), SyncError(SyncError::NotFound{}));
}

TEST_F(UnitReadsTest, OwnershipAndReadOnlyFollowTheMemberTableAndTheFlags) {
  struct Case {
    const char* name;
    std::optional<core::Role> role;
    bool read_only_flag;
    bool unlisted;
    bool damaged;
    tl::expected<bool, SyncError> owner;
    bool read_only;
  };
  const Uuid unit = id_of(0x10);
  // Ownership comes from the member table alone, so an owner of an unlisted or read-only unit is
  // still its owner, yet may not write. With an unreadable snapshot, ownership is answered with
  // Busy, while the read-only question falls back to true.
  const Case cases[] = {
      {"owner", core::Role::Owner, false, false, false, true, false},
      {"writer", core::Role::Writer, false, false, false, false, false},
      {"viewer", core::Role::Viewer, false, false, false, false, true},
      {"not a member", std::nullopt, false, false, false, false, true},
      {"owner of an unlisted unit", core::Role::Owner, false, true, false, true, true},
      {"owner of a read-only unit", core::Role::Owner, true, false, false, true, true},
      {"damaged snapshot", core::Role::Owner, false, false, true, tl::unexpected(SyncError(SyncError::Busy{unit})),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's row, so its flags and snapshot cannot carry over to the same
    // unit id.
    ASSERT_TRUE(db().execute("DELETE FROM folders"));
    // An empty snapshot argument makes put_unit build the member table; the two bytes are stored
    // as they are.
    put_unit(unit, c.role, c.read_only_flag, c.unlisted, std::nullopt, c.damaged ? core::Bytes{9, 9} : core::Bytes{});
    EXPECT_EQ(read_is_unit_owner(store(), unit, kMe), c.owner);
    EXPECT_EQ(read_unit_read_only(store(), unit, kMe), c.read_only);
  }
  EXPECT_EQ(read_is_unit_owner(store(), id_of(0x99), kMe).error(), SyncError(SyncError::NotFound{}));
  EXPECT_EQ(read_unit_read_only(store(), id_of(0x99), kMe).error(), SyncError(SyncError::NotFound{}));
}

TEST_F(UnitReadsTest, AnchorGenerationAndFeedCursor) {
  // This fixture sets no generation, so the first read must fail with a storage error.
  auto missing = read_anchor_generation(store());
  ASSERT_FALSE(missing);
  EXPECT_EQ(sync_error_text(missing.error()), test::storage_text("geen ankergeneratie"));
  ASSERT_TRUE(set_meta(db(), kAnchorGenerationKey, "g7"));
  EXPECT_EQ(read_anchor_generation(store()), "g7");
  EXPECT_EQ(read_feed_cursor(store()), 0u);
  ASSERT_TRUE(append_feed(db(), id_of(0x10), id_of(0x20), kFeedUpdated, 1));
  EXPECT_EQ(read_feed_cursor(store()), 1u);
}

// Counts work that is not finished: the queued and the failed op give 2. The conflict is not
// counted, nor is a done creation whose node already has a row.
TEST_F(UnitReadsTest, OpenWorkCountsPendingFailedAndUnlandedCreates) {
  const Uuid unit = id_of(0x10);
  put_unit(unit, core::Role::Owner);
  add_op(db(), OpSpec{.unit = unit, .node = id_of(0x21), .state = OpState::queued});
  add_op(db(), OpSpec{.unit = unit, .node = id_of(0x22), .state = OpState::conflict});
  add_op(db(), OpSpec{.unit = unit, .node = id_of(0x23), .state = OpState::failed});
  // This row is what makes the creation of 0x24 landed. Its outcome settles at 9, beyond the 7 the
  // unit knows, and still it is not counted.
  test::insert_node(db(), unit, id_of(0x24));
  const std::string landed = R"({"folder_id":")" + client::wire::format_uuid(unit) + R"(","kind":"done","node_id":")" +
                             client::wire::format_uuid(id_of(0x24)) +
                             R"(","settled_pull":0,"settled_seq":9,"version":10})";
  add_op(db(), OpSpec{.unit = unit, .node = id_of(0x24), .state = OpState::done, .outcome = landed});
  EXPECT_EQ(pending_work_read(store()), 2u);
  const std::string waiting = R"({"folder_id":")" + client::wire::format_uuid(unit) + R"(","kind":"done","node_id":")" +
                              client::wire::format_uuid(id_of(0x25)) +
                              R"(","settled_pull":0,"settled_seq":9,"version":10})";
  // The same outcome for a node without a row counts as open, which brings the total to 3.
  add_op(db(), OpSpec{.unit = unit, .node = id_of(0x25), .state = OpState::done, .outcome = waiting});
  EXPECT_EQ(pending_work_read(store()), 3u);
  // The unit now knows 10, past the settled 9, so the creation no longer waits for a row and the
  // count falls back to 2.
  ASSERT_TRUE(db().execute("UPDATE folders SET known_seq = 10"));
  EXPECT_EQ(pending_work_read(store()), 2u);
}

}  // namespace
}  // namespace lockwren::sync::unit_reads_test
