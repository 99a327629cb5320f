// Writer certificates: exact bytes, the kind/scope/folder rule, checking and
// strict decoding. Signature fixtures come from an independent Ed25519.
#include <lockwren/core/writer_cert.hpp>

#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::writer_cert_test {
namespace {

using testing::fails_with;
using testing::hex;

// The three ids are runs starting at 0x40, 0x50 and 0x10, so a swapped or shifted field shows up
// in the payload hex.
const ByteArray<16> kUser = to_array<16>(hex("404142434445464748494a4b4c4d4e4f"));
const ByteArray<16> kWriter = to_array<16>(hex("505152535455565758595a5b5c5d5e5f"));
const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
// In hex this is 0x18bcfe56800, which the payloads below carry as eight big-endian bytes.
const std::uint64_t kCreated = 1700000000000;
// RFC 8032's second test key as the writer's key.
const ByteArray<32> kWriterKey = to_array<32>(hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));

// The label and the public key each follow a four-byte big-endian length, 0x17 = 23 and 0x20 = 32,
// while the ids have a fixed width and no length. That puts the user id at byte 27, the writer id
// at 43, kind, scope and folder flag at 59, 60 and 61, the key length at 62, the key at 66 and the
// time at 98, 106 bytes in total. The decoder test below patches bytes by these offsets.
const std::string kDevicePayloadHex = std::string() +
                                      "00000017"
                                      "6c6f636b7772656e2f76312f7772697465722d63657274"  // label
                                      "404142434445464748494a4b4c4d4e4f"                // user_id
                                      "505152535455565758595a5b5c5d5e5f"                // writer_id
                                      "01"
                                      "01"
                                      "00"  // kind, scope, no folder
                                      "00000020"
                                      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
                                      "0000018bcfe56800";  // created_ms
const std::string kDeviceSignatureHex =
    "16c7c5cc8846c7c65af3d42ebe560b6877d2723d2d0367bb16235bf4b26d7244"
    "0c6b6561c27e65350ebbf102fab577740c61baef0eea59650e3a2bfea36ed808";
// Flag 1 is followed by the 16-byte folder, so the fields after it sit 16 bytes later than in the
// device payload and the total is 122.
const std::string kAppPayloadHex = std::string() +
                                   "00000017"
                                   "6c6f636b7772656e2f76312f7772697465722d63657274"
                                   "404142434445464748494a4b4c4d4e4f"
                                   "505152535455565758595a5b5c5d5e5f"
                                   "02"
                                   "03"
                                   "01"
                                   "101112131415161718191a1b1c1d1e1f"  // app key, scope 3, folder
                                   "00000020"
                                   "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
                                   "0000018bcfe56800";
const std::string kAppSignatureHex =
    "ca5c6a3fd0405436b14db27ac68ce40a55fb42bac5ec242338b543abcd8496b2"
    "e2e50c19ee50c63e5a12ca890f666ce33979e54f8bad41c77112aab3afadc204";

