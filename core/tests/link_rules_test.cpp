// Folder chain state and link rules: starting from genesis, the fixed order
// of the checks on each link, self-registration, replay and the shared
// checks of pinned keys, append certificates and the ring.
#include <lockwren/core/folder_state.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.hpp"
#include "core_result.hpp"

namespace lockwren::core::link_rules_test {
namespace {

using testing::apply;
using testing::fails_with;
using testing::id_of;
using testing::make_link;
using testing::membership_link;
using testing::resigned;

// The expected values are taken from the parts the fixture built, or hashed again from them, so
// the test checks what apply_genesis derives from link and payload. The link counts as number 1,
// which makes the next acceptable seq 2.
TEST(ApplyGenesis, StartsTheStateWithTheOwnerItsDeviceAndGenerationOne) {
  SeededRandom random(31);
  const testing::TestFolder folder = testing::new_test_folder(random);
  const GenesisPayload genesis = testing::genesis_payload_for(folder);
  const FolderState& s = folder.state;
  const ByteArray<16> owner = folder.owner.user_id;
  EXPECT_EQ(s.folder_id, folder.folder_id);
  EXPECT_EQ(s.anchor_seq, 1u);
  EXPECT_EQ(s.anchor_hash, link_hash(folder.genesis.link));
  EXPECT_EQ(s.owner, owner);
  EXPECT_EQ(s.members, (std::map<ByteArray<16>, Role>{{owner, Role::Owner}}));
  // The state keeps a hash of the owner's account keys and not the keys themselves. This is the
  // pin that pinned_account_keys later compares against whatever a lookup returns.
  EXPECT_EQ(s.member_keys, (std::map<ByteArray<16>, ByteArray<32>>{{owner, account_keys_hash(folder.owner.keys)}}));
  ASSERT_EQ(s.writers.size(), 1u);
  // The owner's device comes from the certificate inside the genesis payload: no folder limit,
  // scope 1 and the certificate's public key. Later links by this writer are verified against that
  // stored key.
  EXPECT_EQ(s.writers.at({owner, id_of(0xd1)}), (WriterEntry{std::nullopt, 1, folder.owner_device.cert.public_key}));
  EXPECT_TRUE(s.revoked_writers.empty());
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.append_key, folder.ring.appends.back().public_key);
  EXPECT_EQ(s.append_key, genesis.append_cert.public_key);
  // The hash is taken over the sealed bytes, so a ring can be matched to the chain without being
  // opened.
  EXPECT_EQ(s.ring_hash, primitives::blake3(folder.sealed_ring));
  EXPECT_TRUE(check_ring_hash(s, folder.sealed_ring));
}

// Each row breaks one rule and keeps the rest of the link consistent, signing again where the
// signed part changes. Without that, most rows would stop at the signature or the payload hash and
// say nothing about the rule they name.
TEST(ApplyGenesis, RefusesEachBrokenRuleWithItsKindAndTag) {
  SeededRandom random(32);
  const testing::TestFolder folder = testing::new_test_folder(random);
  const testing::TestAccount stranger = testing::make_account(0x09, random);
  const testing::TestWriter& device = folder.owner_device;
  const Key32& seed = device.seed;

  // A genesis link over an edited payload, signed by seed.
  auto with_payload = [&](std::function<void(GenesisPayload&)> edit, const Key32& signer) -> LinkWithPayload {
    // The payload is built anew on each call, so one row's edit can't reach the next.
    GenesisPayload payload = testing::genesis_payload_for(folder);
    edit(payload);
    // Only the signing seed of the copy changes; its writer id and certificate stay those of the
    // owner's device. A row that passes another seed must therefore also put the matching
    // certificate into the payload, or the link's own signature fails first.
    testing::TestWriter writer = device;
    writer.seed = signer;
    return testing::make_genesis_link(folder.folder_id, writer, genesis_payload(payload));
  };
  // Edits a signed field of the good genesis and signs again with the device's seed, so the
  // refusal comes from the field and not from a stale signature.
  auto with_change = [&](std::function<void(Change&)> edit) { return resigned(folder.genesis, seed, edit); };
  auto app_key_owner = [&](std::uint8_t scope, ByteArray<16> limited_to) {
    return testing::make_writer(folder.owner, 0xd1, random, WriterKind::AppKey, scope, limited_to);
  };
  // Both app keys reuse writer id 0xd1, so they pass the check that certificate and link name the
  // same writer. The first is limited to the right folder but has scope 2; the second has scope 1
  // but is limited to folder 0xee. Each thus differs from an acceptable owner writer in one of the
  // two rules.
  const testing::TestWriter scope_two = app_key_owner(2, folder.folder_id);
  const testing::TestWriter other_folder = app_key_owner(1, id_of(0xee));
  // The link and its signature stay valid here; only the payload stops matching the hash that was
  // signed.
  LinkWithPayload flipped = folder.genesis;
  flipped.payload->back() ^= 1;
  // The row using these bytes also puts their hash into the change, so the hash check passes and
  // decoding is what fails.
  Bytes not_genesis = {0, 0, 0, 1, 0};

  struct Case {
    const char* what;
    LinkWithPayload link;
    CoreError error;
  };
  const Case cases[] = {
      {"content kind", with_change([](Change& c) { c.kind = 1; }), CoreError::chain_broken("genesis")},
      {"seq 2", with_change([](Change& c) { c.seq = 2; }), CoreError::chain_broken("seq")},
      {"previous hash not zero", with_change([](Change& c) { c.prev_hash[31] = 1; }),
       CoreError::chain_broken("prev_hash")},
      {"generation 2", with_change([](Change& c) { c.generation = 2; }), CoreError::chain_broken("generation")},
      {"a flipped payload byte", flipped, CoreError::chain_broken("payload-hash")},
      {"a payload that is no genesis payload",
       resigned(LinkWithPayload{folder.genesis.link, not_genesis}, seed,
                [&](Change& c) { c.payload_hash = primitives::blake3(not_genesis); }),
       CoreError::malformed()},
      {"owner keys of another user", with_change([](Change& c) { c.author = id_of(0x09); }),
       CoreError::not_allowed("author")},
      {"certificate of another writer", with_change([](Change& c) { c.writer = id_of(0xd9); }),
       CoreError::not_allowed("writer")},
      {"certificate signed by another account",
       with_payload(
           [&](GenesisPayload& p) {
             // The certificate names the owner, writer 0xd1 and the device's real key, but the
             // stranger's secret signs it. Only the issuer's signature is off.
             p.owner_cert = *sign_writer_cert(stranger.secret, folder.owner.user_id, id_of(0xd1), WriterKind::Device, 1,
                                              std::nullopt, device.cert.public_key, 1);
           },
           seed),
       CoreError::bad_signature()},
      {"certificate scope 2", with_payload([&](GenesisPayload& p) { p.owner_cert = scope_two.cert; }, scope_two.seed),
       CoreError::not_allowed("scope")},
      {"certificate limited to another folder",
       with_payload([&](GenesisPayload& p) { p.owner_cert = other_folder.cert; }, other_folder.seed),
       CoreError::not_allowed("folder")},
      {"link signed by another key", with_payload([](GenesisPayload&) {}, stranger.secret.signing_seed()),
       CoreError::bad_signature()},
      {"append key certified by another account",
       with_payload(
           [&](GenesisPayload& p) {
             // The certificate names the folder's owner as issuer while the stranger signs it, so
             // the signature check refuses it. The next row names the stranger as well: that
             // signature holds, and the owner rule has to refuse it.
             p.append_cert = *certify_append_key(folder.ring, folder.folder_id, folder.owner.user_id, stranger.secret);
           },
           seed),
       CoreError::bad_signature()},
      {"append key of another owner",
       with_payload(
           [&](GenesisPayload& p) {
             p.append_cert = *certify_append_key(folder.ring, folder.folder_id, stranger.user_id, stranger.secret);
           },
           seed),
       CoreError::not_allowed("owner")},
      {"append key of another folder",
       with_payload(
           [&](GenesisPayload& p) {
             // Ring copy and certificate both name folder 0xee and the real owner signs, so the
             // certificate is valid in itself and only disagrees with the folder of the link.
             FolderKeyRing ring = folder.ring;
             ring.folder_id = id_of(0xee);
             p.append_cert = *certify_append_key(ring, id_of(0xee), folder.owner.user_id, folder.owner.secret);
           },
           seed),
       CoreError::chain_broken("append-key-folder")},
      {"append key of generation 2",
       with_payload(
           [&](GenesisPayload& p) {
             // Rotating the copy takes it from generation 1 to 2 and leaves folder.ring alone for
             // the other rows. The owner then certifies the new append key properly, which leaves
             // the generation as the one mismatch.
             FolderKeyRing ring = folder.ring;
             (void)rotate_folder_key_ring(ring, random);
             p.append_cert = *certify_append_key(ring, folder.folder_id, folder.owner.user_id, folder.owner.secret);
           },
           seed),
       CoreError::chain_broken("append-key-generation")},
  };
  for (const auto& c : cases) {
    // The payload is dereferenced without a test, so a row added to this table must carry one.
    EXPECT_TRUE(fails_with(apply_genesis(c.link.link, *c.link.payload), c.error)) << c.what;
  }
}

// A shared folder in which the owner also holds app keys of scopes 2, 3
// and 4 (writers 0xa2, 0xa3, 0xa4).
struct RulesFixture {
  // Members are initialised in the order they are declared, and that order matters: shared draws
  // on random, folder refers into shared, and the app keys use both folder and random. Moving one
  // up would read a member that doesn't exist yet. A copy of this fixture would keep its folder
  // reference on the original's shared folder, so use it in place.
  SeededRandom random{33};
  testing::SharedFolder shared = testing::new_shared_folder(random);
  testing::TestFolder& folder = shared.folder;
  // The index is the scope less 2: app[0] has scope 2, app[1] scope 3, app[2] scope 4. The braces
  // evaluate from left to right, so the registrations enter the chain in that order.
  testing::TestWriter app[3] = {app_key(2), app_key(3), app_key(4)};
  testing::TestWriter alice_app = alice_app_key();

