// Folder chains against the real loopback server: genesis, content commits
// with re-keyed blocks, loads on both roads, sharing and rotation, and the
// answers of a busy or forgetful server.
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/tree/key_rotation.hpp>
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/share_grant_seal.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>

#include "chain_server.hpp"
#include "chain_support.hpp"

namespace lockwren::client::tree::chain_end_to_end_test {
namespace {

using namespace testing;

// Ten MiB in chunks of four gives chunks of 4, 4 and 2 MiB, so the last, shorter chunk is covered
// as well.
constexpr std::size_t kFileSize = 10 * 1024 * 1024;
constexpr std::uint32_t kChunkSize = 4 * 1024 * 1024;

// The pattern repeats every 1792 bytes, which does not divide the chunk size, so the chunks
// differ: they start with the bytes 0, 146 and 36. Chunks put back in the wrong order would
// therefore not compare equal.
core::Bytes file_bytes() {
  core::Bytes bytes(kFileSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return bytes;
}

// A 10 MiB file in three chunks whose blocks are on the server, marked to
// get a fresh node key when it is committed.
NodeChange upload_file(ChainServer& server, Device& device, const UnitView& view, const core::Bytes& content,
                       std::optional<NodeId> node_id = std::nullopt) {
  NodeChange change;
  // A given id makes this a new version of an existing node; without one the file becomes a new
  // node.
  change.node_id = node_id ? *node_id : core::system_random().array<16>();
  change.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
  change.rekey = true;
  change.meta.kind = core::NodeKind::File;
  change.meta.name = "verslag.pdf";
  change.meta.parent = view.root_node;
  change.meta.size = content.size();
  change.meta.chunk_size = kChunkSize;
  change.meta.content_hash = core::primitives::blake3(content);
  for (std::size_t at = 0; at < content.size(); at += kChunkSize) {
    // The last chunk takes what is left: at offset 8 MiB of a 10 MiB file that is 2 MiB. The
    // 300,000 bytes of the shared fixture fit in a single chunk.
    const std::size_t length = std::min<std::size_t>(kChunkSize, content.size() - at);
    // Sealed under the node key and the node id together, so both must be settled before this
    // loop, and read_file needs the same pair to open the chunk.
    auto sealed = core::seal_chunk(*change.node_key, change.node_id, core::ByteView(content).subspan(at, length));
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(server.run(ensure_block(*device.api, *sealed, view.folder_id)));
    // The plain length is kept beside the id, because a reader works out the size of the sealed
    // block from it.
    change.meta.chunks.push_back({sealed->id, static_cast<std::uint32_t>(length)});
    change.chunk_ids.push_back(sealed->id);
  }
  return change;
}

// Fetches and opens the chunks in the order of the metadata and joins them. On a failed fetch or a
// chunk that does not open it returns no bytes, so the caller's comparison with the content fails
// too.
core::Bytes read_file(ChainServer& server, Device& device, const UnitView& view, const NodeRecord& file) {
  core::Bytes content;
  for (const core::ChunkRef& chunk : file.meta.chunks) {
    auto block = server.run(device.api->get_block(view.folder_id, chunk.id, chunk.length + core::kSealedChunkOverhead));
    EXPECT_TRUE(block);
    if (!block) return {};
    auto plain = core::open_chunk(*file.node_key, file.node_id, chunk, *block);
    EXPECT_TRUE(plain) << plain.error();
    if (!plain) return {};
    content.insert(content.end(), plain->data(), plain->data() + plain->size());
  }
  return content;
}

// Counts only paths under /api/, which leaves out the control calls under /_test/ that the tests
// make themselves.
std::size_t api_requests(ts::ServerDriver& driver) {
  std::size_t count = 0;
  for (const auto& entry : driver.request_log()) {
    if (entry["path"].get<std::string>().starts_with("/api/")) ++count;
  }
  return count;
}

// The entries of a full load are opened page by page and the content
// payloads let go; the versions the load hands back hold what they carried.
TEST(ChainEndToEnd, AFullLoadHandsBackVersionsButNoContentPayloadBytes) {
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  RecordingSink sink;
  auto created = server.run(create_new_folder(*a.api, a.account, sink, "Lockwren", true));
  ASSERT_TRUE(created) << created.error();
  Device b = server.second_device(a);
  auto full = server.run(
      load_chain(std::nullopt, DeferConfirmation{}, *b.api, b.account, sink, created->folder_id, true));
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->new_links.size(), 2u) << "genesis, then the root folder node";
  EXPECT_TRUE(full->new_links[0].payload && !full->new_links[0].payload->empty()) << "the genesis keeps its payload";
  ASSERT_TRUE(full->new_links[1].payload) << "an empty payload still marks a link that had one";
  EXPECT_TRUE(full->new_links[1].payload->empty());
  ASSERT_EQ(full->payloads.size(), 1u);
  // The link number is an index into new_links and not a sequence number: 1 is the second link,
  // which made the root folder.
  EXPECT_EQ(full->payloads[0].link, 1u);
  ASSERT_EQ(full->payloads[0].versions.size(), 1u);
  EXPECT_EQ(full->payloads[0].versions[0].node_id, *created->root_node);
  EXPECT_EQ(full->view.nodes.at(*created->root_node).meta.name, "Lockwren");
}

// A server may list every version the view holds as purged, and no more:
// with all of them purged, both roads load and hand the whole list back.
TEST(ChainEndToEnd, EveryVersionOfTheViewMayBePurgedOnBothRoads) {
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  RecordingSink sink;
  auto view = server.run(create_new_folder(*a.api, a.account, sink, "Lockwren", false));
  ASSERT_TRUE(view) << view.error();
  // A fresh block each time: purging every version drops the blocks they named.
  const auto commit_folders = [&](std::vector<std::string> names) {
    auto block = server.run(put_empty_block(*a.api, core::Key32(core::system_random().array<32>()),
                                            core::system_random().array<16>(), view->folder_id));
    ASSERT_TRUE(block) << block.error();
    std::vector<NodeChange> changes;
    for (std::string& name : names) {
      NodeChange c;
      c.node_id = core::system_random().array<16>();
      c.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
      c.meta.kind = core::NodeKind::Folder;
      c.meta.name = std::move(name);
      c.meta.parent = view->root_node;
      // All folders of one call name the same empty block, so a single upload serves them all.
      c.chunk_ids = {*block};
      changes.push_back(std::move(c));
    }
    auto head = server.run(commit_change(std::move(changes), {}, *a.api, *view, a.account, sink));
    EXPECT_TRUE(head) << head.error().error;
  };
  // Every version of the chain as another device of the account loads it.
  std::set<std::pair<NodeId, std::uint64_t>> purged;
  // Loads the chain on a fresh device and has the server purge each version found there. The set
  // keeps what was purged across calls, so it is also the expected answer for both loads below.
  const auto purge_all = [&] {
    Device other = server.second_device(a);
    auto loaded = server.run(
        load_chain(std::nullopt, DeferConfirmation{}, *other.api, other.account, sink, view->folder_id));
    ASSERT_TRUE(loaded) << loaded.error();
    for (const auto& [node, list] : loaded->view.versions) {
      for (const NodeVersion& v : list) {
        // False for a version purged in an earlier round, which is then skipped, so the server is
        // asked once for each version.
        if (!purged.emplace(node, v.seq).second) continue;
        // Swaps the first seven characters, the length of "/api/v1", for the test prefix, which
        // turns the folder's API path into its control path.
        server.driver().control(ts::ServerDriver::folder_path(view->folder_id).replace(0, 7, "/_test") + "/purge",
                                {{"node_id", wire::format_uuid(node)}, {"version", v.seq}});
      }
    }
  };
  commit_folders({"a", "b", "c"});
  purge_all();
  ASSERT_EQ(purged.size(), 4u) << "the root and three folders";

  Device b = server.second_device(a);
  auto full = server.run(load_chain(std::nullopt, DeferConfirmation{}, *b.api, b.account, sink, view->folder_id));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->view.purged, purged);

