// Folder keys granted to members, node keys sealed to the append key, and the
// owner copy of an invitation link's key material.
#include <lockwren/core/shared_keys.hpp>

#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::shared_keys_test {
namespace {

using testing::fails_with;
using testing::hex;

// Each id has its own byte range, so exchanged arguments change the result. `kOther` matches none
// of them and stands for a wrong id of whichever role is being tested.
const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
const ByteArray<16> kNode = to_array<16>(hex("202122232425262728292a2b2c2d2e2f"));
const ByteArray<16> kRecipient = to_array<16>(hex("606162636465666768696a6b6c6d6e6f"));
const ByteArray<16> kSharer = to_array<16>(hex("404142434445464748494a4b4c4d4e4f"));
const ByteArray<16> kLink = to_array<16>(hex("707172737475767778797a7b7c7d7e7f"));
const ByteArray<16> kSubject = to_array<16>(hex("808182838485868788898a8b8c8d8e8f"));
const ByteArray<16> kOther = to_array<16>(hex("99999999999999999999999999999999"));
const Key32 kFolderKey(to_array<32>(hex(std::string(64, '3'))));

// The generator is created anew, so one seed gives the same account secret in each call.
AccountSecret secret_of(std::uint64_t seed) {
  SeededRandom random(seed);
  return new_account_secret(random);
}

// Built on first use and then kept, so every helper refers to the same account. The returned
// reference stays valid until the program ends.
const AccountSecret& recipient_secret() {
  static const AccountSecret s = secret_of(1);
  return s;
}
const AccountSecret& sharer_secret() {
  static const AccountSecret s = secret_of(2);
  return s;
}
// Combines the public keys with the id under which grants name this account. Using another id here
// would make verification fail before any key is used.
AccountPublicKeys recipient_keys() { return account_keys_from_secret(recipient_secret(), kRecipient); }
AccountPublicKeys sharer_keys() { return account_keys_from_secret(sharer_secret(), kSharer); }

// The defaults describe a correctly sealed folder key, so a case overrides just the part it wants
// wrong. A failure is noted with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and an empty envelope is returned.
Bytes seal_folder_key(ByteView aad, ByteView plaintext = kFolderKey, std::string_view info = labels::kShareFolderKey) {
  SeededRandom random(3);
  auto sealed = seal_to_public_key(recipient_keys().x25519_public, info, aad, plaintext, random);
  EXPECT_TRUE(sealed) << sealed.error();
  return sealed ? *sealed : Bytes();
}

// Puts any bytes into a correctly signed grant, so that a bad envelope is reached at all:
// verification passes and the opening step has to refuse it. The signature is made last because it
// covers the fields set before it.
ShareGrant signed_grant(std::uint32_t generation, Bytes sealed_key) {
  ShareGrant grant;
  grant.folder_id = kFolder;
  grant.recipient = kRecipient;
  grant.sharer = kSharer;
  grant.generation = generation;
  grant.head_seq = 4;
  grant.created_ms = 1700000000000;
  grant.sealed_key = std::move(sealed_key);
  grant.signature = sign(sharer_secret().signing_seed(), share_grant_payload(grant));
  return grant;
}

// The generation goes both into the associated data and into the grant. The two must agree, as
// opening rebuilds the associated data from the grant.
ShareGrant good_grant(std::uint32_t generation = 3) {
  return signed_grant(generation, seal_folder_key(share_folder_key_aad(kFolder, kRecipient, kSharer, generation)));
}

TEST(SharedFolderKey, AssociatedDataNamesFolderRecipientSharerAndGeneration) {
  // A 4-byte length, the 32-byte label, three ids of 16 bytes and a big-endian generation make 4 +
  // 32 + 48 + 4 = 88 bytes. The generation 0x01020304 has four different bytes, so a wrong byte
  // order would show.
  EXPECT_EQ(to_hex(share_folder_key_aad(kFolder, kRecipient, kSharer, 0x01020304)),
            "000000206c6f636b7772656e2f76312f73686172652d666f6c6465722d6b65792d616164"
            "101112131415161718191a1b1c1d1e1f"
            "606162636465666768696a6b6c6d6e6f"
            "404142434445464748494a4b4c4d4e4f"
            "01020304");
  EXPECT_EQ(share_folder_key_aad(kFolder, kRecipient, kSharer, 1).size(), kShareFolderKeyAadSize);
}

TEST(SharedFolderKey, OpensTheGrantedKeyOfTheGrantsGeneration) {
  ShareGrant grant = good_grant(3);
  // The 32-byte key grows by 50: a version byte, a kind byte, the 32-byte encapsulated key and the
  // 16-byte tag.
  EXPECT_EQ(grant.sealed_key.size(), 82u);
  auto key = open_shared_folder_key(grant, recipient_secret().x25519_secret(), kRecipient, sharer_keys());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key, kFolderKey);
  // The generation is returned beside the key, so the caller knows which generation of the folder
  // the key belongs to.
  EXPECT_EQ(key->generation, 3u);
}

