// Share grants: exact bytes, verification order and strict decoding. The
// signature fixture comes from an independent Ed25519.
#include <lockwren/core/share_grant.hpp>

#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::share_grant_test {
namespace {

using testing::fails_with;
using testing::hex;

// The three ids have no byte in common, so fields written in the wrong order change the encoded
// bytes.
const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
const ByteArray<16> kRecipient = to_array<16>(hex("606162636465666768696a6b6c6d6e6f"));
const ByteArray<16> kSharer = to_array<16>(hex("404142434445464748494a4b4c4d4e4f"));

// Integers are big-endian. The label, the hash and the sealed key each follow a 4-byte length,
// while ids and numbers have a fixed size and none. The sum is 4 + 23 + 48 + 4 + 8 + 4 + 32 + 8 +
// 4 + 82 = 217 bytes, 135 of them apart from the sealed key.
const std::string kPayloadHex = std::string() +
                                "00000017"
                                "6c6f636b7772656e2f76312f73686172652d6772616e74"  // label
                                "101112131415161718191a1b1c1d1e1f"                // folder_id
                                "606162636465666768696a6b6c6d6e6f"                // recipient
                                "404142434445464748494a4b4c4d4e4f"                // sharer
                                "00000002"                                        // generation
                                "0000000000000007"                                // head_seq
                                "00000020" +
                                std::string(64, '1') +  // head_hash
                                "0000018bcfe5687b"      // created_ms
                                "00000052" +
                                [] {  // sealed_key, 82 bytes
                                  std::string s;
                                  for (int i = 0; i < 82; ++i) s += "ab";
                                  return s;
                                }();
const std::string kSignatureHex =
    "c493bf2576c52b2826723e112cc389e6f1a7b68139c4eb107ec4a5d48d594835"
    "77b91654bac8b2338147fe0e83f16e8173a214e4ef4f5ec13521efb85d009305";

AccountSecret sharer_secret() {
  AccountSecret s;
  s.bytes = SecretArray<64>(
      to_array<64>(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
                       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
  return s;
}

// The keys carry the user id given here, and verification compares it with the grant's sharer, so
// the id matters as much as the key.
AccountPublicKeys sharer_keys() { return account_keys_from_secret(sharer_secret(), kSharer); }

// Signs the payload, which does not contain the signature, so a grant can be changed and signed
// again. It has to come after the last change to a field, or the signature no longer fits.
ShareGrant signed_grant(ShareGrant grant) {
  grant.signature = sign(sharer_secret().signing_seed(), share_grant_payload(grant));
  return grant;
}

// The values mirror the payload text above: a hash of 32 bytes 0x11 is its 64 digits '1', and the
// sealed key is 82 bytes 0xab.
ShareGrant fixture_grant() {
  ShareGrant g;
  g.folder_id = kFolder;
  g.recipient = kRecipient;
  g.sharer = kSharer;
  g.generation = 2;
  g.head_seq = 7;
  g.head_hash.fill(0x11);
  g.created_ms = 1700000000123;
  g.sealed_key = Bytes(82, 0xab);
  return signed_grant(g);
}

// Works on its own copy, so the good input can be reused for the next case. The position must lie
// within the input.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(ShareGrant, MatchesTheFixtureAndDecodesBack) {
  ShareGrant grant = fixture_grant();
  Bytes payload = share_grant_payload(grant);
  EXPECT_EQ(payload.size(), kShareGrantPayloadBaseSize + 82);
  EXPECT_EQ(payload.size(), 217u);
  EXPECT_EQ(to_hex(payload), kPayloadHex);
  EXPECT_EQ(to_hex(grant.signature), kSignatureHex);
  Bytes signed_bytes = signed_share_grant_bytes(grant);
  // The signature follows the payload behind a length of its own, 0x40 = 64, which makes 217 + 4 +
  // 64 = 285 bytes.
  EXPECT_EQ(to_hex(signed_bytes), kPayloadHex + "00000040" + kSignatureHex);
  EXPECT_TRUE(verify_share_grant(grant, kRecipient, sharer_keys()));

  auto decoded = decode_share_grant(signed_bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, grant);
  // Encoding the decoded grant must give the same bytes again, as the signature holds for exactly
  // these bytes.
  EXPECT_EQ(signed_share_grant_bytes(*decoded), signed_bytes);
}

TEST(ShareGrant, CarriesARealSealedFolderKey) {
  SeededRandom random(5);
  AccountSecret recipient = new_account_secret(random);
  AccountPublicKeys recipient_keys = account_keys_from_secret(recipient, kRecipient);
  ShareGrant grant = fixture_grant();
  Key32 folder_key(random.array<32>());
  // The context "aad" is arbitrary; it only has to be the same when the key is opened below.
  auto sealed = seal_to_public_key(recipient_keys.x25519_public, labels::kShareFolderKey, as_bytes("aad"), folder_key,
                                   random);
  ASSERT_TRUE(sealed) << sealed.error();
  grant.sealed_key = *sealed;
  // The sealed key is part of the signed payload, so the fixture's signature no longer holds and a
  // new one is needed.
  grant = signed_grant(grant);
  auto decoded = decode_share_grant(signed_share_grant_bytes(grant));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(verify_share_grant(*decoded, kRecipient, sharer_keys()));
  auto opened = open_from_public_key(recipient.x25519_secret(), labels::kShareFolderKey, as_bytes("aad"),
                                     decoded->sealed_key);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_hex(opened->view()), to_hex(folder_key));
}

TEST(ShareGrant, VerificationChecksRecipientThenSharerThenSignature) {
  ShareGrant bad_signature = fixture_grant();
  bad_signature.signature[10] ^= 1;
  ByteArray<16> someone_else = kRecipient;
  someone_else[0] ^= 1;
  // Right signing key but another user id, so only the comparison of ids can refuse it.
  // `other_signer` is the reverse: the right id with another key.
  AccountPublicKeys other_sharer = sharer_keys();
  other_sharer.user_id[0] ^= 1;
  AccountPublicKeys other_signer = sharer_keys();
  other_signer.ed25519_public = ed25519_public_key(Key32(to_array<32>(Bytes(32, 4))));
  // Changed after signing and deliberately not signed again.
  ShareGrant later_generation = fixture_grant();
  later_generation.generation = 3;
  struct Case {
    const char* what;
    CoreResult<void> result;
    CoreError error;
  };
  // The first case is wrong in two ways, recipient and signature. That it reports the recipient
  // shows that this is checked before the signature.
  const Case cases[] = {
      {"another recipient, bad signature too", verify_share_grant(bad_signature, someone_else, sharer_keys()),
       CoreError::not_allowed("recipient")},
      {"another sharer", verify_share_grant(fixture_grant(), kRecipient, other_sharer),
       CoreError::not_allowed("sharer")},
      {"bad signature", verify_share_grant(bad_signature, kRecipient, sharer_keys()), CoreError::bad_signature()},
      {"another signing key", verify_share_grant(fixture_grant(), kRecipient, other_signer),
       CoreError::bad_signature()},
      {"altered generation", verify_share_grant(later_generation, kRecipient, sharer_keys()),
       CoreError::bad_signature()},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(c.result, c.error)) << c.what;
}

TEST(ShareGrant, AnEmptySealedKeyDecodes) {
  ShareGrant grant = fixture_grant();
  grant.sealed_key.clear();
  grant = signed_grant(grant);
  Bytes signed_bytes = signed_share_grant_bytes(grant);
  // Without a sealed key there remain the 135 base bytes, the 4-byte signature length and the 64
  // signature bytes, hence base + 68.
  EXPECT_EQ(signed_bytes.size(), kShareGrantPayloadBaseSize + 68);
  auto decoded = decode_share_grant(signed_bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, grant);
}

TEST(ShareGrant, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = signed_share_grant_bytes(fixture_grant());
  struct Case {
    const char* what;
    Bytes input;
  };
  // Positions follow from the payload layout: the label length ends at 3 and the label at 26, the
  // hash length at 90, the sealed key's length spans 131 to 134, and the signature length ends at
  // 220. A sealed key of 83 bytes swallows the first byte of the signature length, which then
  // reads 00 00 40 c4 = 16580, more than what remains.
  const Case cases[] = {
      {"three bytes", {0, 0, 0}},
      {"label differs in its last byte", with_byte(good, 26, 'T')},
      {"label length one too large", with_byte(good, 3, 24)},
      {"hash length 31", with_byte(good, 90, 31)},
      {"hash length 33", with_byte(good, 90, 33)},
      {"sealed key longer than what remains", with_byte(good, 131, 0xff)},
      {"sealed key one byte longer", with_byte(good, 134, 83)},
      {"signature length 63", with_byte(good, 220, 63)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_share_grant(c.input), CoreError::malformed())) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::share_grant_test
