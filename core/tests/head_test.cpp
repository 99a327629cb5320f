// Writer heads: exact bytes, signing and strict decoding. The signature
// fixture comes from an independent Ed25519.
#include <lockwren/core/head.hpp>

#include <lockwren/core/change.hpp>
#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::head_test {
namespace {

using testing::fails_with;
using testing::hex;

// A fixed seed is enough to reproduce the signature below, since Ed25519 signing draws no
// randomness.
Key32 writer_seed() {
  return Key32(to_array<32>(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
}

// The numbers are byte offsets in the payload. The hash and the label have a four-byte length, so
// the hash itself starts at 48; the ids and the two eight-byte integers have none. The payload
// ends at 120.
const std::string kHeadPayloadHex = std::string() +
                                    "00000010"
                                    "6c6f636b7772656e2f76312f68656164"  // 0: label
                                    "000102030405060708090a0b0c0d0e0f"  // 20: folder_id
                                    "0000000000000007"                  // 36: seq
                                    "00000020"
                                    "d075d2be9f7e29a48b3ceb49b565667d7d102fe2942080b156d9761302abefb0"  // 44: hash
                                    "202122232425262728292a2b2c2d2e2f"                                  // 80: user_id
                                    "303132333435363738393a3b3c3d3e3f"                                  // 96: writer_id
                                    "0000018bcfe5687b";  // 112: signed_ms
const std::string kHeadSignatureHex =
    "3e5282b808f3d7cccc3581ee40f62c0eb2155c65ebf4d532650cee1f63ece273"
    "6b68c61c6709f2f12d17f1b73674adff8dd948497baec25c8c7d860919d15204";
// The signature follows with its own length, 0x40 for 64 bytes, which brings the signed head to
// 120 + 4 + 64 = 188 bytes.
const std::string kSignedHeadHex = kHeadPayloadHex + "00000040" + kHeadSignatureHex;

// `sign_head` takes the hash before the sequence number, whereas the payload stores them the other
// way round. The user and writer ids are both 16 bytes, so swapping them would compile and only
// show up in the byte comparison. 1700000000123 is the 0x18bcfe5687b at offset 112.
SignedHead fixture_head() {
  return sign_head(to_array<16>(hex("000102030405060708090a0b0c0d0e0f")),
                   to_array<32>(hex("d075d2be9f7e29a48b3ceb49b565667d7d102fe2942080b156d9761302abefb0")), 7,
                   to_array<16>(hex("202122232425262728292a2b2c2d2e2f")),
                   to_array<16>(hex("303132333435363738393a3b3c3d3e3f")), 1700000000123, writer_seed());
}

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(WriterHead, MatchesTheFixtureByteForByte) {
  SignedHead head = fixture_head();
  Bytes payload = head_payload(head.head);
  ASSERT_EQ(payload.size(), kHeadPayloadSize);
  EXPECT_EQ(to_hex(payload), kHeadPayloadHex);
  EXPECT_EQ(to_hex(head.signature), kHeadSignatureHex);
  Bytes signed_bytes = signed_head_bytes(head);
  ASSERT_EQ(signed_bytes.size(), kSignedHeadSize);
  EXPECT_EQ(to_hex(signed_bytes), kSignedHeadHex);
  EXPECT_TRUE(verify_head(head, ed25519_public_key(writer_seed())));
}

TEST(WriterHead, DecodesAndReencodesToTheSameBytes) {
  auto decoded = decode_head(hex(kSignedHeadHex));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, fixture_head());
  EXPECT_EQ(to_hex(signed_head_bytes(*decoded)), kSignedHeadHex);

  // Both integers are at 2^64 - 1. They take eight bytes whatever their value, so the size stays
  // the same, and a decoder that went through a signed or narrower type could lose the value.
  SignedHead maxed = sign_head(ByteArray<16>{}, ByteArray<32>{}, ~std::uint64_t{0}, ByteArray<16>{}, ByteArray<16>{},
                               ~std::uint64_t{0}, writer_seed());
  EXPECT_EQ(signed_head_bytes(maxed).size(), kSignedHeadSize);
  EXPECT_EQ(*decode_head(signed_head_bytes(maxed)), maxed);
}

TEST(WriterHead, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = hex(kSignedHeadHex);
  // Signed with the same writer key, so only its form sets it apart from a head. `decode_head`
  // receives no key and has to refuse it from the bytes alone.
  SignedChange link = sign_change(Change{}, writer_seed());
  struct Case {
    const char* what;
    Bytes input;
  };
  // Offsets 3, 47 and 123 are the lowest bytes of the label, hash and signature lengths; 19 is the
  // last byte of the label. A signature length of 63 leaves one byte unread, and 65 asks for one
  // more than there is.
  const Case cases[] = {
      {"three bytes", {0, 0, 0}},
      {"label differs in its last byte", with_byte(good, 19, 'e')},
      {"label length one too large", with_byte(good, 3, 17)},
      {"hash length 31", with_byte(good, 47, 31)},
      {"hash length 33", with_byte(good, 47, 33)},
      {"signature length 63", with_byte(good, 123, 63)},
      {"signature length 65", with_byte(good, 123, 65)},
      {"a signed change", signed_change_bytes(link)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_head(c.input), CoreError::malformed())) << c.what;
  }
}

TEST(WriterHead, VerificationRefusesAnotherWriterAndAlteredFields) {
  SignedHead head = fixture_head();
  ByteArray<32> writer_key = ed25519_public_key(writer_seed());
  ByteArray<32> other = ed25519_public_key(Key32(ByteArray<32>{}));
  // The copy keeps the signature made for sequence number 7 while the field becomes 8.
  // `other_hash` does the same with a single bit of the hash.
  SignedHead newer = head;
  newer.head.seq += 1;
  SignedHead other_hash = head;
  other_hash.head.hash[0] ^= 1;
  EXPECT_TRUE(fails_with(verify_head(head, other), CoreError::bad_signature()));
  EXPECT_TRUE(fails_with(verify_head(newer, writer_key), CoreError::bad_signature()));
  EXPECT_TRUE(fails_with(verify_head(other_hash, writer_key), CoreError::bad_signature()));
  // A first byte of 1 followed by zeros encodes the identity point of Ed25519. Such a key must
  // give the same `bad_signature` as any other wrong key, not an error of its own.
  ByteArray<32> identity{};
  identity[0] = 1;
  EXPECT_TRUE(fails_with(verify_head(head, identity), CoreError::bad_signature()));
}

}  // namespace
}  // namespace lockwren::core::head_test