  // Alice registers an app key of scope 3 for herself.
  testing::TestWriter alice_app_key() {
    testing::TestWriter writer = testing::make_writer(shared.alice, 0xb3, random, WriterKind::AppKey, 3,
                                                      folder.folder_id);
    // Alice's own registered device signs this registration, so the chain also holds a membership
    // link by a writer member. The resulting writer has a scope that allows membership links while
    // its account lacks the role to remove members.
    folder.membership(shared.alice_device, RegisterWriter{writer.cert});
    return writer;
  }

  testing::TestWriter app_key(std::uint8_t scope) {
    testing::TestWriter writer = testing::make_writer(folder.owner, static_cast<std::uint8_t>(0xa0 + scope), random,
                                                      WriterKind::AppKey, scope, folder.folder_id);
    // The owner's device registers the key, so later links by it are judged by scope and not
    // turned away as coming from an unknown writer.
    folder.membership(folder.owner_device, RegisterWriter{writer.cert});
    return writer;
  }
  // Builds a link that follows the present anchor but doesn't append it, so several can be made
  // for the same position. With the anchor at n, the payload is made for seq n + 1. Once the
  // folder's state advances, links built earlier no longer fit. Passing kind 9 makes an append
  // link from the same sort of payload.
  LinkWithPayload content(const testing::TestWriter& writer, std::uint8_t kind = 1) {
    return make_link(folder.state, writer, kind,
                     testing::make_content_payload(folder.ring, folder.state.anchor_seq + 1, random));
  }
};

// Several rows break two rules at once, and the expected error tells which check runs first.
// Swapping checks in apply_link can thus fail this test even if the same links are still refused.
TEST(ApplyLink, RefusesEachBrokenRuleInOrderAndLeavesTheStateAsItWas) {
  RulesFixture f;
  testing::TestFolder& folder = f.folder;
  const FolderState before = folder.state;
  const testing::TestWriter& owner = folder.owner_device;
  const testing::TestWriter& alice = f.shared.alice_device;
  const LinkWithPayload good = f.content(owner);
  // Signs again with the owner's seed after the edit, so the signature holds and the edited field
  // decides the outcome.
  auto edited = [&](std::function<void(Change&)> edit) { return resigned(good, owner.seed, edit); };
  // Alice may not remove members, so this link would fail on her role even with a good signature.
  // Expecting the signature error pins that the signature is checked before the role.
  LinkWithPayload bad_signature = membership_link(before, alice, RemoveMember{f.shared.bob.user_id});
  bad_signature.link.signature[0] ^= 1;
  LinkWithPayload flipped = good;
  (*flipped.payload)[40] ^= 1;
  // The signed change still holds the payload's hash; just the payload itself is gone. A
  // membership link can't be applied that way, while content and append links can, as a later test
  // shows.
  LinkWithPayload membership_without_payload = membership_link(before, owner, RemoveMember{f.shared.bob.user_id});
  membership_without_payload.payload.reset();
  // A well-formed removal, used below in a link whose change has kind 5. Both parts are valid
  // alone, and the refusal comes from comparing the kind in the change with the kind in the
  // payload.
  const Bytes remove_bob = membership_payload(RemoveMember{f.shared.bob.user_id});
  // The link is made over these very bytes, so the payload hash matches and the error comes from
  // decoding them.
  const Bytes not_membership = {0, 0, 0, 30, 1};

  struct Case {
    const char* what;
    LinkWithPayload link;
    CoreError error;
  };
  // With the anchor at n, the good link has seq n + 1; the skipped row carries n + 2 and the
  // repeated row n, and both get the same tag. The row for Alice's scope-3 key expects the role
  // error, because the account's role is judged before the scope of the writer.
  const Case cases[] = {
      {"a second genesis", edited([](Change& c) { c.kind = 0; }), CoreError::chain_broken("genesis")},
      {"another folder", edited([](Change& c) { c.folder_id[0] ^= 1; }), CoreError::chain_broken("folder")},
      {"seq skipped", edited([](Change& c) { ++c.seq; }), CoreError::chain_broken("seq")},
      {"seq repeated", edited([](Change& c) { --c.seq; }), CoreError::chain_broken("seq")},
      {"previous hash of an older link", edited([&](Change& c) { c.prev_hash = link_hash(folder.genesis.link); }),
       CoreError::chain_broken("prev_hash")},
      {"a bad signature comes before the role", bad_signature, CoreError::bad_signature()},
      {"old generation", edited([](Change& c) { c.generation = 0; }), CoreError::chain_broken("generation")},
      {"a flipped payload byte", flipped, CoreError::chain_broken("payload-hash")},
      {"a writer member removes a member", membership_link(before, alice, RemoveMember{f.shared.bob.user_id}),
       CoreError::not_allowed("role")},
      {"a writer member rotates the key", make_link(before, alice, 4, std::nullopt), CoreError::not_allowed("role")},
      {"a scope-3 writer of a writer member removes a member: role before scope",
       membership_link(before, f.alice_app, RemoveMember{f.shared.bob.user_id}), CoreError::not_allowed("role")},
      {"content by a scope-3 writer", f.content(f.app[1]), CoreError::not_allowed("scope")},
      {"append by a scope-4 writer", f.content(f.app[2], 9), CoreError::not_allowed("scope")},
      {"membership by a scope-2 writer", membership_link(before, f.app[0], RemoveMember{f.shared.bob.user_id}),
       CoreError::not_allowed("scope")},
      {"membership link without payload", membership_without_payload, CoreError::chain_broken("payload")},
      {"payload of another kind", make_link(before, owner, 5, remove_bob), CoreError::chain_broken("kind")},
      {"payload that is no membership payload", make_link(before, owner, 3, not_membership), CoreError::malformed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(apply(before, c.link, folder.keys_of()), c.error)) << c.what;
    EXPECT_EQ(folder.state, before) << c.what;
  }
}

// The link is valid for the folder's real state. Each copy of that state changes one fact about
// its author and leaves the anchor alone, so the link gets past the sequence checks and fails on
// that fact.
TEST(ApplyLink, RefusesWritersThatTheStateNoLongerBacks) {
  RulesFixture f;
  const testing::TestWriter& owner = f.folder.owner_device;
  const LinkWithPayload link = f.content(owner);
  FolderState limited = f.folder.state;
  limited.writers.at({owner.user_id, owner.writer_id}).folder_id = id_of(0xee);
  FolderState not_member = f.folder.state;
  // The writer's entry stays in place. A registered writer is not enough: its account must still
  // be a member when the link is applied.
  not_member.members.erase(owner.user_id);
  FolderState viewer = f.folder.state;
  // The device keeps its entry and its scope, so the refusal comes from the current role of the
  // account.
  viewer.members.at(owner.user_id) = Role::Viewer;
  EXPECT_TRUE(fails_with(apply(limited, link, f.folder.keys_of()), CoreError::not_allowed("folder")));
  EXPECT_TRUE(fails_with(apply(not_member, link, f.folder.keys_of()), CoreError::not_allowed("member")));
  EXPECT_TRUE(fails_with(apply(viewer, link, f.folder.keys_of()), CoreError::not_allowed("role")));
}

// All links are built for the same anchor and applied to the same earlier state, each on its own.
// Comparing the whole state, and not just the anchor, catches a content or append link that
// touches members, writers or keys.
TEST(ApplyLink, ContentAndAppendLinksAdvanceTheAnchorOnly) {
  RulesFixture f;
  const FolderState before = f.folder.state;
  struct Case {
    const char* what;
    LinkWithPayload link;
  };
  // Two rows come without payload and are still accepted, so a reader can follow the chain past
  // content or append links whose payload it doesn't hold.
  const Case cases[] = {
      {"content by the owner", f.content(f.folder.owner_device)},
      {"content by a writer member", f.content(f.shared.alice_device)},
      {"content by a scope-2 app key", f.content(f.app[0])},
      {"content without payload", make_link(before, f.shared.alice_device, 1, std::nullopt)},
      {"append by a scope-3 app key", f.content(f.app[1], 9)},
      {"append without payload", make_link(before, f.app[1], 9, std::nullopt)},
  };
  for (const auto& c : cases) {
    auto next = apply(before, c.link, f.folder.keys_of());
    ASSERT_TRUE(next) << c.what << ": " << next.error();
    FolderState expected = before;
    expected.anchor_seq = before.anchor_seq + 1;
    expected.anchor_hash = link_hash(c.link.link);
    EXPECT_EQ(*next, expected) << c.what;
  }
  // The same link twice: the second time it no longer follows the anchor.
  auto once = apply(before, cases[0].link, f.folder.keys_of());
  // If the anchor was n, it is now n + 1 and the next link must have seq n + 2. The same link
  // still carries n + 1, so it is refused on seq before its previous hash matters.
  ASSERT_TRUE(once);
  EXPECT_TRUE(fails_with(apply(*once, cases[0].link, f.folder.keys_of()), CoreError::chain_broken("seq")));
}

// Runs each link through both entry points and expects the same outcome. The in-place form has no
// untouched copy to fall back on, so it must finish its checks before changing the state, or undo
// what it did.
TEST(ApplyLinkInPlace, AppliesLikeApplyLinkAndARefusedLinkChangesNothing) {
  RulesFixture f;
  testing::TestFolder& folder = f.folder;
  SeededRandom& random = f.random;
  const FolderState before = folder.state;
  const testing::TestWriter& owner = folder.owner_device;
  const testing::TestWriter& alice = f.shared.alice_device;
  const testing::TestWriter laptop = testing::make_writer(f.shared.alice, 0xd3, random);
  NewGeneration missing_grant = folder.rotate(random);
  // A rotation has to hand the new key to the members, so dropping one grant makes the payload
  // incomplete. It still decodes and is properly signed, which means the refusal comes late, from
  // the membership rule.
  missing_grant.grants.pop_back();
  LinkWithPayload bad_signature = f.content(owner);
  bad_signature.link.signature[0] ^= 1;
  LinkWithPayload flipped = f.content(owner);
  (*flipped.payload)[40] ^= 1;
  // The laptop has no entry among the writers here, just a mark as revoked. That mark alone must
  // stop it from registering itself again.
  FolderState revoked = before;
  revoked.revoked_writers.insert({laptop.user_id, laptop.writer_id});

  struct Case {
    const char* what;
    FolderState state;
    LinkWithPayload link;
    std::optional<CoreError> error;
  };
  // An empty error means the link must be accepted. Most refusals are chosen from late checks,
  // such as an existing member, a missing grant or the last owner device: there the signature and
  // hash have passed, and a change applied too early would show in the state.
  const Case cases[] = {
      {"content", before, f.content(alice), {}},
      {"a new writer registers itself", before, membership_link(before, laptop, RegisterWriter{laptop.cert}), {}},
      {"a member is removed", before, membership_link(before, owner, RemoveMember{f.shared.bob.user_id}), {}},
      {"a bad signature", before, bad_signature, CoreError::bad_signature()},
      {"a flipped payload byte", before, flipped, CoreError::chain_broken("payload-hash")},
      {"a member added twice", before,
       membership_link(before, owner, folder.add_member(f.shared.alice, Role::Viewer, random)),
       CoreError::not_allowed("member-exists")},
      {"a rotation that leaves a member out", before, membership_link(before, owner, missing_grant),
       CoreError::not_allowed("grant-missing")},
      {"a writer registered twice", before, membership_link(before, owner, RegisterWriter{f.app[0].cert}),
       CoreError::not_allowed("writer-exists")},
      {"the owner's last device revoked", before,
       membership_link(before, owner, RevokeWriter{owner.user_id, owner.writer_id}),
       CoreError::not_allowed("last-owner-writer")},
      {"a revoked device registers itself", revoked, membership_link(revoked, laptop, RegisterWriter{laptop.cert}),
       CoreError::not_allowed("writer-revoked")},
  };
  for (const auto& c : cases) {
    // The in-place call works on this copy, and c.state stays as the reference for both the
    // refused and the accepted rows.
    FolderState state = c.state;
    auto copied = apply(c.state, c.link, folder.keys_of());
    auto in_place = apply_link_in_place(state, c.link.link, ByteView(*c.link.payload), folder.keys_of());
    if (c.error) {
      EXPECT_TRUE(fails_with(copied, *c.error)) << c.what;
      EXPECT_TRUE(fails_with(in_place, *c.error)) << c.what;
      EXPECT_EQ(state, c.state) << c.what;
      continue;
    }
    ASSERT_TRUE(copied) << c.what << ": " << copied.error();
    ASSERT_TRUE(in_place) << c.what << ": " << in_place.error();
    EXPECT_EQ(state, *copied) << c.what;
    EXPECT_EQ(state.anchor_seq, c.state.anchor_seq + 1) << c.what;
  }
}

// A signature checked ahead is bound to one link, signature bytes included, and to one public key.
// A result that doesn't cover the link at hand isn't an error in itself: the signature is then
// checked in the usual way, and that decides.
TEST(CheckedSignature, SparesTheCheckOnlyForItsOwnLinkAndKey) {
  RulesFixture f;
  const testing::TestFolder& folder = f.folder;
  const FolderState& state = folder.state;
  const testing::TestWriter& owner = folder.owner_device;
  const testing::TestWriter& alice = f.shared.alice_device;
  const ByteArray<32> owner_key = owner.cert.public_key;
  const LinkWithPayload good = f.content(owner);
  LinkWithPayload forged = good;
  forged.link.signature[0] ^= 1;
  const LinkWithPayload by_alice = f.content(alice);

  // A signature that doesn't verify under the given key yields no result at all, so holding one
  // means the check succeeded.
  EXPECT_FALSE(check_signature_ahead(forged.link, owner_key));
  EXPECT_FALSE(check_signature_ahead(good.link, alice.cert.public_key));
  const auto checked = check_signature_ahead(good.link, owner_key);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->covers(good.link, owner_key));
  EXPECT_FALSE(checked->covers(forged.link, owner_key));
  EXPECT_FALSE(checked->covers(good.link, alice.cert.public_key));

