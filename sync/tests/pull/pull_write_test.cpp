// The guards of a pull result's write and the retry timing of a waiting unit,
// on a real database. Whole written rounds are in the pull round's end-to-end
// tests.
#include <lockwren/sync/pull/pull_write.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::pull_write_test {
namespace {

using test::id_of;

const Uuid kUnit = id_of(0x10);
constexpr std::string_view kMe = "motor-1";
// The manual clock stands at this time for the whole of a test, so a lease's end is given relative
// to it, such as kNow + 10 for a live one.
constexpr std::int64_t kNow = 1'000'000;
// The answer expected where something changed under the load: another holder, a moved head or a
// changed pin.
const FolderStatus kBusy{FolderStatus::Waiting{WaitKind::busy}};

// A loaded unit that stands where the stored row stands and brings nothing new.
LoadedUnit nothing_new() {
  LoadedUnit loaded;
  loaded.view.folder_id = kUnit;
  loaded.view.state = test::state_with_members(kUnit, {});
  // This matches the default expected_seq of 7 in the cases below. The case "head moved" passes 6
  // instead, so that the stored head no longer is where the load started.
  loaded.view.state.anchor_seq = 7;
  loaded.view.state.anchor_hash = test::filled<32>(0xA7);
  return loaded;
}

// `fill` makes the user id and `keys` fills the eight key bytes. Two rows with the same fill and
// different keys are thus two different pins for one user, which is how the pin cases make a
// conflict.
PinRow pin_row(std::uint8_t fill, std::uint8_t keys) {
  return PinRow{id_of(fill), core::Bytes(8, keys), "ab cd", std::nullopt, 1'700'000'000'000, false};
}

class PullWriteTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    clock_->set(kNow);
    ASSERT_TRUE(upsert_folder(db(), test::folder_row(kUnit)));
  }
  std::vector<std::string> holders() {
    std::vector<std::string> out;
    auto rows = db().query_all<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {kUnit});
    if (rows) out = *rows;
    return out;
  }
  // Throws where a test would assert, because gtest's fatal assertions work only in functions that
  // return void.
  FolderRow row_of() {
    auto row = get_folder(db(), kUnit);
    if (!row || !*row) throw std::runtime_error("no folder row");
    return **row;
  }
};

