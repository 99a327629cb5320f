// The folder's nodes rebuilt from real content and append links.
#include <lockwren/client/tree/node_replay.hpp>

#include <lockwren/core/node_key.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::node_replay_test {
namespace {

using namespace testing;

const NodeId kRoot = id_of(0x10);
const NodeId kFile = id_of(0x11);
const NodeId kSub = id_of(0x12);
const NodeId kX = id_of(0x21);
const NodeId kY = id_of(0x22);
const NodeId kBad = id_of(0x31);

// A content link whose one entry names another version than its link's seq.
void misnumbered(TestFolder& folder, core::RandomSource& random) {
  const std::uint64_t seq = folder.state.anchor_seq + 1;
  core::NodeChange change = file_change(kBad, "x", kRoot, random);
  core::NodeVersion v;
  v.node_id = kBad;
  v.version = seq + 1;
  v.wrapped_node_key = core::seal_with_folder_key(core::current_folder_key(folder.ring).key, folder.state.generation,
                                                  core::node_key_aad(folder.folder_id, kBad), change.node_key, random);
  v.sealed_meta = *core::seal_node_meta(change.meta, change.node_key, folder.folder_id, kBad, seq + 1, random);
  v.chunk_ids = change.chunk_ids;
  folder.add(core::testing::make_link(folder.state, folder.owner_device, 1, core::content_payload({v}, {})));
}

struct Chain {
  core::SeededRandom random{71};
  TestFolder folder = core::testing::new_test_folder(random);