  // Taken before the next commit, so that the two new folders reach device b as links after its
  // anchor. The hashes cover the chain from its start, because they come from a full load.
  ChainAnchor anchor{full->view, link_hash_index(full->new_links).hashes};
  commit_folders({"d", "e"});
  purge_all();
  // The four versions from before plus the folders d and e; the root has no new version.
  ASSERT_EQ(purged.size(), 6u);
  auto from_anchor = server.run(
      load_chain(std::move(anchor), DeferConfirmation{}, *b.api, b.account, sink, view->folder_id));
  ASSERT_TRUE(from_anchor) << from_anchor.error();
  EXPECT_EQ(from_anchor->view.purged, purged);
}

TEST(ChainEndToEnd, TwoDevicesOfOneAccountShareTheRootFolderOnBothRoads) {
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  RecordingSink sink_a;
  auto created = server.run(create_new_folder(*a.api, a.account, sink_a, "Lockwren", true));
  ASSERT_TRUE(created) << created.error();
  UnitView view = std::move(*created);
  ASSERT_TRUE(view.root_node);
  EXPECT_EQ(view.nodes.at(*view.root_node).meta.name, "Lockwren");
  EXPECT_EQ(view.state.anchor_seq, 2u) << "genesis, then the root folder node";

  const core::Bytes content = file_bytes();
  NodeChange file = upload_file(server, a, view, content);
  // The id and the key are copied out here because the change is moved into the list below. The
  // shared pointer keeps the old key alive for the comparison with the committed one.
  const NodeId file_id = file.node_id;
  const auto old_key = file.node_key;
  std::vector<NodeChange> changes;
  changes.push_back(std::move(file));
  auto head = server.run(commit_change(std::move(changes), {}, *a.api, view, a.account, sink_a));
  ASSERT_TRUE(head) << head.error().error;
  EXPECT_EQ(head->seq, 3u);
  // The commit itself records the new head in the account, without a load in between.
  EXPECT_EQ(a.account.known_heads.at(view.folder_id), (KnownHead{head->seq, head->hash}));

  Device b = server.second_device(a);
  RecordingSink sink_b;
  auto full = server.run(load_chain(std::nullopt, DeferConfirmation{}, *b.api, b.account, sink_b, view.folder_id));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->new_links.size(), 3u);
  ASSERT_TRUE(full->my_grant);
  const NodeRecord& seen = full->view.nodes.at(file_id);
  EXPECT_EQ(seen.meta.name, "verslag.pdf");
  EXPECT_EQ(seen.meta.chunks.size(), 3u);
  EXPECT_NE(*seen.node_key, *old_key) << "the commit gave the file a fresh node key";
  // The chunks were uploaded under the old key, so reading them through the new one shows that the
  // commit re-keyed the blocks along with the node.
  EXPECT_EQ(read_file(server, b, full->view, seen), content);

