// The extra entries of node metadata: mount entries and opaque entries.
#include <lockwren/core/node_extra.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::node_extra_test {
namespace {

using testing::fails_with;
using testing::hex;

// Pins the byte form of a node's extra field, a run of entries that each have a tag byte, a
// four-byte big-endian length and a value. Tag 1 is a mount entry holding a 16-byte unit id, and
// other tags are kept as opaque entries, so they survive a decode and encode. The tests cover the
// full decoder and mount_unit_of_extra, which picks the first mount unit but refuses the same
// broken input.
const ByteArray<16> kUnit = to_array<16>(hex("505152535455565758595a5b5c5d5e5f"));
const ByteArray<16> kOtherUnit = to_array<16>(hex("606162636465666768696a6b6c6d6e6f"));

TEST(NodeExtra, DecodesMountAndOpaqueEntries) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<ExtraEntry> entries;
  };
  // The tag alone decides the type: tag 2 with 16 bytes stays opaque although its length would
  // suit a mount. An empty field is valid and gives no entries.
  const Case cases[] = {
      {"empty", "", {}},
      {"one mount entry", "0100000010505152535455565758595a5b5c5d5e5f", {MountEntry{kUnit}}},
      {"opaque with an empty value", "0700000000", {OpaqueEntry{7, {}}}},
      {"opaque with a value", "ff00000003abcdef", {OpaqueEntry{0xff, {0xab, 0xcd, 0xef}}}},
      {"tag 0 is opaque", "0000000001aa", {OpaqueEntry{0, {0xaa}}}},
      {"opaque of 16 bytes, then mount",
       "0200000010" + std::string(32, '0') + "0100000010505152535455565758595a5b5c5d5e5f",
       {OpaqueEntry{2, Bytes(16, 0)}, MountEntry{kUnit}}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_node_extra(hex(c.bytes));
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.entries) << c.what;
    EXPECT_EQ(to_hex(encode_node_extra(c.entries)), c.bytes) << c.what << " writes back the same";
  }
}

TEST(NodeExtra, RefusesShortHeadersOverrunsAndBadMountLengths) {
  // A header takes five bytes, so four or one are too few. For 07ffffffff, adding the length to
  // the offset in 32 bits would wrap (5 + 4,294,967,295 gives 4), so the length has to be compared
  // with the bytes left.
  const char* cases[] = {
      "01000000",  // four bytes alone
      "07",        // one byte
      "0100000010"
      "505152535455565758595a5b5c5d5e",  // mount value cut short
      "010000000f"
      "505152535455565758595a5b5c5d5e",  // mount of 15
      "0100000011"
      "505152535455565758595a5b5c5d5e5f60",  // mount of 17
      "0700000002aa",                        // value past the end
      "07ffffffff",                          // huge length
      "0700000000"
      "07000000",  // good entry, then a short header
  };
  for (const char* c : cases) {
    EXPECT_TRUE(fails_with(decode_node_extra(hex(c)), CoreError::malformed())) << c;
    EXPECT_TRUE(fails_with(mount_unit_of_extra(hex(c)), CoreError::malformed())) << c;
  }
}

TEST(NodeExtra, MountUnitIsTheFirstMountEntry) {
  auto none = mount_unit_of_extra(hex("0700000000"));
  ASSERT_TRUE(none);
  // The outer result reports whether the field could be read and the inner optional whether it has
  // a mount, so no mount is not an error.
  EXPECT_FALSE(none->has_value());
  auto empty = mount_unit_of_extra({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // Order matters here: the opaque entry is skipped and kUnit wins over kOtherUnit. The lookup
  // still has to read on to the end of the field after finding its answer.
  Bytes two = encode_node_extra({OpaqueEntry{9, {1, 2}}, MountEntry{kUnit}, MountEntry{kOtherUnit}});
  auto first = mount_unit_of_extra(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kUnit) << "later mount entries are ignored";

  two.push_back(0x01);  // a broken entry after them still fails the whole field
  EXPECT_TRUE(fails_with(mount_unit_of_extra(two), CoreError::malformed()));
}

}  // namespace
}  // namespace lockwren::core::node_extra_test
