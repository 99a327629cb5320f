// Chain links: exact bytes, signing, link hash and strict decoding. The
// signature and hash fixtures come from an independent Ed25519 and BLAKE3.
#include <lockwren/core/change.hpp>

#include <lockwren/core/head.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::change_test {
namespace {

using testing::fails_with;
using testing::hex;

// RFC 8032's first test seed.
Key32 writer_seed() {
  return Key32(to_array<32>(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
}

// Gives every byte its own value, so a swapped or shifted field shows up in the hex. The sum is
// cut to a byte, so it would wrap past 0xff; counting_from<16>(0x20) yields 20, 21, up to 2f.
template <std::size_t N>
ByteArray<N> counting_from(std::uint8_t first) {
  ByteArray<N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

template <std::size_t N>
ByteArray<N> filled(std::uint8_t value) {
  ByteArray<N> a{};
  a.fill(value);
  return a;
}

// The fields mirror kPayloadHex one for one, so changing a value here also means new hex there, a
// new signature and a new link hash. The timestamp 1700000000000, for example, is 0000018bcfe56800
// in the hex.
Change fixture_change() {
  Change c;
  c.folder_id = counting_from<16>(0x00);
  c.seq = 7;
  c.prev_hash = filled<32>(0x11);
  c.author = counting_from<16>(0x20);
  c.writer = counting_from<16>(0x30);
  c.kind = 1;
  c.generation = 2;
  c.created_ms = 1700000000000;
  c.payload_hash = filled<32>(0x55);
  return c;
}

// Integers are big-endian, and the label and both hashes carry a four-byte length while the ids do
// not. The numbers on the right are byte offsets, and for a length-prefixed field they point at
// the prefix: prev_hash has its length at 46 to 49 and its value at 50 to 81. The last field
// starts at 127 and takes 4 + 32 bytes, which makes 163 in total. The decoder tests patch bytes by
// these offsets.
const std::string kPayloadHex = std::string() +
                                "00000012"
                                "6c6f636b7772656e2f76312f6368616e6765"  // 0: label
                                "000102030405060708090a0b0c0d0e0f"      // 22: folder_id
                                "0000000000000007"                      // 38: seq
                                "00000020"
                                "1111111111111111111111111111111111111111111111111111111111111111"  // 46: prev_hash
                                "202122232425262728292a2b2c2d2e2f"                                  // 82: author
                                "303132333435363738393a3b3c3d3e3f"                                  // 98: writer
                                "01"                                                                // 114: kind
                                "00000002"                                                          // 115: generation
                                "0000018bcfe56800"                                                  // 119: created_ms
                                "00000020"
                                "5555555555555555555555555555555555555555555555555555555555555555";  // 127
// Ed25519 signatures are deterministic, so one seed and one payload always give these 64 bytes and
// the test can compare them literally.
const std::string kSignatureHex =
    "64dce9c6ff672c0a034279e2a164590e548a86acbebf5a21dd9ae2783392e643"
    "ecd688176cca78d3e2abcb8d4a28f74f9d8cb1afedddc51ba2b0e7cf54987001";
const std::string kLinkHashHex = "d075d2be9f7e29a48b3ceb49b565667d7d102fe2942080b156d9761302abefb0";
// The signature follows the payload behind its own length, 0x40 = 64, so the signed form is 163 +
// 4 + 64 = 231 bytes. This string is built from the two above and must stay below them, because
// globals in one file are initialised in order of definition.
const std::string kSignedHex = kPayloadHex + "00000040" + kSignatureHex;

TEST(ChangeLink, MatchesTheFixtureByteForByte) {
  Bytes payload = change_payload(fixture_change());
  ASSERT_EQ(payload.size(), kChangePayloadSize);
  EXPECT_EQ(to_hex(payload), kPayloadHex);

  SignedChange link = sign_change(fixture_change(), writer_seed());
  EXPECT_EQ(to_hex(link.signature), kSignatureHex);
  Bytes signed_bytes = signed_change_bytes(link);
  ASSERT_EQ(signed_bytes.size(), kSignedChangeSize);
  EXPECT_EQ(to_hex(signed_bytes), kSignedHex);
  EXPECT_EQ(to_hex(link_hash(link)), kLinkHashHex);
  EXPECT_TRUE(verify_change(link, ed25519_public_key(writer_seed())));
}

// Starts from the fixed hex instead of from sign_change, so the decoder is tested against bytes
// that our own encoder did not produce.
TEST(ChangeLink, DecodesAndReencodesToTheSameBytes) {
  auto decoded = decode_change(hex(kSignedHex));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->change, fixture_change());
  EXPECT_EQ(to_hex(decoded->signature), kSignatureHex);
  EXPECT_EQ(to_hex(signed_change_bytes(*decoded)), kSignedHex);
  EXPECT_TRUE(verify_change(*decoded, ed25519_public_key(writer_seed())));
}

// No field has a variable width: zeros, a first link and the largest values all encode to the same
// two sizes. Each one also has to survive signing, encoding and decoding unchanged.
TEST(ChangeLink, SizesHoldForAnyFieldValues) {
  Change zeros;
  Change genesis = fixture_change();
  genesis.seq = 1;
  genesis.prev_hash = ByteArray<32>{};
  genesis.kind = 0;
  genesis.generation = 1;
  Change maxed;
  maxed.folder_id = filled<16>(0xff);
  maxed.seq = ~std::uint64_t{0};
  maxed.prev_hash = filled<32>(0xff);
  maxed.author = filled<16>(0xff);
  maxed.writer = filled<16>(0xff);
  // This is the one field that cannot be all ones, since the decoder refuses a kind of 255 and the
  // round trip below would fail.
  maxed.kind = kLastChangeKind;
  maxed.generation = ~std::uint32_t{0};
  maxed.created_ms = ~std::uint64_t{0};
  maxed.payload_hash = filled<32>(0xff);
  for (const Change& c : {zeros, genesis, maxed}) {
    EXPECT_EQ(change_payload(c).size(), kChangePayloadSize);
    SignedChange link = sign_change(c, writer_seed());
    Bytes bytes = signed_change_bytes(link);
    EXPECT_EQ(bytes.size(), kSignedChangeSize);
    auto back = decode_change(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, link);
  }
}

// Takes the buffer by value, so the caller's bytes stay intact and can be reused for the next
// case. The index is not checked and must lie inside the buffer.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// Each case changes one thing in a good link, and all of them must give the same error. Lengths
// are big-endian, so the low byte of a prefix is its last: 3 for the label, 49 for prev_hash, 130
// for payload_hash and 166 for the signature. Writing 1 to byte 127, the high byte, claims
// 0x01000020 bytes, far more than the input holds.
TEST(ChangeLink, DecoderRefusesEveryDeviationAsMalformed) {
  const Bytes good = hex(kSignedHex);
  // A properly signed object of another type, made with the same seed, must not pass for a change.
  SignedHead head = sign_head(counting_from<16>(0), filled<32>(1), 1, counting_from<16>(0x20), counting_from<16>(0x30),
                              5, writer_seed());
  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"three bytes", {0, 0, 0}},
      {"label differs in its last byte", with_byte(good, 21, 'f')},
      {"label length one too large", with_byte(good, 3, 19)},
      {"kind 10", with_byte(good, 114, 10)},
      {"kind 255", with_byte(good, 114, 255)},
      {"230 bytes", Bytes(good.begin(), good.end() - 1)},
      {"signature length 63", with_byte(good, 166, 63)},
      {"signature length 65", with_byte(good, 166, 65)},
      {"prev_hash length 31", with_byte(good, 49, 31)},
      {"payload_hash length 33", with_byte(good, 130, 33)},
      {"payload_hash length beyond the input", with_byte(good, 127, 1)},
      {"a signed head", signed_head_bytes(head)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_change(c.input), CoreError::malformed())) << c.what;
  }
}

