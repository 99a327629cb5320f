/*
 * Checks how node versions are stored, read, purged and marked as corrupt. Rows are built by
 * version_row and compared whole, while damage and the count of unreported rows go through plain
 * SQL. The corruption calls form a chain: mark_content_corrupt sets the flags and the
 * corrupt_unreported column, and take_unreported_corrupt returns the nodes concerned and clears
 * that column.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/version_rows.hpp>
#include "row_fixtures.hpp"

namespace lockwren::sync::version_rows_test {
namespace {

using namespace test;

const Uuid kNode = id_of(0x01);

class VersionRows : public UnitRowsTest {
 protected:
  // Counts over the whole table instead of one unit or node, so a flag set on the wrong row shows
  // up too.
  std::int64_t unreported() {
    return db().query_one<std::int64_t>("SELECT count(*) FROM versions WHERE corrupt_unreported = 1").value();
  }
};

TEST_F(VersionRows, EveryFieldRoundTripsAndAStoredVersionIsNeverRewritten) {
  EXPECT_EQ(get_version(db(), kUnit, kNode, 3).value(), std::nullopt);
  VersionRow first = version_row(kUnit, kNode, 3);
  first.appended = true;
  first.purged = true;
  first.corrupt = true;
  first.content_corrupt = true;
  // The top of the 32-bit range, and below it the lowest 64-bit timestamp, have to come back
  // unchanged.
  first.wrap_generation = UINT32_MAX;
  first.timestamp_ms = INT64_MIN;
  ASSERT_TRUE(insert_version(db(), first));
  // Same unit, node and sequence number with other metadata. The insert reports success but leaves
  // the stored row alone, so the first version is read back.
  VersionRow other = version_row(kUnit, kNode, 3);
  other.meta_blob = {0xFF};
  ASSERT_TRUE(insert_version(db(), other));
  EXPECT_EQ(get_version(db(), kUnit, kNode, 3).value(), first);

  // An empty chunk list has to stay an empty list and not count as damage. Sequence 1 goes in
  // after 3 and is still listed first.
  VersionRow empty = version_row(kUnit, kNode, 1);
  empty.chunk_ids.clear();
  ASSERT_TRUE(insert_version(db(), empty));
  EXPECT_EQ(list_versions(db(), kUnit, kNode).value(), (std::vector<VersionRow>{empty, first}));
  EXPECT_TRUE(list_versions(db(), kUnit, id_of(0x02)).value().empty());
}

TEST_F(VersionRows, SequenceNumbersAboveTheSignedRangeAreRefusedBeforeAnyStatement) {
  // kMaxStored is the highest number the table takes. One more is refused by all four calls, while
  // the limit itself is stored and read back at the end.
  const std::uint64_t too_big = kMaxStored + 1;
  std::vector<SyncError> errors;
  errors.push_back(insert_version(db(), version_row(kUnit, kNode, too_big)).error());
  errors.push_back(get_version(db(), kUnit, kNode, too_big).error());
  errors.push_back(purge_version(db(), kUnit, kNode, too_big).error());
  errors.push_back(mark_content_corrupt(db(), kUnit, kNode, too_big).error());
  for (const SyncError& error : errors) expect_storage_error(error, "waarde buiten bereik");
  ASSERT_TRUE(insert_version(db(), version_row(kUnit, kNode, kMaxStored)));
  EXPECT_EQ(get_version(db(), kUnit, kNode, kMaxStored).value()->seq, kMaxStored);
}

TEST_F(VersionRows, DamagedColumnsFailEveryReadOfTheRow) {
  const char* damages[] = {
      "UPDATE versions SET chunk_ids = zeroblob(33)",
      "UPDATE versions SET chunk_ids = 'tekst'",
      "UPDATE versions SET author = zeroblob(15)",
      "UPDATE versions SET author_writer = zeroblob(17)",
      "UPDATE versions SET seq = -1",
      "UPDATE versions SET wrap_generation = 4294967296",
      "UPDATE versions SET timestamp_ms = 'nu'",
      "UPDATE versions SET meta_blob = 'tekst'",
      "UPDATE versions SET wrapped_node_key = 'tekst'",
      "UPDATE versions SET purged = 0.5",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    // An insert never rewrites an existing version, so without the DELETE at the end of each pass
    // the next case would still hold the previous damage.
    ASSERT_TRUE(insert_version(db(), version_row(kUnit, kNode, 3)));
    ASSERT_TRUE(db().execute(damage));
    auto listed = list_versions(db(), kUnit, kNode);
    ASSERT_FALSE(listed);
    expect_storage_error(listed.error(), "onverwachte waarde in een kolom");
    // With seq set to -1 a lookup of sequence 3 no longer meets the damaged row, so that case is
    // checked through the list only.
    if (std::string_view(damage).find("seq") == std::string_view::npos) {
      auto single = get_version(db(), kUnit, kNode, 3);
      ASSERT_FALSE(single);
      expect_storage_error(single.error(), "onverwachte waarde in een kolom");
    }
    ASSERT_TRUE(db().execute("DELETE FROM versions"));
  }
}

TEST_F(VersionRows, PurgingAndMarkingTellWhetherARowWasHit) {
  EXPECT_FALSE(purge_version(db(), kUnit, kNode, 3).value());
  EXPECT_FALSE(mark_content_corrupt(db(), kUnit, kNode, 3).value());
  ASSERT_TRUE(insert_version(db(), version_row(kUnit, kNode, 3)));
  // Purging tells whether the row exists, so a repeat is true again. Marking tells whether
  // something changed, so its repeat below is false and the unreported count stays at 1.
  EXPECT_TRUE(purge_version(db(), kUnit, kNode, 3).value());
  EXPECT_TRUE(purge_version(db(), kUnit, kNode, 3).value());
  EXPECT_TRUE(get_version(db(), kUnit, kNode, 3).value()->purged);

  EXPECT_TRUE(mark_content_corrupt(db(), kUnit, kNode, 3).value());
  EXPECT_FALSE(mark_content_corrupt(db(), kUnit, kNode, 3).value());
  EXPECT_EQ(unreported(), 1);
  const VersionRow marked = get_version(db(), kUnit, kNode, 3).value().value();
  EXPECT_TRUE(marked.corrupt && marked.content_corrupt);

  // A version stored as corrupt from the start is not marked again: the call gives false and adds
  // nothing to the unreported count.
  VersionRow skipped = version_row(kUnit, kNode, 4);
  skipped.corrupt = true;
  ASSERT_TRUE(insert_version(db(), skipped));
  EXPECT_FALSE(mark_content_corrupt(db(), kUnit, kNode, 4).value());
  EXPECT_EQ(unreported(), 1);
}

TEST_F(VersionRows, ContentCorruptionReachesTheNextPullOnce) {
  for (std::uint64_t seq : {4, 5}) ASSERT_TRUE(insert_version(db(), version_row(kUnit, kNode, seq)));
  ASSERT_TRUE(insert_version(db(), version_row(kUnit, id_of(0x02), 6)));
  EXPECT_TRUE(mark_content_corrupt(db(), kUnit, kNode, 4).value());
  EXPECT_TRUE(mark_content_corrupt(db(), kUnit, kNode, 5).value());
  EXPECT_TRUE(mark_content_corrupt(db(), kUnit, id_of(0x02), 6).value());

  // Sequences 4 and 5 belong to one node, which is therefore named once. Taking the list also
  // clears the flags, so the second call finds nothing.
  EXPECT_EQ(take_unreported_corrupt(db(), kUnit).value(), (std::vector<Uuid>{kNode, id_of(0x02)}));
  EXPECT_TRUE(take_unreported_corrupt(db(), kUnit).value().empty());
  EXPECT_EQ(unreported(), 0);
}

}  // namespace
}  // namespace lockwren::sync::version_rows_test
