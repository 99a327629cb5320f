// Folder key rings: creation, rotation, the sealed form and its opening. The
// plaintext layout is checked by opening a sealed ring with the raw envelope
// function; the append public key is RFC 7748's (Alice).
#include <lockwren/core/folder_key_ring.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>

#include <limits>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::folder_key_ring_test {
namespace {

using testing::fails_with;
using testing::hex;

// Both `plaintext_of` and `seal_plaintext` bind their envelopes to this id through the associated
// data, so they only fit rings of this folder.
const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
const std::string kAliceSecretHex = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
const std::string kAlicePublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Needs exactly 64 hex digits for the 32 key bytes; `std::string(64, '7')` therefore gives 32
// bytes of 0x77.
Key32 key_of(std::string_view hex_text) { return Key32(to_array<32>(hex(hex_text))); }

// Builds a generation 1 ring without any random draw, so its plaintext can be written out as a
// literal.
FolderKeyRing fixture_ring() {
  FolderKeyRing ring;
  ring.folder_id = kFolder;
  ring.keys.emplace_back(key_of(std::string(64, '7')), 1);
  ring.appends.push_back(append_key_pair_from_seed(key_of(kAliceSecretHex)));
  return ring;
}

// An ASSERT failure returns from this helper only; the calling test runs on, though it is marked
// as failed.
void expect_same_ring(const FolderKeyRing& a, const FolderKeyRing& b) {
  EXPECT_EQ(a.folder_id, b.folder_id);
  ASSERT_EQ(a.keys.size(), b.keys.size());
  ASSERT_EQ(a.appends.size(), b.appends.size());
  // One index walks both lists, so the rings passed in must hold one append pair for each folder
  // key.
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    EXPECT_EQ(a.keys[i].key, b.keys[i].key) << i;
    EXPECT_EQ(a.keys[i].generation, b.keys[i].generation) << i;
    EXPECT_EQ(a.appends[i].secret, b.appends[i].secret) << i;
    EXPECT_EQ(a.appends[i].public_key, b.appends[i].public_key) << i;
  }
}

// The plaintext inside a sealed ring, opened with the raw envelope function.
SecretBytes plaintext_of(const Bytes& sealed, const FolderKey& key) {
  auto opened = open_with_folder_key(key, folder_key_ring_aad(kFolder), sealed);
  // EXPECT is used because ASSERT macros need a function that returns void. On failure the caller
  // gets empty bytes, which its own size check then reports.
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(opened->plaintext) : SecretBytes();
}

// Any plaintext sealed as a ring would be.
Bytes seal_plaintext(ByteView plaintext, const FolderKey& key) {
  // Reseeded on each call, so the same plaintext and key give the same envelope whatever ran
  // before. The content is not checked here, which lets tests seal plaintexts that
  // `seal_folder_key_ring` would not produce.
  SeededRandom random(9);
  return seal_with_folder_key(key.key, key.generation, folder_key_ring_aad(kFolder), plaintext, random);
}

TEST(FolderKeyRing, NewRingDrawsTheKeyThenTheAppendSeed) {
  // Two generators with the same seed yield the same bytes; `same` replays what the ring drew.
  // Reading the key first and the seed second pins the draw order, since swapping them would
  // exchange the two expected values.
  SeededRandom random(1), same(1);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  ByteArray<32> key = same.array<32>();
  ByteArray<32> seed = same.array<32>();
  EXPECT_EQ(ring.folder_id, kFolder);
  ASSERT_EQ(ring.keys.size(), 1u);
  ASSERT_EQ(ring.appends.size(), 1u);
  EXPECT_EQ(ring.keys[0].generation, 1u);
  EXPECT_EQ(to_hex(ring.keys[0].key), to_hex(key));
  EXPECT_EQ(to_hex(ring.appends[0].secret), to_hex(seed));
  // The public key is computed from the second draw and takes no randomness of its own.
  EXPECT_EQ(ring.appends[0].public_key, primitives::x25519_public_key(seed));
  EXPECT_EQ(current_folder_key(ring).key, ring.keys[0].key);
}

TEST(FolderKeyRing, AppendPairFromSeedIsX25519OfTheSeed) {
  AppendKeyPair pair = append_key_pair_from_seed(key_of(kAliceSecretHex));
  // The secret is kept exactly as given. Storing it after X25519 clamping would change its first
  // byte from 77 to 70 and its last from 2a to 6a.
  EXPECT_EQ(to_hex(pair.secret), kAliceSecretHex);
  EXPECT_EQ(to_hex(pair.public_key), kAlicePublicHex);
}