// Nine is the highest kind that decodes, as ten is refused above. The patched byte no longer
// matches the signature, and decoding still succeeds: decode_change checks form only, and the
// caller has to call verify_change.
TEST(ChangeLink, KindNineDecodesAndGenesisRoundTrips) {
  auto nine = decode_change(with_byte(hex(kSignedHex), 114, 9));
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->change.kind, 9);

  Change genesis = fixture_change();
  genesis.seq = 1;
  genesis.prev_hash = ByteArray<32>{};
  genesis.kind = 0;
  SignedChange link = sign_change(genesis, writer_seed());
  auto back = decode_change(signed_change_bytes(link));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, link);
  EXPECT_EQ(back->change.seq, 1u);
  EXPECT_EQ(back->change.prev_hash, ByteArray<32>{});
  EXPECT_TRUE(verify_change(*back, ed25519_public_key(writer_seed())));
}

TEST(ChangeLink, EveryChangedFieldOrSignatureByteChangesTheLinkHash) {
  const Bytes good = hex(kSignedHex);
  // Counts the flips that still decode, so that the loop cannot pass by skipping everything. The
  // expected number is 231 - 22 - 12 = 197, where 22 is the label with its prefix and 12 is the
  // three other prefixes.
  std::size_t decodable = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Flipping the lowest bit keeps every value field legal, the kind included: 1 becomes 0, which
    // decodes.
    Bytes changed = with_byte(good, i, static_cast<std::uint8_t>(good[i] ^ 0x01));
    auto link = decode_change(changed);
    if (!link) continue;  // a label or length byte: no such link exists
    ++decodable;
    // The loop also runs over the signature bytes, so the link hash has to cover the signature as
    // well as the payload.
    EXPECT_NE(to_hex(link_hash(*link)), kLinkHashHex) << "byte " << i;
  }
  // Everything but the label and the four length fields is a value.
  EXPECT_EQ(decodable, kSignedChangeSize - 22 - 3 * 4);
}

TEST(ChangeLink, VerificationRefusesAnotherWriterAndAlteredFields) {
  SignedChange link = *decode_change(hex(kSignedHex));
  ByteArray<32> writer_key = ed25519_public_key(writer_seed());
  ByteArray<32> other_key = ed25519_public_key(Key32(filled<32>(7)));
  // Both copies keep the old signature and change one field after signing, so the payload that
  // verification rebuilds is no longer the signed one.
  SignedChange later = link;
  later.change.created_ms += 1;
  SignedChange other_kind = link;
  other_kind.change.kind = 9;
  // Encodes y = 2 in little-endian form, for which the curve has no x. A key that cannot be
  // decoded must give the same error as a wrong key.
  ByteArray<32> not_a_point{};
  not_a_point[0] = 2;

  EXPECT_TRUE(fails_with(verify_change(link, other_key), CoreError::bad_signature()));
  EXPECT_TRUE(fails_with(verify_change(later, writer_key), CoreError::bad_signature()));
  EXPECT_TRUE(fails_with(verify_change(other_kind, writer_key), CoreError::bad_signature()));
  EXPECT_TRUE(fails_with(verify_change(link, not_a_point), CoreError::bad_signature()));
  // The key parameter is a view of any length, so half a key compiles and has to be refused at run
  // time, with the same error again.
  EXPECT_TRUE(fails_with(verify_change(link, ByteView(writer_key).first(16)), CoreError::bad_signature()));
}

}  // namespace
}  // namespace lockwren::core::change_test