TEST(SharedFolderKey, RefusesGrantsThatDoNotCheckOrDoNotOpen) {
  const Key32 own_secret = recipient_secret().x25519_secret();
  ShareGrant bad_signature = good_grant();
  bad_signature.signature[0] ^= 1;
  // Wrong in two ways: the envelope is a single byte and the signature is broken. Reporting the
  // signature proves that the envelope was not looked at first.
  ShareGrant garbage_and_bad_signature = signed_grant(3, Bytes{1});
  garbage_and_bad_signature.signature[5] ^= 1;
  // The cases follow the order of the checks. Wrong ids or signatures stop at verification;
  // well-signed grants with another context or secret key fail to decrypt; keys of 31 or 33 bytes
  // decrypt but have the wrong length. The 82 bytes of value 1 have a known version and the wrong
  // kind, while a single byte is too short to hold a header.
  const struct {
    const char* what;
    ShareGrant grant;
    Key32 secret;
    ByteArray<16> recipient;
    AccountPublicKeys sharer;
    CoreError error;
  } cases[] = {
      {"grant for someone else", good_grant(), own_secret, kOther, sharer_keys(), CoreError::not_allowed("recipient")},
      {"grant from another sharer", good_grant(), own_secret, kRecipient, recipient_keys(),
       CoreError::not_allowed("sharer")},
      {"bad signature", bad_signature, own_secret, kRecipient, sharer_keys(), CoreError::bad_signature()},
      {"nothing decrypted before the grant checks", garbage_and_bad_signature, own_secret, kRecipient, sharer_keys(),
       CoreError::bad_signature()},
      {"recipient and sharer swapped in the associated data",
       signed_grant(3, seal_folder_key(share_folder_key_aad(kFolder, kSharer, kRecipient, 3))), own_secret, kRecipient,
       sharer_keys(), CoreError::decrypt_failed()},
      {"sealed for generation 3, granted as 4",
       signed_grant(4, seal_folder_key(share_folder_key_aad(kFolder, kRecipient, kSharer, 3))), own_secret, kRecipient,
       sharer_keys(), CoreError::decrypt_failed()},
      {"sealed for another folder",
       signed_grant(3, seal_folder_key(share_folder_key_aad(kOther, kRecipient, kSharer, 3))), own_secret, kRecipient,
       sharer_keys(), CoreError::decrypt_failed()},
      {"another info",
       signed_grant(3, seal_folder_key(share_folder_key_aad(kFolder, kRecipient, kSharer, 3), kFolderKey,
                                       labels::kLinkOwnerCopy)),
       own_secret, kRecipient, sharer_keys(), CoreError::decrypt_failed()},
      {"another secret key", good_grant(), sharer_secret().x25519_secret(), kRecipient, sharer_keys(),
       CoreError::decrypt_failed()},
      {"31-byte key",
       signed_grant(
           3, seal_folder_key(share_folder_key_aad(kFolder, kRecipient, kSharer, 3), kFolderKey.view().first(31))),
       own_secret, kRecipient, sharer_keys(), CoreError::malformed()},
      {"33-byte key",
       signed_grant(3, seal_folder_key(share_folder_key_aad(kFolder, kRecipient, kSharer, 3), Bytes(33, 3))),
       own_secret, kRecipient, sharer_keys(), CoreError::malformed()},
      {"kind-1 envelope", signed_grant(3, Bytes(82, 1)), own_secret, kRecipient, sharer_keys(),
       CoreError::unknown_algorithm(1)},
      {"one byte", signed_grant(3, Bytes{1}), own_secret, kRecipient, sharer_keys(), CoreError::malformed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_shared_folder_key(c.grant, c.secret, c.recipient, c.sharer), c.error)) << c.what;
  }
}

// ---- append node keys

FolderKeyRing two_generations() {
  SeededRandom random(4);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  // A new ring starts with generation 1. Rotating adds generation 2 and keeps the first, so older
  // envelopes can still be opened.
  EXPECT_TRUE(rotate_folder_key_ring(ring, random));
  return ring;
}