TEST(FolderKeyRing, AssociatedDataAndPlaintextMatchTheLayout) {
  // The label has a four-byte big-endian length, 0x1b for 27 bytes, while the folder id follows
  // without one: 4 + 27 + 16 = 47 bytes.
  EXPECT_EQ(to_hex(folder_key_ring_aad(kFolder)),
            "0000001b6c6f636b7772656e2f76312f666f6c6465722d6b65792d72696e67"
            "101112131415161718191a1b1c1d1e1f");
  FolderKeyRing ring = fixture_ring();
  SeededRandom random(2);
  Bytes sealed = seal_folder_key_ring(ring, random);
  // The envelope adds 46 bytes to the 81 of plaintext.
  EXPECT_EQ(sealed.size(), 127u);
  SecretBytes plaintext = plaintext_of(sealed, current_folder_key(ring));
  // 4 + 37 for the label, 4 for the generation and 4 + 32 for the only seed make 81. The current
  // folder key is not inside, because whoever opens the ring must already hold it; at generation 1
  // that leaves no key to store.
  EXPECT_EQ(plaintext.size(), 81u);
  EXPECT_EQ(to_hex(plaintext.view()),
            "000000256c6f636b7772656e2f76312f666f6c6465722d6b65792d72696e672d706c61696e74657874"
            "00000001"
            "00000020" +
                kAliceSecretHex);
}

TEST(FolderKeyRing, SealedRingOpensToTheSameRing) {
  SeededRandom random(3);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  Bytes sealed = seal_folder_key_ring(ring, random);
  auto opened = open_folder_key_ring(kFolder, current_folder_key(ring), sealed);
  ASSERT_TRUE(opened) << opened.error();
  expect_same_ring(*opened, ring);
  // The second call continues with the same generator, so it draws other bytes than the first and
  // the envelopes must differ although the ring is unchanged.
  EXPECT_NE(seal_folder_key_ring(ring, random), sealed) << "a fresh nonce each time";
}

TEST(FolderKeyRing, ThreeGenerationsSealTwoKeysAndThreeSeeds) {
  SeededRandom random(4);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  ASSERT_TRUE(rotate_folder_key_ring(ring, random));
  ASSERT_TRUE(rotate_folder_key_ring(ring, random));
  ASSERT_EQ(ring.keys.size(), 3u);
  // Keys stand in order of generation, so generation g is found at index g - 1 and the current one
  // is the last.
  for (std::uint32_t g = 1; g <= 3; ++g) EXPECT_EQ(ring.keys[g - 1].generation, g);
  EXPECT_EQ(current_folder_key(ring).generation, 3u);

  Bytes sealed = seal_folder_key_ring(ring, random);
  SecretBytes plaintext = plaintext_of(sealed, current_folder_key(ring));
  // Generation g stores g - 1 keys and g seeds of 36 bytes each, length included, after 45 bytes
  // of label and generation. That is 45 + 36 * (2g - 1) = 9 + 72g, or 225 for g = 3.
  ASSERT_EQ(plaintext.size(), 9u + 72u * 3u);
  // Generation field, then keys 1 and 2, then seeds 1 to 3.
  EXPECT_EQ(to_hex(plaintext.view().subspan(41, 4)), "00000003");
  // The first entry's length is at 45 and its content at 49. Later contents follow every 36 bytes:
  // 85 for key 2, then 121, 157 and 193 for the seeds.
  EXPECT_EQ(to_hex(plaintext.view().subspan(49, 32)), to_hex(ring.keys[0].key));
  EXPECT_EQ(to_hex(plaintext.view().subspan(85, 32)), to_hex(ring.keys[1].key));
  EXPECT_EQ(to_hex(plaintext.view().subspan(121, 32)), to_hex(ring.appends[0].secret));
  EXPECT_EQ(to_hex(plaintext.view().subspan(193, 32)), to_hex(ring.appends[2].secret));

  auto opened = open_folder_key_ring(kFolder, current_folder_key(ring), sealed);
  ASSERT_TRUE(opened) << opened.error();
  // Key 3 is absent from the plaintext, so the reopened ring can only match if opening adds the
  // key the caller passed in.
  expect_same_ring(*opened, ring);
}