// Each case brings the database into some state with `before` and then runs the same empty write.
// A refusal has to leave the folder row as it was. An accepted write counts the pull, stores the
// found pin and gives up the lease unless it is told to keep it.
TEST_F(PullWriteTest, TheGuardsRefuseWithoutWritingAndALapsedLeaseIsTakenAgain) {
  struct Case {
    const char* name;
    // Plays what happened in the database between the load and its write.
    std::function<void(sqlite::Connection&)> before;
    // The head the load started from, compared with the one stored now.
    std::uint64_t expected_seq = 7;
    // The pins as the load found them at its start. A pin that has changed or appeared since makes
    // the write refuse.
    std::vector<PinRow> start_pins;
    bool keep_lease = false;
    std::optional<FolderStatus> refused;  // none: written
    // The complete list of holders after the write, so an empty list means the lease was released.
    std::vector<std::string> leases_after;
  };
  const BlockKind fork{BlockKind::Fork{kUnit, id_of(0x33)}};
  // Lease ends are measured against the clock at 1'000'000. Another holder's lease that ended at
  // 999'999 is no obstacle, while one that ends at 1'000'001 gives busy. An own lease that ends
  // exactly at 1'000'000, or has no row left, is taken again and the write goes through.
  const std::vector<Case> cases = {
      {"own live lease", [](auto& db) { test::lease_unit(db, kUnit, kMe, kNow + 10); }, 7, {}, false, {}, {}},
      {"own lease lapsed while loading",
       [](auto& db) { test::lease_unit(db, kUnit, kMe, kNow); },
       7,
       {},
       false,
       {},
       {}},
      {"no lease row left", [](auto&) {}, 7, {}, false, {}, {}},
      {"another holder's lapsed lease",
       [](auto& db) { test::lease_unit(db, kUnit, "ander-2", kNow - 1); },
       7,
       {},
       false,
       {},
       {}},
      {"another holder took it",
       [](auto& db) { test::lease_unit(db, kUnit, "ander-2", kNow + 1); },
       7,
       {},
       false,
       kBusy,
       {"ander-2"}},
      {"keep lease",
       [](auto& db) { test::lease_unit(db, kUnit, kMe, kNow + 10); },
       7,
       {},
       true,
       {},
       {std::string(kMe)}},
      {"tamper report",
       [&](auto& db) {
         // The own lease is live here and in the cases below, so the refusal can come only from
         // what the case changes besides it.
         test::lease_unit(db, kUnit, kMe, kNow + 10);
         ASSERT_TRUE(log_tamper(db, kUnit, fork, kNow));
       },
       7,
       {},
       false,
       FolderStatus{FolderStatus::Blocked{fork}},
       {std::string(kMe)}},
      {"stopped meanwhile",
       [](auto& db) {
         test::lease_unit(db, kUnit, kMe, kNow + 10);
         ASSERT_TRUE(store_folder_status(db, kUnit, kStatusOwnKeyChanged, std::nullopt, std::nullopt));
       },
       7,
       {},
       false,
       FolderStatus{FolderStatus::OwnKeyChanged{}},
       {std::string(kMe)}},
      {"head moved",
       [](auto& db) { test::lease_unit(db, kUnit, kMe, kNow + 10); },
       6,
       {},
       false,
       kBusy,
       {std::string(kMe)}},
      {"pin set by another process",
       [](auto& db) {
         test::lease_unit(db, kUnit, kMe, kNow + 10);
         // The load started with key bytes 1 for this user and the table now holds 2, so the write
         // must not put its own pin over the newer one.
         ASSERT_TRUE(upsert_pin(db, pin_row(0x44, 2)));
       },
       7,
       {pin_row(0x44, 1)},
       false,
       kBusy,
       {std::string(kMe)}},
      {"pin first set by another process",
       [](auto& db) {
         test::lease_unit(db, kUnit, kMe, kNow + 10);
         // The same stored pin, but the load saw none at its start. A pin that appears counts as a
         // change just like one that differs.
         ASSERT_TRUE(upsert_pin(db, pin_row(0x44, 2)));
       },
       7,
       {},
       false,
       kBusy,
       {std::string(kMe)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so leases, pins and the folder's status are put back before
    // each. The fixed pull_count of 3 lets a written case expect 4.
    ASSERT_TRUE(db().execute("DELETE FROM leases"));
    ASSERT_TRUE(db().execute("DELETE FROM pins"));
    ASSERT_TRUE(db().execute("UPDATE folders SET tamper = NULL, status = 0, status_detail = NULL, pull_count = 3"));
    c.before(db());
    // Read after `before` has run, so that the comparison shows what the write changed and not
    // what the case set up.
    const FolderRow before = row_of();
    const LoadedUnit loaded = nothing_new();
    // The write holds a pointer to `loaded`, which has to stay alive until run_write_pull_result
    // returns.
    PullWrite write{kUnit, std::string(kMe), &loaded, {}, c.expected_seq, c.start_pins, false, c.keep_lease};
    const PinRow found = pin_row(0x44, 1);
    write.found_pins[found.user_id] = pin_from_row(found);
    auto outcome = run_write_pull_result(store(), write);
    ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
    if (c.refused) {
      // A refusal is a successful outcome that holds a status. An error would have failed the
      // assertion above.
      ASSERT_TRUE(std::holds_alternative<FolderStatus>(*outcome));
      EXPECT_EQ(std::get<FolderStatus>(*outcome), *c.refused);
      EXPECT_EQ(row_of(), before) << "nothing written";
    } else {
      ASSERT_TRUE(std::holds_alternative<PullReport>(*outcome));
      const auto& report = std::get<PullReport>(*outcome);
      EXPECT_EQ(report.status, FolderStatus{});
      EXPECT_EQ(report.new_links, 0u);
      EXPECT_TRUE(report.touched.empty());
      const FolderRow after = row_of();
      // A pull that brings no links still counts, 3 + 1 = 4, and still sets the time of the last
      // pull.
      EXPECT_EQ(after.pull_count, 4u);
      EXPECT_EQ(after.last_pull_ms, kNow);
      EXPECT_EQ(after.published_seq, before.published_seq) << "no link, no new published head";
      EXPECT_FALSE(after.snapshot.empty());
      // The pins table was empty before an accepted write, so this row can come only from
      // found_pins.
      auto pin = get_pin(db(), found.user_id);
      ASSERT_TRUE(pin && *pin);
      EXPECT_EQ(**pin, found);
    }
    // A refusal leaves the lease with whoever has it, this holder included.
    EXPECT_EQ(holders(), c.leases_after);
  }
}

// The local columns of a node row (policy, materialized, the version of its
// name) outlive a pull that rewrites the row, whether the write looks the
// stored rows up one by one or reads their ids at once.
TEST_F(PullWriteTest, ChangedNodesKeepTheirLocalColumnsForFewAndForManyIds) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{80}}) {
    SCOPED_TRACE(count);
    // Rows left from the smaller count would otherwise pass for stored rows in the larger one.
    ASSERT_TRUE(db().execute("DELETE FROM nodes"));
    LoadedUnit loaded = nothing_new();
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < count; ++i) {
      // With 80 nodes the fill runs from 0x40 to 0x8F, so it fits one byte and never meets the
      // parent's 0xF0.
      const Uuid id = id_of(static_cast<std::uint8_t>(0x40 + i));
      ids.push_back(id);
      client::tree::NodeRecord record;
      record.node_id = id;
      record.version = 9;
      record.meta.name = "n" + std::to_string(i);
      record.meta.parent = id_of(0xF0);
      loaded.view.nodes.emplace(id, record);
      loaded.changed_ids.insert(id);
      if (i % 2 == 0) {  // every other node had a row
        // The stored row has the same name as the record, so the version of its name has no reason
        // to move when the node goes to version 9.
        NodeRow stored = test::node_row(kUnit, id, record.meta.name);
        // Both values differ from what a new row gets, no policy and not materialized, so a lost
        // column shows.
        stored.policy = 2;
        stored.materialized = true;
        ASSERT_TRUE(upsert_node(db(), stored));
      }
    }
    PullWrite write{kUnit, std::string(kMe), &loaded, {}, 7, {}, false, false};
    auto outcome = run_write_pull_result(store(), write);
    ASSERT_TRUE(outcome) << sync_error_text(outcome.error());
    ASSERT_TRUE(std::holds_alternative<PullReport>(*outcome));
    EXPECT_EQ(std::get<PullReport>(*outcome).touched.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const bool had_row = i % 2 == 0;
      auto row = get_node(db(), kUnit, ids[i]);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->version, 9u);
      EXPECT_EQ((*row)->policy, had_row ? std::optional<std::uint8_t>(2) : std::nullopt);
      EXPECT_EQ((*row)->materialized, had_row);
      // A row that was there keeps the 3 it was stored with, as its name did not change. A new row
      // takes the record's 9.
      EXPECT_EQ((*row)->meta_version, had_row ? 3u : 9u);
      // The record sets no wrapped key, so a new row has an empty one, while the stored bytes 9,
      // 9, 9 outlive the rewrite.
      const core::Bytes stored_key = had_row ? core::Bytes{9, 9, 9} : core::Bytes{};
      EXPECT_EQ((*row)->wrapped_node_key, stored_key);
    }
  }
}

