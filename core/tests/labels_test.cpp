// The domain label catalogue: exact spellings and lengths.
#include <lockwren/core/labels.hpp>

#include <gtest/gtest.h>

#include <set>

namespace lockwren::core::labels_test {
namespace {

// The table is kept by hand beside the constants, so changing a label's length, dropping its
// prefix or giving two constants the same text fails here. A new label needs a row with its length
// and a higher total below. The lengths count the twelve characters of the shared prefix: kKek at
// 15 has three of its own, kChange at 18 has six.
TEST(Labels, CatalogueHasItsLengthsAndNoDuplicates) {
  using namespace labels;
  const std::pair<std::string_view, std::size_t> catalogue[] = {
      {kChange, 18},
      {kHead, 16},
      {kShareGrant, 23},
      {kWriterCert, 23},
      {kAccountPublicKeys, 31},
      {kFingerprint, 23},
      {kKdfParams, 22},
      {kKek, 15},
      {kAuth, 16},
      {kAccountSecretPlaintext, 36},
      {kAccountSecret, 26},
      {kRecoveryWrap, 25},
      {kRecoveryKek, 24},
      {kRecoveryAuth, 25},
      {kRecoveryCheck, 26},
      {kFolderKeyRingPlaintext, 37},
      {kFolderKeyRing, 27},
      {kAppendPublicKey, 29},
      {kShareFolderKey, 28},
      {kShareFolderKeyAad, 32},
      {kAppendNodeKey, 27},
      {kAppendNodeKeyAad, 31},
      {kNodeKey, 20},
      {kNodeMeta, 21},
      {kNodeMetaPlaintext, 31},
      {kChunkKey, 21},
      {kChunkNonceKey, 27},
      {kChunk, 17},
      {kContentPayload, 27},
      {kAppendPayload, 26},
      {kLinkWrap, 21},
      {kLinkOwnerCopy, 27},
      {kLinkOwnerCopyAad, 31},
      {kGenesisPayload, 27},
      {kMembershipPayload, 30},
      {kAccountKeysHash, 29},
      {kCliProfile, 23},
  };
  std::set<std::string_view> seen;
  for (const auto& [label, length] : catalogue) {
    EXPECT_EQ(label.size(), length) << label;
    EXPECT_TRUE(label.starts_with("lockwren/v1/")) << label;
    // insert reports false in second when an equal label is already in the set.
    EXPECT_TRUE(seen.insert(label).second) << "duplicate " << label;
  }
  EXPECT_EQ(seen.size(), 37u);
  // This label lacks the shared prefix, so it stays out of the table and is compared in full.
  EXPECT_EQ(kConflictRecreate, "lockwren-sync conflict recreate v1");
  EXPECT_EQ(kConflictRecreate.size(), 34u);
}

}  // namespace
}  // namespace lockwren::core::labels_test