  ChainAnchor anchor{full->view, link_hash_index(full->new_links).hashes};
  // Cleared right before the load, so that the count below holds the requests of that load alone.
  // The file is read only after the count for the same reason.
  server.driver().clear_request_log();
  auto again = server.run(
      load_chain(std::move(anchor), DeferConfirmation{}, *b.api, b.account, sink_b, view.folder_id));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->new_links.empty());
  // No new links were read, so there is no grant to hand back, unlike in the full load above.
  EXPECT_FALSE(again->my_grant);
  EXPECT_EQ(api_requests(server.driver()), 3u) << "heads, folder record, purged list";
  EXPECT_EQ(read_file(server, b, again->view, again->view.nodes.at(file_id)), content);
}

// A shared folder of account a with one committed file.
struct SharedFolderFixture {
  // Declared before the device, whose initializer calls it. Members are built in this order and
  // destroyed in reverse, so the server also outlives the device.
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  RecordingSink sink_a;
  UnitView view;
  NodeId file_id{};
  core::Bytes content = core::Bytes(300'000, 7);

  // Throws on failure, because the ASSERT macros return from the function and cannot be used in a
  // constructor. The test that builds the fixture then fails with the error's text.
  SharedFolderFixture() {
    auto created = server.run(create_new_folder(*a.api, a.account, sink_a, "Gedeeld", false));
    if (!created) throw std::runtime_error(client_error_text(created.error()));
    view = std::move(*created);
    NodeChange file = upload_file(server, a, view, content);
    file_id = file.node_id;
    std::vector<NodeChange> changes;
    changes.push_back(std::move(file));
    auto head = server.run(commit_change(std::move(changes), {}, *a.api, view, a.account, sink_a));
    if (!head) throw std::runtime_error(client_error_text(head.error().error));
    reload();
  }

  // Replaces the view with the chain as the server has it now. Tests call it between commits, so
  // that the next one builds on the links before it.
  void reload() {
    auto loaded = server.run(load_folder(AskUser{}, *a.api, a.account, sink_a, view.folder_id));
    if (!loaded) throw std::runtime_error(client_error_text(loaded.error()));
    view = std::move(*loaded);
  }
};

// Returns a function that builds the edit from the view it is handed. The grant is bound to that
// view's head sequence, head hash and current folder key, so one sealed ahead of time would not
// fit a chain that had moved on. The keys are captured by copy, so the function does not depend on
// the caller's object.
MembershipEditFn add_member(const core::AccountPublicKeys& keys, core::Role role) {
  return [keys, role](const UnitView& v, const AccountContext& account) -> ClientResult<MembershipEdit> {
    auto grant = seal_share_grant(account.account_secret, account.user_id, keys, v.folder_id,
                                  core::current_folder_key(v.key_ring), v.state.anchor_seq, v.state.anchor_hash,
                                  now_unix_ms());
    if (!grant) return tl::unexpected(crypto_check_error(grant.error()));
    // Adding a member leaves the folder key as it is, so there is no new ring blob; a rotation
    // does supply one.
    return MembershipEdit{std::nullopt, core::AddMember{keys.user_id, role, *grant, core::account_keys_hash(keys)}};
  };
}

MembershipEditFn rotate_key() {
  return [](const UnitView& v, const AccountContext& account) -> ClientResult<MembershipEdit> {
    auto rotation = build_key_rotation(v, account);
    if (!rotation) return tl::unexpected(rotation.error());
    // The ring blob and the payload come out of the same build and have to be committed together.
    return MembershipEdit{std::move(rotation->ring_blob), std::move(rotation->payload)};
  };
}

TEST(ChainEndToEnd, AMemberReadsUntilRemovedAndTheKeyRotated) {
  SharedFolderFixture f;
  Device c = f.server.enrol("carla@voorbeeld.nl");
  const core::AccountPublicKeys c_keys = member_account_keys_entry(c.account);
  // The owner pins the new member's keys as confirmed before the member is added.
  pin_account_keys(f.a.account.pins, c.account.user_id, c_keys, "carla@voorbeeld.nl", true);
  auto added = f.server.run(
      commit_membership_change(*f.a.api, f.view, f.a.account, f.sink_a, add_member(c_keys, core::Role::Viewer)));
  ASSERT_TRUE(added) << added.error();

  RecordingSink sink_c;
  const std::string owner_fingerprint = core::account_fingerprint(member_account_keys_entry(f.a.account));
  // The member has not pinned the owner yet, so a load that defers the question must stop with
  // NotTrusted. The error carries the fingerprint to show, and the account must be left without
  // pins or known heads.
  auto deferred = f.server.run(load_folder(DeferConfirmation{}, *c.api, c.account, sink_c, f.view.folder_id));
  ASSERT_FALSE(deferred);
  const auto* not_trusted = deferred.error().get<ClientError::NotTrusted>();
  ASSERT_TRUE(not_trusted) << deferred.error();
  EXPECT_EQ(not_trusted->fingerprint, owner_fingerprint);
  EXPECT_EQ(not_trusted->name, "Gedeeld");
  EXPECT_TRUE(c.account.pins.empty() && c.account.known_heads.empty()) << "nothing kept";

  // The same load with the owner's fingerprint supplied goes through, and this time the owner's
  // pin is kept as confirmed.
  auto loaded = f.server.run(
      load_chain(std::nullopt, GivenFingerprint{owner_fingerprint}, *c.api, c.account, sink_c, f.view.folder_id));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(c.account.pins.at(f.a.account.user_id).confirmed);
  EXPECT_EQ(read_file(f.server, c, loaded->view, loaded->view.nodes.at(f.file_id)), f.content);
  // A copy of the ring as the member held it before the removal. The last check tries it on a
  // version written after the rotation.
  const core::FolderKeyRing old_ring = loaded->view.key_ring;

  f.reload();
  auto removed = f.server.run(
      commit_membership_change(*f.a.api, f.view, f.a.account, f.sink_a,
                               [&](const UnitView&, const AccountContext&) -> ClientResult<MembershipEdit> {
                                 return MembershipEdit{std::nullopt, core::RemoveMember{c.account.user_id}};
                               }));
  ASSERT_TRUE(removed) << removed.error();
  f.reload();
  auto rotated = f.server.run(commit_membership_change(*f.a.api, f.view, f.a.account, f.sink_a, rotate_key()));
  ASSERT_TRUE(rotated) << rotated.error();
  f.reload();
  ASSERT_EQ(f.view.state.generation, 2u);

  NodeChange next = upload_file(f.server, f.a, f.view, f.content, f.file_id);
  // With rekey off, only the outdated generation can make the commit choose a fresh node key. The
  // new version reuses the file's id, so it replaces the content the removed member could read.
  next.rekey = false;
  next.key_generation = 1;  // older than the folder's: re-keyed by the commit
  std::vector<NodeChange> changes;
  changes.push_back(std::move(next));
  auto head = f.server.run(commit_change(std::move(changes), {}, *f.a.api, f.view, f.a.account, f.sink_a));
  ASSERT_TRUE(head) << head.error().error;

  auto refused = f.server.run(load_folder(AskUser{}, *c.api, c.account, sink_c, f.view.folder_id));
  ASSERT_FALSE(refused) << "a removed member cannot load the folder";

  auto links = f.server.run(fetch_links(*f.a.api, f.view.folder_id, head->seq - 1, head->seq));
  ASSERT_TRUE(links) << links.error();
  // The last link fetched is the commit's own head, and its payload is decoded directly, without
  // going through a load.
  auto payload = core::decode_content_payload(*links->back().payload);
  ASSERT_TRUE(payload);
  auto opened = core::open_node_key(old_ring, f.view.folder_id, f.file_id, payload->versions[0].wrapped_node_key);
  EXPECT_FALSE(opened) << "the old ring does not open the new version";
}

// From an anchor too, entries are opened page by page and the content
// payloads let go, also across a new key generation, whose entries wait for
// its ring.
TEST(ChainEndToEnd, AnAnchorLoadAcrossARotationHandsBackVersionsButNoContentPayloadBytes) {
  SharedFolderFixture f;
  auto full = f.server.run(load_chain(std::nullopt, AskUser{}, *f.a.api, f.a.account, f.sink_a, f.view.folder_id));
  ASSERT_TRUE(full) << full.error();
  // Marks the point the later load starts from; the file, the rotation and the second file all
  // come after it.
  ChainAnchor anchor{full->view, link_hash_index(full->new_links).hashes};

  const auto commit_file = [&] {
    // Reloads first, so that the second file is committed on the view with the rotated ring.
    f.reload();
    NodeChange file = upload_file(f.server, f.a, f.view, f.content);
    const NodeId id = file.node_id;
    std::vector<NodeChange> changes;
    changes.push_back(std::move(file));
    auto head = f.server.run(commit_change(std::move(changes), {}, *f.a.api, f.view, f.a.account, f.sink_a));
    EXPECT_TRUE(head) << head.error().error;
    return id;
  };
  const NodeId before = commit_file();
  f.reload();
  auto rotated = f.server.run(commit_membership_change(*f.a.api, f.view, f.a.account, f.sink_a, rotate_key()));
  ASSERT_TRUE(rotated) << rotated.error();
  const NodeId after = commit_file();

  auto again = f.server.run(
      load_chain(std::move(anchor), AskUser{}, *f.a.api, f.a.account, f.sink_a, f.view.folder_id, true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->view.state.generation, 2u);
  EXPECT_TRUE(again->my_grant);
  ASSERT_EQ(again->new_links.size(), 3u) << "a file, the rotation, a file";
  // Links 0 and 2 are the file commits, whose payload bytes are let go; link 1 is the rotation and
  // is checked apart.
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(again->new_links[i].payload) << "an empty payload still marks a link that had one";
    EXPECT_TRUE(again->new_links[i].payload->empty()) << i;
  }
  EXPECT_TRUE(again->new_links[1].payload && !again->new_links[1].payload->empty()) << "the rotation keeps its payload";
  ASSERT_EQ(again->payloads.size(), 2u);
  EXPECT_EQ(again->payloads[0].link, 0u);
  // The numbers skip the rotation: entry 1 of payloads belongs to link 2, so the two lists must
  // not be read side by side by position.
  EXPECT_EQ(again->payloads[1].link, 2u);
  EXPECT_EQ(again->moved_nodes, (std::set<NodeId>{before, after}));
  EXPECT_EQ(read_file(f.server, f.a, again->view, again->view.nodes.at(before)), f.content);
  EXPECT_EQ(read_file(f.server, f.a, again->view, again->view.nodes.at(after)), f.content);
}

TEST(ChainEndToEnd, ARemovalCommitsAndTheReloadedFolderNamesTheNodeRemoved) {
  SharedFolderFixture f;
  // No changes and one node id to remove: a removal needs no node key and no uploaded blocks.
  auto head = f.server.run(commit_change({}, {f.file_id}, *f.a.api, f.view, f.a.account, f.sink_a));
  ASSERT_TRUE(head) << head.error().error;
  f.reload();
  EXPECT_EQ(f.view.removed_at.count(f.file_id), 1u);
}

TEST(ChainEndToEnd, FiveConflictsInARowEndTheCommitAndALostReplyIsFoundNotRepeated) {
  SharedFolderFixture f;
  const std::string changes_path = "/api/v1/folders/" + wire::format_uuid(f.view.folder_id) + "/changes";
  // Exactly as many conflicts as the commit is expected to take. A sixth offer would reach the
  // server and succeed, so the refusal shows that the commit gave up after the fifth.
  f.server.driver().control("/_test/faults",
                            {{"method", "POST"}, {"path", changes_path}, {"action", "chain_conflict"}, {"times", 5}});
  f.server.driver().clear_request_log();
  const std::uint64_t before = f.view.state.anchor_seq;
  auto busy = f.server.run(commit_change({}, {}, *f.a.api, f.view, f.a.account, f.sink_a));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().error, refused_error(kTooBusyText));
  std::size_t offers = 0;
  // Only the offers themselves are counted, because a commit may make other requests between two
  // attempts.
  for (const auto& entry : f.server.driver().request_log()) {
    if (entry["method"] == "POST" && entry["path"] == changes_path) ++offers;
  }
  EXPECT_EQ(offers, 5u);

