/*
 * Covers the folders table, which holds one row per unit, and what a change to that row sets off.
 * The first group writes records with upsert_folder and reads them back, including damaged
 * columns, flags that an upsert may keep, tamper reports and the retry time after an offline
 * status. The PresentationRule group changes status and flags through their own setters. These add
 * feed entries for the unit's nodes and mount points only when the change alters how items are
 * shown: read-only or not, stopped or not.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/tamper_log.hpp>
#include "row_fixtures.hpp"

namespace lockwren::sync::folder_rows_test {
namespace {

using namespace test;

// Must be the same id as the user_id text that PresentationRule puts in meta, or no snapshot would
// name the user.
const Uuid kUser = id_of(0x22);

class FolderRows : public test::LocalStateTest {
 protected:
  // Moves many columns away from the plain record, with extremes such as a negative time and
  // INT64_MAX, so a column lost on the way shows up in the comparison.
  FolderRow full_row() {
    FolderRow row = folder_row(kUnit);
    row.snapshot = {'{', '}'};
    row.info_json = R"({"folder_id":"x"})";
    row.status = 13;
    row.status_detail = R"({"fingerprint":"1"})";
    row.is_root = true;
    row.read_only = true;
    row.last_pull_ms = -5;
    row.next_retry_ms = INT64_MAX;
    row.published_seq = 6;
    row.feed_floor = 4;
    row.tamper = R"({"kind":"other","message":""})";
    row.pull_count = 3;
    row.unlisted = true;
    row.released = true;
    return row;
  }
};

TEST_F(FolderRows, WholeRowRoundTripsAndUpsertUpdatesInPlace) {
  EXPECT_EQ(get_folder(db(), kUnit).value(), std::nullopt);
  const FolderRow empty = folder_row(id_of(0x05));
  const FolderRow full = full_row();
  ASSERT_TRUE(upsert_folder(db(), full));
  ASSERT_TRUE(upsert_folder(db(), empty));
  EXPECT_EQ(get_folder(db(), kUnit).value(), full);
  // full was written first but is listed second, so the list does not follow the order of writing.
  EXPECT_EQ(list_folders(db()).value(), (std::vector<FolderRow>{empty, full}));

  // Rows of other tables refer to the unit: the second write must update, not replace.
  ASSERT_TRUE(store_link_hashes(db(), kUnit, {{1, test::filled<32>(1)}}));
  FolderRow changed = folder_row(kUnit);
  changed.known_seq = 8;
  ASSERT_TRUE(upsert_folder(db(), changed));
  EXPECT_EQ(get_folder(db(), kUnit).value(), changed);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM folders").value(), 2);
}

TEST_F(FolderRows, UnsignedFieldsAboveTheSignedRangeAreRefusedAndNothingIsWritten) {
  // Each turn tries one field, first one above the limit and then at the limit. The row is deleted
  // at the end so that the next refusal again starts without a row.
  for (std::uint64_t FolderRow::*field :
       {&FolderRow::known_seq, &FolderRow::published_seq, &FolderRow::feed_floor, &FolderRow::pull_count}) {
    FolderRow row = folder_row(kUnit);
    row.*field = kMaxStored + 1;
    auto written = upsert_folder(db(), row);
    ASSERT_FALSE(written);
    expect_storage_error(written.error(), "waarde buiten bereik");
    EXPECT_EQ(get_folder(db(), kUnit).value(), std::nullopt);

    row.*field = kMaxStored;
    ASSERT_TRUE(upsert_folder(db(), row));
    EXPECT_EQ(get_folder(db(), kUnit).value(), row);
    ASSERT_TRUE(db().execute("DELETE FROM folders"));
  }
}

TEST_F(FolderRows, DamagedColumnsFailTheRead) {
  // Each statement spoils one column by length, sign or type. In the info_json cases, x'7b7d'
  // holds the bytes of {} but is a blob and not text, and the cast gives text that is not valid
  // UTF-8.
  const char* damages[] = {
      "UPDATE folders SET folder_id = x'0102'",
      "UPDATE folders SET known_hash = zeroblob(31)",
      "UPDATE folders SET known_seq = -1",
      "UPDATE folders SET published_seq = -1",
      "UPDATE folders SET feed_floor = -1",
      "UPDATE folders SET pull_count = -1",
      "UPDATE folders SET known_seq = 'zeven'",
      "UPDATE folders SET snapshot = 'tekst'",
      "UPDATE folders SET ring_blob = 'tekst'",
      "UPDATE folders SET my_grant = 'tekst'",
      "UPDATE folders SET info_json = x'7b7d'",
      "UPDATE folders SET info_json = CAST(x'ff' AS TEXT)",
      "UPDATE folders SET status = 1.5",
      "UPDATE folders SET status_detail = x'01'",
      "UPDATE folders SET tamper = x'00'",
      "UPDATE folders SET is_root = 'ja'",
      "UPDATE folders SET last_pull_ms = 'gisteren'",
      "UPDATE folders SET next_retry_ms = 2.5",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(upsert_folder(db(), folder_row(kUnit)));
    ASSERT_TRUE(db().execute(damage));
    // Lists all rows instead of asking for kUnit, because the first damage changes the id itself
    // and a lookup would not find the row.
    auto read = list_folders(db());
    ASSERT_FALSE(read);
    expect_storage_error(read.error(), "onverwachte waarde in een kolom");
    // Needed after a spoiled id above all: the next upsert would add a second row beside it
    // instead of updating it.
    ASSERT_TRUE(db().execute("DELETE FROM folders"));
  }
}

TEST_F(FolderRows, AnyNonZeroFlagReadsAsTrue) {
  ASSERT_TRUE(upsert_folder(db(), folder_row(kUnit)));
  ASSERT_TRUE(db().execute("UPDATE folders SET is_root = 2, read_only = -1, unlisted = 7, released = 9"));
  const FolderRow row = get_folder(db(), kUnit).value().value();
  EXPECT_TRUE(row.is_root && row.read_only && row.unlisted && row.released);
}

TEST_F(FolderRows, StoredTamperReportSurvivesAnUpsertThatKeepsIt) {
  FolderRow row = folder_row(kUnit);
  ASSERT_TRUE(upsert_folder(db(), row));
  const BlockKind fork{BlockKind::Fork{kUnit, kUser}};
  ASSERT_TRUE(log_tamper(db(), kUnit, fork, 10));
  ASSERT_TRUE(set_folder_unlisted(db(), kUnit, true));
  ASSERT_TRUE(set_folder_released(db(), kUnit, true));

  // A pull writes the row from its own view, which knows nothing of the report.
  row.known_seq = 9;
  ASSERT_TRUE(upsert_folder(db(), row, kKeepAllFlags));
  const FolderRow kept = get_folder(db(), kUnit).value().value();
  EXPECT_EQ(kept.known_seq, 9u);
  EXPECT_EQ(kept.tamper, block_detail_json(fork));
  EXPECT_TRUE(kept.unlisted);
  EXPECT_TRUE(kept.released);
  // The record just written carries no report, so the blocked status comes from the kept tamper
  // column, with the same fork read back from its JSON.
  EXPECT_EQ(folder_row_status(kept), (FolderStatus{FolderStatus::Blocked{fork}}));

  // Keeping only some flags overwrites the others; without keep the record is the row.
  ASSERT_TRUE(upsert_folder(db(), row, KeptFlags{.tamper = true}));
  EXPECT_EQ(get_folder(db(), kUnit).value()->tamper, block_detail_json(fork));
  EXPECT_FALSE(get_folder(db(), kUnit).value()->unlisted);
  ASSERT_TRUE(upsert_folder(db(), row));
  EXPECT_EQ(get_folder(db(), kUnit).value(), row);

  // For a unit without a row the record is written as it is.
  FolderRow fresh = folder_row(id_of(0x33));
  // With no row there is nothing to keep, so the flags of the record itself are stored even under
  // kKeepAllFlags.
  fresh.tamper = "{}";
  ASSERT_TRUE(upsert_folder(db(), fresh, kKeepAllFlags));
  EXPECT_EQ(get_folder(db(), fresh.folder_id).value(), fresh);
}

TEST_F(FolderRows, TamperLogKeepsEveryReportAndTheColumnTheFirst) {
  ASSERT_TRUE(upsert_folder(db(), folder_row(kUnit)));
  const BlockKind first{BlockKind::Rollback{kUnit, 4}};
  const BlockKind second{BlockKind::Other{"tweede"}};
  ASSERT_TRUE(log_tamper(db(), kUnit, first, 100));
  ASSERT_TRUE(log_tamper(db(), kUnit, second, 200));
  // Succeeds but changes nothing: a report is already stored and the first one stays. It adds no
  // line to the log either, which still has two.
  ASSERT_TRUE(set_folder_tamper(db(), kUnit, "{}"));
  using Log = std::tuple<std::string, std::string, std::int64_t>;
  EXPECT_EQ(db().query_all<Log>("SELECT kind, detail, at_ms FROM tamper_log ORDER BY id").value(),
            (std::vector<Log>{{"rollback", block_kind_text(first), 100}, {"other", "tweede", 200}}));
  EXPECT_EQ(get_folder(db(), kUnit).value()->tamper, block_detail_json(first));
  EXPECT_TRUE(folder_stopped(db(), kUnit).value().value());
}

TEST_F(FolderRows, StatusesAreStoredWithTheOfflineBackOff) {
  ASSERT_TRUE(upsert_folder(db(), folder_row(kUnit)));
  const FolderStatus offline{FolderStatus::Waiting{WaitKind::offline}};
  // now is 1000 in every turn, so the growth comes from the recorded waits and not from the clock.
  // The third turn, for example, stores a wait of 8000 and a retry time of 9000.
  for (std::int64_t wait : {2000, 4000, 8000, 16000}) {
    EXPECT_TRUE(record_folder_status(db(), kUnit, offline, 1000).value());
    const FolderRow row = get_folder(db(), kUnit).value().value();
    EXPECT_EQ(row.status_detail, "{\"wait_ms\":" + std::to_string(wait) + "}");
    EXPECT_EQ(row.next_retry_ms, 1000 + wait);
  }
  // busy is never stored; any other status starts the back-off again.
  EXPECT_FALSE(record_folder_status(db(), kUnit, FolderStatus{FolderStatus::Waiting{WaitKind::busy}}, 1000).value());
  EXPECT_EQ(get_folder(db(), kUnit).value()->next_retry_ms, 1000 + 16000);
  // A status without a back-off clears the retry time. The next offline status starts at 2000
  // again, which gives 1000 + 2000 = 3000.
  ASSERT_TRUE(record_folder_status(db(), kUnit, FolderStatus{FolderStatus::Waiting{WaitKind::quota_full}}, 1000));
  EXPECT_EQ(get_folder(db(), kUnit).value()->next_retry_ms, std::nullopt);
  ASSERT_TRUE(record_folder_status(db(), kUnit, offline, 1000));
  EXPECT_EQ(get_folder(db(), kUnit).value()->next_retry_ms, 3000);
  EXPECT_FALSE(record_folder_status(db(), id_of(0x99), offline, 1000).value());
}

TEST_F(FolderRows, UnitAndOpStateReadsTheUnitAndTheStoredOpState) {
  EXPECT_EQ(unit_and_op_state(db(), kUnit, 1).value(), std::nullopt);
  FolderRow row = folder_row(kUnit);
  row.status = 10;
  row.status_detail = "{}";
  row.tamper = "{}";
  ASSERT_TRUE(upsert_folder(db(), row));
  auto add_op = [&](std::int64_t id, std::int64_t state) {
    ASSERT_TRUE(db().execute(
        "INSERT INTO outbox (op_id, folder_id, node_id, kind, state, created_ms) VALUES (?1, ?2, ?2, 1, ?3, 0)",
        {id, kUnit, state}));
  };
  add_op(1, 0);
  add_op(2, 3);
  add_op(3, 8);
  add_op(4, 256);
  // What a call returns when the op has no state to report. Op 1 with state 0, op 3 with state 8
  // and the absent op 99 all give this; state 3 reads as committing. State 256 is an error, while
  // an unknown unit gives no value at all.
  const UnitAndOpState unit{10, "{}", true, std::nullopt};
  EXPECT_EQ(unit_and_op_state(db(), kUnit, 1).value(), unit);
  EXPECT_EQ(unit_and_op_state(db(), kUnit, 99).value(), unit);
  EXPECT_EQ(unit_and_op_state(db(), kUnit, 3).value(), unit);
  UnitAndOpState committing = unit;
  committing.op_state = OpState::committing;
  EXPECT_EQ(unit_and_op_state(db(), kUnit, 2).value(), committing);
  auto damaged = unit_and_op_state(db(), kUnit, 4);
  ASSERT_FALSE(damaged);
  expect_storage_error(damaged.error(), "onverwachte waarde in een kolom");
}

// The presentation rule: a loaded unit (with a snapshot that names the user)
// with two nodes, one trashed, and a mount point of it in another unit.
class PresentationRule : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    ASSERT_TRUE(set_meta(db(), "user_id", "22222222-2222-2222-2222-222222222222"));
    load_unit(core::Role::Writer);
    FolderRow root = folder_row(kRoot);
    ASSERT_TRUE(upsert_folder(db(), root));
    NodeRow trashed = node_row(kUnit, id_of(0x02), "b", 5);
    trashed.trashed = true;
    NodeRow mount = node_row(kRoot, id_of(0x03), "gedeeld", 8);
    mount.mount = kUnit;
    NodeRow dead_mount = node_row(kRoot, id_of(0x04), "oud", 8);
    dead_mount.mount = kUnit;
    dead_mount.trashed = true;
    // Both mount nodes lie in the root unit and point at kUnit. The trashed one is there to show
    // that it is left out of the feed.
    for (const NodeRow& node : {node_row(kUnit, id_of(0x01), "a", 4), trashed, mount, dead_mount}) {
      ASSERT_TRUE(upsert_node(db(), node));
    }
  }

  void load_unit(core::Role role) {
    // Writes a whole record without keeping flags, so a second call also resets status and flags,
    // not just the role.
    FolderRow row = folder_row(kUnit);
    row.snapshot = test::snapshot_with_members(kUnit, {{kUser, role}});
    ASSERT_TRUE(upsert_folder(db(), row));
  }

  // The order is part of the check: the unit's own nodes first, then the mount point. The trashed
  // node is fed as well; the trashed mount point is not.
  const std::vector<FeedItem> all_items = {
      {kUnit, id_of(0x01), 1, 4}, {kUnit, id_of(0x02), 1, 5}, {kRoot, id_of(0x03), 1, 8}};
  const std::vector<FeedItem> mount_items = {{kRoot, id_of(0x03), 1, 8}};
  static constexpr Uuid kRoot = Uuid{};
};

TEST_F(PresentationRule, BlockingALoadedUnitFeedsEveryNodeAndMountPointOnce) {
  const StatusColumns blocked = stored_status_columns(
      FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Other{"x"}}}}, 0, 0, std::nullopt);
  EXPECT_TRUE(store_folder_status(db(), kUnit, blocked.status, blocked.detail, std::nullopt).value());
  EXPECT_EQ(feed_items(db()), all_items);
  // The second call still returns true, because the unit has a row, but the unit was stopped
  // already and nothing is fed again.
  EXPECT_TRUE(store_folder_status(db(), kUnit, blocked.status, blocked.detail, std::nullopt).value());
  EXPECT_EQ(feed_items(db()), all_items);
  EXPECT_EQ(folder_presentation(db(), kUnit).value(), (FolderPresentation{false, true}));
}

TEST_F(PresentationRule, ChangesThatKeepThePresentationFeedNothing) {
  ASSERT_TRUE(store_folder_status(db(), kUnit, kStatusKeyChanged, std::nullopt, std::nullopt));
  const std::size_t after_key_changed = feed_items(db()).size();
  EXPECT_EQ(after_key_changed, all_items.size());
  // key_changed to blocked: stopped both times.
  ASSERT_TRUE(store_folder_status(db(), kUnit, kStatusBlocked, "{}", std::nullopt));
  ASSERT_TRUE(set_folder_tamper(db(), kUnit, "{}"));
  ASSERT_TRUE(set_folder_released(db(), kUnit, true));
  ASSERT_TRUE(set_folder_released(db(), kUnit, false));
  EXPECT_EQ(feed_items(db()).size(), after_key_changed);
  // Unknown unit: no row changes and nothing is fed.
  EXPECT_FALSE(set_folder_read_only(db(), id_of(0x77), true).value());
  EXPECT_FALSE(store_folder_status(db(), id_of(0x77), 10, std::nullopt, std::nullopt).value());
  EXPECT_EQ(feed_items(db()).size(), after_key_changed);
  // Busy is never stored: the blocked status stays.
  EXPECT_FALSE(store_folder_status(db(), kUnit, kStatusBusy, std::nullopt, std::nullopt).value());
  EXPECT_EQ(get_folder(db(), kUnit).value()->status, kStatusBlocked);
  EXPECT_EQ(feed_items(db()).size(), after_key_changed);
}

TEST_F(PresentationRule, ReadOnlyFlagFeedsOnlyWhenItChangesHowItemsAreShown) {
  EXPECT_TRUE(set_folder_read_only(db(), kUnit, true).value());
  EXPECT_EQ(feed_items(db()), all_items);
  EXPECT_TRUE(set_folder_unlisted(db(), kUnit, true).value());
  // Still the three entries from the read-only change: being unlisted does not alter how the items
  // are shown.
  EXPECT_EQ(feed_items(db()).size(), 3u);

  ASSERT_TRUE(db().execute("DELETE FROM changes_feed"));
  // Plain SQL resets the flags without adding feed entries, so the feed stays empty for the second
  // half. There the user is a viewer, whose items are read-only already. Setting the flag changes
  // the row and returns true but feeds nothing.
  ASSERT_TRUE(db().execute("UPDATE folders SET read_only = 0, unlisted = 0"));
  load_unit(core::Role::Viewer);
  EXPECT_TRUE(set_folder_read_only(db(), kUnit, true).value());
  EXPECT_TRUE(feed_items(db()).empty());
}

TEST_F(PresentationRule, UnitWithoutSnapshotFeedsItsMountPointsWhenItStops) {
  FolderRow row = folder_row(kUnit);
  row.status = 6;
  // Overwrites the loaded unit with a record that has no snapshot. It then has no presentation, so
  // stopping it feeds only the mount point in the other unit and not its own nodes.
  ASSERT_TRUE(upsert_folder(db(), row));
  EXPECT_EQ(folder_presentation(db(), kUnit).value(), std::nullopt);
  ASSERT_TRUE(store_folder_status(db(), kUnit, kStatusBlocked, "{}", std::nullopt));
  EXPECT_EQ(feed_items(db()), mount_items);
  ASSERT_TRUE(store_folder_status(db(), kUnit, kStatusOk, std::nullopt, std::nullopt));
  // Going back to ok adds nothing: the list still has the one entry from the stop.
  EXPECT_EQ(feed_items(db()), mount_items);
}

struct ReadOnlyCase {
  std::string_view name;
  // Without a value, the case runs with no user_id in meta.
  std::optional<std::string> user_meta;
  core::Bytes snapshot;
  bool read_only;
};

TEST_F(PresentationRule, ReadOnlyFollowsTheUsersRoleInTheSnapshot) {
  const std::string user = "22222222-2222-2222-2222-222222222222";
  // Only a writer or owner role that can be read from the snapshot gives write access. A missing
  // member, a missing or malformed user id and an unreadable snapshot all count as read-only, not
  // as errors.
  const ReadOnlyCase cases[] = {
      {"writer", user, test::snapshot_with_members(kUnit, {{kUser, core::Role::Writer}}), false},
      {"owner", user, test::snapshot_with_members(kUnit, {{kUser, core::Role::Owner}}), false},
      {"viewer", user, test::snapshot_with_members(kUnit, {{kUser, core::Role::Viewer}}), true},
      {"no member", user, test::snapshot_with_members(kUnit, {{id_of(0x55), core::Role::Owner}}), true},
      {"no user id", std::nullopt, test::snapshot_with_members(kUnit, {{kUser, core::Role::Writer}}), true},
      {"user id no UUID", "gebruiker", test::snapshot_with_members(kUnit, {{kUser, core::Role::Writer}}), true},
      {"snapshot unreadable", user, core::Bytes{'{'}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the user_id from SetUp and from the previous case; otherwise the case without one
    // would still find it.
    ASSERT_TRUE(db().execute("DELETE FROM meta"));
    if (c.user_meta) {
      ASSERT_TRUE(set_meta(db(), "user_id", *c.user_meta));
    }
    FolderRow row = folder_row(kUnit);
    row.snapshot = c.snapshot;
    ASSERT_TRUE(upsert_folder(db(), row));
    EXPECT_EQ(folder_presentation(db(), kUnit).value(), (FolderPresentation{c.read_only, false}));
  }
}

TEST_F(PresentationRule, UnknownStatusNumbersStopTheUnit) {
  // A number without a known meaning is treated as stopped rather than as ok. It is written with
  // plain SQL and reads without an error.
  for (std::int64_t number : {7, 8, 9, 14, -1}) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(db().execute("UPDATE folders SET status = ?1 WHERE folder_id = ?2", {number, kUnit}));
    EXPECT_TRUE(folder_stopped(db(), kUnit).value().value());
  }
  // An unknown unit gives no value, which callers must keep apart from false for a unit that is
  // not stopped.
  EXPECT_EQ(folder_stopped(db(), id_of(0x77)).value(), std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::folder_rows_test
