// Node keys sealed under a folder key generation and opened with the ring.
#include <lockwren/core/node_key.hpp>

#include <lockwren/core/envelope.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::node_key_test {
namespace {

using testing::fails_with;
using testing::hex;

// Folder and node ids differ in every byte, so swapping them in the associated data would change
// the result.
const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
const ByteArray<16> kNode = to_array<16>(hex("202122232425262728292a2b2c2d2e2f"));
// Stands in as a wrong folder id in some cases and as a wrong node id in others.
const ByteArray<16> kOther = to_array<16>(hex("99999999999999999999999999999999"));
const Key32 kNodeKey(to_array<32>(hex(std::string(64, '5'))));

// Starts from a new ring and rotates it twice, so keys[0], keys[1] and keys[2] carry generations
// 1, 2 and 3.
FolderKeyRing three_generations() {
  SeededRandom random(1);
  FolderKeyRing ring = new_folder_key_ring(kFolder, random);
  EXPECT_TRUE(rotate_folder_key_ring(ring, random));
  EXPECT_TRUE(rotate_folder_key_ring(ring, random));
  return ring;
}

// Writes the key's own generation into the envelope and binds it to kFolder. The plaintext length
// is not checked here, which lets tests seal keys of 0, 31 or 33 bytes.
Bytes seal_under(const FolderKey& key, ByteView plaintext, const ByteArray<16>& node = kNode) {
  SeededRandom random(2);
  return seal_with_folder_key(key.key, key.generation, node_key_aad(kFolder, node), plaintext, random);
}

TEST(NodeKey, AssociatedDataNamesFolderAndNode) {
  // The label is preceded by its length as a big-endian u32, 0x14 = 20. With the two 16-byte ids
  // that makes 4 + 20 + 16 + 16 = 56 bytes.
  EXPECT_EQ(to_hex(node_key_aad(kFolder, kNode)),
            "000000146c6f636b7772656e2f76312f6e6f64652d6b6579"
            "101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f");
  EXPECT_EQ(node_key_aad(kFolder, kNode).size(), kNodeKeyAadSize);
}

TEST(NodeKey, OpensUnderAnyGenerationOfTheRingAndReportsIt) {
  FolderKeyRing ring = three_generations();
  for (std::uint32_t g = 1; g <= 3; ++g) {
    // Generations count from 1 and the vector from 0, hence g - 1.
    Bytes sealed = seal_under(ring.keys[g - 1], kNodeKey);
    // 32 key bytes plus 46 bytes of envelope.
    EXPECT_EQ(sealed.size(), 78u);
    auto opened = open_node_key(ring, kFolder, kNode, sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->node_key, kNodeKey);
    EXPECT_EQ(opened->generation, g);
  }
}

TEST(NodeKey, RefusesEachKindOfMismatch) {
  FolderKeyRing ring = three_generations();
  const Bytes good = seal_under(ring.keys[1], kNodeKey);
  // Both extra keys reuse the bytes of generation 3 under a number the ring does not hold. The
  // refusal therefore has to come from looking up the generation, and the error repeats the number
  // asked for.
  FolderKey generation_4(ring.keys[2].key, 4);
  FolderKey generation_0(ring.keys[2].key, 0);
  // Byte 1 of the envelope is its kind, and the value found there comes back in unknown_algorithm.
  Bytes kind_1 = good;
  kind_1[1] = 1;
  struct Case {
    const char* what;
    ByteArray<16> folder;
    ByteArray<16> node;
    Bytes envelope;
    CoreError error;
  };
  // The node id is mismatched from both sides, once when opening and once when sealing. The
  // wrong-length keys decrypt correctly, so they end as malformed and not as decrypt_failed.
  const Case cases[] = {
      {"ring of another folder", kOther, kNode, good, CoreError::not_allowed("folder-id")},
      {"generation the ring lacks", kFolder, kNode, seal_under(generation_4, kNodeKey),
       CoreError::unknown_generation(4)},
      {"generation 0", kFolder, kNode, seal_under(generation_0, kNodeKey), CoreError::unknown_generation(0)},
      {"another node", kFolder, kOther, good, CoreError::decrypt_failed()},
      {"sealed for another node", kFolder, kNode, seal_under(ring.keys[1], kNodeKey, kOther),
       CoreError::decrypt_failed()},
      {"kind 1", kFolder, kNode, kind_1, CoreError::unknown_algorithm(1)},
      {"31-byte key", kFolder, kNode, seal_under(ring.keys[0], kNodeKey.view().first(31)), CoreError::malformed()},
      {"33-byte key", kFolder, kNode, seal_under(ring.keys[0], Bytes(33, 5)), CoreError::malformed()},
      {"empty key", kFolder, kNode, seal_under(ring.keys[0], Bytes()), CoreError::malformed()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(open_node_key(ring, c.folder, c.node, c.envelope), c.error)) << c.what;
  }
}

TEST(NodeKey, FolderMismatchIsFoundBeforeTheEnvelopeIsRead) {
  FolderKeyRing ring = three_generations();
  // An empty envelope holds nothing to parse, so not_allowed can come back only if the folder ids
  // are compared first.
  EXPECT_TRUE(fails_with(open_node_key(ring, kOther, kNode, Bytes{}), CoreError::not_allowed("folder-id")));
}

}  // namespace
}  // namespace lockwren::core::node_key_test