  const auto alice_checked = check_signature_ahead(by_alice.link, alice.cert.public_key);
  ASSERT_TRUE(alice_checked);
  // link and checked refer to locals of this test, which must therefore outlive the table.
  struct Case {
    const char* what;
    FolderState state;
    const LinkWithPayload& link;
    const CheckedSignature* checked;
    std::optional<CoreError> error;
  };
  // The owner's device under another key than the one checked ahead.
  FolderState rekeyed = state;
  // The link is truly signed by the owner's device, but this state gives that device Alice's key.
  // The result covers the owner's key and so doesn't apply; the normal check under Alice's key
  // then fails. The key in the state decides, not the one used ahead.
  rekeyed.writers.at({owner.user_id, owner.writer_id}).ed25519 = alice.cert.public_key;
  const Case cases[] = {
      {"its own link and key", state, good, &*checked, {}},
      {"another link", state, forged, &*checked, CoreError::bad_signature()},
      {"a link of another writer", state, forged, &*alice_checked, CoreError::bad_signature()},
      {"the state names another key", rekeyed, good, &*checked, CoreError::bad_signature()},
  };
  for (const auto& c : cases) {
    auto next = apply_link(c.state, c.link.link, ByteView(*c.link.payload), folder.keys_of(), c.checked);
    if (c.error) {
      EXPECT_TRUE(fails_with(next, *c.error)) << c.what;
    } else {
      // The plain apply gets no result checked ahead, so equality shows that sparing the check
      // leaves the new state the same.
      EXPECT_EQ(next, apply(c.state, c.link, folder.keys_of())) << c.what;
    }
  }

