/*
 * Builds complete folders, nodes and versions rows from fixed values, so that a table test only
 * spells out the columns it is about. The builders fill structs and touch no database;
 * UnitRowsTest writes the one folders row that other rows of its unit refer to. feed_items and
 * expect_storage_error turn results into values that a test can compare directly.
 */
#pragma once
// Sample rows of the folders, nodes and versions tables for the table tests.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <lockwren/core/folder_state.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/version_rows.hpp>
#include "local_state.hpp"

namespace lockwren::sync::test {

// The largest value of SQLite's signed 64-bit INTEGER, and so the upper edge for unsigned counters
// such as seq.
inline constexpr std::uint64_t kMaxStored = 9223372036854775807ULL;  // 2^63 - 1

template <std::size_t N>
core::ByteArray<N> filled(std::uint8_t fill) {
  core::ByteArray<N> out{};
  out.fill(fill);
  return out;
}

// A chain state in which each listed user holds the given role.
inline core::FolderState state_with_members(const Uuid& folder, const std::map<Uuid, core::Role>& members) {
  core::FolderState state;
  state.folder_id = folder;
  state.anchor_seq = 7;
  state.anchor_hash = filled<32>(0xA7);
  state.owner = id_of(0xEE);
  state.members = members;
  state.generation = 1;
  state.ring_hash = filled<32>(0x44);
  return state;
}

inline core::Bytes snapshot_with_members(const Uuid& folder, const std::map<Uuid, core::Role>& members) {
  return encode_snapshot(state_with_members(folder, members), std::nullopt, false, {}, {}, {});
}

// known_seq and known_hash equal anchor_seq and anchor_hash in state_with_members. Change them
// together, so that a row and a snapshot of one folder keep naming the same point.
inline FolderRow folder_row(const Uuid& folder) {
  FolderRow row;
  row.folder_id = folder;
  row.known_seq = 7;
  row.known_hash = filled<32>(0xA7);
  row.ring_blob = {1, 2, 3};
  row.my_grant = {4, 5};
  row.info_json = "{}";
  return row;
}

inline NodeRow node_row(const Uuid& folder, const Uuid& node, std::string_view name, std::uint64_t version = 3) {
  NodeRow row;
  row.folder_id = folder;
  row.node_id = node;
  row.version = version;
  row.parent_id = id_of(0xF0);
  row.name = core::Bytes(name.begin(), name.end());
  row.kind = 1;
  row.size = 42;
  row.modified_ms = 1700000000000;
  row.content_hash = filled<32>(0xC1);
  row.chunk_size = 4 << 20;
  // The chunk lengths add up to size: 40 + 2 = 42.
  row.chunks = {ChunkRef{filled<32>(0x11), 40}, ChunkRef{filled<32>(0x12), 2}};
  row.wrapped_node_key = {9, 9, 9};
  row.wrap_generation = 1;
  row.key_generation = 1;
  row.timestamp_ms = 1700000000001;
  // Follows the version argument; a test that needs the two to differ sets this field afterwards.
  row.meta_version = version;
  return row;
}

inline VersionRow version_row(const Uuid& folder, const Uuid& node, std::uint64_t seq) {
  VersionRow row;
  row.folder_id = folder;
  row.node_id = node;
  row.seq = seq;
  // Keeps the low byte of seq only: 258 gives 2.
  row.meta_blob = {0x6D, static_cast<std::uint8_t>(seq)};
  row.wrapped_node_key = {0x6B};
  row.wrap_generation = 1;
  row.chunk_ids = {filled<32>(0x21), filled<32>(0x22)};
  row.author = id_of(0xA1);
  row.author_writer = id_of(0xA2);
  // The remainder keeps the sum in range even for kMaxStored, where 9223372036854775807 % 1000 =
  // 807 gives 1700000000807.
  row.timestamp_ms = 1700000000000 + static_cast<std::int64_t>(seq % 1000);
  return row;
}

// The whole feed as (unit, node, kind, seq).
struct FeedItem {
  Uuid folder_id{};
  Uuid node_id{};
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  bool operator==(const FeedItem&) const = default;
};

// A single read_feed call, with no loop for a next page, has to return everything. An error
// throws, so it cannot pass for an empty feed.
inline std::vector<FeedItem> feed_items(sqlite::Connection& db) {
  std::vector<FeedItem> items;
  auto page = read_feed(db, 0, 100000);
  if (!page) throw std::runtime_error(sync_error_text(page.error()));
  for (const FeedEntry& entry : *page) {
    items.push_back(FeedItem{entry.folder_id, entry.node_id, entry.kind, entry.seq});
  }
  return items;
}

// The unit most table tests work in, with its folders row written.
inline const Uuid kUnit = id_of(0x11);

class UnitRowsTest : public LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // nodes and versions refer to folders by foreign key, so this row has to be there before
    // theirs.
    ASSERT_TRUE(upsert_folder(db(), folder_row(kUnit)));
  }
};

inline void expect_storage_error(const SyncError& error, std::string_view detail) {
  EXPECT_EQ(sync_error_text(error), storage_text(detail));
}

}  // namespace lockwren::sync::test
