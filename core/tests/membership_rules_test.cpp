// Membership change rules: what each payload may do to a folder state and how
// it changes it, on a shared folder with an owner, a writer member (alice)
// and a viewer (bob).
#include <lockwren/core/membership_rules.hpp>

#include <gtest/gtest.h>

#include <limits>

#include "chain_fixture.hpp"
#include "core_result.hpp"

namespace lockwren::core::membership_rules_test {
namespace {

using testing::fails_with;
using testing::id_of;

// Drives the membership rules by applying one payload at a time to a folder state and checking
// either the new state or the exact refusal. The run helpers work on a copy, so the fixture's
// state stays put and many cases can start from it; a refused payload must also leave that copy
// equal to the input. Tests that need a later state call folder.membership, which does advance the
// fixture. Most broken payloads are signed again after the edit, so the rule under test is the one
// that refuses them.
struct Fixture {
  SeededRandom random{41};
  testing::SharedFolder shared = testing::new_shared_folder(random);
  // Refers into shared, so shared has to be declared first. A copied Fixture would still point at
  // the original's folder.
  testing::TestFolder& folder = shared.folder;
  testing::TestAccount carol = testing::make_account(0x04, random);  // not a member
  ByteArray<16> owner = folder.owner.user_id;
  ByteArray<16> alice = shared.alice.user_id;
  ByteArray<16> bob = shared.bob.user_id;

  // Puts carol in the directory although she is no member. Her keys can be looked up, so a refusal
  // about her comes from the membership rules and not from an unknown account.
  Fixture() { folder.directory[carol.user_id] = carol.keys; }

  // Applies payload as author with the author's role in the state.
  CoreResult<FolderState> run(const ByteArray<16>& author, const MembershipPayload& payload, const FolderState& state,
                              const KeysOf& keys_of) {
    FolderState copy = state;
    // The role is read from the state passed in, so the author must be a member there; at() throws
    // for anyone else.
    auto applied = apply_membership(copy, author, state.members.at(author), payload, keys_of);
    if (!applied) {
      // A refusal changes nothing: apply_link works on the state in place.
      EXPECT_EQ(copy, state) << "refused with " << applied.error();
      return tl::unexpected(applied.error());
    }
    return copy;
  }
  CoreResult<FolderState> run(const ByteArray<16>& author, const MembershipPayload& payload) {
    return run(author, payload, folder.state, folder.keys_of());
  }

