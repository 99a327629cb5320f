// The folder's nodes rebuilt from real content and append links.
#include <lockwren/client/tree/node_replay.hpp>

#include <lockwren/core/node_key.hpp>
#include <lockwren/core/primitives.hpp>

#include <time.h>

#include <map>
#include <thread>
#include <tuple>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::node_replay_test {
namespace {

using namespace testing;

const NodeId kRoot = id_of(0x10);
const NodeId kFile = id_of(0x11);
const NodeId kSub = id_of(0x12);
// kX comes before kY both by id and by its place in link 4, and the expected conflict names are
// numbered in that same order.
const NodeId kX = id_of(0x21);
const NodeId kY = id_of(0x22);
const NodeId kBad = id_of(0x31);

// A content link whose one entry names another version than its link's seq.
void misnumbered(TestFolder& folder, core::RandomSource& random) {
  // Taken before the link is added, as adding it moves the anchor on. The link gets this seq, so
  // an entry claiming seq + 1 disagrees with it: in Chain that is version 7 inside link 6.
  const std::uint64_t seq = folder.state.anchor_seq + 1;
  core::NodeChange change = file_change(kBad, "x", kRoot, random);
  core::NodeVersion v;
  v.node_id = kBad;
  v.version = seq + 1;
  v.wrapped_node_key = core::seal_with_folder_key(core::current_folder_key(folder.ring).key, folder.state.generation,
                                                  core::node_key_aad(folder.folder_id, kBad), change.node_key, random);
  // The metadata is sealed for seq + 1 too, so the entry agrees with itself and the mismatch with
  // the link's seq is what the replay has to notice.
  v.sealed_meta = *core::seal_node_meta(change.meta, change.node_key, folder.folder_id, kBad, seq + 1, random);
  v.chunk_ids = change.chunk_ids;
  folder.add(core::testing::make_link(folder.state, folder.owner_device, 1, core::content_payload({v}, {})));
}

struct Chain {
  // Must stay above folder, whose initializer draws from it: members are built in the order they
  // are declared. The fixed seed makes each run start from the same random stream.
  core::SeededRandom random{71};
  TestFolder folder = core::testing::new_test_folder(random);