// Both signature fixtures depend on the signing seed inside this secret, so changing it
// invalidates them.
AccountSecret account_secret() {
  AccountSecret s;
  s.bytes = SecretArray<64>(
      to_array<64>(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
                       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
  return s;
}

AccountPublicKeys account_keys() { return account_keys_from_secret(account_secret(), kUser); }

// The result is dereferenced without a check, so kind, scope and folder must remain a combination
// that signing accepts. The same holds for app_cert.
WriterCert device_cert() {
  return *sign_writer_cert(account_secret(), kUser, kWriter, WriterKind::Device, 1, std::nullopt, kWriterKey, kCreated);
}

WriterCert app_cert() {
  return *sign_writer_cert(account_secret(), kUser, kWriter, WriterKind::AppKey, 3, kFolder, kWriterKey, kCreated);
}

// A certificate signed whatever its fields, as a careless or hostile signer would.
WriterCert forced(WriterKind kind, std::uint8_t scope, std::optional<ByteArray<16>> folder) {
  WriterCert cert = device_cert();
  cert.kind = kind;
  cert.scope = scope;
  cert.app_key_folder = folder;
  // Signing comes last because the payload covers the fields set above. Calling sign directly
  // bypasses the rule in sign_writer_cert, so the signature is valid and a refusal of this
  // certificate by the check comes from the rule alone.
  cert.signature = sign(account_secret().signing_seed(), writer_cert_payload(cert));
  return cert;
}

// Takes the bytes by value, so patching one case leaves the shared original intact for the next.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(WriterCert, DeviceAndAppKeyMatchTheFixtures) {
  struct Case {
    const char* what;
    WriterCert cert;
    std::string payload_hex, signature_hex;
    std::size_t payload_size;
  };
  const Case cases[] = {
      {"device", device_cert(), kDevicePayloadHex, kDeviceSignatureHex, kDeviceWriterCertPayloadSize},
      {"app key", app_cert(), kAppPayloadHex, kAppSignatureHex, kAppKeyWriterCertPayloadSize},
  };
  for (const auto& c : cases) {
    Bytes payload = writer_cert_payload(c.cert);
    EXPECT_EQ(payload.size(), c.payload_size) << c.what;
    EXPECT_EQ(to_hex(payload), c.payload_hex) << c.what;
    EXPECT_EQ(to_hex(c.cert.signature), c.signature_hex) << c.what;
    Bytes signed_bytes = signed_writer_cert_bytes(c.cert);
    // The extra 68 bytes are the four-byte signature length and the 64-byte signature, giving 174
    // for the device and 190 for the app key.
    EXPECT_EQ(signed_bytes.size(), c.payload_size + 68) << c.what;
    EXPECT_EQ(to_hex(signed_bytes), c.payload_hex + "00000040" + c.signature_hex) << c.what;
    EXPECT_TRUE(check_writer_cert(c.cert, account_keys())) << c.what;

    auto decoded = decode_writer_cert(signed_bytes);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.cert) << c.what;
    // Encoding the decoded certificate again must give back the same bytes, so decoding loses
    // nothing.
    EXPECT_EQ(signed_writer_cert_bytes(*decoded), signed_bytes) << c.what;
  }
}

TEST(WriterCert, KindScopeAndFolderMustFitWhenSigningAndChecking) {
  struct Case {
    const char* what;
    WriterKind kind;
    std::uint8_t scope;
    std::optional<ByteArray<16>> folder;
    std::optional<CoreError> error;
  };
  // An empty error means the combination is accepted. A device with a folder is refused as
  // "device-scope" even though its scope is 1, so that one error covers both ways a device
  // certificate can break the rule.
  const Case cases[] = {
      {"device, scope 1", WriterKind::Device, 1, std::nullopt, std::nullopt},
      {"device, scope 2", WriterKind::Device, 2, std::nullopt, CoreError::not_allowed("device-scope")},
      {"app key without folder", WriterKind::AppKey, 2, std::nullopt, CoreError::not_allowed("app-key-folder")},
      {"device with folder", WriterKind::Device, 1, kFolder, CoreError::not_allowed("device-scope")},
      {"app key, scope 1", WriterKind::AppKey, 1, kFolder, std::nullopt},
      {"app key, scope 4", WriterKind::AppKey, 4, kFolder, std::nullopt},
  };
  for (const auto& c : cases) {
    auto signed_cert = sign_writer_cert(account_secret(), kUser, kWriter, c.kind, c.scope, c.folder, kWriterKey,
                                        kCreated);
    // The same fields go through both paths: the signer must refuse them, and the checker must
    // refuse them even when they arrive correctly signed.
    CoreResult<void> checked = check_writer_cert(forced(c.kind, c.scope, c.folder), account_keys());
    if (c.error) {
      EXPECT_TRUE(fails_with(signed_cert, *c.error)) << c.what;
      EXPECT_TRUE(fails_with(checked, *c.error)) << c.what;
    } else {
      ASSERT_TRUE(signed_cert) << c.what << ": " << signed_cert.error();
      EXPECT_TRUE(check_writer_cert(*signed_cert, account_keys())) << c.what;
      EXPECT_TRUE(checked) << c.what;
    }
  }
}