  // A grant by sharer, edited after the fact and signed again.
  ShareGrant grant(
      const testing::TestAccount& sharer, const AccountPublicKeys& recipient,
      std::function<void(ShareGrant&)> edit = [](ShareGrant&) {}) {
    // Uses the ring's current key, so a grant made after rotate() belongs to the next generation
    // even while folder.state is still at the old one.
    ShareGrant g = testing::make_grant(sharer, recipient, folder.folder_id, current_folder_key(folder.ring),
                                       folder.state, random);
    edit(g);
    // Signing comes after the edit: the signature covers the altered fields, and the edited field
    // is the only thing wrong with the grant.
    g.signature = sign(sharer.secret.signing_seed(), share_grant_payload(g));
    return g;
  }
};

TEST(AddMember, AddsTheMemberWithItsRoleAndPinnedKeysHash) {
  Fixture f;
  // add_member only builds the payload; folder.state keeps its old member count, which the size
  // comparison below depends on.
  auto next = f.run(f.owner, f.folder.add_member(f.carol, Role::Viewer, f.random));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->members.at(f.carol.user_id), Role::Viewer);
  // The hash pinned here is what later changes compare a member's looked-up keys with.
  EXPECT_EQ(next->member_keys.at(f.carol.user_id), account_keys_hash(f.carol.keys));
  EXPECT_EQ(next->members.size(), f.folder.state.members.size() + 1);
  // Joining brings no writer along. Devices enter the state separately, through RegisterWriter.
  EXPECT_EQ(next->writers, f.folder.state.writers);
}

TEST(AddMember, RefusesEachBrokenRuleWithItsTag) {
  Fixture f;
  const AccountPublicKeys carol = f.carol.keys;
  // Fills in carol's id and the right keys hash, so a case varies just the grant, the role or the
  // key lookup.
  auto add = [&](ShareGrant grant, Role role = Role::Viewer) {
    return AddMember{carol.user_id, role, std::move(grant), account_keys_hash(carol)};
  };
  const testing::TestAccount& owner = f.folder.owner;
  ShareGrant bad_signature = f.grant(owner, carol);
  bad_signature.signature[1] ^= 1;
  // Alters the answer for the owner alone. The looked-up keys then no longer match the hash pinned
  // in the state, which is a different refusal from finding no keys, as knows_nobody provokes.
  auto owner_keys_altered = [&](const ByteArray<16>& user) -> std::optional<AccountPublicKeys> {
    auto keys = f.folder.keys_of()(user);
    if (keys && user == f.owner) keys->ed25519_public[0] ^= 1;
    return keys;
  };
  auto knows_nobody = [](const ByteArray<16>&) -> std::optional<AccountPublicKeys> { return std::nullopt; };
  struct Case {
    const char* what;
    AddMember payload;
    KeysOf keys_of;
    CoreError error;
  };
  // The fixture's folder is at generation 1, so a grant edited to 2 is refused. The grant by alice
  // carries her own valid signature and still fails, because the sharer has to be the author of
  // the change.
  const Case cases[] = {
      {"role owner", add(f.grant(owner, carol), Role::Owner), f.folder.keys_of(), CoreError::not_allowed("owner-role")},
      {"already a member", AddMember{f.alice, Role::Viewer, f.grant(owner, f.shared.alice.keys), {}},
       f.folder.keys_of(), CoreError::not_allowed("member-exists")},
      {"owner keys with one changed byte", add(f.grant(owner, carol)), owner_keys_altered,
       CoreError::not_allowed("account-keys")},
      {"no owner keys", add(f.grant(owner, carol)), knows_nobody, CoreError::not_allowed("account")},
      {"grant for another folder", add(f.grant(owner, carol, [](ShareGrant& g) { g.folder_id[0] ^= 1; })),
       f.folder.keys_of(), CoreError::not_allowed("grant-folder")},
      {"grant for another recipient", add(f.grant(owner, f.shared.bob.keys)), f.folder.keys_of(),
       CoreError::not_allowed("recipient")},
      {"grant by another sharer", add(f.grant(f.shared.alice, carol)), f.folder.keys_of(),
       CoreError::not_allowed("sharer")},
      {"grant of another generation", add(f.grant(owner, carol, [](ShareGrant& g) { g.generation = 2; })),
       f.folder.keys_of(), CoreError::not_allowed("grant-generation")},
      {"grant with a bad signature", add(bad_signature), f.folder.keys_of(), CoreError::bad_signature()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(f.run(f.owner, c.payload, f.folder.state, c.keys_of), c.error)) << c.what;
  }
}

TEST(AddMember, AGrantOfThePreviousGenerationIsRefused) {
  Fixture f;
  // Has to be made before the rotation, since the helper takes the ring's current key. Afterwards
  // the state is at 2 and this correctly signed grant is still at 1.
  const ShareGrant old_grant = f.grant(f.folder.owner, f.carol.keys);
  f.folder.membership(f.folder.owner_device, f.folder.rotate(f.random));
  ASSERT_EQ(f.folder.state.generation, 2u);
  EXPECT_TRUE(
      fails_with(f.run(f.owner, AddMember{f.carol.user_id, Role::Writer, old_grant, account_keys_hash(f.carol.keys)}),
                 CoreError::not_allowed("grant-generation")));
}

TEST(RemoveMember, RemovesTheMemberItsPinAndItsWritersWithoutRevokingThem) {
  Fixture f;
  const testing::TestWriter laptop = testing::make_writer(f.shared.alice, 0xd3, f.random);
  // The new laptop is itself the author of the link that registers it. Alice then has two device
  // writers, her original one and this one.
  f.folder.membership(laptop, RegisterWriter{laptop.cert});
  ASSERT_EQ(count_device_writers(f.folder.state, f.alice), 2u);
  auto next = f.run(f.owner, RemoveMember{f.alice});
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->members.contains(f.alice));
  EXPECT_FALSE(next->member_keys.contains(f.alice));
  EXPECT_EQ(count_device_writers(*next, f.alice), 0u);
  EXPECT_EQ(next->writers.size(), f.folder.state.writers.size() - 2);
  // Removal drops writers without recording them as revoked, unlike RevokeWriter. The distinction
  // matters because an id in revoked_writers can't be registered again.
  EXPECT_EQ(next->revoked_writers, f.folder.state.revoked_writers);

