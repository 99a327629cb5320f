// Sealing with fresh randomness, and keeping the newest share grant.
#include <gtest/gtest.h>

#include <lockwren/client/errors/fresh_seal.hpp>
#include <lockwren/client/errors/newest_grant.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/primitives.hpp>

namespace lockwren::client::fresh_seal_test {
namespace {

TEST(FreshSeal, EachSealDrawsANewNonce) {
  // The first byte is 7 and the other 31 are zero; a fixed key will do, since the test is about
  // the nonce.
  const core::Key32 key(core::ByteArray<32>{7});
  const core::Bytes aad{1, 2}, text{3, 4, 5};
  const auto a = seal_with_fresh_nonce(key, aad, text);
  const auto b = seal_with_fresh_nonce(key, aad, text);
  EXPECT_EQ(a.size(), text.size() + core::kSymmetricEnvelopeOverhead);
  EXPECT_EQ(a[0], 1);
  // The second byte tells the kinds of envelope apart: 1 here, 2 for the one sealed to a public
  // key below.
  EXPECT_EQ(a[1], 1);
  // Key, associated data and text are equal, so only the fresh nonce can make the two results
  // differ.
  EXPECT_NE(a, b);
  auto opened = core::open_symmetric(key, aad, a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::Bytes(opened->view().begin(), opened->view().end()), text);
}

TEST(FreshSeal, ToAPublicKeyAddsFiftyBytes) {
  const core::ByteArray<32> secret{9};
  const auto public_key = core::primitives::x25519_public_key(secret);
  // With nothing to seal and no associated data, the whole size is what the envelope adds.
  auto sealed = seal_to_public_key(public_key, "lockwren/v1/share-folder-key", {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 50u);
  EXPECT_EQ((*sealed)[1], 2);
  // An X25519 public key has 32 bytes; one of 31 comes back as an error value, not as an
  // exception.
  EXPECT_EQ(seal_to_public_key(core::Bytes(31, 1), "x", {}, {}).error(), core::CoreError::hpke_failed());
}

TEST(FreshSeal, NodeMetadataIsPaddedTo512ByteSteps) {
  const core::Key32 key(core::ByteArray<32>{1});
  core::NodeMeta meta;
  meta.name = "a";
  auto one = seal_node_meta(key, meta, {1}, {2}, 3);
  auto two = seal_node_meta(key, meta, {1}, {2}, 3);
  ASSERT_TRUE(one && two);
  // A one-letter name already fills a whole step, so the size does not give away how short the
  // name is.
  EXPECT_EQ(one->size(), 512u + core::kSymmetricEnvelopeOverhead);
  EXPECT_NE(*one, *two);
  // Opening takes the same two ids and the same number as sealing did.
  auto opened = core::open_node_meta(key, {1}, {2}, 3, *one);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name, "a");
}

// The mark goes into sealed_key, so that two grants of the same generation can be told apart.
core::ShareGrant grant(std::uint8_t recipient, std::uint8_t folder, std::uint32_t generation, std::uint8_t mark = 0) {
  core::ShareGrant g;
  g.recipient = {recipient};
  g.folder_id = {folder};
  g.generation = generation;
  g.sealed_key = {mark};
  return g;
}

TEST(NewestGrant, KeepsTheHighestGenerationForThisAccountAndFolder) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> start;
    std::vector<core::ShareGrant> offered;
    std::optional<std::uint32_t> generation;
    std::uint8_t mark;
  };
  // In "highest of several" the start is 3: 2 loses, 5 replaces it and 4 loses to 5, which leaves
  // generation 5 with mark 5. In "equal keeps the first" the offered mark 7 does not displace the
  // start's 0. The last case holds only if generations compare as unsigned 32-bit numbers.
  const Case cases[] = {
      {"empty list", 3, {}, 3, 0},
      {"others never win", std::nullopt, {grant(2, 1, 9), grant(1, 2, 9)}, std::nullopt, 0},
      {"highest of several", 3, {grant(1, 1, 2), grant(1, 1, 5, 5), grant(1, 1, 4)}, 5, 5},
      {"equal keeps the first", 3, {grant(1, 1, 3, 7)}, 3, 0},
      {"first of equals", std::nullopt, {grant(1, 1, 2, 1), grant(1, 1, 2, 2)}, 2, 1},
      {"largest generation", 7, {grant(1, 1, 4294967295u, 3)}, 4294967295u, 3},
  };
  for (const auto& c : cases) {
    std::optional<core::ShareGrant> best;
    // The starting grant has the default mark 0, so a result with mark 0 is the one that was there
    // before the call.
    if (c.start) best = grant(1, 1, *c.start);
    keep_newest_grant({1}, {1}, best, c.offered);
    ASSERT_EQ(best.has_value(), c.generation.has_value()) << c.name;
    if (best) {
      EXPECT_EQ(best->generation, *c.generation) << c.name;
      EXPECT_EQ(best->sealed_key, core::Bytes{c.mark}) << c.name;
    }
  }
  // Offers add up across lists.
  std::optional<core::ShareGrant> best;
  // The kept grant carries over between calls: the second offer of generation 2 does not replace
  // mark 1, and generation 3 then does.
  keep_newest_grant({1}, {1}, best, {grant(1, 1, 2, 1)});
  keep_newest_grant({1}, {1}, best, {grant(1, 1, 2, 2)});
  EXPECT_EQ(best->sealed_key, core::Bytes{1});
  keep_newest_grant({1}, {1}, best, {grant(1, 1, 3, 3)});
  EXPECT_EQ(best->generation, 3u);
}

}  // namespace
}  // namespace lockwren::client::fresh_seal_test