  // Here the server appends the link but its answer is lost. The commit has to find its link on
  // the chain: offering it again as a new one would leave the head at two past the start instead
  // of one.
  f.server.driver().control("/_test/faults",
                            {{"method", "POST"}, {"path", changes_path}, {"action", "handle_then_drop"}, {"times", 1}});
  f.reload();
  auto head = f.server.run(commit_change({}, {}, *f.a.api, f.view, f.a.account, f.sink_a));
  ASSERT_TRUE(head) << head.error().error;
  EXPECT_EQ(head->seq, before + 1);
  f.reload();
  EXPECT_EQ(f.view.state.anchor_seq, before + 1) << "appended once";
}

TEST(ChainEndToEnd, ALostAnswerToAMembershipLinkIsFoundOnTheChainNotReported) {
  SharedFolderFixture f;
  Device c = f.server.enrol("carla@voorbeeld.nl");
  const core::AccountPublicKeys c_keys = member_account_keys_entry(c.account);
  pin_account_keys(f.a.account.pins, c.account.user_id, c_keys, "carla@voorbeeld.nl", true);
  const std::string changes_path = "/api/v1/folders/" + wire::format_uuid(f.view.folder_id) + "/changes";
  f.server.driver().control("/_test/faults",
                            {{"method", "POST"}, {"path", changes_path}, {"action", "handle_then_drop"}, {"times", 1}});
  // The expected head is counted from here: one link more means the addition landed once, even
  // though its answer never arrived.
  const std::uint64_t before = f.view.state.anchor_seq;
  auto added = f.server.run(
      commit_membership_change(*f.a.api, f.view, f.a.account, f.sink_a, add_member(c_keys, core::Role::Viewer)));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->seq, before + 1);
  EXPECT_EQ(f.a.account.known_heads.at(f.view.folder_id).seq, before + 1);
  f.reload();
  EXPECT_EQ(f.view.state.anchor_seq, before + 1) << "appended once";
  EXPECT_TRUE(f.view.state.members.contains(c.account.user_id));
}

