// Recreated ids are the same on every attempt and look like version-4 UUIDs.
#include "push/resolution.hpp"

#include <gtest/gtest.h>

#include <lockwren/core/primitives.hpp>

namespace lockwren::sync::resolution_test {
namespace {

// Checks recreate_id for repeatability, for its version and variant bits and against a derivation
// built by hand, and then the names that resolution_name gives.
Uuid id_of(std::uint8_t fill) {
  Uuid id{};
  id.fill(fill);
  return id;
}

TEST(ResolutionTest, RecreateIdIsDeterministicAndVersionFour) {
  const Uuid base = recreate_id(id_of(1), id_of(2), 7);
  EXPECT_EQ(recreate_id(id_of(1), id_of(2), 7), base);
  // Each entry changes a single input of the base, so folder, node and op id must each have an
  // effect on the id.
  const Uuid others[] = {recreate_id(id_of(3), id_of(2), 7), recreate_id(id_of(1), id_of(4), 7),
                         recreate_id(id_of(1), id_of(2), 8)};
  for (const auto& other : others) EXPECT_NE(other, base);
  // Negative op ids take part as well: -3 becomes a fill of 253.
  for (std::int64_t op = -3; op < 200; ++op) {
    const Uuid id = recreate_id(id_of(static_cast<std::uint8_t>(op)), id_of(9), op);
    EXPECT_EQ(id[6] & 0xF0, 0x40);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
  }
}

TEST(ResolutionTest, RecreateIdFollowsTheDerivation) {
  // The derivation written out: context, folder, node, op id little-endian.
  core::Bytes material;
  for (const Uuid& part : {id_of(0xAA), id_of(0xBB)}) material.insert(material.end(), part.begin(), part.end());
  // This is 0x0201 with its lowest byte first. The two low bytes differ, so a reversed byte order
  // would give another id.
  for (std::uint8_t b : {0x01, 0x02, 0, 0, 0, 0, 0, 0}) material.push_back(b);
  const core::Key32 derived = core::primitives::blake3_derive_key("lockwren-sync conflict recreate v1", material);
  Uuid expected{};
  std::copy(derived.data(), derived.data() + 16, expected.begin());
  // Only the top four bits here and the top two of byte 8 are replaced: 0xFF would become 0x4F
  // here and 0xBF there.
  expected[6] = static_cast<std::uint8_t>((expected[6] & 0x0F) | 0x40);
  expected[8] = static_cast<std::uint8_t>((expected[8] & 0x3F) | 0x80);
  EXPECT_EQ(recreate_id(id_of(0xAA), id_of(0xBB), 0x0201), expected);
}

TEST(ResolutionTest, NamesFollowTheKindOrder) {
  EXPECT_EQ(resolution_name(Resolution{Resolution::Apply{}}), "apply");
  EXPECT_EQ(resolution_name(Resolution{Resolution::ApplyMerged{"a", id_of(1)}}), "apply_merged");
  EXPECT_EQ(resolution_name(Resolution{Resolution::RemoteWins{}}), "remote_wins");
  EXPECT_EQ(resolution_name(Resolution{Resolution::Drop{}}), "drop");
}

}  // namespace
}  // namespace lockwren::sync::resolution_test