TEST(WriterCert, SigningRefusesAScopeOrKindNoReaderAccepts) {
  struct Case {
    const char* what;
    WriterKind kind;
    std::uint8_t scope;
  };
  // A folder is passed in each case, so the missing-folder rule cannot be what refuses them.
  // Values outside the known range give malformed, as they do in the decoder, whereas a known kind
  // and scope that do not fit together give not_allowed.
  const Case cases[] = {
      {"scope 0", WriterKind::AppKey, 0},
      {"scope 5", WriterKind::AppKey, 5},
      {"kind 3", static_cast<WriterKind>(3), 2},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        fails_with(sign_writer_cert(account_secret(), kUser, kWriter, c.kind, c.scope, kFolder, kWriterKey, kCreated),
                   CoreError::malformed()))
        << c.what;
  }
}

TEST(WriterCert, ARuleBreakingCertificateDecodesButFailsItsCheckFirst) {
  WriterCert cert = forced(WriterKind::Device, 2, std::nullopt);
  // Scope 2 is a known value, so decoding succeeds: the decoder looks at the form of the bytes and
  // leaves the device rule to check_writer_cert.
  auto decoded = decode_writer_cert(signed_writer_cert_bytes(cert));
  ASSERT_TRUE(decoded) << decoded.error();
  // A bad signature too: the rule is looked at before the signature.
  decoded->signature[0] ^= 1;
  EXPECT_TRUE(fails_with(check_writer_cert(*decoded, account_keys()), CoreError::not_allowed("device-scope")));
}

TEST(WriterCert, CheckingRefusesAnotherAccountOrAnAlteredCertificate) {
  AccountPublicKeys other_account = account_keys();
  // Turns 0x43 into 0x42 and keeps the signing key, so the signature would still verify and only
  // the user id comparison can refuse.
  other_account.user_id[3] ^= 1;
  AccountPublicKeys other_signer = account_keys();
  // Here the user id still matches, so the check gets past it and fails at the signature.
  other_signer.ed25519_public = ed25519_public_key(Key32(to_array<32>(Bytes(32, 5))));
  WriterCert later = device_cert();
  // The time and the writer key are part of the signed payload. Changing either without signing
  // again leaves a signature over the old bytes.
  later.created_ms += 1;
  WriterCert other_key = device_cert();
  other_key.public_key[0] ^= 1;
  struct Case {
    const char* what;
    CoreResult<void> result;
    CoreError error;
  };
  const Case cases[] = {
      {"keys of another account", check_writer_cert(device_cert(), other_account), CoreError::not_allowed("user-id")},
      {"another signing key", check_writer_cert(device_cert(), other_signer), CoreError::bad_signature()},
      {"altered time", check_writer_cert(later, account_keys()), CoreError::bad_signature()},
      {"altered writer key", check_writer_cert(other_key, account_keys()), CoreError::bad_signature()},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(c.result, c.error)) << c.what;
}

TEST(WriterCert, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes device = signed_writer_cert_bytes(device_cert());
  const Bytes app = signed_writer_cert_bytes(app_cert());
  struct Case {
    const char* what;
    Bytes input;
  };
  // The numbers are offsets into the encoded certificate. The label fills bytes 4 to 26, so 16 is
  // the "w" of "writer-cert", and a label length of 24 would claim the first user id byte too.
  // Byte 65 is the low byte of the key length and 109 that of the signature length. With the
  // folder flag set to 0 in the app key certificate, the folder's first bytes, 10 11 12 13, stand
  // where the key length belongs.
  const Case cases[] = {
      {"three bytes", {0, 0, 0}},
      {"label differs in its last byte", with_byte(device, 26, 'T')},
      {"label length one too large", with_byte(device, 3, 24)},
      {"kind 0", with_byte(device, 59, 0)},
      {"kind 3", with_byte(device, 59, 3)},
      {"scope 0", with_byte(device, 60, 0)},
      {"scope 5", with_byte(device, 60, 5)},
      {"folder flag 2", with_byte(device, 61, 2)},
      {"folder flag 1 without a folder", with_byte(device, 61, 1)},
      {"folder flag 0 with a folder", with_byte(app, 61, 0)},
      {"public key length 31", with_byte(device, 65, 31)},
      {"signature length 63", with_byte(device, 109, 63)},
      {"label differs in its first purpose letter", with_byte(device, 16, 's')},
  };
  for (const auto& c : cases) {
    // The decoder is given no account keys, so these refusals rest on the encoding and not on the
    // signature, which a patched byte may also have made invalid.
    EXPECT_TRUE(fails_with(decode_writer_cert(c.input), CoreError::malformed())) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::writer_cert_test