  // The owner can't be removed, even as the author of the change. Someone who never joined gets a
  // different tag.
  EXPECT_TRUE(fails_with(f.run(f.owner, RemoveMember{f.owner}), CoreError::not_allowed("owner")));
  EXPECT_TRUE(fails_with(f.run(f.owner, RemoveMember{f.carol.user_id}), CoreError::not_allowed("member")));
}

TEST(NewGeneration, MovesToTheNextGenerationWithAGrantForEveryMember) {
  Fixture f;
  // rotate() advances the fixture's ring and sealed ring but leaves folder.state at generation 1.
  // That is why the payload can still be applied below, and why the new state is compared with the
  // ring.
  const NewGeneration rotation = f.folder.rotate(f.random);
  auto next = f.run(f.owner, rotation);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->generation, 2u);
  EXPECT_EQ(next->append_key, f.folder.ring.appends.back().public_key);
  // The state holds only a hash of the sealed ring, so a ring obtained elsewhere can be checked
  // against it.
  EXPECT_EQ(next->ring_hash, primitives::blake3(f.folder.sealed_ring));
  EXPECT_TRUE(check_ring_hash(*next, f.folder.sealed_ring));
  EXPECT_EQ(next->members, f.folder.state.members);
}

TEST(NewGeneration, RefusesEachBrokenRuleWithItsKindAndTag) {
  Fixture f;
  const NewGeneration good = f.folder.rotate(f.random);
  // Read after rotate(), so this is the key of generation 2. Taken earlier, it would give grants
  // of the old generation and the other cases would fail on that instead.
  const FolderKey next_key = current_folder_key(f.folder.ring);
  const testing::TestAccount& owner = f.folder.owner;
  // Makes a properly signed grant of the new key. The edit runs before signing, so a changed
  // folder or generation is reported under its own tag and not as a bad signature.
  auto grant_of_next = [&](
                           const AccountPublicKeys& to, const testing::TestAccount& sharer,
                           std::function<void(ShareGrant&)> edit = [](ShareGrant&) {}) {
    ShareGrant g = testing::make_grant(sharer, to, f.folder.folder_id, next_key, f.folder.state, f.random);
    edit(g);
    g.signature = sign(sharer.secret.signing_seed(), share_grant_payload(g));
    return g;
  };
  // Starts each case from a fresh copy of the valid payload, so edits never pile up.
  auto with = [&](std::function<void(NewGeneration&)> edit) {
    NewGeneration p = good;
    edit(p);
    return p;
  };
  // At 4,294,967,295 the next generation would wrap to 0 in 32 bits. The matching case offers
  // exactly 0 and must be refused, so a plain generation + 1 comparison is not enough.
  FolderState at_max = f.folder.state;
  at_max.generation = std::numeric_limits<std::uint32_t>::max();
  const AppendKeyCert current_append =
      testing::genesis_payload_for(f.folder).append_cert;  // of the rotated ring: generation 2
  AppendKeyCert old_append = current_append;
  old_append.generation = 1;
  // Signs the certificate again over its payload part, the leading bytes before the signature, so
  // the old generation is its single defect. The view points into a temporary that lives until the
  // end of this statement; don't move the view into a variable of its own.
  old_append.signature = sign(owner.secret.signing_seed(),
                              ByteView(append_key_cert_bytes(old_append)).first(kAppendKeyCertPayloadSize));

  struct Case {
    const char* what;
    FolderState state;
    NewGeneration payload;
    CoreError error;
  };
  // The valid payload holds three grants, and the cases replace slot 0 with one for the owner,
  // slot 1 for alice and slot 2 for bob. Recipients must match the member list exactly: a fourth
  // grant fails as a stranger or a duplicate, and dropping one fails as missing. Generation and
  // append key mismatches are chain_broken, while grant rule violations are not_allowed.
  const Case cases[] = {
      {"from generation 1 to 3", f.folder.state, with([](NewGeneration& p) { p.generation = 3; }),
       CoreError::chain_broken("new-generation")},
      {"past the largest generation", at_max, with([](NewGeneration& p) { p.generation = 0; }),
       CoreError::chain_broken("new-generation")},
      {"a grant for another folder", f.folder.state, with([&](NewGeneration& p) {
         p.grants[0] = grant_of_next(owner.keys, owner, [](ShareGrant& g) { g.folder_id[1] ^= 1; });
       }),
       CoreError::not_allowed("grant-folder")},
      {"a grant by another sharer", f.folder.state,
       with([&](NewGeneration& p) { p.grants[1] = grant_of_next(f.shared.alice.keys, f.shared.alice); }),
       CoreError::not_allowed("sharer")},
      {"a grant of the old generation", f.folder.state, with([&](NewGeneration& p) {
         p.grants[2] = grant_of_next(f.shared.bob.keys, owner, [](ShareGrant& g) { g.generation = 1; });
       }),
       CoreError::not_allowed("grant-generation")},
      {"a grant with a bad signature", f.folder.state, with([](NewGeneration& p) { p.grants[0].signature[0] ^= 1; }),
       CoreError::bad_signature()},
      {"a grant to a former or never member", f.folder.state,
       with([&](NewGeneration& p) { p.grants.push_back(grant_of_next(f.carol.keys, owner)); }),
       CoreError::not_allowed("grant-recipient")},
      {"the same member twice", f.folder.state, with([&](NewGeneration& p) { p.grants.push_back(p.grants[1]); }),
       CoreError::not_allowed("grant-duplicate")},
      {"one member left out", f.folder.state, with([](NewGeneration& p) { p.grants.pop_back(); }),
       CoreError::not_allowed("grant-missing")},
      {"an append key of the old generation", f.folder.state,
       with([&](NewGeneration& p) { p.append_cert = old_append; }), CoreError::chain_broken("append-key-generation")},
      {"an append key certified by someone else", f.folder.state,
       with([](NewGeneration& p) { p.append_cert.signature[2] ^= 1; }), CoreError::bad_signature()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(f.run(f.owner, c.payload, c.state, f.folder.keys_of()), c.error)) << c.what;
  }
}

