// Content and append payloads: exact bytes, round trips, and every limit and
// layout rule of the decoders.
#include <lockwren/core/content_payload.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::content_payload_test {
namespace {

using testing::fails_with;
using testing::hex;

// Writes n big-endian into the last four bytes and 0x4e into the first, so different numbers give
// different ids: node(1) is 4e, fourteen zero bytes, then 01.
ByteArray<16> node(std::uint32_t n) {
  ByteArray<16> id{};
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  id[0] = 0x4e;
  return id;
}

ByteArray<32> chunk_id(std::uint8_t value) {
  ByteArray<32> id{};
  id.fill(value);
  return id;
}

// One chunk id is the smallest count the decoders accept. The ids are filled with the low byte of
// i, so past 256 they repeat; the decoder has to take that, since the 4,096-id case below
// round-trips.
NodeVersion version_of(std::uint32_t n, std::size_t chunk_ids = 1) {
  NodeVersion v;
  v.node_id = node(n);
  v.version = 5;
  v.wrapped_node_key = Bytes(78, 0x4b);
  v.sealed_meta = Bytes(554, 0x4d);
  for (std::size_t i = 0; i < chunk_ids; ++i) v.chunk_ids.push_back(chunk_id(static_cast<std::uint8_t>(i)));
  return v;
}

// Node ids run from first upwards without repeats, because a node id seen twice makes the whole
// list malformed.
std::vector<NodeVersion> versions(std::uint32_t count, std::uint32_t first = 0) {
  std::vector<NodeVersion> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(version_of(first + i));
  return out;
}

// The append payload of a version list: the content payload's list behind the append label.
Bytes append_payload(const std::vector<NodeVersion>& list) {
  Bytes content = content_payload(list, {});
  Encoder e = begin_payload(labels::kAppendPayload);
  // The 4 length bytes and the 27 of the label put the version count at offset 31, where the copy
  // starts.
  const std::size_t list_start = 4 + labels::kContentPayload.size();
  Bytes out = std::move(e).finish();
  // Leaves out the last four bytes, the removed count, which is zero because the call above passes
  // no removed ids. For an empty list, 39 bytes of content contribute just the four of a zero
  // version count.
  out.insert(out.end(), content.begin() + static_cast<long>(list_start), content.end() - 4);
  return out;
}

TEST(ContentPayload, BytesFollowTheLayout) {
  NodeVersion v;
  v.node_id = node(1);
  v.version = 0x0102030405060708;
  v.wrapped_node_key = {0xaa, 0xbb};
  v.sealed_meta = {0xcc};
  v.chunk_ids = {chunk_id(0x11), chunk_id(0x22)};
  // Node and removed ids stand raw in 16 bytes, while each 32-byte chunk id carries its own
  // length, 00000020.
  EXPECT_EQ(to_hex(content_payload({v}, {node(2)})),
            std::string() +
                "0000001b6c6f636b7772656e2f76312f636f6e74656e742d7061796c6f6164"  // label
                "00000001"                                                        // versions
                "4e000000000000000000000000000001"                                // node id
                "0102030405060708"                                                // version
                "00000002aabb"                                                    // wrapped key
                "00000001cc"                                                      // sealed meta
                "00000002"                                                        // chunk ids
                "00000020" +
                std::string(64, '1') + "00000020" + std::string(64, '2') +
                "00000001"  // removed
                "4e000000000000000000000000000002");
}

TEST(ContentPayload, EmptyPayloadEndsInTwoZeroCountsAndIsValid) {
  Bytes bytes = content_payload({}, {});
  EXPECT_EQ(to_hex(ByteView(bytes).last(8)), "0000000000000000");
  EXPECT_EQ(bytes.size(), 4u + 27u + 8u);
  auto decoded = decode_content_payload(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->versions.empty());
  EXPECT_TRUE(decoded->removed.empty());
}

TEST(ContentPayload, DecodesWhatItWrites) {
  std::vector<NodeVersion> at_limit = versions(1000);
  // 4,096 chunk ids is the highest count accepted; 4,097 is refused in the next test. Clearing the
  // two byte strings also shows that zero length is valid for them.
  std::vector<NodeVersion> big_version = {version_of(1, 4096)};
  big_version[0].wrapped_node_key.clear();
  big_version[0].sealed_meta.clear();
  const struct {
    const char* what;
    std::vector<NodeVersion> versions;
    std::vector<ByteArray<16>> removed;
  } cases[] = {
      {"versions and removed ids", versions(3), {node(10), node(11)}},
      {"only removed ids", {}, {node(10)}},
      {"1,000 versions", at_limit, {}},
      {"4,096 chunk ids, empty byte strings", big_version, {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_content_payload(content_payload(c.versions, c.removed));
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
    EXPECT_EQ(decoded->versions, c.versions) << c.what;
    EXPECT_EQ(decoded->removed, c.removed) << c.what;
  }
}

TEST(ContentPayload, RefusesEveryBrokenLimitOrLayout) {
  const Bytes good = content_payload(versions(2), {node(10)});
  // Removed count 2 with one id behind it: the last u32 before the id.
  Bytes short_removed = good;
  // The payload ends in a 16-byte id, so the byte 17 from the end is the low byte of the removed
  // count, raised here from 1 to 2.
  short_removed[short_removed.size() - 17] = 2;
  // Removed count just above the input length / 16.
  Bytes huge_removed = content_payload({}, {});
  // The empty payload is 39 bytes and 39 / 16 rounds down to 2, so the count written is 3.
  const auto limit = static_cast<std::uint32_t>(huge_removed.size() / 16 + 1);
  for (int i = 0; i < 4; ++i) {
    huge_removed[huge_removed.size() - 4 + i] = static_cast<std::uint8_t>(limit >> (24 - 8 * i));
  }
  Bytes short_id = content_payload({version_of(1)}, {});
  // The sum is 706 and lands on the low byte of the length. It uses the sizes 78 and 554 that
  // version_of gives its byte strings, so a change there must be repeated here.
  short_id[4 + 27 + 4 + 16 + 8 + 4 + 78 + 4 + 554 + 4 + 3] = 31;  // first chunk id length
  Bytes wrong_label = good;
  // Byte 10 is the seventh letter of the label, after four length bytes. Flipping 0x20 turns 'e'
  // into 'E' and leaves the length right, so the text alone is wrong.
  wrong_label[10] ^= 0x20;

  // content_payload writes lists that break the limits without refusing them, so the first six
  // cases come straight from it; the later ones need patched, cut or differently labelled bytes.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"1,001 versions", content_payload(versions(1001), {})},
      {"a version with no chunk id", content_payload({version_of(1, 0)}, {})},
      {"a version with 4,097 chunk ids", content_payload({version_of(1, 4097)}, {})},
      {"a node id twice among the versions", content_payload({version_of(1), version_of(1)}, {})},
      {"a version's node id also removed", content_payload({version_of(1)}, {node(1)})},
      {"a removed id twice", content_payload({}, {node(3), node(3)})},
      {"removed count beyond the ids that follow", short_removed},
      {"removed count above length / 16", huge_removed},
      {"cut before the removed count", Bytes(good.begin(), good.end() - 20)},
      {"cut inside a removed id", Bytes(good.begin(), good.end() - 1)},
      {"chunk id length 31", short_id},
      {"wrong label", wrong_label},
      {"an append payload", append_payload(versions(1))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_content_payload(c.bytes), CoreError::malformed())) << c.what;
  }
  // The untouched payload still decodes, so the refusals come from the edits and not from the
  // starting bytes.
  EXPECT_TRUE(decode_content_payload(good));
}

TEST(AppendPayload, DecodesOneToAThousandVersions) {
  for (std::uint32_t count : {1u, 2u, 1000u}) {
    auto decoded = decode_append_payload(append_payload(versions(count)));
    ASSERT_TRUE(decoded) << count << ": " << decoded.error();
    EXPECT_EQ(decoded->versions, versions(count));
  }
}

TEST(AppendPayload, RefusesNoVersionsTrailingBytesAndBrokenLists) {
  Bytes with_removed = append_payload(versions(1));
  // Four zero bytes are an empty removed list, which a content payload needs at its end and an
  // append payload must refuse as trailing.
  with_removed.insert(with_removed.end(), {0, 0, 0, 0});
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"no versions", append_payload({})},
      {"a trailing removed list", with_removed},
      {"1,001 versions", append_payload(versions(1001))},
      {"a node id twice", append_payload({version_of(4), version_of(4)})},
      {"a version with no chunk id", append_payload({version_of(1, 0)})},
      {"a content payload", content_payload(versions(1), {})},
      {"cut short",
       [] {
         Bytes b = append_payload(versions(1));
         b.pop_back();
         return b;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode_append_payload(c.bytes), CoreError::malformed())) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::content_payload_test
