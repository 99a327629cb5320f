// Content chunks: the construction checked against an independent
// composition of the primitives, determinism, and every refusal of opening.
#include <lockwren/core/chunk.hpp>

#include <algorithm>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::chunk_test {
namespace {

using testing::fails_with;
using testing::hex;

const ByteArray<16> kNode = to_array<16>(hex("202122232425262728292a2b2c2d2e2f"));
const ByteArray<16> kOtherNode = to_array<16>(hex("99999999999999999999999999999999"));
// Sixty-four hex digits of 5 make 32 key bytes of 0x55.
const Key32 kNodeKey(to_array<32>(hex(std::string(64, '5'))));

// Repeatable filler: byte i is i * 31 + seed, cut to eight bits, so seed 1 starts with 1, 32, 63.
// Since 31 is odd, the pattern repeats only after 256 bytes. Another seed changes every byte.
Bytes content(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

// The associated data binds a chunk to its node: the same bytes opened under another node id fail
// authentication. finish() is called on the moved encoder, which must not be used afterwards.
Bytes chunk_aad(const ByteArray<16>& node) {
  Encoder e = begin_payload(labels::kChunk);
  e.put_id(node);
  return std::move(e).finish();
}

// The chunk as the construction describes it, from the primitives alone.
Bytes reference_seal(ByteView plaintext, const ByteArray<24>* forced_nonce = nullptr) {
  // The labels are written out here instead of taken from labels::, so an accidental edit of those
  // constants makes the comparison fail instead of changing both sides together.
  Key32 chunk_key = primitives::hkdf_sha256(kNodeKey, as_bytes("lockwren/v1/chunk-key"));
  Key32 nonce_key = primitives::hkdf_sha256(kNodeKey, as_bytes("lockwren/v1/chunk-nonce-key"));
  // The nonce is a keyed hash over the node id followed by the plaintext, cut from 32 to 24 bytes.
  // Equal content in one node therefore seals to equal bytes, while another node or other content
  // gets another nonce.
  ByteArray<32> hash = primitives::blake3_keyed(nonce_key, concat_bytes(kNode, plaintext));
  // A forced nonce yields a chunk that is valid in every other way, which the refusal test needs
  // to reach the nonce check.
  ByteArray<24> nonce = forced_nonce ? *forced_nonce : to_array<24>(hash);
  return seal_symmetric(chunk_key, chunk_aad(kNode), nonce, plaintext);
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failure the caller gets an empty SealedChunk, and its own checks fail
// too.
SealedChunk seal(ByteView plaintext, const ByteArray<16>& node = kNode) {
  auto sealed = seal_chunk(kNodeKey, node, plaintext);
  EXPECT_TRUE(sealed) << sealed.error();
  return sealed ? *sealed : SealedChunk{};
}

// The two keys must differ, so that the key that encrypts is not also the key that derives nonces.
TEST(ChunkKeys, AreHkdfOfTheNodeKeyUnderTheirTwoLabels) {
  ChunkKeys keys = derive_chunk_keys(kNodeKey);
  EXPECT_EQ(keys.chunk_key, primitives::hkdf_sha256(kNodeKey, as_bytes(labels::kChunkKey)));
  EXPECT_EQ(keys.nonce_key, primitives::hkdf_sha256(kNodeKey, as_bytes(labels::kChunkNonceKey)));
  EXPECT_NE(keys.chunk_key, keys.nonce_key);
}

// The prefix 0x11 is 17, the length of "lockwren/v1/chunk", which gives 4 + 17 + 16 = 37 bytes.
TEST(Chunk, AssociatedDataIsLabelAndNodeId) {
  EXPECT_EQ(to_hex(chunk_aad(kNode)), "000000116c6f636b7772656e2f76312f6368756e6b202122232425262728292a2b2c2d2e2f");
  EXPECT_EQ(chunk_aad(kNode).size(), kChunkAadSize);
}

TEST(Chunk, SealedBytesAndIdMatchTheConstructionAtEverySize) {
  // Around the 64-byte block and the 64 KiB piece boundaries.
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 1024u, 65535u, 65536u, 65537u, 200000u}) {
    Bytes plaintext = content(size);
    SealedChunk sealed = seal(plaintext);
    Bytes expected = reference_seal(plaintext);
    // The overhead is 42 bytes: version, kind, a 24-byte nonce and a 16-byte tag. A wrong size
    // stops the test here, before two long buffers are compared.
    ASSERT_EQ(sealed.bytes.size(), size + kSealedChunkOverhead) << size;
    EXPECT_EQ(sealed.bytes, expected) << size;
    // The id is the hash of the sealed bytes and not of the plaintext, so it can be checked
    // without any key.
    EXPECT_EQ(sealed.id, primitives::blake3(expected)) << size;
  }
}

TEST(Chunk, SealingIsDeterministicPerNodeKeyAndNodeId) {
  Bytes plaintext = content(1000);
  SealedChunk a = seal(plaintext);
  SealedChunk b = seal(plaintext);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.id, b.id);
  SealedChunk other = seal(plaintext, kOtherNode);
  // The nonce sits at bytes 2 to 25, after the version and kind bytes.
  EXPECT_FALSE(std::equal(a.bytes.begin() + 2, a.bytes.begin() + 26, other.bytes.begin() + 2))
      << "another node id gives another nonce";
  EXPECT_NE(a.bytes, other.bytes);
  EXPECT_NE(a.id, other.id);
}