TEST(NewOwner, HandsOwnershipToAMemberWithADevice) {
  Fixture f;
  auto next = f.run(f.owner, NewOwner{f.alice});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->owner, f.alice);
  EXPECT_EQ(next->members.at(f.alice), Role::Owner);
  // The former owner stays on as a writer member, so the handover leaves one owner and removes
  // nobody.
  EXPECT_EQ(next->members.at(f.owner), Role::Writer);
  // Registered devices are untouched, so the former owner's devices remain writers.
  EXPECT_EQ(next->writers, f.folder.state.writers);

  // Handing over to oneself and to a non-member share one tag. Bob is a member but has no
  // registered writer, and as owner he could sign no links, so he gets a tag of his own.
  EXPECT_TRUE(fails_with(f.run(f.owner, NewOwner{f.owner}), CoreError::not_allowed("new-owner")));
  EXPECT_TRUE(fails_with(f.run(f.owner, NewOwner{f.carol.user_id}), CoreError::not_allowed("new-owner")));
  EXPECT_TRUE(fails_with(f.run(f.owner, NewOwner{f.bob}), CoreError::not_allowed("new-owner-writer")));
}

TEST(RegisterWriter, WhoMayRegisterWhichWriter) {
  Fixture f;
  // A reference, so these draws advance the fixture's generator. A copy would repeat values that
  // the fixture hands out later.
  SeededRandom& random = f.random;
  const testing::TestWriter alice_laptop = testing::make_writer(f.shared.alice, 0xd3, random);
  const testing::TestWriter bob_device = testing::make_writer(f.shared.bob, 0xd4, random);
  const testing::TestWriter carol_device = testing::make_writer(f.carol, 0xd5, random);
  // An app key with scope 2 whose certificate names folder 0xee, so it can't be registered in this
  // one.
  const testing::TestWriter app_elsewhere = testing::make_writer(f.shared.alice, 0xa9, random, WriterKind::AppKey, 2,
                                                                 id_of(0xee));
  // Has alice's id but its own keys. The certificate therefore claims to be hers, passes the
  // checks on who it belongs to and fails only on the signature.
  const testing::TestAccount forger = testing::make_account(0x02, random);
  const testing::TestWriter forged = testing::make_writer(forger, 0xd3, random);
  FolderState revoked = f.folder.state;
  // Written into the state by hand under the pair of user id and writer id that alice_laptop uses.
  // The same certificate that succeeds in the first case must now be refused.
  revoked.revoked_writers.insert({f.alice, id_of(0xd3)});

  struct Case {
    const char* what;
    ByteArray<16> author;
    FolderState state;
    WriterCert cert;
    std::optional<CoreError> error;
  };
  // An empty error means the change is accepted. The owner may register for other members and a
  // writer member just for itself, but the owner's rights do not extend to a viewer's device or to
  // someone outside the folder.
  const Case cases[] = {
      {"a writer member for its own new device", f.alice, f.folder.state, alice_laptop.cert, {}},
      {"the owner for a writer member's device", f.owner, f.folder.state, alice_laptop.cert, {}},
      {"a writer member for another member's device", f.alice, f.folder.state, bob_device.cert,
       CoreError::not_allowed("others-writer")},
      {"the owner for a viewer's device", f.owner, f.folder.state, bob_device.cert,
       CoreError::not_allowed("viewer-writer")},
      {"the owner for a non-member's device", f.owner, f.folder.state, carol_device.cert,
       CoreError::not_allowed("member")},
      {"an app key limited to another folder", f.alice, f.folder.state, app_elsewhere.cert,
       CoreError::not_allowed("cert-folder")},
      {"a certificate signed by another account", f.alice, f.folder.state, forged.cert, CoreError::bad_signature()},
      {"a registered writer", f.alice, f.folder.state, f.shared.alice_device.cert,
       CoreError::not_allowed("writer-exists")},
      {"a revoked writer", f.alice, revoked, alice_laptop.cert, CoreError::not_allowed("writer-revoked")},
  };
  for (const auto& c : cases) {
    auto next = f.run(c.author, RegisterWriter{c.cert}, c.state, f.folder.keys_of());
    if (c.error) {
      EXPECT_TRUE(fails_with(next, *c.error)) << c.what;
      // A refused result holds no state, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(next) << c.what << ": " << next.error();
    // Entries are keyed by user and writer id together, and the stored entry is the one derived
    // from the certificate.
    EXPECT_EQ(next->writers.at({c.cert.user_id, c.cert.writer_id}), writer_entry(c.cert)) << c.what;
  }
}

TEST(RevokeWriter, WhoMayRevokeWhichWriter) {
  Fixture f;
  SeededRandom& random = f.random;
  const testing::TestWriter& owner_device = f.folder.owner_device;
  // Scope 2 keeps this app key out of the device count, so the owner still has a single device in
  // the first snapshot.
  const testing::TestWriter owner_app = testing::make_writer(f.folder.owner, 0xa2, random, WriterKind::AppKey, 2,
                                                             f.folder.folder_id);
  const testing::TestWriter alice_laptop = testing::make_writer(f.shared.alice, 0xd3, random);
  f.folder.membership(owner_device, RegisterWriter{owner_app.cert});
  f.folder.membership(alice_laptop, RegisterWriter{alice_laptop.cert});
  // A snapshot by value, taken before the owner's laptop is registered. Moving it below that
  // registration would give the owner two devices here, and the last-device case would wrongly
  // succeed.
  const FolderState one_device = f.folder.state;
  const testing::TestWriter owner_laptop = testing::make_writer(f.folder.owner, 0xd7, random);
  f.folder.membership(owner_device, RegisterWriter{owner_laptop.cert});
  const FolderState two_devices = f.folder.state;
  auto revoke = [](const testing::TestWriter& w) { return RevokeWriter{w.user_id, w.writer_id}; };

  struct Case {
    const char* what;
    ByteArray<16> author;
    FolderState state;
    RevokeWriter payload;
    std::optional<CoreError> error;
  };
  // Revoking the same owner device is refused in one_device and accepted in two_devices; the
  // owner's app key doesn't count as a replacement, but may itself be revoked. A writer member may
  // revoke its own writers and the owner may revoke a member's. Alice's attempt uses two_devices,
  // so the last-device rule can't be what stops her.
  const Case cases[] = {
      {"the owner's only device", f.owner, one_device, revoke(owner_device),
       CoreError::not_allowed("last-owner-writer")},
      {"one of the owner's two devices", f.owner, two_devices, revoke(owner_device), {}},
      {"the owner's app key while it has one device", f.owner, one_device, revoke(owner_app), {}},
      {"a writer member revokes its own other device", f.alice, one_device, revoke(alice_laptop), {}},
      {"the owner revokes a member's device", f.owner, one_device, revoke(f.shared.alice_device), {}},
      {"a writer member revokes the owner's device", f.alice, two_devices, revoke(owner_laptop),
       CoreError::not_allowed("others-writer")},
      {"an unknown writer", f.owner, one_device, RevokeWriter{f.owner, id_of(0x99)},
       CoreError::not_allowed("unknown-writer")},
  };
  for (const auto& c : cases) {
    auto next = f.run(c.author, c.payload, c.state, f.folder.keys_of());
    if (c.error) {
      EXPECT_TRUE(fails_with(next, *c.error)) << c.what;
      continue;
    }
    ASSERT_TRUE(next) << c.what << ": " << next.error();
    const WriterKey key{c.payload.user, c.payload.writer};
    EXPECT_FALSE(next->writers.contains(key)) << c.what;
    // The id moves from one set to the other, which is what blocks a later registration under the
    // same pair.
    EXPECT_TRUE(next->revoked_writers.contains(key)) << c.what;
    EXPECT_EQ(next->revoked_writers.size(), c.state.revoked_writers.size() + 1) << c.what;
  }
}

TEST(NewAppendKey, ReplacesTheAppendKeyOfTheCurrentGenerationOnly) {
  Fixture f;
  const testing::TestAccount& owner = f.folder.owner;
  FolderKeyRing ring = f.folder.ring;
  // Swaps the newest append key pair in a copy of the ring and keeps the generation, so the
  // certificate is valid for the folder's current state and only the key is new.
  ring.appends.back() = append_key_pair_from_seed(Key32(f.random.array<32>()));
  const AppendKeyCert fresh = *certify_append_key(ring, f.folder.folder_id, f.owner, owner.secret);
  auto next = f.run(f.owner, NewAppendKey{fresh});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->append_key, ring.appends.back().public_key);
  EXPECT_NE(next->append_key, f.folder.state.append_key);

  // The ring and the certificate both name folder 0xee, and the owner signs. The folder is
  // therefore the one thing that doesn't fit.
  FolderKeyRing elsewhere = ring;
  elsewhere.folder_id = id_of(0xee);
  const AppendKeyCert other_folder = *certify_append_key(elsewhere, id_of(0xee), f.owner, owner.secret);
  // Alice certifies under her own id with her own secret, so the refusal is about who certified
  // and not about the signature.
  const AppendKeyCert by_alice = *certify_append_key(ring, f.folder.folder_id, f.alice, f.shared.alice.secret);
  EXPECT_TRUE(fails_with(f.run(f.owner, NewAppendKey{other_folder}), CoreError::chain_broken("append-key-folder")));
  EXPECT_TRUE(fails_with(f.run(f.owner, NewAppendKey{by_alice}), CoreError::not_allowed("owner")));

  // Must come last, as it moves the fixture to generation 2. The certificate accepted above
  // belongs to generation 1 and is now out of date.
  f.folder.membership(f.folder.owner_device, f.folder.rotate(f.random));
  EXPECT_TRUE(fails_with(f.run(f.owner, NewAppendKey{fresh}), CoreError::chain_broken("append-key-generation")));
}