  // Replay uses what was checked ahead, with the same outcome.
  auto start = apply_genesis(folder.genesis.link, *folder.genesis.payload);
  ASSERT_TRUE(start);
  // A copy, because checked is filled in below and the folder is const here. The genesis link
  // isn't among these; replay starts from the state it produced.
  std::vector<LinkWithPayload> links = folder.links;
  for (LinkWithPayload& link : links) {
    const auto& writers = folder.state.writers;
    auto entry = writers.find({link.link.change.author, link.link.change.writer});
    // The key is looked up in the final state, which is merely a good guess for the key in force
    // at that link. A writer that is missing there leaves checked empty, and replay then verifies
    // the signature itself.
    if (entry != writers.end()) link.checked = check_signature_ahead(link.link, entry->second.ed25519);
  }
  EXPECT_EQ(replay_links(*start, links, folder.keys_of()), folder.state);
}

// The payload part of a result is bound to the place in memory as well as to the link: an equal
// copy at another address isn't covered. Comparing content would cost about as much as the check
// it saves, so the caller must keep the hashed bytes alive and unchanged until the link is
// applied.
TEST(CheckedSignature, SparesThePayloadHashOnlyForTheBytesItHashed) {
  RulesFixture f;
  const testing::TestFolder& folder = f.folder;
  const FolderState& state = folder.state;
  const ByteArray<32> owner_key = folder.owner_device.cert.public_key;
  const LinkWithPayload good = f.content(folder.owner_device);
  const ByteView payload(*good.payload);
  Bytes flipped = *good.payload;
  flipped[flipped.size() / 2] ^= 1;
  const Bytes same_elsewhere = *good.payload;

  const auto checked = check_signature_ahead(good.link, owner_key, payload);
  // The signature is good, so a result comes back even though the payload doesn't match. It
  // vouches for the signature only, and covers_payload stays false for these bytes.
  const auto unhashed = check_signature_ahead(good.link, owner_key, ByteView(flipped));
  const auto signature_only = check_signature_ahead(good.link, owner_key);
  ASSERT_TRUE(checked && unhashed && signature_only);
  EXPECT_TRUE(checked->covers_payload(good.link, payload));
  EXPECT_FALSE(checked->covers_payload(good.link, ByteView(same_elsewhere))) << "only the bytes it hashed";
  EXPECT_FALSE(unhashed->covers_payload(good.link, ByteView(flipped))) << "bytes that do not hash";
  EXPECT_FALSE(signature_only->covers_payload(good.link, payload));

  struct Case {
    const char* what;
    ByteView payload;
    const CheckedSignature* checked;
    std::optional<CoreError> error;
  };
  // Where the payload isn't covered, the hash is computed again. That is why the equal copy is
  // accepted although covers_payload refused it, and why the flipped bytes fail with either
  // result.
  const Case cases[] = {
      {"the bytes it hashed", payload, &*checked, {}},
      {"the same bytes elsewhere", ByteView(same_elsewhere), &*checked, {}},
      {"other bytes", ByteView(flipped), &*checked, CoreError::chain_broken("payload-hash")},
      {"bytes found not to hash", ByteView(flipped), &*unhashed, CoreError::chain_broken("payload-hash")},
      {"no payload checked ahead", payload, &*signature_only, {}},
  };
  for (const auto& c : cases) {
    auto next = apply_link(state, good.link, c.payload, folder.keys_of(), c.checked);
    if (c.error) {
      EXPECT_TRUE(fails_with(next, *c.error)) << c.what;
    } else {
      EXPECT_EQ(next, apply(state, good, folder.keys_of())) << c.what;
    }
  }
}

