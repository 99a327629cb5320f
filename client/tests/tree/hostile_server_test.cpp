// A server that lies: each lie, staged with the loopback server's tampering
// and fault controls, is refused with its own text, and the loading account
// keeps its pins and known heads as they were.
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/tree/folder_keys.hpp>
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/share_grant_seal.hpp>
#include <lockwren/core/head.hpp>

#include <gtest/gtest.h>

#include "chain_server.hpp"
#include "chain_support.hpp"

namespace lockwren::client::tree::hostile_server_test {
namespace {

using namespace testing;
using Json = nlohmann::json;

// Sets up a folder on a loopback server, makes that server lie and checks how the client's load
// and commit react. The fixture lets device a write a chain of three links and device b, of the
// same account, load it once in full. A stage then serves an altered copy of an honest reply, or
// changes the chain, the posted heads or b's account. After that b loads again, with or without an
// anchor, and the test compares the error and b's pins and known heads. The fixture must be
// complete before a stage runs, as the lies are made from its links.
struct Hostile {
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  Device b = server.second_device(a);
  RecordingSink sink;
  UnitView view;       // a's view at seq 3
  LoadedChain loaded;  // b's full load
  std::string folder_path;

  // Failures are thrown because a fatal gtest assertion cannot be used in a constructor; gtest
  // reports the exception as a failed test.
  Hostile() {
    auto created = server.run(create_new_folder(*a.api, a.account, sink, "Map", false));
    if (!created) throw std::runtime_error(client_error_text(created.error()));
    view = std::move(*created);
    if (!server.run(commit_change({}, {}, *a.api, view, a.account, sink))) throw std::runtime_error("commit");
    // Besides the chain, this load leaves seq 3 in b's known heads, which the truncated chain
    // below is later measured against.
    auto full = server.run(load_chain(std::nullopt, DeferConfirmation{}, *b.api, b.account, sink, view.folder_id));
    if (!full) throw std::runtime_error(client_error_text(full.error()));
    loaded = std::move(*full);
    folder_path = ts::ServerDriver::folder_path(view.folder_id);
  }

