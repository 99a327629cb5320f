// Ed25519 from seeds with strict verification, and the signed-payload framing.
#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::signing_test {
namespace {

using testing::fails_with;
using testing::hex;

Key32 seed_of(std::uint8_t fill) {
  ByteArray<32> bytes{};
  bytes.fill(fill);
  return Key32(bytes);
}

// Ed25519 derives its nonce from the key and the message rather than from a random source, so two
// signings must give identical bytes. The empty message is a valid input as well and has to verify
// like any other.
TEST(Signing, SignsDeterministicallyAndVerifies) {
  Key32 seed = seed_of(1);
  Bytes message = {'l', 'i', 'n', 'k'};
  auto signature = sign(seed, message);
  EXPECT_EQ(signature, sign(seed, message));
  EXPECT_TRUE(verify_signature(message, signature, ed25519_public_key(seed)));
  EXPECT_TRUE(verify_signature({}, sign(seed, {}), ed25519_public_key(seed)));
}

TEST(Signing, EveryRefusalIsBadSignature) {
  Key32 seed = seed_of(1);
  Bytes message = {'l', 'i', 'n', 'k'};
  ByteArray<64> signature = sign(seed, message);
  ByteArray<32> public_key = ed25519_public_key(seed);

  // S + L: the same scalar modulo the group order, accepted by a lax check.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  ByteArray<64> noncanonical = signature;
  // Adds L to S in little-endian order, with S in the second half of the signature, from byte 32
  // on. Each sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1; for example 0x20 + 0xed =
  // 0x10d stores 0x0d and carries 1. S is below L, so the sum stays under 2^254 and nothing is
  // carried out of the last byte.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = noncanonical[32 + i] + kOrder[i] + carry;
    noncanonical[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  ByteArray<32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  ByteArray<32> identity{};
  identity[0] = 1;  // small order
  ByteArray<64> flipped = signature;
  flipped[10] ^= 1;
  Bytes other_message = {'l', 'i', 'n', 'K'};
  ByteArray<32> other_key = ed25519_public_key(seed_of(2));

  // Holds views, not copies, so the arrays above must outlive the table. Views also let a row pass
  // 31 or 63 bytes, which the fixed-size arrays could not express.
  struct Case {
    const char* what;
    ByteView message;
    ByteView signature;
    ByteView public_key;
  };
  const Case cases[] = {
      {"another writer's key", message, signature, other_key},
      {"changed message", other_message, signature, public_key},
      {"changed signature", message, flipped, public_key},
      {"non-canonical S", message, noncanonical, public_key},
      {"key that is not a curve point", message, signature, not_a_point},
      {"small-order key", message, signature, identity},
      {"31-byte key", message, signature, ByteView(public_key).first(31)},
      {"63-byte signature", message, ByteView(signature).first(63), public_key},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(verify_signature(c.message, c.signature, c.public_key), CoreError::bad_signature()))
        << c.what;
  }
}

TEST(Signing, SignedBytesArePayloadLengthAndSignature) {
  ByteArray<64> signature{};
  signature.fill(0xab);
  Bytes payload = {1, 2, 3};
  Bytes framed = signed_payload_bytes(payload, signature);
  ASSERT_EQ(framed.size(), 3u + 4 + 64);
  // The payload comes first, then the signature length as four big-endian bytes: 0x40 is 64.
  EXPECT_EQ(to_hex(ByteView(framed).first(7)), "01020300000040");
  // The signature starts at 3 + 4 = 7, so index 63 from there is byte 70, the last of 71.
  EXPECT_EQ(ByteView(framed).subspan(7)[63], 0xab);
}

}  // namespace
}  // namespace lockwren::core::signing_test