// The laptop isn't in the state yet and signs the link that registers it. The key to verify that
// link can't come from the writers, so it comes from the certificate in the payload, which Alice's
// pinned account key must have signed.
TEST(SelfRegistration, AMemberRegistersItsOwnNewDevice) {
  RulesFixture f;
  const testing::TestWriter laptop = testing::make_writer(f.shared.alice, 0xd3, f.random);
  const LinkWithPayload link = membership_link(f.folder.state, laptop, RegisterWriter{laptop.cert});
  auto next = apply(f.folder.state, link, f.folder.keys_of());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->writers.at({f.shared.alice.user_id, id_of(0xd3)}),
            (WriterEntry{std::nullopt, 1, laptop.cert.public_key}));
  EXPECT_EQ(next->writers.size(), f.folder.state.writers.size() + 1);
  EXPECT_EQ(next->anchor_hash, link_hash(link.link));
}

// For an unknown writer, anything other than a readable registration of that same writer ends in
// the writer error. Only then do the rules on payload hash, membership, role, pinned keys,
// certificate and generation get their turn, each with its own tag.
TEST(SelfRegistration, RefusesEachBrokenRuleWithItsKindAndTag) {
  RulesFixture f;
  testing::TestFolder& folder = f.folder;
  const FolderState& state = folder.state;
  SeededRandom& random = f.random;
  const testing::TestAccount& alice = f.shared.alice;
  const testing::TestWriter laptop = testing::make_writer(alice, 0xd3, random);
  const testing::TestWriter bob_device = testing::make_writer(f.shared.bob, 0xd4, random);
  const testing::TestAccount carol = testing::make_account(0x04, random);
  const testing::TestWriter carol_device = testing::make_writer(carol, 0xd5, random);
  // Same writer id as the laptop, with scope 1 and the right folder, so the kind of the
  // certificate is the one thing that rules it out. An app key has to be registered by a writer
  // the folder already knows.
  const testing::TestWriter app = testing::make_writer(alice, 0xd3, random, WriterKind::AppKey, 1, folder.folder_id);
  const LinkWithPayload good = membership_link(state, laptop, RegisterWriter{laptop.cert});
  // A genuine certificate of Alice's for writer 0xd6, sent in a link by 0xd3. A device may
  // register itself this way, but not another one.
  const RegisterWriter other_device{testing::make_writer(alice, 0xd6, random).cert};
  // A second account made from id byte 0x02, with fresh keys. Its certificate gets as far as the
  // signature check, which uses the keys pinned for Alice and therefore fails.
  const testing::TestAccount forger = testing::make_account(0x02, random);
  const RegisterWriter forged{testing::make_writer(forger, 0xd3, random).cert};
  LinkWithPayload flipped = good;
  // The changed last byte still leaves a registration that names the laptop, so this row gets to
  // the payload hash, unlike the bytes that don't decode.
  flipped.payload->back() ^= 1;
  LinkWithPayload without_payload = good;
  without_payload.payload.reset();
  const Bytes garbage = {1, 2, 3};

  FolderState revoked = state;
  revoked.revoked_writers.insert({alice.user_id, id_of(0xd3)});
  // Only the generation moves, from 1 to 2; the anchor stays. The link made for the old state
  // therefore still fits in sequence and fails on its generation.
  FolderState rotated = state;
  rotated.generation = 2;
  auto keys_without_alice = [&](const ByteArray<16>& user) -> std::optional<AccountPublicKeys> {
    if (user == alice.user_id) return std::nullopt;
    return folder.keys_of()(user);
  };
  // Changes one byte of the keys the lookup returns, so their hash no longer equals the pin in the
  // state. The guard leaves an unknown user unknown.
  auto keys_altered = [&](const ByteArray<16>& user) -> std::optional<AccountPublicKeys> {
    auto keys = folder.keys_of()(user);
    if (keys) keys->x25519_public[0] ^= 1;
    return keys;
  };

  struct Case {
    const char* what;
    FolderState state;
    LinkWithPayload link;
    KeysOf keys_of;
    CoreError error;
  };
  const Case cases[] = {
      {"content by an unregistered writer", state, make_link(state, laptop, 1, std::nullopt), folder.keys_of(),
       CoreError::not_allowed("writer")},
      {"removal by an unregistered writer", state, membership_link(state, laptop, RemoveMember{f.shared.bob.user_id}),
       folder.keys_of(), CoreError::not_allowed("writer")},
      {"registration without payload", state, without_payload, folder.keys_of(), CoreError::not_allowed("writer")},
      {"payload that does not decode", state, make_link(state, laptop, 6, garbage), folder.keys_of(),
       CoreError::not_allowed("writer")},
      {"payload of another kind", state,
       make_link(state, laptop, 6, membership_payload(RemoveMember{f.shared.bob.user_id})), folder.keys_of(),
       CoreError::not_allowed("writer")},
      {"certificate of another device", state, membership_link(state, laptop, other_device), folder.keys_of(),
       CoreError::not_allowed("writer")},
      {"a flipped payload byte", state, flipped, folder.keys_of(), CoreError::chain_broken("payload-hash")},
      {"not a member", state, membership_link(state, carol_device, RegisterWriter{carol_device.cert}), folder.keys_of(),
       CoreError::not_allowed("member")},
      {"a viewer", state, membership_link(state, bob_device, RegisterWriter{bob_device.cert}), folder.keys_of(),
       CoreError::not_allowed("viewer-writer")},
      {"no account keys known", state, good, keys_without_alice, CoreError::not_allowed("account")},
      {"account keys that do not match the pin", state, good, keys_altered, CoreError::not_allowed("account-keys")},
      {"certificate signed by another account", state, membership_link(state, laptop, forged), folder.keys_of(),
       CoreError::bad_signature()},
      {"an app-key certificate", state, membership_link(state, app, RegisterWriter{app.cert}), folder.keys_of(),
       CoreError::not_allowed("self-register-kind")},
      {"signed by another key than the certificate's", state, resigned(good, carol_device.seed, [](Change&) {}),
       folder.keys_of(), CoreError::bad_signature()},
      {"old generation", rotated, membership_link(state, laptop, RegisterWriter{laptop.cert}), folder.keys_of(),
       CoreError::chain_broken("generation")},
      {"a revoked device", revoked, good, folder.keys_of(), CoreError::not_allowed("writer-revoked")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(apply(c.state, c.link, c.keys_of), c.error)) << c.what;
  }
}