TEST(FolderKeyRing, RotationStopsAtTheLargestGeneration) {
  FolderKeyRing ring;
  ring.folder_id = kFolder;
  // A single key at 4294967295 reaches the limit without billions of rotations. One step further
  // would wrap a 32-bit generation to 0.
  ring.keys.emplace_back(key_of(std::string(64, '1')), std::numeric_limits<std::uint32_t>::max());
  ring.appends.push_back(append_key_pair_from_seed(key_of(kAliceSecretHex)));
  SeededRandom random(5);
  EXPECT_TRUE(fails_with(rotate_folder_key_ring(ring, random), CoreError::not_allowed("generation-overflow")));
  // A refused rotation must leave the ring as it was: no key or append pair added, and the
  // existing key and generation unchanged.
  EXPECT_EQ(ring.keys.size(), 1u);
  EXPECT_EQ(ring.appends.size(), 1u);
  EXPECT_EQ(ring.keys[0].generation, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(to_hex(ring.keys[0].key), std::string(64, '1'));
}

TEST(FolderKeyRing, OpeningRefusesWrongKeysFoldersAndEnvelopes) {
  SeededRandom random(6);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  ASSERT_TRUE(rotate_folder_key_ring(ring, random));
  ASSERT_TRUE(rotate_folder_key_ring(ring, random));
  Bytes sealed = seal_folder_key_ring(ring, random);
  ByteArray<16> other_folder = kFolder;
  // One flipped bit changes the associated data, which is enough to make decryption fail under the
  // right key.
  other_folder[0] ^= 1;
  // Has the ring's current generation, 3, so it gets past the generation comparison and fails on
  // decryption instead.
  FolderKey wrong_key(key_of(std::string(64, 'a')), 3);
  struct Case {
    const char* what;
    CoreResult<FolderKeyRing> result;
    CoreError error;
  };
  // The first row passes an empty envelope yet expects the generation error, while the last row
  // gets `malformed` for the same envelope; generation 0 must therefore be refused before the
  // envelope is read. For the older key, of generation 2, the error carries the 3 of the sealed
  // ring and not the key's own number.
  const Case cases[] = {
      {"key of generation 0", open_folder_key_ring(kFolder, FolderKey(ring.keys[2].key, 0), {}),
       CoreError::unknown_generation(0)},
      {"another folder", open_folder_key_ring(other_folder, current_folder_key(ring), sealed),
       CoreError::decrypt_failed()},
      {"another key", open_folder_key_ring(kFolder, wrong_key, sealed), CoreError::decrypt_failed()},
      {"an older key", open_folder_key_ring(kFolder, ring.keys[1], sealed), CoreError::unknown_generation(3)},
      {"empty envelope", open_folder_key_ring(kFolder, current_folder_key(ring), {}), CoreError::malformed()},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(c.result, c.error)) << c.what;
}

TEST(FolderKeyRing, PlaintextOfAnyOtherShapeIsMalformed) {
  const FolderKey key2(key_of(std::string(64, '2')), 2);
  // Generation and entry count are set separately so that they can contradict each other. Only the
  // last entry takes `last_length`; the ones before it stay at 32 bytes.
  auto plaintext = [](std::uint32_t generation, int entries, std::size_t last_length = 32) {
    Encoder e = begin_payload(labels::kFolderKeyRingPlaintext);
    e.put_u32(generation);
    for (int i = 0; i < entries; ++i) {
      // Parentheses matter here: they give a count and a fill value, where braces would make a
      // list of two bytes.
      e.put_bytes(Bytes(i + 1 == entries ? last_length : 32, static_cast<std::uint8_t>(i)));
    }
    return std::move(e).finish();
  };
  // Generation 2 needs one key and two seeds.
  ASSERT_TRUE(open_folder_key_ring(kFolder, key2, seal_plaintext(plaintext(2, 3), key2)));
  Bytes trailing = plaintext(2, 3);
  trailing.push_back(0);
  Bytes generation_three = plaintext(2, 3);
  generation_three[44] = 3;  // last byte of the generation field
  Bytes wrong_label;
  {
    // Generation, entry count and lengths are all correct for generation 2, so the label is the
    // only ground for refusal.
    Encoder e = begin_payload(labels::kFolderKeyRing);
    e.put_u32(2);
    for (int i = 0; i < 3; ++i) e.put_bytes(Bytes(32, 1));
    wrong_label = std::move(e).finish();
  }
  struct Case {
    const char* what;
    Bytes plaintext;
  };
  const Case cases[] = {
      {"generation field 1", plaintext(1, 3)},
      {"generation field 3", generation_three},
      {"one byte after the last seed", trailing},
      {"a seed missing", plaintext(2, 2)},
      {"an entry too many", plaintext(2, 4)},
      {"last seed of 31 bytes", plaintext(2, 3, 31)},
      {"last seed of 33 bytes", plaintext(2, 3, 33)},
      {"the associated-data label", wrong_label},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    // Each plaintext is sealed with the right key, generation and associated data, so decryption
    // succeeds and the refusal has to come from reading the plaintext.
    EXPECT_TRUE(
        fails_with(open_folder_key_ring(kFolder, key2, seal_plaintext(c.plaintext, key2)), CoreError::malformed()))
        << c.what;
  }
}

TEST(FolderKeyRing, AHugeGenerationWithFewBytesIsMalformedWithoutAllocating) {
  // This generation calls for 2 * 4294967295 - 1 = 8589934589 entries, while the plaintext holds
  // one. Reserving room for them before comparing with the bytes present would ask for hundreds of
  // gigabytes.
  const FolderKey huge(key_of(std::string(64, '3')), std::numeric_limits<std::uint32_t>::max());
  Encoder e = begin_payload(labels::kFolderKeyRingPlaintext);
  e.put_u32(huge.generation);
  e.put_bytes(Bytes(32, 0));
  Bytes p = std::move(e).finish();
  EXPECT_TRUE(fails_with(open_folder_key_ring(kFolder, huge, seal_plaintext(p, huge)), CoreError::malformed()));
}

TEST(FolderKeyRingDeathTest, ARingWithoutKeysStopsTheProgram) {
  FolderKeyRing empty;
  // The death test runs the call in a child process, so the abort does not end the test run, and
  // matches the message against the child's error output.
  EXPECT_DEATH(current_folder_key(empty), "ring heeft altijd een huidige sleutel");
}

}  // namespace
}  // namespace lockwren::core::folder_key_ring_test