TEST(CheckMemberGrant, ChecksFolderRecipientSharerGenerationThenSignature) {
  Fixture f;
  const ByteArray<16> folder = f.folder.folder_id;
  const AccountPublicKeys owner_keys = f.folder.owner.keys;
  const ShareGrant grant = f.grant(f.folder.owner, f.carol.keys);
  // Changed without signing again, unlike the grants from the helper. Its signature stays broken
  // through the cases below, which makes the order of the checks visible.
  ShareGrant everything_wrong = grant;
  everything_wrong.signature[0] ^= 1;
  everything_wrong.generation = 7;
  const ByteArray<16> carol = f.carol.user_id;
  struct Case {
    const char* what;
    CoreResult<void> result;
    std::optional<CoreError> error;
  };
  // The bad grant stays the same and the arguments are put right one by one: folder, recipient,
  // sharer keys, then generation 7. Each step uncovers the next refusal, until just the signature
  // is left. Reordering the checks would change which error callers see.
  const Case cases[] = {
      {"a good grant", check_member_grant(grant, folder, carol, owner_keys, 1), {}},
      {"another folder first", check_member_grant(everything_wrong, id_of(0xee), f.bob, f.shared.alice.keys, 2),
       CoreError::not_allowed("grant-folder")},
      {"then the recipient", check_member_grant(everything_wrong, folder, f.bob, f.shared.alice.keys, 2),
       CoreError::not_allowed("recipient")},
      {"then the sharer", check_member_grant(everything_wrong, folder, carol, f.shared.alice.keys, 2),
       CoreError::not_allowed("sharer")},
      {"then the generation", check_member_grant(everything_wrong, folder, carol, owner_keys, 2),
       CoreError::not_allowed("grant-generation")},
      {"then the signature", check_member_grant(everything_wrong, folder, carol, owner_keys, 7),
       CoreError::bad_signature()},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_TRUE(fails_with(c.result, *c.error)) << c.what;
    } else {
      EXPECT_TRUE(c.result) << c.what << ": " << c.result.error();
    }
  }
}

TEST(CountDeviceWriters, CountsOnlyTheUsersScopeOneWriters) {
  Fixture f;
  const testing::TestWriter app = testing::make_writer(f.folder.owner, 0xa2, f.random, WriterKind::AppKey, 1,
                                                       f.folder.folder_id);
  // Differs from the first app key in its scope, 2 instead of 1, and is registered just the same
  // but not counted. The count therefore goes by scope and not by WriterKind.
  const testing::TestWriter app2 = testing::make_writer(f.folder.owner, 0xa3, f.random, WriterKind::AppKey, 2,
                                                        f.folder.folder_id);
  f.folder.membership(f.folder.owner_device, RegisterWriter{app.cert});
  f.folder.membership(f.folder.owner_device, RegisterWriter{app2.cert});
  EXPECT_EQ(count_device_writers(f.folder.state, f.owner),
            2u);  // the device and the scope-1 app key
  EXPECT_EQ(count_device_writers(f.folder.state, f.alice), 1u);
  // Bob is a member without writers, and the count for him is zero, not an error.
  EXPECT_EQ(count_device_writers(f.folder.state, f.bob), 0u);
}

}  // namespace
}  // namespace lockwren::core::membership_rules_test
