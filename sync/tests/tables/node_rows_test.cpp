/*
 * Checks how node records go into the nodes table and come back out. upsert_node writes a record
 * whole and refuses numbers too large to store; the reads check type, size and range of the
 * columns and fail on damage, a listing as a whole. Other tests fix the order and filters of the
 * listings, the search for mount points, and which flag updates reach the feed. Clearing a unit
 * also touches versions and trash removals. Raw SQL is used to damage rows, to count them and to
 * read the name key.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/node_rows.hpp>
#include "row_fixtures.hpp"

namespace lockwren::sync::node_rows_test {
namespace {

using namespace test;

const Uuid kParent = id_of(0xF0);

class NodeRows : public UnitRowsTest {
 protected:
  // Looks up by node id alone, so it suits tests that keep the node in a single unit.
  std::string stored_name_key(const Uuid& node) {
    return db().query_one<std::string>("SELECT name_key FROM nodes WHERE node_id = ?1", {node}).value();
  }
};

TEST_F(NodeRows, EveryFieldRoundTripsAndAnUpsertWritesTheRecordWhole) {
  EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value(), std::nullopt);
  NodeRow node = node_row(kUnit, id_of(1), "Verslag.PDF");
  // The numeric fields take the edges of their types, such as INT64_MIN and 255, so a column that
  // narrows a value or loses its sign breaks the comparison.
  node.extra = {1, 0, 0, 0, 16};
  node.mount = id_of(0x44);
  node.flags = UINT32_MAX;
  node.appended = true;
  node.trashed = true;
  node.corrupt = true;
  node.policy = 255;
  node.materialized = true;
  node.modified_ms = INT64_MIN;
  node.timestamp_ms = INT64_MAX;
  node.kind = 255;
  ASSERT_TRUE(upsert_node(db(), node));
  EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value(), node);
  // The key is the name in lower case, while the name itself came back with its capitals.
  EXPECT_EQ(stored_name_key(id_of(1)), "verslag.pdf");

  // Local flags are carried by the record: a record without them clears them.
  NodeRow second = node_row(kUnit, id_of(1), "b");
  second.policy = 2;
  ASSERT_TRUE(upsert_node(db(), second));
  EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value(), second);
  EXPECT_FALSE(get_node(db(), kUnit, id_of(1)).value()->corrupt);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM nodes").value(), 1);
}

TEST_F(NodeRows, ChunkListIsThirtySixBytesPerChunkLittleEndian) {
  const std::vector<ChunkRef> chunks{ChunkRef{test::filled<32>(0xAB), 0x01020304}};
  core::Bytes expected(32, 0xAB);
  // The size 0x01020304 follows the 32 hash bytes with its lowest byte first. Stored lists depend
  // on this layout, so it is spelled out here and not left to a round trip, which would also pass
  // with another byte order.
  expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(encode_chunk_list(chunks), expected);
  EXPECT_EQ(decode_chunk_list(expected), chunks);

  NodeRow empty = node_row(kUnit, id_of(1), "leeg");
  empty.chunks.clear();
  ASSERT_TRUE(upsert_node(db(), empty));
  // No chunks means zero bytes, which is a whole number of 36-byte entries and so not damage.
  EXPECT_EQ(db().query_one<core::Bytes>("SELECT chunks FROM nodes").value(), core::Bytes{});
  EXPECT_TRUE(get_node(db(), kUnit, id_of(1)).value()->chunks.empty());
}

TEST_F(NodeRows, UnsignedFieldsAboveTheSignedRangeAreRefusedAndNothingIsWritten) {
  // Steps through three fields by member pointer, so that each is out of range on its own while
  // the others stay valid.
  for (std::uint64_t NodeRow::*field : {&NodeRow::version, &NodeRow::size, &NodeRow::meta_version}) {
    NodeRow node = node_row(kUnit, id_of(1), "a");
    // SQLite integers are signed 64-bit, so larger unsigned values cannot be stored as they are.
    // One past the limit is refused and the limit itself, further down, is accepted.
    node.*field = kMaxStored + 1;
    auto written = upsert_node(db(), node);
    ASSERT_FALSE(written);
    expect_storage_error(written.error(), "waarde buiten bereik");
    EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value(), std::nullopt);
    node.*field = kMaxStored;
    ASSERT_TRUE(upsert_node(db(), node));
    EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value(), node);
    // The next field checks that a refused write leaves no row, which only means something if the
    // table is empty.
    ASSERT_TRUE(db().execute("DELETE FROM nodes"));
  }
}

TEST_F(NodeRows, DamagedColumnsFailEveryReadOfTheRow) {
  // Most sizes and numbers miss by one: 35 and 37 bytes around a 36-byte chunk, 256 for an 8-bit
  // field, 4294967296 for a 32-bit one. The rest have the wrong column type.
  const char* damages[] = {
      "UPDATE nodes SET chunks = zeroblob(35)",
      "UPDATE nodes SET chunks = zeroblob(37)",
      "UPDATE nodes SET chunks = 'tekst'",
      "UPDATE nodes SET node_id = zeroblob(15)",
      "UPDATE nodes SET parent_id = zeroblob(17)",
      "UPDATE nodes SET mount = x'01'",
      "UPDATE nodes SET content_hash = zeroblob(31)",
      "UPDATE nodes SET version = -1",
      "UPDATE nodes SET size = -1",
      "UPDATE nodes SET meta_version = -1",
      "UPDATE nodes SET kind = 256",
      "UPDATE nodes SET kind = -1",
      "UPDATE nodes SET flags = 4294967296",
      "UPDATE nodes SET chunk_size = -1",
      "UPDATE nodes SET wrap_generation = 4294967296",
      "UPDATE nodes SET key_generation = -1",
      "UPDATE nodes SET policy = 256",
      "UPDATE nodes SET name = 'tekst'",
      "UPDATE nodes SET extra = 'tekst'",
      "UPDATE nodes SET wrapped_node_key = 'tekst'",
      "UPDATE nodes SET modified_ms = 1.5",
      "UPDATE nodes SET trashed = 'ja'",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(upsert_node(db(), node_row(kUnit, id_of(1), "a")));
    ASSERT_TRUE(db().execute(damage));
    auto listed = folder_nodes(db(), kUnit);
    ASSERT_FALSE(listed);
    expect_storage_error(listed.error(), "onverwachte waarde in een kolom");
    // With a damaged node_id the row no longer matches the id asked for, so a single read would
    // find nothing instead of failing. That case is checked through the listing only.
    if (std::string_view(damage).find("node_id") == std::string_view::npos) {
      auto single = get_node(db(), kUnit, id_of(1));
      ASSERT_FALSE(single);
      expect_storage_error(single.error(), "onverwachte waarde in een kolom");
    }
    ASSERT_TRUE(db().execute("DELETE FROM nodes"));
  }
}

TEST_F(NodeRows, ListingsKeepTheirOrderAndAThirdDamagedRowFailsTheWholeList) {
  const std::vector<std::string> names{"b", "A", "a", "ä", "B", "c"};
  // Ids count down from 0x10 to 0x0B as the names are added, so a listing in insertion order
  // cannot pass for one in id order.
  for (std::size_t i = 0; i < names.size(); ++i) {
    NodeRow node = node_row(kUnit, id_of(static_cast<std::uint8_t>(0x10 - i)), names[i]);
    ASSERT_TRUE(upsert_node(db(), node));
  }
  // Both extra rows are called "a" and would turn up among the children if the listing forgot to
  // check the trash flag or the parent.
  NodeRow trashed = node_row(kUnit, id_of(0x20), "a");
  trashed.trashed = true;
  NodeRow elsewhere = node_row(kUnit, id_of(0x21), "a");
  elsewhere.parent_id = std::nullopt;
  ASSERT_TRUE(upsert_node(db(), trashed));
  ASSERT_TRUE(upsert_node(db(), elsewhere));

  std::vector<std::pair<std::string, std::uint8_t>> children;
  const std::vector<NodeRow> listed = live_children(db(), kUnit, kParent).value();
  for (const NodeRow& node : listed) {
    children.emplace_back(std::string(node.name.begin(), node.name.end()), node.node_id[0]);
  }
  // Case variants sort together, ties by node id.
  EXPECT_EQ(children, (std::vector<std::pair<std::string, std::uint8_t>>{
                          {"a", 0x0E}, {"A", 0x0F}, {"B", 0x0C}, {"b", 0x10}, {"c", 0x0B}, {"ä", 0x0D}}));

  auto ids = [](const std::vector<NodeRow>& rows) {
    std::vector<std::uint8_t> out;
    for (const NodeRow& row : rows) out.push_back(row.node_id[0]);
    return out;
  };
  EXPECT_EQ(ids(folder_nodes(db(), kUnit).value()),
            (std::vector<std::uint8_t>{0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x20, 0x21}));
  EXPECT_EQ(ids(live_nodes(db(), kUnit).value()),
            (std::vector<std::uint8_t>{0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x21}));
  EXPECT_EQ(ids(trashed_nodes(db(), kUnit).value()), (std::vector<std::uint8_t>{0x20}));
  // The parent id is the same but the unit is not, so nothing may be found.
  EXPECT_TRUE(live_children(db(), id_of(0x99), kParent).value().empty());

  // 0x0D is third in id order, so two sound rows come before it; even then the list is an error
  // and not the part already read.
  ASSERT_TRUE(db().execute("UPDATE nodes SET chunks = zeroblob(1) WHERE node_id = ?1", {id_of(0x0D)}));
  auto damaged = folder_nodes(db(), kUnit);
  ASSERT_FALSE(damaged);
  expect_storage_error(damaged.error(), "onverwachte waarde in een kolom");
}

TEST_F(NodeRows, MountPointsAreTheLiveNodesThatMountTheUnit) {
  const Uuid mounted = id_of(0x44);
  ASSERT_TRUE(upsert_folder(db(), folder_row(id_of(0x05))));
  auto mount = [&](const Uuid& unit, std::uint8_t node, bool trashed) {
    NodeRow row = node_row(unit, id_of(node), "m");
    row.mount = mounted;
    row.trashed = trashed;
    // A failed ASSERT leaves only this lambda; the test itself goes on and fails again at the
    // comparison below.
    ASSERT_TRUE(upsert_node(db(), row));
  };
  mount(kUnit, 0x09, false);
  mount(kUnit, 0x03, false);
  mount(id_of(0x05), 0x07, false);
  mount(kUnit, 0x01, true);
  ASSERT_TRUE(upsert_node(db(), node_row(kUnit, id_of(0x02), "gewoon")));

  std::vector<std::pair<std::uint8_t, std::uint8_t>> found;
  const std::vector<NodeRow> mounts = mount_points_of_unit(db(), mounted).value();
  for (const NodeRow& row : mounts) {
    found.emplace_back(row.folder_id[0], row.node_id[0]);
  }
  // Sorted by unit and then by node, although the nodes were added in another order. The trashed
  // mount 0x01 is left out.
  EXPECT_EQ(found, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x05, 0x07}, {0x11, 0x03}, {0x11, 0x09}}));
  // Two live nodes in this unit mount it, and the lowest node id is the one returned.
  EXPECT_EQ(mount_point_in_folder(db(), kUnit, mounted).value()->node_id, id_of(0x03));
  EXPECT_EQ(mount_point_in_folder(db(), kUnit, id_of(0x45)).value(), std::nullopt);
}

TEST_F(NodeRows, FlagUpdates) {
  // The result is the flag's previous value, or nothing when there is no such node. The call must
  // not create a row for a missing node, which the count confirms.
  EXPECT_EQ(set_node_corrupt(db(), kUnit, id_of(1), true).value(), std::nullopt);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM nodes").value(), 0);
  ASSERT_TRUE(upsert_node(db(), node_row(kUnit, id_of(1), "a", 6)));
  EXPECT_EQ(set_node_corrupt(db(), kUnit, id_of(1), true).value(), false);
  EXPECT_EQ(set_node_corrupt(db(), kUnit, id_of(1), true).value(), true);

  // Policy: the same value writes nothing and feeds nothing; a change feeds the node once.
  ASSERT_TRUE(set_node_policy(db(), kUnit, id_of(1), std::nullopt));
  // A new record has no policy, so setting none is no change.
  EXPECT_TRUE(feed_items(db()).empty());
  ASSERT_TRUE(set_node_policy(db(), kUnit, id_of(1), 2));
  ASSERT_TRUE(set_node_policy(db(), kUnit, id_of(1), 2));
  // Setting policy 2 twice gives one item. Its last number is the 6 the record was made with
  // above.
  EXPECT_EQ(feed_items(db()), (std::vector<FeedItem>{{kUnit, id_of(1), 1, 6}}));
  EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value()->policy, 2);
  EXPECT_EQ(set_node_policy(db(), kUnit, id_of(2), 1).error(), SyncError(SyncError::NotFound{}));

  ASSERT_TRUE(set_node_materialized(db(), kUnit, id_of(1), true));
  EXPECT_TRUE(get_node(db(), kUnit, id_of(1)).value()->materialized);
  EXPECT_EQ(set_node_materialized(db(), kUnit, id_of(2), true).error(), SyncError(SyncError::NotFound{}));
  // Marking a node as materialized adds nothing to the feed; the one item is still that of the
  // policy change.
  EXPECT_EQ(feed_items(db()).size(), 1u);
}

TEST_F(NodeRows, ClearingAUnitRemovesWhatIsNotKeptWithItsVersionsAndTrashRemovals) {
  for (std::uint8_t n : {1, 2, 3}) {
    ASSERT_TRUE(upsert_node(db(), node_row(kUnit, id_of(n), "x")));
    ASSERT_TRUE(insert_version(db(), test::version_row(kUnit, id_of(n), 3)));
    ASSERT_TRUE(record_trash_removal(db(), kUnit, id_of(n), 3));
  }
  // The set names the nodes to keep, so nothing goes when it lists all three. The result is the
  // ids that were removed.
  EXPECT_TRUE(clear_folder_contents(db(), kUnit, {id_of(1), id_of(2), id_of(3)}).value().empty());
  EXPECT_EQ(clear_folder_contents(db(), kUnit, {id_of(2)}).value(), (std::vector<Uuid>{id_of(1), id_of(3)}));
  for (const char* table : {"nodes", "versions", "trash_removals"}) {
    EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM " + std::string(table)).value(), 1) << table;
  }
  // An empty set keeps nothing, so it empties the unit and does not mean that there is nothing to
  // do.
  EXPECT_EQ(clear_folder_contents(db(), kUnit, {}).value(), (std::vector<Uuid>{id_of(2)}));
  for (const char* table : {"nodes", "versions", "trash_removals"}) {
    EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM " + std::string(table)).value(), 0) << table;
  }
}

TEST_F(NodeRows, TrashRemovalsFollowTheNodesTrashState) {
  ASSERT_TRUE(record_trash_removal(db(), kUnit, id_of(1), 4));
  // The second call replaces the sequence number of the first, and passing no number, as below,
  // deletes the row.
  ASSERT_TRUE(record_trash_removal(db(), kUnit, id_of(1), 9));
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT seq FROM trash_removals").value(), 9);
  ASSERT_TRUE(record_trash_removal(db(), kUnit, id_of(1), std::nullopt));
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM trash_removals").value(), 0);
  auto refused = record_trash_removal(db(), kUnit, id_of(1), kMaxStored + 1);
  ASSERT_FALSE(refused);
  expect_storage_error(refused.error(), "waarde buiten bereik");
}

TEST_F(NodeRows, NameThatIsNotUtf8IsStoredByteForByte) {
  NodeRow node = node_row(kUnit, id_of(1), "");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so any conversion of the name on its way in or
  // out would change it.
  node.name = {'A', 0xFF, 0xFE, 'B'};
  ASSERT_TRUE(upsert_node(db(), node));
  EXPECT_EQ(get_node(db(), kUnit, id_of(1)).value()->name, node.name);
  // In the key each invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, and the letters turn
  // to lower case. The literal is split because a "b" right after \xBD would be read as another
  // hex digit.
  EXPECT_EQ(stored_name_key(id_of(1)),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace lockwren::sync::node_rows_test
