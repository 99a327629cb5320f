// A folder chain built end to end with the core alone: an owner starts it, a
// member with a certified device is added and receives the folder key,
// content links are sealed and signed, the key is rotated, a writer is
// revoked and the member removed. A reader replays the links from their wire
// bytes into the same state, and refuses each kind of tampering.
#include <lockwren/core/folder_state.hpp>

#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "core_result.hpp"

namespace lockwren::core::chain_test {
namespace {

using testing::fails_with;
using testing::resigned;

// Builds one folder history of twelve links after genesis and replays it as a reader would, both
// whole and altered. The constructor appends the links in a fixed order and notes the positions
// the tests need; the fixture applies each link before keeping it, so folder.state ends as the
// expected result. Tests then compare that state, replay the links in one run, singly or in two
// parts, or swap in one altered link and expect a particular error. The link at index i has
// sequence number i + 2, because genesis takes 1.
struct BuiltChain {
  SeededRandom random{51};
  testing::TestFolder folder = testing::new_test_folder(random);
  testing::TestAccount alice = testing::make_account(0x02, random);
  testing::TestWriter alice_phone = testing::make_writer(alice, 0xd2, random);
  testing::TestWriter owner_laptop = testing::make_writer(folder.owner, 0xd3, random);
  // Positions in folder.links of the links that the tampering cases alter.
  std::size_t add_alice = 0, alice_content = 0, rotation = 0, after_rotation = 0, after_revocation = 0,
              after_removal = 0;

  BuiltChain() {
    const testing::TestWriter& owner = folder.owner_device;
    // The directory must know alice before her membership link: links are applied with keys looked
    // up here, and rotate fetches the keys of the members with directory.at, which throws for an
    // unknown user.
    folder.directory[alice.user_id] = alice.keys;
    folder.content(owner, random);
    // The size before an append is the index of the link about to be added. Moving a step without
    // its note would make the tampering cases alter the wrong link.
    add_alice = folder.links.size();
    folder.membership(owner, folder.add_member(alice, Role::Writer, random));
    folder.membership(alice_phone, RegisterWriter{alice_phone.cert});
    folder.membership(owner, RegisterWriter{owner_laptop.cert});
    alice_content = folder.links.size();
    folder.content(alice_phone, random);
    folder.content(owner_laptop, random);
    rotation = folder.links.size();
    // rotate changes the ring at once, but the state moves to generation 2 only when the link is
    // applied. The rotation link itself therefore still carries generation 1, and the content
    // after it carries 2.
    folder.membership(owner, folder.rotate(random));
    after_rotation = folder.links.size();
    folder.content(alice_phone, random);
    folder.membership(owner, RevokeWriter{owner_laptop.user_id, owner_laptop.writer_id});
    after_revocation = folder.links.size();
    folder.content(owner, random);
    folder.membership(owner, RemoveMember{alice.user_id});
    after_removal = folder.links.size();
    folder.content(owner, random);
  }

  // The folder key a grant of a link's membership payload carries for alice.
  Key32 alice_key_from(const LinkWithPayload& link) {
    auto payload = decode_link_payload(*link.payload);
    EXPECT_TRUE(payload) << payload.error();
    const ShareGrant* grant = nullptr;
    if (auto* add = std::get_if<AddMember>(&*payload)) grant = &add->grant;
    // Declared outside the if below because grant may point into it after that block ends.
    std::optional<ShareGrant> newest;
    if (auto* rotated = std::get_if<NewGeneration>(&*payload)) {
      for (const ShareGrant& g : rotated->grants) {
        // The rotation carries one grant for the owner and one for alice, so hers has to be picked
        // out by user and folder.
        keep_newest_grant(alice.user_id, folder.folder_id, newest, g);
      }
      grant = newest ? &*newest : nullptr;
    }
    EXPECT_NE(grant, nullptr);
    EXPECT_TRUE(verify_share_grant(*grant, alice.user_id, folder.owner.keys));
    // The associated data must repeat folder, recipient, sharer and generation exactly as
    // make_grant sealed them, or the key does not open.
    auto opened = open_from_public_key(
        alice.secret.x25519_secret(), labels::kShareFolderKey,
        share_folder_key_aad(folder.folder_id, alice.user_id, folder.owner.user_id, grant->generation),
        grant->sealed_key);
    EXPECT_TRUE(opened) << opened.error();
    return Key32::from(opened->view());
  }
};

// What a reader gets from the server: the signed bytes of each link, decoded.
std::vector<LinkWithPayload> from_the_wire(const std::vector<LinkWithPayload>& links) {
  std::vector<LinkWithPayload> out;
  for (const LinkWithPayload& link : links) {
    // The change goes through its encoding and back, so a field lost on the way would show up in
    // the replay. The payload travels beside it unaltered.
    auto decoded = decode_change(signed_change_bytes(link.link));
    EXPECT_TRUE(decoded) << decoded.error();
    out.push_back(LinkWithPayload{*decoded, link.payload});
  }
  return out;
}

TEST(FolderChain, BuildsTheStateThatItsLinksDescribe) {
  BuiltChain chain;
  const testing::TestFolder& folder = chain.folder;
  const FolderState& s = folder.state;
  const ByteArray<16> owner = folder.owner.user_id;
  // Twelve links and genesis: the anchor is at 13.
  EXPECT_EQ(s.anchor_seq, folder.links.size() + 1);
  EXPECT_EQ(s.anchor_hash, link_hash(folder.links.back().link));
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.members, (std::map<ByteArray<16>, Role>{{owner, Role::Owner}}));
  EXPECT_EQ(s.member_keys.size(), 1u);
  ASSERT_EQ(s.writers.size(), 1u);
  EXPECT_TRUE(s.writers.contains({owner, folder.owner_device.writer_id}));
  // Revoking and removing leave different traces. The laptop is listed as revoked, while alice's
  // phone disappears from the writers with her membership and is not listed.
  EXPECT_EQ(s.revoked_writers, (std::set<WriterKey>{{owner, chain.owner_laptop.writer_id}}));
  EXPECT_EQ(s.append_key, folder.ring.appends.back().public_key);
  EXPECT_TRUE(check_ring_hash(s, folder.sealed_ring));

