// Append-key certificates: exact bytes, signing, checking and strict
// decoding. The signature fixture comes from an independent Ed25519.
#include <lockwren/core/append_key_cert.hpp>

#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::append_key_cert_test {
namespace {

using testing::fails_with;
using testing::hex;

// Checks the certificate in which a folder's owner signs the public append key of one key
// generation. The expected bytes are spelled out by hand as payload, signature length and
// signature, and certifying, encoding, verifying and decoding are all measured against them.
// Refusals are tested by changing one thing at a time: the folder, the owner's keys, a certificate
// field after signing, or a byte of the encoding.
const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
const ByteArray<16> kOwner = to_array<16>(hex("404142434445464748494a4b4c4d4e4f"));
// Ids and the generation have fixed sizes and no length field; label and public key have one. The
// offsets are label 4, folder 33, generation 49, key length 53, key 57 and owner 89, for 105 bytes
// in all. The signature length at 105 and the signature at 109 bring it to 173.
const std::string kPayloadHex = std::string() +
                                "0000001d"
                                "6c6f636b7772656e2f76312f617070656e642d7075626c69632d6b6579"  // label
                                "101112131415161718191a1b1c1d1e1f"                            // folder_id
                                "00000001"                                                    // generation
                                "00000020"
                                "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"  // public
                                "404142434445464748494a4b4c4d4e4f";                                 // owner
const std::string kSignatureHex =
    "e832c11e2a004b6477caee550ced6f7b4490afdbeac3448fec649ee74b52cb9d"
    "a25a3b394b73f594f783a4ebfcca292cc2348bb2d413e6b6fe2a9df03dc08c05";
const std::string kSignedHex = kPayloadHex + "00000040" + kSignatureHex;

AccountSecret owner_secret() {
  AccountSecret s;
  s.bytes = SecretArray<64>(
      to_array<64>(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
                       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
  return s;
}

FolderKeyRing fixture_ring() {
  FolderKeyRing ring;
  ring.folder_id = kFolder;
  ring.keys.emplace_back(Key32(to_array<32>(Bytes(32, 7))), 1);
  // The seed's X25519 public key is the one spelled out in kPayloadHex, and the generation 1 above
  // is the one written there, so changing either breaks the byte comparison.
  ring.appends.push_back(append_key_pair_from_seed(
      Key32(to_array<32>(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")))));
  return ring;
}

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(AppendKeyCert, MatchesTheFixtureAndVerifies) {
  auto cert = certify_append_key(fixture_ring(), kFolder, kOwner, owner_secret());
  ASSERT_TRUE(cert) << cert.error();
  Bytes signed_bytes = append_key_cert_bytes(*cert);
  ASSERT_EQ(signed_bytes.size(), kSignedAppendKeyCertSize);
  // Ed25519 signatures are deterministic, so the whole signed encoding can be compared with fixed
  // bytes.
  EXPECT_EQ(to_hex(signed_bytes), kSignedHex);
  EXPECT_EQ(kPayloadHex.size() / 2, kAppendKeyCertPayloadSize);
  EXPECT_TRUE(verify_append_key_cert(*cert, account_keys_from_secret(owner_secret(), kOwner)));

  auto decoded = decode_append_key_cert(signed_bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, *cert);
  EXPECT_EQ(append_key_cert_bytes(*decoded), signed_bytes);
}

TEST(AppendKeyCert, CertifiesTheCurrentGeneration) {
  SeededRandom random(8);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  ASSERT_TRUE(rotate_folder_key_ring(ring, random));
  auto cert = certify_append_key(ring, kFolder, kOwner, owner_secret());
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->generation, 2u);
  // keys and appends run in parallel: generation 2 sits at index 1. A certificate for index 0
  // would name the key from before the rotation.
  EXPECT_EQ(cert->public_key, ring.appends[1].public_key);
  EXPECT_TRUE(verify_append_key_cert(*cert, account_keys_from_secret(owner_secret(), kOwner)));
}

TEST(AppendKeyCert, RefusalsOfCertifyingAndVerifying) {
  ByteArray<16> other_folder = kFolder;
  other_folder[15] ^= 1;
  EXPECT_TRUE(fails_with(certify_append_key(fixture_ring(), other_folder, kOwner, owner_secret()),
                         CoreError::not_allowed("folder-id")));

  AppendKeyCert cert = *certify_append_key(fixture_ring(), kFolder, kOwner, owner_secret());
  AccountPublicKeys owner_keys = account_keys_from_secret(owner_secret(), kOwner);
  // The signing key stays the right one, so the signature would still verify; only the comparison
  // of user ids can refuse, which gives "owner" and not bad_signature.
  AccountPublicKeys other_user = owner_keys;
  other_user.user_id[0] ^= 1;
  AccountPublicKeys other_signer = owner_keys;
  other_signer.ed25519_public = ed25519_public_key(Key32(to_array<32>(Bytes(32, 9))));
  AccountPublicKeys not_a_point = owner_keys;
  not_a_point.ed25519_public.fill(0);
  not_a_point.ed25519_public[0] = 1;  // the identity: small order
  AppendKeyCert changed_public = cert;
  // The fields are edited without signing again, so the signature no longer fits the payload that
  // verifying rebuilds from them.
  changed_public.public_key[5] ^= 1;
  AppendKeyCert changed_generation = cert;
  changed_generation.generation = 2;
  struct Case {
    const char* what;
    CoreResult<void> result;
    CoreError error;
  };
  const Case cases[] = {
      {"keys of another user", verify_append_key_cert(cert, other_user), CoreError::not_allowed("owner")},
      {"another signing key", verify_append_key_cert(cert, other_signer), CoreError::bad_signature()},
      {"unusable signing key", verify_append_key_cert(cert, not_a_point), CoreError::bad_signature()},
      {"a changed public key", verify_append_key_cert(changed_public, owner_keys), CoreError::bad_signature()},
      {"a changed generation", verify_append_key_cert(changed_generation, owner_keys), CoreError::bad_signature()},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(c.result, c.error)) << c.what;
}

TEST(AppendKeyCert, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = hex(kSignedHex);
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* what;
    Bytes input;
  };
  // Apart from the first three, the inputs keep the full 173 bytes, so the size alone does not
  // give them away. Bytes 3, 56 and 108 are the low bytes of the three length fields: 30 at byte 3
  // would pull the first folder byte into the label, and 65 at byte 108 asks for more than the 64
  // bytes left.
  const Case cases[] = {
      {"three bytes", {0, 0, 0}},
      {"172 bytes", Bytes(good.begin(), good.end() - 1)},
      {"174 bytes", longer},
      {"label differs in its last byte", with_byte(good, 32, 'x')},
      {"label length one too large", with_byte(good, 3, 30)},
      {"public key length 31", with_byte(good, 56, 31)},
      {"signature length 63", with_byte(good, 108, 63)},
      {"signature length 65", with_byte(good, 108, 65)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_append_key_cert(c.input), CoreError::malformed())) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::append_key_cert_test
