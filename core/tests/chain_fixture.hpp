#pragma once
// Real accounts, writers, grants and links for chain tests and the chain
// benchmark, made with the core's own signing and sealing. Nothing here uses
// GoogleTest, so the benchmark can build chains the same way; a helper that
// cannot do its job aborts.
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/share_grant.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/core/signing.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace lockwren::core::testing {

inline constexpr std::uint64_t kFixtureTimeMs = 1700000000000;

template <class T>
T must(CoreResult<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "chain fixture: %s: %s\n", what, display(result.error()).c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline ByteArray<16> id_of(std::uint8_t tag) {
  ByteArray<16> id{};
  id.fill(tag);
  return id;
}

struct TestAccount {
  ByteArray<16> user_id{};
  AccountSecret secret;
  AccountPublicKeys keys;
};

inline TestAccount make_account(std::uint8_t tag, RandomSource& random) {
  TestAccount account;
  account.user_id = id_of(tag);
  account.secret = new_account_secret(random);
  account.keys = account_keys_from_secret(account.secret, account.user_id);
  return account;
}

struct TestWriter {
  ByteArray<16> user_id{};
  ByteArray<16> writer_id{};
  Key32 seed;
  WriterCert cert;
};

// A writer certified by its account; a device unless told otherwise.
inline TestWriter make_writer(const TestAccount& account, std::uint8_t tag, RandomSource& random,
                              WriterKind kind = WriterKind::Device, std::uint8_t scope = 1,
                              std::optional<ByteArray<16>> folder = std::nullopt) {
  TestWriter writer;
  writer.user_id = account.user_id;
  writer.writer_id = id_of(tag);
  writer.seed = Key32(random.array<32>());
  writer.cert = must(sign_writer_cert(account.secret, account.user_id, writer.writer_id, kind, scope, folder,
                                      ed25519_public_key(writer.seed), kFixtureTimeMs),
                     "writer certificate");
  return writer;
}

// A grant of key to recipient, sealed to its X25519 key and signed by sharer.
inline ShareGrant make_grant(const TestAccount& sharer, const AccountPublicKeys& recipient, const ByteArray<16>& folder,
                             const FolderKey& key, const FolderState& at, RandomSource& random) {
  ShareGrant grant;
  grant.folder_id = folder;
  grant.recipient = recipient.user_id;
  grant.sharer = sharer.user_id;
  grant.generation = key.generation;
  grant.head_seq = at.anchor_seq;
  grant.head_hash = at.anchor_hash;
  grant.created_ms = kFixtureTimeMs;
  grant.sealed_key = must(
      seal_to_public_key(recipient.x25519_public, labels::kShareFolderKey,
                         share_folder_key_aad(folder, recipient.user_id, sharer.user_id, key.generation), key.key,
                         random),
      "sealing a folder key");
  grant.signature = sign(sharer.secret.signing_seed(), share_grant_payload(grant));
  return grant;
}

// A content payload as the content code lays it out: one node version (its
// key sealed under the current folder key, a padded metadata stand-in sealed
// under the node key, one chunk id) and one removed node.
inline Bytes make_content_payload(const FolderKeyRing& ring, std::uint64_t seq, RandomSource& random) {
  const FolderKey key = current_folder_key(ring);
  const ByteArray<16> node = random.array<16>();
  const Key32 node_key(random.array<32>());

  Encoder key_aad = begin_payload(labels::kNodeKey, 56);
  key_aad.put_id(ring.folder_id);
  key_aad.put_id(node);
  const Bytes wrapped_key = seal_with_folder_key(key.key, key.generation, std::move(key_aad).finish(), node_key,
                                                 random);

  Encoder meta_aad = begin_payload(labels::kNodeMeta, 65);
  meta_aad.put_id(ring.folder_id);
  meta_aad.put_id(node);
  meta_aad.put_u64(seq);
  Bytes padded(512, 0);
  padded[3] = 64;  // the length of the metadata stand-in that follows
  for (std::size_t i = 4; i < 68; ++i) padded[i] = static_cast<std::uint8_t>(i);
  const Bytes sealed_meta = seal_symmetric(node_key, std::move(meta_aad).finish(), random.array<24>(), padded);

  Encoder e = begin_payload(labels::kContentPayload,
                            31 + 4 + 16 + 8 + 8 + wrapped_key.size() + sealed_meta.size() + 4 + 36 + 4 + 16);
  e.put_u32(1);
  e.put_id(node);
  e.put_u64(seq);
  e.put_bytes(wrapped_key);
  e.put_bytes(sealed_meta);
  e.put_u32(1);
  e.put_bytes(random.array<32>());
  e.put_u32(1);
  e.put_id(random.array<16>());
  return std::move(e).finish();
}

// A link that continues state, signed by writer; the payload hash is that of
// payload (of no bytes when there is none).
inline LinkWithPayload make_link(const FolderState& state, const TestWriter& writer, std::uint8_t kind,
                                 std::optional<Bytes> payload) {
  Change c;
  c.folder_id = state.folder_id;
  c.seq = state.anchor_seq + 1;
  c.prev_hash = state.anchor_hash;
  c.author = writer.user_id;
  c.writer = writer.writer_id;
  c.kind = kind;
  c.generation = state.generation;
  c.created_ms = kFixtureTimeMs + c.seq;
  c.payload_hash = primitives::blake3(payload ? ByteView(*payload) : ByteView());
  return LinkWithPayload{sign_change(c, writer.seed), std::move(payload)};
}

inline LinkWithPayload membership_link(const FolderState& state, const TestWriter& writer,
                                       const MembershipPayload& payload) {
  return make_link(state, writer, membership_kind(payload), membership_payload(payload));
}

// A link changed after signing, then signed again by seed.
template <class Edit>
LinkWithPayload resigned(LinkWithPayload link, const Key32& seed, Edit edit) {
  edit(link.link.change);
  link.link = sign_change(link.link.change, seed);
  return link;
}

inline KeysOf lookup_in(const std::map<ByteArray<16>, AccountPublicKeys>& directory) {
  return [&directory](const ByteArray<16>& user) -> std::optional<AccountPublicKeys> {
    auto found = directory.find(user);
    if (found == directory.end()) return std::nullopt;
    return found->second;
  };
}

inline CoreResult<FolderState> apply(const FolderState& state, const LinkWithPayload& link, const KeysOf& keys_of) {
  std::optional<ByteView> payload;
  if (link.payload) payload = ByteView(*link.payload);
  return apply_link(state, link.link, payload, keys_of);
}

// A folder chain that is built link by link: every link is checked by
// apply_link before it is kept, as a device does before it offers one.
struct TestFolder {
  ByteArray<16> folder_id{};
  TestAccount owner;
  TestWriter owner_device;
  FolderKeyRing ring;
  Bytes sealed_ring;
  LinkWithPayload genesis;
  std::vector<LinkWithPayload> links;  // after genesis
  FolderState state;
  std::map<ByteArray<16>, AccountPublicKeys> directory;

  KeysOf keys_of() const { return lookup_in(directory); }

  void add(LinkWithPayload link) {
    state = must(apply(state, link, keys_of()), "applying a fixture link");
    links.push_back(std::move(link));
  }

  void content(const TestWriter& writer, RandomSource& random) {
    add(make_link(state, writer, 1, make_content_payload(ring, state.anchor_seq + 1, random)));
  }

  void membership(const TestWriter& writer, const MembershipPayload& payload) {
    add(membership_link(state, writer, payload));
  }

  ShareGrant grant_to(const AccountPublicKeys& recipient, RandomSource& random) const {
    return make_grant(owner, recipient, folder_id, current_folder_key(ring), state, random);
  }

  AddMember add_member(const TestAccount& member, Role role, RandomSource& random) const {
    return AddMember{member.user_id, role, grant_to(member.keys, random), account_keys_hash(member.keys)};
  }

  // Rotates the ring and grants the new key to every member.
  NewGeneration rotate(RandomSource& random) {
    must(rotate_folder_key_ring(ring, random), "rotating the ring");
    sealed_ring = seal_folder_key_ring(ring, random);
    NewGeneration next;
    next.generation = ring.keys.back().generation;
    for (const auto& [user, role] : state.members) {
      next.grants.push_back(grant_to(directory.at(user), random));
    }
    next.append_cert = must(certify_append_key(ring, folder_id, owner.user_id, owner.secret), "append cert");
    next.ring_hash = primitives::blake3(sealed_ring);
    return next;
  }
};

inline GenesisPayload genesis_payload_for(const TestFolder& folder) {
  GenesisPayload payload;
  payload.ring_hash = primitives::blake3(folder.sealed_ring);
  payload.owner_keys = folder.owner.keys;
  payload.owner_cert = folder.owner_device.cert;
  payload.append_cert = must(
      certify_append_key(folder.ring, folder.folder_id, folder.owner.user_id, folder.owner.secret), "append cert");
  return payload;
}

inline LinkWithPayload make_genesis_link(const ByteArray<16>& folder_id, const TestWriter& owner, Bytes payload) {
  FolderState before;  // seq 0, zero hash, generation 1
  before.folder_id = folder_id;
  before.generation = 1;
  return make_link(before, owner, 0, std::move(payload));
}

// A new folder: owner account 0x01 with device 0xd1, generation 1, genesis
// applied.
inline TestFolder new_test_folder(RandomSource& random, std::uint8_t folder_tag = 0xf0) {
  TestFolder folder;
  folder.folder_id = id_of(folder_tag);
  folder.owner = make_account(0x01, random);
  folder.owner_device = make_writer(folder.owner, 0xd1, random);
  folder.directory[folder.owner.user_id] = folder.owner.keys;
  folder.ring = new_folder_key_ring(folder.folder_id, random);
  folder.sealed_ring = seal_folder_key_ring(folder.ring, random);
  folder.genesis = make_genesis_link(folder.folder_id, folder.owner_device,
                                     genesis_payload(genesis_payload_for(folder)));
  folder.state = must(apply_genesis(folder.genesis.link, *folder.genesis.payload), "genesis");
  return folder;
}

// A shared folder: the owner (0x01, device 0xd1), a writer member alice
// (0x02) whose device 0xd2 registered itself, and a viewer bob (0x03).
struct SharedFolder {
  TestFolder folder;
  TestAccount alice;
  TestWriter alice_device;
  TestAccount bob;
};

inline SharedFolder new_shared_folder(RandomSource& random) {
  SharedFolder shared{new_test_folder(random), make_account(0x02, random), {}, make_account(0x03, random)};
  TestFolder& folder = shared.folder;
  shared.alice_device = make_writer(shared.alice, 0xd2, random);
  folder.directory[shared.alice.user_id] = shared.alice.keys;
  folder.directory[shared.bob.user_id] = shared.bob.keys;
  folder.membership(folder.owner_device, folder.add_member(shared.alice, Role::Writer, random));
  folder.membership(folder.owner_device, folder.add_member(shared.bob, Role::Viewer, random));
  folder.membership(shared.alice_device, RegisterWriter{shared.alice_device.cert});
  return shared;
}

}  // namespace lockwren::core::testing