TEST(ChainEndToEnd, ACommitSplitOverLinksReportsTheLinksThatLandedWhenALaterOneIsRefused) {
  SharedFolderFixture f;
  std::vector<NodeChange> changes;
  // The bound is inclusive, so this makes one change more than a link can hold. The commit has to
  // split them into a full first link and a second with the one left over.
  for (std::size_t i = 0; i <= core::kMaxPayloadVersions; ++i) {
    auto folder = f.server.run(
        new_folder_node({}, *f.a.api, "map-" + std::to_string(i), f.view.folder_id, f.view.root_node));
    ASSERT_TRUE(folder) << folder.error();
    changes.push_back(std::move(*folder));
  }
  const std::string changes_path = "/api/v1/folders/" + wire::format_uuid(f.view.folder_id) + "/changes";
  const nlohmann::json refusal = {{"error", "chain_rejected"}, {"message", "Niet op deze keten."}, {"reason", "test"}};
  // Skipping one request lets the first link through, and the refusal then meets the second.
  f.server.driver().control("/_test/faults", {{"method", "POST"},
                                              {"path", changes_path},
                                              {"skip", 1},
                                              {"times", 1},
                                              {"action", "reply"},
                                              {"status", 409},
                                              {"json", refusal}});
  const std::uint64_t before = f.view.state.anchor_seq;
  auto result = f.server.run(commit_change(std::move(changes), {}, *f.a.api, f.view, f.a.account, f.sink_a));
  ASSERT_FALSE(result);
  const CommitFailure& failure = result.error();
  EXPECT_NE(client_error_text(failure.error).find("Niet op deze keten."), std::string::npos) << failure.error;
  EXPECT_EQ(failure.landed, core::kMaxPayloadVersions) << "the first link's changes are on the chain";
  ASSERT_TRUE(failure.landed_head);
  EXPECT_EQ(failure.landed_head->seq, before + 1);
  // The account's known head follows the link that landed, although the commit as a whole failed.
  // The caller learns from the failure how many changes are already on the chain and need no
  // second commit.
  EXPECT_EQ(f.a.account.known_heads.at(f.view.folder_id), (KnownHead{before + 1, failure.landed_head->hash}));
  f.reload();
  EXPECT_EQ(f.view.state.anchor_seq, before + 1);
  // The folders of the first link come on top of the root and the fixture's file, so the lower
  // bound holds with room to spare.
  EXPECT_TRUE(f.view.nodes.size() >= core::kMaxPayloadVersions);
}

}  // namespace
}  // namespace lockwren::client::tree::chain_end_to_end_test