  // While a member, alice received each generation's folder key.
  EXPECT_EQ(chain.alice_key_from(folder.links[chain.add_alice]), folder.ring.keys[0].key);
  EXPECT_EQ(chain.alice_key_from(folder.links[chain.rotation]), folder.ring.keys[1].key);
}

TEST(FolderChain, AReaderReplaysItFromGenesisIntoTheSameState) {
  BuiltChain chain;
  const testing::TestFolder& folder = chain.folder;
  auto genesis = decode_change(signed_change_bytes(folder.genesis.link));
  ASSERT_TRUE(genesis) << genesis.error();
  auto start = apply_genesis(*genesis, *folder.genesis.payload);
  ASSERT_TRUE(start) << start.error();
  const std::vector<LinkWithPayload> links = from_the_wire(folder.links);

  auto replayed = replay_links(*start, links, folder.keys_of());
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(*replayed, folder.state);

  // Link by link, each one becomes the anchor.
  FolderState state = *start;
  for (const LinkWithPayload& link : links) {
    auto next = testing::apply(state, link, folder.keys_of());
    ASSERT_TRUE(next) << "seq " << link.link.change.seq << ": " << next.error();
    EXPECT_EQ(next->anchor_seq, link.link.change.seq);
    EXPECT_EQ(next->anchor_hash, link_hash(link.link));
    state = std::move(*next);
  }
  EXPECT_EQ(state, folder.state);

  // A reader that stored the state halfway continues from there.
  const std::size_t half = links.size() / 2;
  auto first = replay_links(*start, std::span(links).first(half), folder.keys_of());
  ASSERT_TRUE(first) << first.error();
  auto rest = replay_links(*first, std::span(links).subspan(half), folder.keys_of());
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, folder.state);
}