// An empty plaintext still gets a nonce and a tag, so 42 bytes is the smallest valid chunk.
// Opening it must succeed with an empty result, not be taken for a failure.
TEST(Chunk, EmptyChunkIs42BytesAndOpensAgainstLengthZero) {
  SealedChunk sealed = seal({});
  EXPECT_EQ(sealed.bytes.size(), 42u);
  auto opened = open_chunk(kNodeKey, kNode, ChunkRef{sealed.id, 0}, sealed.bytes);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());
}

TEST(Chunk, OpensToThePlaintextAtEverySize) {
  for (std::size_t size : {1u, 64u, 65537u, 200000u}) {
    Bytes plaintext = content(size, 9);
    SealedChunk sealed = seal(plaintext);
    auto opened = open_chunk(kNodeKey, kNode, ChunkRef{sealed.id, static_cast<std::uint32_t>(size)}, sealed.bytes);
    ASSERT_TRUE(opened) << size << ": " << opened.error();
    EXPECT_EQ(to_hex(opened->view()), to_hex(plaintext)) << size;
  }
}

// The pairs of cases pin the order of the checks. A flipped body byte under the old id is
// malformed, because the id is compared first; under its own id the same flip gets as far as the
// tag and gives decrypt_failed. Likewise, an unknown version or kind is reported as such only once
// the id matches.
TEST(Chunk, OpeningRefusesInTheFixedOrder) {
  const Bytes plaintext = content(100);
  const SealedChunk good = seal(plaintext);
  const ChunkRef ref{good.id, 100};
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good.bytes;
    b[at] = value;
    return b;
  };
  ByteArray<24> random_nonce{};
  random_nonce.fill(0x5a);
  // Sealed with the right keys, so it decrypts. It is refused because the nonce is not the one
  // that follows from the node and the plaintext, which keeps one content from having several
  // valid sealings.
  const Bytes random_nonce_chunk = reference_seal(plaintext, &random_nonce);
  const Key32 other_key(to_array<32>(hex(std::string(64, '6'))));

  struct Case {
    const char* what;
    Key32 key;
    ByteArray<16> node;
    ChunkRef expected;  // id zero: the hash of the sealed bytes of the case
    Bytes sealed;
    CoreError error;
  };
  // The zero id is a marker: the loop replaces it with the hash of the case's own bytes, so that
  // the case gets past the id check.
  const ChunkRef own{{}, 100};
  // The sealed form of 100 bytes is 142 long: body at 26 to 125, tag at 126 to 141. Index 50
  // therefore hits the body, 141 the last tag byte and 3 the nonce, while 41 bytes is one short of
  // the minimum.
  const Case cases[] = {
      {"41 bytes", kNodeKey, kNode, ref, Bytes(good.bytes.begin(), good.bytes.begin() + 41), CoreError::malformed()},
      {"empty", kNodeKey, kNode, ref, Bytes(), CoreError::malformed()},
      {"flipped body byte, old id", kNodeKey, kNode, ref, changed(50, good.bytes[50] ^ 1), CoreError::malformed()},
      {"flipped tag byte, old id", kNodeKey, kNode, ref, changed(141, good.bytes[141] ^ 1), CoreError::malformed()},
      {"right bytes, another id", kNodeKey, kNode, ChunkRef{to_array<32>(content(32)), 100}, good.bytes,
       CoreError::malformed()},
      {"version 2 under its own id", kNodeKey, kNode, own, changed(0, 2), CoreError::unknown_version(2)},
      {"kind 4 under its own id", kNodeKey, kNode, own, changed(1, 4), CoreError::unknown_algorithm(4)},
      {"flipped body byte under its own id", kNodeKey, kNode, own, changed(50, good.bytes[50] ^ 1),
       CoreError::decrypt_failed()},
      {"flipped nonce byte under its own id", kNodeKey, kNode, own, changed(3, good.bytes[3] ^ 1),
       CoreError::decrypt_failed()},
      {"another node key", other_key, kNode, ref, good.bytes, CoreError::decrypt_failed()},
      {"another node id", kNodeKey, kOtherNode, ref, good.bytes, CoreError::decrypt_failed()},
      {"random nonce, right keys", kNodeKey, kNode, own, random_nonce_chunk, CoreError::malformed()},
      {"length one more", kNodeKey, kNode, ChunkRef{good.id, 101}, good.bytes, CoreError::malformed()},
      {"length one less", kNodeKey, kNode, ChunkRef{good.id, 99}, good.bytes, CoreError::malformed()},
  };
  for (const Case& c : cases) {
    ChunkRef expected = c.expected;
    if (expected.id == ByteArray<32>{}) expected.id = primitives::blake3(c.sealed);
    EXPECT_TRUE(fails_with(open_chunk(c.key, c.node, expected, c.sealed), c.error)) << c.what;
    // Into a buffer: the same refusal, and nothing of the plaintext left.
    Bytes into(c.sealed.size() >= kSealedChunkOverhead ? c.sealed.size() - kSealedChunkOverhead : 0, 0xEE);
    EXPECT_TRUE(fails_with(open_chunk_into(c.key, c.node, expected, c.sealed, into), c.error)) << c.what;
    if (c.error == CoreError::decrypt_failed() || c.error == CoreError::malformed()) {
      // The buffer was filled with 0xEE, so a byte may still be that, if nothing was written, or
      // zero, if it was wiped. Other values would be left over from decryption.
      const bool untouched_or_wiped = std::all_of(into.begin(), into.end(), [](auto b) { return b == 0 || b == 0xEE; });
      EXPECT_TRUE(untouched_or_wiped) << c.what;
    }
  }
  // The unchanged chunk opens with the same key, node and reference, which shows that the refusals
  // above come from the change in each case.
  EXPECT_TRUE(open_chunk(kNodeKey, kNode, ref, good.bytes));
  Bytes into(100, 0);
  ASSERT_TRUE(open_chunk_into(kNodeKey, kNode, ref, good.bytes, into));
  EXPECT_EQ(into, plaintext);
  // A buffer of another length than the plaintext's is refused.
  for (std::size_t size : {99u, 101u}) {
    Bytes wrong(size, 0);
    EXPECT_TRUE(fails_with(open_chunk_into(kNodeKey, kNode, ref, good.bytes, wrong), CoreError::malformed())) << size;
  }
}