// Replaying the links from the genesis state must give exactly the state the fixture reached while
// building them, one link at a time.
TEST(ReplayLinks, ReplaysToTheSameStateAndStopsAtTheFirstBadLink) {
  RulesFixture f;
  const testing::TestFolder& folder = f.folder;
  auto start = apply_genesis(folder.genesis.link, *folder.genesis.payload);
  ASSERT_TRUE(start) << start.error();
  auto replayed = replay_links(*start, folder.links, folder.keys_of());
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(*replayed, folder.state);

  // The damaged link sits in the middle, with a good one before it and another after it, so the
  // error has to come from stopping at the second link.
  std::vector<LinkWithPayload> three(folder.links.begin(), folder.links.begin() + 3);
  three[1].link.signature[5] ^= 1;
  EXPECT_TRUE(fails_with(replay_links(*start, three, folder.keys_of()), CoreError::bad_signature()));
  // Signing again also replaces the damaged signature, so the link now passes that check and fails
  // because it claims generation 3 in a chain still at 1. The link after it isn't reached.
  three[1] = resigned(three[1], folder.owner_device.seed, [](Change& c) { c.generation = 3; });
  EXPECT_TRUE(fails_with(replay_links(*start, three, folder.keys_of()), CoreError::chain_broken("generation")));
}