  // Read the honest record before reply_with covers this path, or the altered copy comes back.
  Json folder_json() { return Json::parse(server.driver().http().get(folder_path, b.user.access).body); }
  Json page_json(const FolderId& folder, const std::string& token) {
    return Json::parse(
        server.driver().http().get(ts::ServerDriver::folder_path(folder) + "/changes?after=0&limit=3", token).body);
  }
  void reply_with(const std::string& path, const Json& json) {
    server.driver().control("/_test/faults",
                            {{"method", "GET"}, {"path", path}, {"action", "reply"}, {"status", 200}, {"json", json}});
  }
  ChainAnchor anchor() const { return ChainAnchor{loaded.view, link_hash_index(loaded.new_links).hashes}; }
};

// The error is a function of the fixture because its user ids exist only once a Hostile is built.
struct Case {
  const char* what;
  std::function<void(Hostile&)> stage;
  bool from_anchor;
  std::function<ClientError(Hostile&)> error;
};

TEST(HostileServer, EveryLieIsRefusedAndNothingKept) {
  const Case cases[] = {
      {"head below a known head",
       [](Hostile& h) {
         // The server stays honest at head 3; the account claims to have seen 5, so the refusal
         // quotes 5.
         h.b.account.known_heads[h.view.folder_id] = {5, {}};
       },
       false, [](Hostile&) { return integrity_error(rollback_text(5)); }},
      {"head below the anchor",
       [](Hostile& h) {
         Json f = h.folder_json();
         // Seq 2 goes with the hash of link 2, at index 1, so the head is a real one, merely older
         // than the anchor at 3.
         f["head"]["seq"] = 2;
         f["head"]["hash"] = ts::b64(h.loaded.new_links[1].hash);
         h.reply_with(h.folder_path, f);
       },
       true, [](Hostile&) { return integrity_error(rollback_text(3)); }},
      {"the record of another folder",
       [](Hostile& h) {
         auto other = h.server.run(create_new_folder(*h.a.api, h.a.account, h.sink, "Ander", false));
         ASSERT_TRUE(other);
         Json f = h.folder_json();
         f["folder_id"] = ts::uuid(other->folder_id);
         h.reply_with(h.folder_path, f);
       },
       false, [](Hostile&) { return integrity_error(kOtherFolderRecordText); }},
      {"same seq as the anchor, another hash",
       [](Hostile& h) {
         Json f = h.folder_json();
         // The seq stays 3 but the hash is that of link 1, so this is a fork and not a rollback.
         f["head"]["hash"] = ts::b64(h.loaded.new_links[0].hash);
         h.reply_with(h.folder_path, f);
       },
       true, [](Hostile& h) { return integrity_error(fork_text(h.b.account.user_id)); }},
      {"a chain rolled back below the known head",
       [](Hostile& h) {
         // The served chain now ends at 2. With no anchor, the known head 3 from the fixture's
         // load gives it away.
         h.server.driver().control("/_test/folders/" + ts::uuid(h.view.folder_id) + "/serve", {{"truncate_to", 2}});
       },
       false, [](Hostile&) { return integrity_error(rollback_text(3)); }},
      {"a withheld chain",
       [](Hostile& h) {
         // The folder record still names head 3, so an empty page contradicts the server's own
         // count.
         Json page = h.page_json(h.view.folder_id, h.b.user.access);
         page["changes"] = Json::array();
         h.reply_with(h.folder_path + "/changes", page);
       },
       false,
       [](Hostile&) {
         return integrity_error("De server gaf minder schakels dan zijn kop aangeeft; er is niets gewijzigd.");
       }},
      {"a page longer than asked",
       [](Hostile& h) {
         Json page = h.page_json(h.view.folder_id, h.b.user.access);
         page["changes"].push_back(page["changes"][2]);
         h.reply_with(h.folder_path + "/changes", page);
       },
       false,
       [](Hostile&) { return integrity_error("De server gaf meer schakels dan gevraagd; er is niets gewijzigd."); }},
      {"links of another folder",
       [](Hostile& h) {
         auto other = h.server.run(create_new_folder(*h.a.api, h.a.account, h.sink, "Ander", false));
         ASSERT_TRUE(other);
         // The commit brings this chain to three links too, so the page has the right length and
         // the links themselves are what is refused.
         ASSERT_TRUE(h.server.run(commit_change({}, {}, *h.a.api, *other, h.a.account, h.sink)));
         h.reply_with(h.folder_path + "/changes", h.page_json(other->folder_id, h.a.user.access));
       },
       false, [](Hostile&) { return integrity_error(kBadLinkText); }},
      {"a substituted ring blob",
       [](Hostile& h) {
         Json f = h.folder_json();
         core::Bytes ring = ts::unb64(f["ring_blob"].get<std::string>());
         // One flipped bit keeps the length and the encoding valid, so the changed content is what
         // is caught.
         ring.back() ^= 1;
         f["ring_blob"] = ts::b64(ring);
         h.reply_with(h.folder_path, f);
       },
       false, [](Hostile&) { return integrity_error(kOtherRingText); }},
      {"an owner grant bound to the wrong seq",
       [](Hostile& h) {
         const core::AccountPublicKeys own = member_account_keys_entry(h.a.account);
         // A genuine grant from the account's own secret, for its own keys and the current folder
         // key; just the binding to seq 2 and the hash of link 2 is wrong.
         auto grant = seal_share_grant(h.a.account.account_secret, own.user_id, own, h.view.folder_id,
                                       core::current_folder_key(h.view.key_ring), 2, h.loaded.new_links[1].hash, 1);
         ASSERT_TRUE(grant);
         Json f = h.folder_json();
         f["owner_grant"] = ts::b64(core::signed_share_grant_bytes(*grant));
         h.reply_with(h.folder_path, f);
       },
       false, [](Hostile&) { return integrity_error(kNoGrantText); }},
      {"a member whose keys name another user",
       [](Hostile& h) {
         Device c = h.server.enrol("carla@voorbeeld.nl");
         Json f = h.folder_json();
         f["members"][0]["account_public_keys"] = ts::b64(
             core::account_public_keys_payload(member_account_keys_entry(c.account)));
         h.reply_with(h.folder_path, f);
       },
       false, [](Hostile& h) { return key_changed_error(h.a.account.user_id, std::nullopt); }},
      {"a head of a known writer off the chain",
       [](Hostile& h) {
         // The signature is genuine, made with a's writer key, but seq 3 is paired with the hash
         // of link 1. The chain knows this writer, so the contradiction counts.
         const core::SignedHead head = core::sign_head(h.view.folder_id, h.loaded.new_links[0].hash, 3,
                                                       h.a.account.user_id, h.a.account.writer_id, 1,
                                                       h.a.account.writer_signing_key);
         h.server.driver().control("/_test/folders/" + ts::uuid(h.view.folder_id) + "/heads",
                                   {{"signed_head", ts::b64(core::signed_head_bytes(head))},
                                    {"user_id", ts::uuid(h.a.account.user_id)},
                                    {"writer_id", ts::uuid(h.a.account.writer_id)}});
       },
       false, [](Hostile& h) { return integrity_error(fork_text(h.a.account.user_id)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hostile h;
    c.stage(h);
    // Copied after the stage, since a stage may change the account itself, as the one with known
    // head 5 does.
    const Pins pins_before = h.b.account.pins;
    const auto heads_before = h.b.account.known_heads;
    std::optional<ChainAnchor> anchor;
    if (c.from_anchor) anchor = h.anchor();
    auto result = h.server.run(
        load_chain(std::move(anchor), DeferConfirmation{}, *h.b.api, h.b.account, h.sink, h.view.folder_id));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error(h));
    EXPECT_EQ(h.b.account.pins, pins_before);
    EXPECT_EQ(h.b.account.known_heads, heads_before);
  }
}

TEST(HostileServer, ABlockThatDoesNotHashToItsIdIsRefused) {
  Hostile h;
  std::vector<NodeChange> changes;
  NodeChange root;
  // The root's record is a template: kind, name, parent and id are replaced below, so the root
  // itself stays as it is.
  const NodeRecord& record = h.view.nodes.at(*h.view.root_node);
  root.meta = record.meta;
  root.chunk_ids = record.chunk_ids;
  root.node_key = record.node_key;
  root.node_id = record.node_id;
  // A file of one chunk, uploaded, then fetched back corrupted during re-keying.
  root.meta.kind = core::NodeKind::File;
  root.meta.name = "blok.bin";
  root.meta.parent = record.node_id;
  root.node_id = core::system_random().array<16>();
  const core::Bytes content(1000, 5);
  auto sealed = core::seal_chunk(*root.node_key, root.node_id, content);
  ASSERT_TRUE(sealed);
  // Uploaded intact; the fault set below touches GET requests, so the block goes wrong on its way
  // back.
  ASSERT_TRUE(h.server.run(ensure_block(*h.a.api, *sealed, h.view.folder_id)));
  root.meta.size = content.size();
  root.meta.chunk_size = 4096;
  root.meta.chunks = {{sealed->id, 1000}};
  root.chunk_ids = {sealed->id};
  // Re-keying makes the commit fetch the block again, which is where the corruption is met.
  root.rekey = true;
  changes.push_back(root);
  h.server.driver().control("/_test/faults",
                            {{"method", "GET"}, {"path", h.folder_path + "/blocks/*"}, {"action", "corrupt_block"}});
  const std::uint64_t before = h.view.state.anchor_seq;
  auto result = h.server.run(commit_change(std::move(changes), {}, *h.a.api, h.view, h.a.account, h.sink));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, integrity_error(kBadBlockText));
  EXPECT_EQ(h.view.state.anchor_seq, before);
}

TEST(HostileServer, AHeadSignedByAnUnknownWriterIsPassedOver) {
  Hostile h;
  // Neither this key nor the writer id is registered in the chain, though the head names a real
  // user.
  const core::Key32 stranger(core::system_random().array<32>());
  const core::ByteArray<16> writer = core::system_random().array<16>();
  // Seq 9 lies past the chain's end at 3, so the head would clash with the chain if it were
  // weighed; the load succeeding shows it is not.
  const core::SignedHead head = core::sign_head(h.view.folder_id, {}, 9, h.a.account.user_id, writer, 1, stranger);
  h.server.driver().control("/_test/folders/" + ts::uuid(h.view.folder_id) + "/heads",
                            {{"signed_head", ts::b64(core::signed_head_bytes(head))},
                             {"user_id", ts::uuid(h.a.account.user_id)},
                             {"writer_id", ts::uuid(writer)}});
  auto result = h.server.run(
      load_chain(std::nullopt, DeferConfirmation{}, *h.b.api, h.b.account, h.sink, h.view.folder_id));
  EXPECT_TRUE(result) << result.error();
}

}  // namespace
}  // namespace lockwren::client::tree::hostile_server_test