// Builds the envelope by hand: version 1, kind 3, the generation as four big-endian bytes, then
// the encapsulated key and the ciphertext. Key and generation are separate arguments so that a
// test can make a header that does not match the key used.
Bytes seal_to_append_key(const ByteArray<32>& public_key, std::uint32_t generation, ByteView aad, ByteView plaintext) {
  Bytes header = {1,
                  3,
                  static_cast<std::uint8_t>(generation >> 24),
                  static_cast<std::uint8_t>(generation >> 16),
                  static_cast<std::uint8_t>(generation >> 8),
                  static_cast<std::uint8_t>(generation)};
  SeededRandom random(5);
  // The header is put in front of the associated data, so it is authenticated too: changing the
  // generation afterwards would make the tag fail.
  auto sealed = primitives::hpke_seal(public_key, as_bytes(labels::kAppendNodeKey), concat_bytes(header, aad),
                                      plaintext, random);
  EXPECT_TRUE(sealed);
  Bytes out = header;
  out.insert(out.end(), sealed->enc.begin(), sealed->enc.end());
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

TEST(AppendNodeKey, AssociatedDataNamesFolderAndNode) {
  // The 4-byte length, a label of 0x1f = 31 bytes and two ids of 16 bytes make 67 bytes. The
  // generation is not among them because the envelope's header already carries it.
  EXPECT_EQ(to_hex(append_node_key_aad(kFolder, kNode)),
            "0000001f6c6f636b7772656e2f76312f617070656e642d6e6f64652d6b65792d616164"
            "101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f");
  EXPECT_EQ(append_node_key_aad(kFolder, kNode).size(), kAppendNodeKeyAadSize);
}

TEST(AppendNodeKey, OpensWithTheAppendSecretOfEachGeneration) {
  FolderKeyRing ring = two_generations();
  const Key32 node_key(to_array<32>(hex(std::string(64, '9'))));
  // Generations count from 1 and the list from 0, so generation g is found at g - 1.
  for (std::uint32_t g = 1; g <= 2; ++g) {
    Bytes sealed = seal_to_append_key(ring.appends[g - 1].public_key, g, append_node_key_aad(kFolder, kNode), node_key);
    // 6 header bytes, 32 of encapsulated key, 32 of node key and a 16-byte tag.
    EXPECT_EQ(sealed.size(), 86u);
    auto opened = open_append_node_key(ring, kFolder, kNode, sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, node_key);
  }
}

TEST(AppendNodeKey, RefusesOtherFoldersGenerationsNodesAndLengths) {
  FolderKeyRing ring = two_generations();
  const Key32 node_key(to_array<32>(hex(std::string(64, '9'))));
  const Bytes aad = append_node_key_aad(kFolder, kNode);
  // Sealed to the newer generation's key with a matching header. The cases with another folder or
  // node reuse it, so the wrong id is their only fault.
  const Bytes good = seal_to_append_key(ring.appends[1].public_key, 2, aad, node_key);
  // The ring's folder is compared before the envelope is parsed, which is why garbage still
  // reports the folder. Generations 0 and 3 lie just outside the ring's 1 and 2 and are refused by
  // number. If the header says 2 but generation 1's key was used, the lookup succeeds and only
  // decryption fails.
  const struct {
    const char* what;
    ByteArray<16> folder;
    ByteArray<16> node;
    Bytes envelope;
    CoreError error;
  } cases[] = {
      {"ring of another folder", kOther, kNode, good, CoreError::not_allowed("folder-id")},
      {"ring of another folder, garbage envelope", kOther, kNode, Bytes{7}, CoreError::not_allowed("folder-id")},
      {"generation 3", kFolder, kNode, seal_to_append_key(ring.appends[1].public_key, 3, aad, node_key),
       CoreError::unknown_generation(3)},
      {"generation 0", kFolder, kNode, seal_to_append_key(ring.appends[0].public_key, 0, aad, node_key),
       CoreError::unknown_generation(0)},
      {"sealed to generation 1, header says 2", kFolder, kNode,
       seal_to_append_key(ring.appends[0].public_key, 2, aad, node_key), CoreError::decrypt_failed()},
      {"another node", kFolder, kOther, good, CoreError::decrypt_failed()},
      {"31-byte key", kFolder, kNode, seal_to_append_key(ring.appends[1].public_key, 2, aad, node_key.view().first(31)),
       CoreError::malformed()},
      {"33-byte key", kFolder, kNode, seal_to_append_key(ring.appends[1].public_key, 2, aad, Bytes(33, 9)),
       CoreError::malformed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_append_node_key(ring, c.folder, c.node, c.envelope), c.error)) << c.what;
  }
}

// ---- invitation links