// Keys from a lookup are accepted only if they name the user asked for and hash to the pin. The
// tag tells the two apart: account when no usable answer came, account-keys when the answer
// doesn't match the pin.
TEST(PinnedAccountKeys, AcceptsOnlyKeysThatHashToThePin) {
  SeededRandom random(34);
  const testing::TestFolder folder = testing::new_test_folder(random);
  const AccountPublicKeys owner = folder.owner.keys;
  const ByteArray<16> user = owner.user_id;
  // Gives the same answer whichever user is asked for, which lets a row return the keys of
  // somebody else.
  auto answering = [](std::optional<AccountPublicKeys> answer) -> KeysOf {
    return [answer](const ByteArray<16>&) { return answer; };
  };
  AccountPublicKeys altered = owner;
  altered.ed25519_public[3] ^= 1;
  // Changing the id would change the hash too, yet the expected tag is account, so the id is
  // compared before the hash.
  AccountPublicKeys other_user = owner;
  other_user.user_id = id_of(0x09);
  // With no pin for the user, even the right keys are refused; a missing pin isn't taken as
  // permission to trust the first answer.
  std::map<ByteArray<16>, ByteArray<32>> unpinned;

  const auto& pins = folder.state.member_keys;
  auto ok = pinned_account_keys(pins, answering(owner), user);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, owner);
  EXPECT_TRUE(fails_with(pinned_account_keys(pins, answering(std::nullopt), user), CoreError::not_allowed("account")));
  // An empty lookup function counts as knowing no keys, so it has to be tested before it is
  // called.
  EXPECT_TRUE(fails_with(pinned_account_keys(pins, KeysOf(), user), CoreError::not_allowed("account")));
  EXPECT_TRUE(fails_with(pinned_account_keys(pins, answering(other_user), user), CoreError::not_allowed("account")));
  EXPECT_TRUE(fails_with(pinned_account_keys(pins, answering(altered), user), CoreError::not_allowed("account-keys")));
  EXPECT_TRUE(
      fails_with(pinned_account_keys(unpinned, answering(owner), user), CoreError::not_allowed("account-keys")));
}

// The check works on the sealed bytes alone. One changed byte in the middle is enough to refuse
// the ring, before any attempt to open it.
TEST(CheckRingHash, RefusesARingWithOneByteChanged) {
  SeededRandom random(35);
  const testing::TestFolder folder = testing::new_test_folder(random);
  EXPECT_TRUE(check_ring_hash(folder.state, folder.sealed_ring));
  Bytes changed = folder.sealed_ring;
  changed[changed.size() / 2] ^= 1;
  EXPECT_TRUE(fails_with(check_ring_hash(folder.state, changed), CoreError::chain_broken("ring")));
}

}  // namespace
}  // namespace lockwren::core::link_rules_test