TEST_F(PullWriteTest, AReportForAStatusCarriesOnlyABlockedDetail) {
  const BlockKind rollback{BlockKind::Rollback{kUnit, 9}};
  const PullReport blocked = pull_report_for_status(kUnit, FolderStatus{FolderStatus::Blocked{rollback}});
  EXPECT_EQ(blocked.block, rollback);
  EXPECT_EQ(blocked.unit, kUnit);
  EXPECT_EQ(blocked.new_links, 0u);
  EXPECT_FALSE(pull_report_for_status(kUnit, kBusy).block);
}

// With `same` false the wait starts again at 2000, whatever the detail says. Otherwise the stored
// wait is doubled and held between 2000 and 300000: 1001 gives 2002, 1000 and -5 give 2000. A
// detail without a usable integer counts as a stored wait of 2000 and gives 4000, as does
// 9223372036854775808, which is one too large for 64 signed bits. 4611686018427387904 does fit,
// but doubling it would overflow, and it gives the maximum.
TEST(RetryTiming, TheOfflineWaitDoublesFromTwoSecondsToFiveMinutes) {
  struct Case {
    std::optional<std::string> detail;
    bool same;
    std::int64_t delay;
  };
  const std::vector<Case> cases = {
      {R"({"wait_ms":8000})", false, 2000},
      {std::nullopt, true, 4000},
      {"geen json", true, 4000},
      {"[1,2]", true, 4000},
      {R"({"ander":1})", true, 4000},
      {R"({"wait_ms":2500.5})", true, 4000},
      {R"({"wait_ms":"8000"})", true, 4000},
      {R"({"wait_ms":1000})", true, 2000},
      {R"({"wait_ms":1001})", true, 2002},
      {R"({"wait_ms":150000})", true, 300000},
      {R"({"wait_ms":0})", true, 2000},
      {R"({"wait_ms":-5})", true, 2000},
      {R"({"wait_ms":9223372036854775808})", true, 4000},
      {R"({"wait_ms":4611686018427387904})", true, 300000},
      {R"({"wait_ms":-9223372036854775808})", true, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.value_or("(geen)"));
    EXPECT_EQ(next_retry_delay_ms(c.detail, c.same), c.delay);
  }
  std::int64_t wait = 2000;
  std::optional<std::string> detail = R"({"wait_ms":2000})";
  // Each answer is fed back as the next detail, as in a unit that stays offline. 256000 would
  // double to 512000 and is cut to 300000, where the wait then stays.
  for (std::int64_t expected : {4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}) {
    wait = next_retry_delay_ms(detail, true);
    EXPECT_EQ(wait, expected);
    detail = R"({"wait_ms":)" + std::to_string(wait) + "}";
  }
}

}  // namespace
}  // namespace lockwren::sync::pull_write_test