TEST(FolderChain, EachKindOfTamperingIsRefusedWithItsReason) {
  BuiltChain chain;
  const testing::TestFolder& folder = chain.folder;
  const std::vector<LinkWithPayload>& links = folder.links;
  const Key32& owner_seed = folder.owner_device.seed;
  auto start = apply_genesis(folder.genesis.link, *folder.genesis.payload);
  ASSERT_TRUE(start) << start.error();

  // Only the payload changes; the signed change stays intact, so the signature still fits and the
  // payload hash is what gives it away.
  auto flipped = [](LinkWithPayload link, std::size_t at) {
    (*link.payload)[at] ^= 0x01;
    return link;
  };
  // The owner's own link, its payload edited and the link signed again.
  auto owner_resigned_add = [&](std::function<void(AddMember&)> edit) {
    // Decodes the payload, edits it, encodes it, hashes it and signs the link again. The link
    // itself is then consistent, and a refusal must come from looking at the grant inside.
    auto payload = decode_link_payload(*links[chain.add_alice].payload);
    AddMember add = std::get<AddMember>(*payload);
    edit(add);
    LinkWithPayload link = links[chain.add_alice];
    link.payload = membership_payload(add);
    // The lambda reads link by reference, so the edited payload has to be in place before this
    // call.
    return resigned(link, owner_seed, [&](Change& c) { c.payload_hash = primitives::blake3(*link.payload); });
  };
  auto forged_grant = [&](AddMember& add) {
    // The grant still names the owner as sharer, but the signature is alice's.
    add.grant.signature = sign(chain.alice.secret.signing_seed(), share_grant_payload(add.grant));
  };
  auto by = [](const testing::TestWriter& writer) {
    // The lambda keeps a reference to the writer, so that writer must outlive it. The seed passed
    // to resigned has to belong to the same writer, or the signature would not match the new
    // author.
    return [&writer](Change& c) {
      c.author = writer.user_id;
      c.writer = writer.writer_id;
    };
  };
  LinkWithPayload bad_signature = links[chain.alice_content];
  bad_signature.link.signature[17] ^= 0x20;
  // At the owner's registration of its laptop, alice's phone offers the
  // owner's AddMember payload as its own.
  LinkWithPayload alice_adds = resigned(links[chain.add_alice + 2], chain.alice_phone.seed, [&](Change& c) {
    by(chain.alice_phone)(c);
    // This link began as the laptop's registration, so kind and payload hash are both replaced to
    // go with the AddMember payload. Its position matters: the phone was registered one link
    // earlier, which leaves alice's role as the reason to refuse.
    c.kind = 2;
    c.payload_hash = links[chain.add_alice].link.change.payload_hash;
  });
  // The payload can be set after signing, because the signature covers only its hash.
  alice_adds.payload = links[chain.add_alice].payload;

  struct Case {
    const char* what;
    std::size_t at;
    LinkWithPayload link;
    CoreError error;
  };
  const Case cases[] = {
      {"a flipped byte in a content payload", chain.alice_content, flipped(links[chain.alice_content], 100),
       CoreError::chain_broken("payload-hash")},
      {"a flipped byte in a membership payload", chain.rotation, flipped(links[chain.rotation], 200),
       CoreError::chain_broken("payload-hash")},
      {"a flipped byte in a signature", chain.alice_content, bad_signature, CoreError::bad_signature()},
      {"a link re-signed by a revoked writer", chain.after_revocation,
       resigned(links[chain.after_revocation], chain.owner_laptop.seed, by(chain.owner_laptop)),
       CoreError::not_allowed("writer")},
      {"a link re-signed by a removed member's device", chain.after_removal,
       resigned(links[chain.after_removal], chain.alice_phone.seed, by(chain.alice_phone)),
       CoreError::not_allowed("writer")},
      {"a wrong previous hash", chain.after_rotation,
       resigned(links[chain.after_rotation], chain.alice_phone.seed,
                [&](Change& c) { c.prev_hash = link_hash(links[chain.alice_content].link); }),
       CoreError::chain_broken("prev_hash")},
      {"a skipped sequence number", chain.after_rotation,
       resigned(links[chain.after_rotation], chain.alice_phone.seed, [](Change& c) { ++c.seq; }),
       CoreError::chain_broken("seq")},
      {"content under the old key after the rotation", chain.after_rotation,
       resigned(links[chain.after_rotation], chain.alice_phone.seed, [](Change& c) { c.generation = 1; }),
       CoreError::chain_broken("generation")},
      {"a forged owner grant", chain.add_alice, owner_resigned_add(forged_grant), CoreError::bad_signature()},
      {"a grant of the owner's for someone else", chain.add_alice,
       owner_resigned_add([&](AddMember& add) { add.member = testing::id_of(0x07); }),
       CoreError::not_allowed("recipient")},
      {"a writer member adds a member with the owner's grant", chain.add_alice + 2, alice_adds,
       CoreError::not_allowed("role")},
  };
  for (const auto& c : cases) {
    std::vector<LinkWithPayload> tampered = links;
    // The altered link takes the place of the original and is not inserted, so sequence number and
    // previous hash are judged against the state that the original met.
    tampered[c.at] = c.link;
    // The error must be that of the altered link. Once a link is signed anew its hash changes, so
    // a replay that ran past it would report the next link's previous hash.
    EXPECT_TRUE(fails_with(replay_links(*start, tampered, folder.keys_of()), c.error)) << c.what;
    // The links before it still replay; the refusal is of that link alone.
    auto before = replay_links(*start, std::span(links).first(c.at), folder.keys_of());
    ASSERT_TRUE(before) << c.what;
    EXPECT_TRUE(fails_with(testing::apply(*before, c.link, folder.keys_of()), c.error)) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::chain_test