  Chain() {
    // The numbers behind the calls are the seqs of the links; new_test_folder has already made
    // link 1, so the first commit is link 2.
    commit(folder, folder.owner_device,
           {folder_change(kRoot, "Documenten", std::nullopt, random), file_change(kFile, "a.txt", kRoot, random),
            folder_change(kSub, "sub", kRoot, random)},
           {}, random);  // 2
    // One link both renames kFile and trashes kSub, so by link 4 the parent that kX names is
    // already in the trash.
    commit(folder, folder.owner_device, {file_change(kFile, "b.txt", kRoot, random)}, {kSub},
           random);  // 3
    append(folder, folder.owner_device,
           {file_change(kX, "b.txt", kSub, random), file_change(kY, "b.txt", kRoot, random)},
           random);                                                                                 // 4
    // kFile is known from links 2 and 3, so this append entry must not rename it to c.txt or add a
    // version.
    append(folder, folder.owner_device, {file_change(kFile, "c.txt", kRoot, random)}, random);      // 5
    misnumbered(folder, random);                                                                    // 6
    // Two bytes that do not decode as a payload: the link has its place in the chain but gives no
    // nodes, and the replay must go on regardless.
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
  // kRoot, kFile, kX and kY. kSub is held in trashed_nodes instead, and kBad has no readable
  // version, so it gets no record.
  ASSERT_EQ(view.nodes.size(), 4u);
  EXPECT_EQ(view.nodes.at(kFile).meta.name, "b.txt");
  EXPECT_EQ(view.nodes.at(kFile).version, 3u);
  EXPECT_EQ(view.versions.at(kFile).size(), 2u) << "an append entry for a known node is skipped";
  // With kSub trashed, kX is shown under the root, where kFile already is b.txt and kY wants that
  // name too. The regular node keeps the plain name, kX gets the first conflict name and kY the
  // one with ", 2".
  EXPECT_EQ(view.nodes.at(kX).meta.parent, kRoot) << "its folder is in the trash";
  EXPECT_EQ(view.nodes.at(kX).meta.name, "b (conflict van een koppeling, 14-11-2023).txt");
  EXPECT_EQ(view.nodes.at(kY).meta.name, "b (conflict van een koppeling, 14-11-2023, 2).txt");
  EXPECT_TRUE(view.nodes.at(kX).appended);
  ASSERT_EQ(view.trashed_nodes.size(), 1u);
  EXPECT_EQ(view.trashed_nodes[0].node_id, kSub);
  EXPECT_EQ(view.removed_at.at(kSub), 3u);
  // The seq noted is that of the link, 6, and not the 7 that the entry claims.
  EXPECT_EQ(view.unreadable.at(kBad), (std::vector<Unreadable>{{chain.folder.owner.user_id, 6, id_of(0xd1)}}));
  EXPECT_EQ(view.nodes.at(kFile).key_generation, 1u);
  ASSERT_TRUE(view.nodes.at(kFile).node_key);
  // The three match one part each from links 5, 6 and 7: the append entry for a known node, the
  // misnumbered entry and the payload that does not decode. They are reported as one notice with a
  // count.
  EXPECT_EQ(sink.notices, (std::vector<std::string>{"Let op: 3 onderdeel/onderdelen van deze map konden niet worden "
                                                    "gelezen en zijn overgeslagen."}));
  // A first build reports trashed kSub as moved as well; kBad is absent because no node came of
  // it.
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
  // No link ever added 0x77. Removing it must neither report it as moved nor give a notice.
  commit(folder, folder.owner_device, {}, {id_of(0x77)}, chain.random);  // 10: unknown id
  const std::vector<VerifiedLink> all = chain_of(folder);
  // A view into all, without a copy, so all has to live until the replay below is done. It starts
  // at link 8, the first one that the built view has not seen.
  const std::span<const VerifiedLink> fresh = std::span(all).subspan(first.size());

  RecordingSink later;
  const std::set<NodeId> moved = replay_content_links(built.view, fresh, later);
  // The set is wider than the nodes whose place changed: kFile is in it for its new version in
  // link 9, though name and parent are the same. kX and kY have no new entry, but the return of
  // kSub changes their parent or name. kRoot stays out.
  EXPECT_EQ(moved, (std::set<NodeId>{kSub, kFile, kX, kY}))
      << "x goes back under its own folder, so y takes the first conflict name";
  EXPECT_EQ(built.view.nodes.at(kY).meta.name, "b (conflict van een koppeling, 14-11-2023).txt");
  EXPECT_TRUE(later.notices.empty());
  EXPECT_TRUE(built.view.nodes.contains(kSub));
  EXPECT_FALSE(built.view.removed_at.contains(kSub));
  EXPECT_EQ(built.view.nodes.at(kX).meta.parent, kSub);
  EXPECT_EQ(built.view.nodes.at(kX).meta.name, "b.txt") << "no longer beside a regular b.txt";

  RecordingSink none;
  // Without new links nothing is reported, even though the view holds a node with a conflict name.
  EXPECT_TRUE(replay_content_links(built.view, {}, none).empty());
}

TEST(NodeReplay, RootIsTheEarliestTopLevelPlainFolder) {
  core::SeededRandom random(72);
  TestFolder folder = core::testing::new_test_folder(random);
  // The larger id is put first in the link below, so taking the first entry instead of the
  // smallest id would give the wrong root.
  const NodeId low = id_of(0x05);
  const NodeId high = id_of(0x06);
  // The mount is in an earlier link and has the smallest id, so it would win on both counts if
  // mounts were not passed over.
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

// A content entry for the change sealed as the given version.
core::NodeVersion sealed_entry(const TestFolder& folder, const core::NodeChange& change, std::uint64_t version,
                               core::RandomSource& random) {
  core::NodeVersion v;
  v.node_id = change.node_id;
  // The caller picks the version: the link's own seq gives a readable entry, another number gives
  // one that the replay must refuse. It also goes into the sealed metadata below, so the two agree
  // either way.
  v.version = version;
  v.wrapped_node_key = core::seal_with_folder_key(core::current_folder_key(folder.ring).key, folder.state.generation,
                                                  core::node_key_aad(folder.folder_id, change.node_id), change.node_key,
                                                  random);
  v.sealed_meta = *core::seal_node_meta(change.meta, change.node_key, folder.folder_id, change.node_id, version,
                                        random);
  v.chunk_ids = change.chunk_ids;
  return v;
}

// Each node's name, parent, version and trashed state, its versions' seqs
// and names, its unreadable entries and its removal seq.
using NodeSummary = std::tuple<std::string, std::optional<NodeId>, std::uint64_t, bool,
                               std::vector<std::pair<std::uint64_t, std::string>>, std::vector<Unreadable>,
                               std::optional<std::uint64_t>>;

// Flattens a view into values that compare with ==, so that two replays can be held side by side.
// It covers the nodes that have a record, live or trashed; an id with nothing but unreadable
// entries does not show up.
std::map<NodeId, NodeSummary> summary(const UnitView& view) {
  std::map<NodeId, NodeSummary> out;
  const auto add = [&](const NodeRecord& r, bool trashed) {
    std::vector<std::pair<std::uint64_t, std::string>> versions;
    // Uses at, so a record without an entry in versions throws and fails the test; having no
    // unreadable entries or no removal is normal and is looked up with find.
    for (const NodeVersion& v : view.versions.at(r.node_id)) versions.emplace_back(v.seq, v.meta.name);
    auto unreadable = view.unreadable.find(r.node_id);
    auto removed = view.removed_at.find(r.node_id);
    out[r.node_id] = {r.meta.name,
                      r.meta.parent,
                      r.version,
                      trashed,
                      versions,
                      unreadable == view.unreadable.end() ? std::vector<Unreadable>{} : unreadable->second,
                      removed == view.removed_at.end() ? std::nullopt : std::optional(removed->second)};
  };
  for (const auto& [id, r] : view.nodes) add(r, false);
  // Runs after the live nodes, so an id that was in both places would come out as trashed and
  // differ from a sound view.
  for (const NodeRecord& r : view.trashed_nodes) add(r, true);
  return out;
}

// Nodes with ids of every first byte, each given versions, trashed, brought
// back and refused in turns, over more links than are opened at once: each
// ends as its own entries in chain order say, whether the links are fed at
// once or one at a time.
TEST(NodeReplay, EveryNodeEndsAsItsEntriesInChainOrderSay) {
  core::SeededRandom random(73);
  TestFolder folder = core::testing::new_test_folder(random);
  const NodeId root = id_of(0x80);
  std::vector<NodeId> ids;
  for (int t = 0; t < 256; ++t) {
    // 0x80 is the root and takes no part in the rounds, which leaves 255 file ids.
    if (t != 0x80) ids.push_back(id_of(static_cast<std::uint8_t>(t)));
  }
  const auto tag = [](const NodeId& id) { return static_cast<int>(id[0]); };
  // The name tells which round wrote it: round 3 for id 0x11 gives "3-17".
  const auto name = [](int round, const NodeId& id) {
    return std::to_string(round) + "-" + std::to_string(static_cast<int>(id[0]));
  };
  // Round r gives a version to: every node of kind 0 (t % 4); kinds 1 and 2
  // up to round 4; kind 3 in rounds 0 and 8 (and an entry of another
  // version in round 5); kind 2 again in round 7. The link after round 4
  // trashes kinds 1 and 2.
  const auto gets_version = [&](int round, int t) {
    switch (t % 4) {
      case 0: return true;
      case 1: return round <= 4;
      case 2: return round <= 4 || round == 7;
      default: return round == 0 || round == 8;
    }
  };
  // The expectations are gathered while the chain is made, apart from the replay. With the genesis
  // as link 1 and the root in link 2, rounds 0 to 4 are links 3 to 7, the removal is link 8 and
  // rounds 5 to 9 are links 9 to 13.
  std::uint64_t trashed_at = 0;
  std::map<NodeId, std::vector<std::uint64_t>> expected_seqs;
  std::map<NodeId, std::uint64_t> unreadable_seq;
  commit(folder, folder.owner_device, {folder_change(root, "Documenten", std::nullopt, random)}, {}, random);
  for (int round = 0; round < 10; ++round) {
    // Read before the link exists, because the entries have to be sealed for the seq that the link
    // will get.
    const std::uint64_t seq = folder.state.anchor_seq + 1;
    std::vector<core::NodeVersion> entries;
    for (const NodeId& id : ids) {
      const int t = tag(id);
      if (gets_version(round, t)) {
        entries.push_back(sealed_entry(folder, file_change(id, name(round, id), root, random), seq, random));
        expected_seqs[id].push_back(seq);
      } else if (t % 4 == 3 && round == 5) {
        // Round 5 of kind 3: the entry claims seq + 1, so it must not count as a version. What is
        // kept for the check is the seq of the link, 9, and not the claimed 10.
        entries.push_back(sealed_entry(folder, file_change(id, name(round, id), root, random), seq + 1, random));
        unreadable_seq[id] = seq;
      }
    }
    folder.add(core::testing::make_link(folder.state, folder.owner_device, 1, core::content_payload(entries, {})));
    if (round == 4) {
      std::vector<NodeId> removed;
      for (const NodeId& id : ids) {
        if (tag(id) % 4 == 1 || tag(id) % 4 == 2) removed.push_back(id);
      }
      // Read before the commit that makes this link. Kind 2 gets out of the trash again through
      // its version in round 7, link 11; kind 1 has no later version and stays there.
      trashed_at = folder.state.anchor_seq + 1;
      commit(folder, folder.owner_device, {}, removed, random);
    }
  }
  // Past the first run of links opened at once: node 0x04 trashed, then
  // renamed and so brought back, link by link.
  const NodeId late = id_of(0x04);
  std::uint64_t late_trashed_at = 0;
  constexpr int kLate = 540;  // more than one batch of links opened at once
  for (int k = 0; k < kLate; ++k) {
    // Step 100 is link 114 and holds just the removal; step 101 gives a new version, which is what
    // brings the node back. The run ends at link 553.
    if (k == 100) {
      late_trashed_at = folder.state.anchor_seq + 1;
      commit(folder, folder.owner_device, {}, {late}, random);
      continue;
    }
    commit(folder, folder.owner_device, {file_change(late, "late-" + std::to_string(k), root, random)}, {}, random);
    // Read after the commit, so the anchor is already the link that holds this version.
    expected_seqs[late].push_back(folder.state.anchor_seq);
  }

  const std::vector<VerifiedLink> links = chain_of(folder);
  RecordingSink sink;
  BuiltView built = build_loaded_folder(folder.folder_id, folder.state, folder.ring, links, {}, sink);
  const UnitView& view = built.view;
  EXPECT_EQ(view.root_node, root);
  // Kind 3 has 64 ids, from 0x03 to 0xff, with one misnumbered entry each.
  EXPECT_EQ(sink.notices, (std::vector<std::string>{"Let op: 64 onderdeel/onderdelen van deze map konden niet "
                                                    "worden gelezen en zijn overgeslagen."}));
  // The 255 files and the root; the nodes of kind 1 count too, though they end in the trash.
  EXPECT_EQ(built.moved_nodes.size(), 256u);
  for (const NodeId& id : ids) {
    SCOPED_TRACE(tag(id));
    const int t = tag(id);
    const std::vector<NodeVersion>& versions = view.versions.at(id);
    std::vector<std::uint64_t> seqs;
    for (const NodeVersion& v : versions) seqs.push_back(v.seq);
    EXPECT_EQ(seqs, expected_seqs.at(id));
    // Kind 1 is the one kind that ends in the trash, yet its versions were found above: trashing a
    // node leaves its history in place.
    ASSERT_EQ(view.nodes.contains(id), t % 4 != 1);
    // Its last name comes from the late links and not from a round, so the checks by kind below do
    // not fit it.
    if (id == late) {
      EXPECT_EQ(view.nodes.at(id).meta.name, "late-" + std::to_string(kLate - 1));
      EXPECT_FALSE(view.removed_at.contains(id)) << "renamed after link " << late_trashed_at;
      continue;
    }
    // The last round in which the kind got a valid version; for kind 3 that is 8, as its entry of
    // round 5 was refused.
    const int last_round = t % 4 == 0 ? 9 : t % 4 == 1 ? 4 : t % 4 == 2 ? 7 : 8;
    EXPECT_EQ(versions.back().meta.name, name(last_round, id));
    // A node brought back loses its removal seq, so kind 2 must have none left.
    EXPECT_EQ(view.removed_at.contains(id), t % 4 == 1);
    if (t % 4 == 1) {
      EXPECT_EQ(view.removed_at.at(id), trashed_at);
    }
    // The good version of round 8 does not wipe the note of the entry refused in round 5.
    if (t % 4 == 3) {
      EXPECT_EQ(
          view.unreadable.at(id),
          (std::vector<Unreadable>{{folder.owner.user_id, unreadable_seq.at(id), folder.owner_device.writer_id}}));
    } else {
      EXPECT_FALSE(view.unreadable.contains(id));
    }
  }

  // Fed one link at a time, as a load from the genesis does page by page,
  // and spread over a pool's threads.
  boost::asio::thread_pool pool(4);
  struct Road {
    bool one_by_one;
    boost::asio::thread_pool* cpu;
  };
  // The view from build_loaded_folder above is the yardstick for each of these ways of feeding.
  for (const Road road : {Road{true, nullptr}, Road{false, &pool}, Road{true, &pool}}) {
    SCOPED_TRACE(road.one_by_one ? "one link at a time" : "all links at once");
    UnitView fed;
    // The ring and the folder id must be set before feeding: node keys are wrapped with a folder
    // key, and the folder id is bound into what is sealed.
    fed.key_ring = folder.ring;
    fed.folder_id = folder.folder_id;
    ContentReplay replay(fed, road.cpu);
    if (road.one_by_one) {
      // Spans of one link make versions, removals and returns of the same node arrive in separate
      // feeds, so the replay has to carry its state from one to the next.
      for (const VerifiedLink& link : links) replay.feed(std::span(&link, 1));
    } else {
      replay.feed(links);
    }
    RecordingSink sink_fed;
    // Called once, after the last feed. The sink is handed over here, so the refused entries of
    // all feeds must come out as one notice of 64 and not as one per link.
    EXPECT_EQ(replay.finish(sink_fed), built.moved_nodes);
    EXPECT_EQ(sink_fed.notices, sink.notices);
    EXPECT_EQ(fed.root_node, view.root_node);
    EXPECT_EQ(summary(fed), summary(view));
  }
}

// Each version holds the key its entry was sealed with, on content and
// append links alike; the keys of one link share one block, and a key kept
// outlives the view it came from.
TEST(NodeReplay, EachVersionHoldsItsEntrysKeyInOneBlockPerLink) {
  core::SeededRandom random(79);
  TestFolder folder = core::testing::new_test_folder(random);
  const NodeId root = id_of(0x40);
  std::vector<core::NodeChange> changes{folder_change(root, "Documenten", std::nullopt, random)};
  for (std::uint8_t t = 0x41; t < 0x45; ++t) {
    changes.push_back(file_change(id_of(t), "f" + std::to_string(t), root, random));
  }
  const std::vector<core::NodeChange> appended{file_change(id_of(0x50), "a", root, random),
                                               file_change(id_of(0x51), "b", root, random)};
  // The keys as they were before sealing, by node, to compare with what the replay unwraps.
  std::map<NodeId, core::Key32> keys;
  for (const auto& c : changes) keys.emplace(c.node_id, c.node_key);
  for (const auto& c : appended) keys.emplace(c.node_id, c.node_key);
  commit(folder, folder.owner_device, changes, {}, random);
  append(folder, folder.owner_device, appended, random);

  // Lives outside the block below, so it is still held when the view and its other pointers are
  // gone.
  std::shared_ptr<const core::Key32> kept;
  {
    RecordingSink sink;
    BuiltView built = build_loaded_folder(folder.folder_id, folder.state, folder.ring, chain_of(folder), {}, sink);
    const UnitView& view = built.view;
    for (const auto& [id, key] : keys) {
      SCOPED_TRACE(static_cast<int>(id[0]));
      const NodeVersion& v = view.versions.at(id).back();
      ASSERT_TRUE(v.node_key);
      EXPECT_TRUE(*v.node_key == key);
      EXPECT_EQ(v.key_hash, core::primitives::blake3(key));
      EXPECT_TRUE(*view.nodes.at(id).node_key == key);
    }
    // Two shared pointers have the same owner when neither orders before the other. Comparing
    // addresses would not do, as each points to its own key inside the shared block.
    const auto same_block = [&](const NodeId& a, const NodeId& b) {
      const auto& x = view.versions.at(a).back().node_key;
      const auto& y = view.versions.at(b).back().node_key;
      return !x.owner_before(y) && !y.owner_before(x);
    };
    // The first and the last of the five entries in the content link.
    EXPECT_TRUE(same_block(root, id_of(0x44)));
    EXPECT_TRUE(same_block(id_of(0x50), id_of(0x51)));
    EXPECT_FALSE(same_block(root, id_of(0x50)));
    kept = view.versions.at(id_of(0x44)).back().node_key;
  }
  // Holding one key keeps the block of its link alive, so this read is valid after the view has
  // been destroyed.
  EXPECT_TRUE(*kept == keys.at(id_of(0x44)));
}

// Processor time and not wall time, so a thread that waits adds nothing. 2 s and 500,000,000 ns
// give 2.5.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Without a pool the replay runs on its caller's thread: no other thread of
// the process works for it.
TEST(NodeReplay, WithoutAPoolOnlyTheCallingThreadOpensTheEntries) {
  // hardware_concurrency may also return 0 when the number is unknown; the test is skipped then
  // too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: nothing else could take part";
  core::SeededRandom random(79);
  TestFolder folder = core::testing::new_test_folder(random);
  const NodeId root = id_of(0x80);
  commit(folder, folder.owner_device, {folder_change(root, "Documenten", std::nullopt, random)}, {}, random);
  // 64 links of 40 entries, 2560 new nodes, so that opening them takes enough time to measure.
  for (int l = 0; l < 64; ++l) {
    const std::uint64_t seq = folder.state.anchor_seq + 1;
    std::vector<core::NodeVersion> entries;
    for (int e = 0; e < 40; ++e) {
      entries.push_back(sealed_entry(folder, file_change(random.array<16>(), "f", root, random), seq, random));
    }
    folder.add(core::testing::make_link(folder.state, folder.owner_device, 1, core::content_payload(entries, {})));
  }
  const std::vector<VerifiedLink> links = chain_of(folder);
  UnitView view;
  view.key_ring = folder.ring;
  view.folder_id = folder.folder_id;
  // The process clock is read first here and last at the end, so its span encloses that of the
  // thread and the difference does not come out too small. Making and sealing the chain is done by
  // now and is not counted.
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double own_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  ContentReplay replay(view);
  replay.feed(links);
  RecordingSink sink;
  replay.finish(sink);
  const double own = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own_start;
  // What the whole process used less what this thread used is the time of the other threads.
  const double others = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start - own;
  EXPECT_EQ(view.nodes.size(), 1u + 64 * 40);
  // A share and not zero, as other threads may do a little work of their own: with 1 s for the
  // caller, they must stay under 0.1 s.
  EXPECT_LT(others, own * 0.1) << "other threads worked " << others << " s beside the caller's " << own << " s";
}

// Enough nodes that the records are rebuilt on a pool's threads, beside the
// joins of the shards: the view comes out as on the calling thread alone.
TEST(NodeReplay, ARebuildOnAPoolsThreadsEndsAsOnOneThread) {
  core::SeededRandom random(83);
  TestFolder folder = core::testing::new_test_folder(random);
  const NodeId root = id_of(0x80);
  commit(folder, folder.owner_device, {folder_change(root, "Documenten", std::nullopt, random)}, {}, random);
  std::vector<NodeId> files;
  for (int l = 0; l < 64; ++l) {
    const std::uint64_t seq = folder.state.anchor_seq + 1;
    std::vector<core::NodeVersion> entries;
    // In a repeating link the index e * 7 wraps round the files so far: with 120 files, e = 20
    // gives 140 % 120 = 20. Since 7 shares no factor with 120 or 240, and from 360 files on
    // nothing wraps, a link does not name the same node twice.
    for (int e = 0; e < 40; ++e) {
      // Every fourth link changes nodes of the links before it again.
      const NodeId id = l % 4 == 3 ? files[static_cast<std::size_t>(e * 7 % files.size())] : random.array<16>();
      // Just the new ids are added, so the list keeps its size while a repeating link picks from
      // it.
      if (l % 4 != 3) files.push_back(id);
      entries.push_back(sealed_entry(folder, file_change(id, "f" + std::to_string(l), root, random), seq, random));
    }
    folder.add(core::testing::make_link(folder.state, folder.owner_device, 1, core::content_payload(entries, {})));
  }
  const std::vector<VerifiedLink> links = chain_of(folder);
  boost::asio::thread_pool pool(4);
  std::vector<UnitView> views(2);
  std::vector<std::set<NodeId>> moved;
  for (std::size_t v = 0; v < views.size(); ++v) {
    views[v].key_ring = folder.ring;
    views[v].folder_id = folder.folder_id;
    // View 0 is replayed without a pool and is the yardstick; view 1 gets the same links with the
    // pool's four threads.
    ContentReplay replay(views[v], v == 0 ? nullptr : &pool);
    replay.feed(links);
    RecordingSink sink;
    moved.push_back(replay.finish(sink));
  }
  // 48 of the 64 links bring 40 new nodes each, 1920 with the root on top; the other 16 change
  // nodes that exist.
  ASSERT_EQ(views[0].nodes.size(), 1u + 48 * 40);
  EXPECT_EQ(moved[1], moved[0]);
  EXPECT_EQ(summary(views[1]), summary(views[0]));
  // The summary looks up versions by the nodes it finds, so a stray id in versions would escape
  // it. Equal sizes and the loop below rule that out.
  EXPECT_EQ(views[1].versions.size(), views[0].versions.size());
  for (const auto& [id, versions] : views[0].versions) {
    ASSERT_TRUE(views[1].versions.contains(id));
    EXPECT_EQ(views[1].versions.at(id).size(), versions.size());
  }
}

TEST(NodeReplay, ConflictNames) {
  // The addition goes before the extension, and a number above 1 is put after the date.
  EXPECT_EQ(format_conflict_name("verslag.pdf", "een koppeling", "05-03-2026", 2),
            "verslag (conflict van een koppeling, 05-03-2026, 2).pdf");
  // A dot at the very start does not begin an extension, so the addition goes at the end; the
  // number 1 is left out.
  EXPECT_EQ(format_conflict_name(".bashrc", "een koppeling", "05-03-2026", 1),
            ".bashrc (conflict van een koppeling, 05-03-2026)");
  // The split is at the last dot, so .tar stays with the name.
  EXPECT_EQ(format_conflict_name("a.tar.gz", "x", "y", 1), "a.tar (conflict van x, y).gz");
  // Without a dot the addition goes at the end, and an empty date still leaves its comma and
  // space.
  EXPECT_EQ(format_conflict_name("geen", "x", "", 1), "geen (conflict van x, )");
}

}  // namespace
}  // namespace lockwren::client::tree::node_replay_test