Bytes seal_owner_copy(ByteView aad, ByteView plaintext) {
  // The owner of the link is played by the recipient account, so opening needs that account's
  // secret and id. An empty envelope comes back if sealing fails.
  SeededRandom random(6);
  auto sealed = seal_to_public_key(recipient_keys().x25519_public, labels::kLinkOwnerCopy, aad, plaintext, random);
  EXPECT_TRUE(sealed) << sealed.error();
  return sealed ? *sealed : Bytes();
}

TEST(LinkKeys, AssociatedDataOfTheOwnerCopyAndTheWrap) {
  // The order is subject, link, owner, and the size 4 + 31 + 48 = 83 bytes.
  EXPECT_EQ(to_hex(link_owner_copy_aad(kSubject, kLink, kRecipient)),
            "0000001f6c6f636b7772656e2f76312f6c696e6b2d6f776e65722d636f70792d616164"
            "808182838485868788898a8b8c8d8e8f"
            "707172737475767778797a7b7c7d7e7f"
            "606162636465666768696a6b6c6d6e6f");
  EXPECT_EQ(link_owner_copy_aad(kSubject, kLink, kRecipient).size(), kLinkOwnerCopyAadSize);
  // The wrap is bound to the link alone: 4 + 21 + 16 = 41 bytes.
  EXPECT_EQ(to_hex(link_wrap_aad(kLink)),
            "000000156c6f636b7772656e2f76312f6c696e6b2d77726170"
            "707172737475767778797a7b7c7d7e7f");
  EXPECT_EQ(link_wrap_aad(kLink).size(), kLinkWrapAadSize);
}

TEST(LinkKeys, OwnerCopyOpensTo64Bytes) {
  Bytes material(64);
  // Bytes 0 to 63, each different, so a shifted, swapped or cut-off result cannot pass for the
  // original.
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i);
  Bytes sealed = seal_owner_copy(link_owner_copy_aad(kSubject, kLink, kRecipient), material);
  // 64 bytes of material and the same 50 bytes of overhead as a folder key envelope: 114.
  ASSERT_EQ(sealed.size(), kLinkOwnerCopySize);
  auto opened = open_link_owner_copy(recipient_secret().x25519_secret(), kRecipient, kSubject, kLink, sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_hex(opened->view()), to_hex(material));
}

TEST(LinkKeys, OwnerCopyRefusesWrongSizesIdsAndKeys) {
  const Bytes material(64, 0x64);
  const Bytes aad = link_owner_copy_aad(kSubject, kLink, kRecipient);
  const Bytes good = seal_owner_copy(aad, material);
  const Key32 own = recipient_secret().x25519_secret();
  // Byte 0 is the version and byte 1 the kind. The kind is looked at before decryption, so this
  // reports the unknown algorithm and not a failed tag.
  Bytes kind_1 = good;
  kind_1[1] = 1;
  // Material of 63 or 65 bytes gives 113 or 115 bytes and is refused although it was sealed
  // correctly. 114 zero bytes pass the length check and stop at version 0. With subject and link
  // swapped the same ids are present, but their order in the associated data differs, so each id
  // is tied to its role.
  const struct {
    const char* what;
    Key32 secret;
    ByteArray<16> owner;
    ByteArray<16> subject;
    ByteArray<16> link;
    Bytes envelope;
    CoreError error;
  } cases[] = {
      {"113 bytes", own, kRecipient, kSubject, kLink, seal_owner_copy(aad, Bytes(63, 1)), CoreError::malformed()},
      {"115 bytes", own, kRecipient, kSubject, kLink, seal_owner_copy(aad, Bytes(65, 1)), CoreError::malformed()},
      {"114 zero bytes", own, kRecipient, kSubject, kLink, Bytes(114, 0), CoreError::unknown_version(0)},
      {"kind 1", own, kRecipient, kSubject, kLink, kind_1, CoreError::unknown_algorithm(1)},
      {"another owner", own, kOther, kSubject, kLink, good, CoreError::decrypt_failed()},
      {"another subject", own, kRecipient, kOther, kLink, good, CoreError::decrypt_failed()},
      {"another link", own, kRecipient, kSubject, kOther, good, CoreError::decrypt_failed()},
      {"subject and link swapped", own, kRecipient, kLink, kSubject, good, CoreError::decrypt_failed()},
      {"another secret key", sharer_secret().x25519_secret(), kRecipient, kSubject, kLink, good,
       CoreError::decrypt_failed()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(open_link_owner_copy(c.secret, c.owner, c.subject, c.link, c.envelope), c.error)) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::shared_keys_test