// Sealing into a caller's buffer, in place, and again with the nonce of an
// earlier sealing all give seal_chunk's bytes and id; another plaintext under
// that nonce gives another id, and a buffer of the wrong length is refused.
TEST(Chunk, SealingIntoABufferInPlaceAndWithAKnownNonceGivesTheSameBytes) {
  // Covers the empty chunk, a single byte, a middle size and one past the 65,536-byte piece
  // boundary.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const Bytes plain = content(size);
    const SealedChunk expected = seal_chunk(kNodeKey, kNode, plain).value();
    // Reads the nonce back out of the sealed bytes; the comparison further down confirms that it
    // is the one stored just before the body.
    const ChunkSealing earlier = sealed_chunk_sealing(expected.bytes);

    Bytes out(size + kSealedChunkOverhead);
    EXPECT_EQ(seal_chunk_to(kNodeKey, kNode, plain, out).value(), expected.id);
    EXPECT_EQ(out, expected.bytes);

    Bytes in_place(size + kSealedChunkOverhead);
    // The plaintext is placed exactly where its ciphertext will go, so input and output overlap
    // byte for byte. Sealing must not overwrite plaintext it still has to read, for the nonce or
    // for the body.
    std::copy(plain.begin(), plain.end(), in_place.begin() + kSealedChunkBodyOffset);
    const MutableByteView whole(in_place);
    EXPECT_EQ(seal_chunk_to(kNodeKey, kNode, whole.subspan(kSealedChunkBodyOffset, size), whole).value(), expected.id);
    EXPECT_EQ(in_place, expected.bytes);

    // Known with its id: the same plaintext gives that id back and the same
    // bytes; other plaintext, or a changed byte, gives the id of its own bytes.
    const auto nonce_at = expected.bytes.begin() + (kSealedChunkBodyOffset - earlier.nonce.size());
    EXPECT_TRUE(std::equal(earlier.nonce.begin(), earlier.nonce.end(), nonce_at));
    // One byte longer than the original, so it differs even when size is 0. Its output buffer has
    // to be one byte longer too.
    const Bytes other = content(size + 1, 7);
    Bytes wrong(size + 1 + kSealedChunkOverhead);
    EXPECT_NE(reseal_chunk_known(kNodeKey, kNode, earlier, expected.id, other, wrong).value(), expected.id);
    Bytes known(size + kSealedChunkOverhead);
    EXPECT_EQ(reseal_chunk_known(kNodeKey, kNode, earlier, expected.id, plain, known).value(), expected.id);
    EXPECT_EQ(known, expected.bytes);
    // An empty plaintext has no byte to flip, so index 0 would fall outside it.
    if (size > 0) {
      Bytes changed = plain;
      changed[size / 2] ^= 1;
      const ByteArray<32> id = reseal_chunk_known(kNodeKey, kNode, earlier, expected.id, changed, known).value();
      // The returned id has to follow from the bytes just written. Handing back the expected id
      // unchecked would label changed content with the id of the old chunk.
      EXPECT_EQ(id, primitives::blake3(known));
      EXPECT_NE(id, expected.id);
    }

    // One byte short must be refused by both functions, since the output length has to be exactly
    // the plaintext plus the overhead.
    Bytes short_out(size + kSealedChunkOverhead - 1);
    EXPECT_TRUE(fails_with(seal_chunk_to(kNodeKey, kNode, plain, short_out), CoreError::malformed()));
    EXPECT_TRUE(fails_with(reseal_chunk_known(kNodeKey, kNode, earlier, expected.id, plain, short_out),
                           CoreError::malformed()));
  }
}

// A ChunkRef holds its length in 32 bits, so 2^32 bytes is the first size that does not fit. The
// views claim that size over a single real byte, which means that reading past it before the size
// check would leave the variable's memory.
TEST(Chunk, SizesBeyondTheLimitAreRefusedBeforeAnyByteIsRead) {
  std::uint8_t one = 0;
  // Never read: both sizes are refused first.
  ByteView huge_plaintext(&one, std::size_t{1} << 32);
  EXPECT_TRUE(fails_with(seal_chunk(kNodeKey, kNode, huge_plaintext), CoreError::malformed()));
  // Adds the overhead, so that the plaintext inside would be exactly 2^32 bytes, the same limit
  // seen from the opening side.
  ByteView huge_sealed(&one, (std::size_t{1} << 32) + kSealedChunkOverhead);
  EXPECT_TRUE(fails_with(open_chunk(kNodeKey, kNode, ChunkRef{}, huge_sealed), CoreError::malformed()));
}

}  // namespace
}  // namespace lockwren::core::chunk_test