  Chain() {
    commit(folder, folder.owner_device,
           {folder_change(kRoot, "Documenten", std::nullopt, random), file_change(kFile, "a.txt", kRoot, random),
            folder_change(kSub, "sub", kRoot, random)},
           {}, random);  // 2
    commit(folder, folder.owner_device, {file_change(kFile, "b.txt", kRoot, random)}, {kSub},
           random);  // 3
    append(folder, folder.owner_device,
           {file_change(kX, "b.txt", kSub, random), file_change(kY, "b.txt", kRoot, random)},
           random);                                                                                 // 4
    append(folder, folder.owner_device, {file_change(kFile, "c.txt", kRoot, random)}, random);      // 5
    misnumbered(folder, random);                                                                    // 6
    folder.add(core::testing::make_link(folder.state, folder.owner_device, 1, core::Bytes{1, 2}));  // 7
  }
};

TEST(NodeReplay, RebuildsNodesRootTrashAndConflictNames) {
  Chain chain;
  const std::vector<VerifiedLink> links = chain_of(chain.folder);
  RecordingSink sink;
  BuiltView built = build_loaded_folder(chain.folder.folder_id, chain.folder.state, chain.folder.ring, links, {}, sink);
  const UnitView& view = built.view;

  EXPECT_EQ(view.root_node, kRoot);
  EXPECT_EQ(view.owners, std::vector<UserId>{chain.folder.owner.user_id});
  EXPECT_FALSE(view.ever_shared);
  ASSERT_EQ(view.nodes.size(), 4u);
  EXPECT_EQ(view.nodes.at(kFile).meta.name, "b.txt");
  EXPECT_EQ(view.nodes.at(kFile).version, 3u);
  EXPECT_EQ(view.versions.at(kFile).size(), 2u) << "an append entry for a known node is skipped";
  EXPECT_EQ(view.nodes.at(kX).meta.parent, kRoot) << "its folder is in the trash";
  EXPECT_EQ(view.nodes.at(kX).meta.name, "b (conflict van een koppeling, 14-11-2023).txt");
  EXPECT_EQ(view.nodes.at(kY).meta.name, "b (conflict van een koppeling, 14-11-2023, 2).txt");
  EXPECT_TRUE(view.nodes.at(kX).appended);
  ASSERT_EQ(view.trashed_nodes.size(), 1u);
  EXPECT_EQ(view.trashed_nodes[0].node_id, kSub);
  EXPECT_EQ(view.removed_at.at(kSub), 3u);
  EXPECT_EQ(view.unreadable.at(kBad), (std::vector<Unreadable>{{chain.folder.owner.user_id, 6, id_of(0xd1)}}));
  EXPECT_EQ(view.nodes.at(kFile).key_generation, 1u);
  ASSERT_TRUE(view.nodes.at(kFile).node_key);
  EXPECT_EQ(sink.notices, (std::vector<std::string>{"Let op: 3 onderdeel/onderdelen van deze map konden niet worden "
                                                    "gelezen en zijn overgeslagen."}));
  EXPECT_EQ(built.moved_nodes, (std::set<NodeId>{kRoot, kFile, kSub, kX, kY}));
}

TEST(NodeReplay, ReplayOnAViewReportsOnlyWhatMoved) {
  Chain chain;
  TestFolder& folder = chain.folder;
  const std::vector<VerifiedLink> first = chain_of(folder);
  RecordingSink sink;
  BuiltView built = build_loaded_folder(folder.folder_id, folder.state, folder.ring, first, {}, sink);

  commit(folder, folder.owner_device, {folder_change(kSub, "sub", kRoot, chain.random)}, {},
         chain.random);  // 8: back from the trash
  commit(folder, folder.owner_device, {file_change(kFile, "b.txt", kRoot, chain.random)}, {},
         chain.random);                                                  // 9: same place
  commit(folder, folder.owner_device, {}, {id_of(0x77)}, chain.random);  // 10: unknown id
  const std::vector<VerifiedLink> all = chain_of(folder);
  const std::span<const VerifiedLink> fresh = std::span(all).subspan(first.size());

  RecordingSink later;
  const std::set<NodeId> moved = replay_content_links(built.view, fresh, later);
  EXPECT_EQ(moved, (std::set<NodeId>{kSub, kFile, kX, kY}))
      << "x goes back under its own folder, so y takes the first conflict name";
  EXPECT_EQ(built.view.nodes.at(kY).meta.name, "b (conflict van een koppeling, 14-11-2023).txt");
  EXPECT_TRUE(later.notices.empty());
  EXPECT_TRUE(built.view.nodes.contains(kSub));
  EXPECT_FALSE(built.view.removed_at.contains(kSub));
  EXPECT_EQ(built.view.nodes.at(kX).meta.parent, kSub);
  EXPECT_EQ(built.view.nodes.at(kX).meta.name, "b.txt") << "no longer beside a regular b.txt";

  RecordingSink none;
  EXPECT_TRUE(replay_content_links(built.view, {}, none).empty());
}

TEST(NodeReplay, RootIsTheEarliestTopLevelPlainFolder) {
  core::SeededRandom random(72);
  TestFolder folder = core::testing::new_test_folder(random);
  const NodeId low = id_of(0x05);
  const NodeId high = id_of(0x06);
  core::NodeChange mount = folder_change(id_of(0x01), "koppeling", std::nullopt, random);
  mount.meta.extra = core::encode_node_extra({core::MountEntry{id_of(0x99)}});
  commit(folder, folder.owner_device, {mount}, {}, random);
  commit(folder, folder.owner_device,
         {folder_change(high, "b", std::nullopt, random), folder_change(low, "a", std::nullopt, random)}, {}, random);
  RecordingSink sink;
  BuiltView built = build_loaded_folder(folder.folder_id, folder.state, folder.ring, chain_of(folder), {}, sink);
  EXPECT_EQ(built.view.root_node, low) << "a mount is no plain folder; same seq: smaller id";
  EXPECT_EQ(built.view.nodes.at(id_of(0x01)).mount, id_of(0x99));
}

TEST(NodeReplay, ConflictNames) {
  EXPECT_EQ(format_conflict_name("verslag.pdf", "een koppeling", "05-03-2026", 2),
            "verslag (conflict van een koppeling, 05-03-2026, 2).pdf");
  EXPECT_EQ(format_conflict_name(".bashrc", "een koppeling", "05-03-2026", 1),
            ".bashrc (conflict van een koppeling, 05-03-2026)");
  EXPECT_EQ(format_conflict_name("a.tar.gz", "x", "y", 1), "a.tar (conflict van x, y).gz");
  EXPECT_EQ(format_conflict_name("geen", "x", "", 1), "geen (conflict van x, )");
}

}  // namespace
}  // namespace lockwren::client::tree::node_replay_test
