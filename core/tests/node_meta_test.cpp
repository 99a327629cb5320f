// Node metadata: exact payload bytes, padding to 512-byte multiples, sealing
// and opening, strict decoding and the chunk-layout rules. Malformed
// plaintexts are built by patching a valid payload and sealing it as the
// metadata writer would.
#include <lockwren/core/node_meta.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>

#include <gtest/gtest.h>

#include <string>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::node_meta_test {
namespace {

using testing::fails_with;
using testing::hex;

const ByteArray<16> kFolder = to_array<16>(hex("101112131415161718191a1b1c1d1e1f"));
const ByteArray<16> kNode = to_array<16>(hex("202122232425262728292a2b2c2d2e2f"));
const ByteArray<16> kParent = to_array<16>(hex("303132333435363738393a3b3c3d3e3f"));
const Key32 kNodeKey(to_array<32>(hex(std::string(64, '5'))));
// The version that seal() and open() share. It enters the associated data, so a test that seals
// under another one can't open with open().
constexpr std::uint64_t kVersion = 7;
// Payload bytes before the name, and from the name's end to the chunk list,
// for a metadata record without a parent.
constexpr std::size_t kBeforeName = 41;
// Before the name: 4 label length + 31 label + 1 format + 1 kind + 4 name length = 41. After it: 1
// parent flag + 8 size + 8 modified_ms + 4 + 32 content hash + 4 flags + 4 chunk_size + 4 chunk
// count = 65. The sum is 106.
constexpr std::size_t kFixedSize = 106;

ByteArray<32> filled32(std::uint8_t value) {
  ByteArray<32> out{};
  out.fill(value);
  return out;
}

// Fills every optional part: a parent, three chunks and extra bytes. The chunk lengths 4 + 4 + 2
// add up to the size of 10, so the record also satisfies check_chunk_layout until a test changes
// it.
NodeMeta file_meta() {
  NodeMeta meta;
  meta.kind = NodeKind::File;
  meta.name = "rapport.pdf";
  meta.parent = kParent;
  meta.size = 10;
  meta.modified_ms = 0x0000018bcfe5687b;
  meta.content_hash = filled32(0xcc);
  meta.flags = 0x00000005;
  meta.chunk_size = 4;
  meta.chunks = {{filled32(0xa1), 4}, {filled32(0xa2), 4}, {filled32(0xa3), 2}};
  meta.extra = {0x07, 0x00, 0x00, 0x00, 0x01, 0x99};
  return meta;
}

// A folder without parent, chunks or extra, whose payload is 106 + name bytes.
NodeMeta bare_meta(std::size_t name_size) {
  NodeMeta meta;
  meta.kind = NodeKind::Folder;
  // The name is plain ASCII, so its length in bytes equals name_size and a test can pick the
  // payload size exactly.
  meta.name = std::string(name_size, 'n');
  return meta;
}

// On an encoding error the failure is recorded and an empty payload returned, so callers that
// index into the result need a record that encodes.
Bytes payload_of(const NodeMeta& meta) {
  auto payload = encode_node_meta(meta);
  EXPECT_TRUE(payload) << payload.error();
  return payload ? Bytes(payload->view().begin(), payload->view().end()) : Bytes();
}

// u32 length, payload, zeros up to total.
Bytes padded(ByteView payload, std::size_t total) {
  // The total must be at least payload.size() + 4, or the copy below would write past the end. The
  // zero fill already supplies the padding.
  Bytes out(total, 0);
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a length of 400 = 0x190 becomes 00 00 01 90.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Seals arbitrary bytes with the key and associated data that open() expects. Decryption then
// succeeds, and whatever error follows comes from the checks on the plaintext. The nonce is fixed,
// so no random source is needed.
Bytes seal_plaintext(ByteView plaintext, std::uint64_t version = kVersion) {
  return seal_symmetric(kNodeKey, node_meta_aad(kFolder, kNode, version), ByteArray<24>{}, plaintext);
}

Bytes seal_payload(ByteView payload) {
  // Adds the 4 length bytes and rounds up to a multiple of 512. For 508 bytes, 1023 / 512 gives 1
  // and a total of 512; for 509, 1024 / 512 gives 2 and a total of 1024.
  std::size_t total = (payload.size() + 4 + 511) / 512 * 512;
  return seal_plaintext(padded(payload, total));
}

// Fixes key, folder, node and version to the values used by seal() and seal_plaintext(), leaving
// the envelope as the only variable.
CoreResult<NodeMeta> open(ByteView envelope) { return open_node_meta(kNodeKey, kFolder, kNode, kVersion, envelope); }

// Goes through the real writer, unlike seal_plaintext(). An error is recorded and yields an empty
// envelope, which the caller's own check on opening then reports as well.
Bytes seal(const NodeMeta& meta) {
  SeededRandom random(1);
  auto sealed = seal_node_meta(meta, kNodeKey, kFolder, kNode, kVersion, random);
  EXPECT_TRUE(sealed) << sealed.error();
  return sealed ? *sealed : Bytes();
}

TEST(NodeMeta, PayloadFollowsTheLayoutFieldByField) {
  // Integers are big-endian, and label, name, content hash and chunk ids each carry a u32 length,
  // even the hashes of fixed size (00000020 = 32). Extra has no length, so it has to stay the last
  // field: whatever follows the chunk list belongs to it.
  EXPECT_EQ(to_hex(payload_of(file_meta())),
            std::string() +
                "0000001f6c6f636b7772656e2f76312f6e6f64652d6d6574612d706c61696e74657874"  // label
                "01"                                                                      // format
                "01"                                                                      // kind
                "0000000b"
                "726170706f72742e706466"  // name
                "01"
                "303132333435363738393a3b3c3d3e3f"  // parent
                "000000000000000a"                  // size
                "0000018bcfe5687b"                  // modified_ms
                "00000020" +
                std::string(64, 'c') +  // content_hash
                "00000005"              // flags
                "00000004"              // chunk_size
                "00000003"              // chunk count
                "00000020" +
                to_hex(filled32(0xa1)) + "00000004" + "00000020" + to_hex(filled32(0xa2)) + "00000004" + "00000020" +
                to_hex(filled32(0xa3)) + "00000002" + "070000000199");  // extra, no length field
}

TEST(NodeMeta, AbsentParentIsOneZeroByteAndEmptyExtraAddsNothing) {
  Bytes payload = payload_of(bare_meta(1));
  ASSERT_EQ(payload.size(), kFixedSize + 1);
  // Offset 36 follows the 4 length bytes, the 31 label bytes and the format byte at 35.
  EXPECT_EQ(payload[36], 2) << "kind folder";
  // The name is one byte long, so the parent flag sits directly after it, at offset 42.
  EXPECT_EQ(payload[kBeforeName + 1], 0) << "no parent";
  EXPECT_EQ(to_hex(ByteView(payload).last(4)), "00000000") << "no chunks, nothing after";
}

TEST(NodeMeta, AssociatedDataNamesFolderNodeAndVersion) {
  // Length 0x15 = 21, the 21 label bytes, two ids of 16 bytes and the version as a big-endian u64:
  // 4 + 21 + 32 + 8 = 65 bytes. The version has eight different bytes so that a wrong byte order
  // would show.
  EXPECT_EQ(to_hex(node_meta_aad(kFolder, kNode, 0x0102030405060708)),
            "000000156c6f636b7772656e2f76312f6e6f64652d6d657461"
            "101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f"
            "0102030405060708");
  EXPECT_EQ(node_meta_aad(kFolder, kNode, 1).size(), kNodeMetaAadSize);
}

TEST(NodeMeta, EncodingRefusesAnUnknownFormatAndNamesThatAreNotUtf8) {
  struct Case {
    const char* what;
    std::uint8_t format;
    std::string name;
    CoreError error;
  };
  // UTF-8 allows only the shortest form, so c0 80 for U+0000 is refused although its bit pattern
  // decodes. ed a0 80 would be U+D800, a surrogate, and f4 90 80 80 would be U+110000, one past
  // the last code point.
  const Case cases[] = {
      {"format 0", 0, "a", CoreError::unknown_version(0)},
      {"format 2", 2, "a", CoreError::unknown_version(2)},
      {"stray continuation byte", 1, "a\x80", CoreError::malformed()},
      {"truncated sequence", 1, "\xc3", CoreError::malformed()},
      {"overlong NUL", 1, std::string("\xc0\x80", 2), CoreError::malformed()},
      {"surrogate", 1, "\xed\xa0\x80", CoreError::malformed()},
      {"beyond U+10FFFF", 1, "\xf4\x90\x80\x80", CoreError::malformed()},
  };
  for (const Case& c : cases) {
    NodeMeta meta = file_meta();
    meta.format = c.format;
    meta.name = c.name;
    EXPECT_TRUE(fails_with(encode_node_meta(meta), c.error)) << c.what;
    SeededRandom random(2);
    // Sealing has to hand on the encoder's error unchanged, for the same record.
    EXPECT_TRUE(fails_with(seal_node_meta(meta, kNodeKey, kFolder, kNode, kVersion, random), c.error)) << c.what;
  }
}

TEST(NodeMeta, EncodingChecksNeitherKindNorChunkLayout) {
  NodeMeta meta = file_meta();
  meta.kind = static_cast<NodeKind>(3);
  // The lengths now add up to 109 against a size of 10, yet encoding succeeds. Callers who need a
  // consistent layout have to run check_chunk_layout themselves.
  meta.chunks.push_back({filled32(0xa4), 99});
  Bytes payload = payload_of(meta);
  EXPECT_EQ(payload[36], 3);
  EXPECT_FALSE(check_chunk_layout(meta));
}

TEST(NodeMeta, SealedMetadataOpensToTheSameRecord) {
  NodeMeta with_unicode = file_meta();
  with_unicode.name = "Ünïcødé ✓ 📄";
  NodeMeta many_chunks = file_meta();
  // Each chunk entry takes 4 + 32 + 4 = 40 bytes, so 300 of them make 12000 bytes and the
  // plaintext spans many multiples of 512.
  many_chunks.chunks.assign(300, ChunkRef{filled32(0x42), 4096});
  many_chunks.size = 300 * 4096;
  many_chunks.chunk_size = 4096;
  for (const NodeMeta& meta : {file_meta(), bare_meta(0), with_unicode, many_chunks}) {
    auto opened = open(seal(meta));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, meta) << meta.name;
  }
}

TEST(NodeMeta, PaddingReachesTheNextMultipleOf512) {
  struct Case {
    std::size_t payload;
    std::size_t padded;
  };
  // 508 + 4 is exactly 512: no padding bytes at all.
  const Case cases[] = {{107, 512}, {508, 512}, {509, 1024}, {1020, 1024}, {1021, 1536}};
  for (const Case& c : cases) {
    // The name absorbs the difference: a payload of 107 bytes needs a name of one byte, one of 508
    // a name of 402.
    NodeMeta meta = bare_meta(c.payload - kFixedSize);
    Bytes sealed = seal(meta);
    EXPECT_EQ(sealed.size(), c.padded + kSymmetricEnvelopeOverhead) << c.payload;
    // Decrypting without the metadata reader exposes the padded plaintext itself, so length prefix
    // and zero padding are compared byte by byte before open() interprets them.
    auto plaintext = open_symmetric(kNodeKey, node_meta_aad(kFolder, kNode, kVersion), sealed);
    ASSERT_TRUE(plaintext) << plaintext.error();
    EXPECT_EQ(to_hex(plaintext->view()), to_hex(padded(payload_of(meta), c.padded))) << c.payload;
    auto opened = open(sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, meta);
  }
}

TEST(NodeMeta, PaddingThatIsNotExactlyTheSmallestMultipleIsMalformed) {
  // With its length prefix this payload fills 404 bytes, leaving 108 bytes of padding in a block
  // of 512.
  const Bytes payload = payload_of(bare_meta(400 - kFixedSize));  // L = 400
  struct Case {
    const char* what;
    Bytes plaintext;
  };
  Bytes nonzero_padding = padded(payload, 512);
  nonzero_padding[500] = 1;
  Bytes last_byte_set = padded(payload, 512);
  last_byte_set[511] = 0x80;
  Bytes length_too_large = padded(payload, 512);
  length_too_large[2] = 0x01, length_too_large[3] = 0xfd;  // L = 509 > 512 - 4
  Bytes length_max = padded(payload, 512);
  // Adding 4 to this length in 32 bits would wrap to 3 and look as if it fitted, so the bound has
  // to hold without such a wrap.
  std::fill(length_max.begin(), length_max.begin() + 4, 0xff);
  Bytes short_payload = padded(payload, 512);
  // The byte cut off is the last of the zero chunk count, so as padding it looks correct. The
  // refusal has to come from the payload, where only three of the four count bytes are left.
  short_payload[3] = 0x8f;  // L = 399: the payload's last byte is read as padding
  const Case cases[] = {
      {"empty plaintext", Bytes()},
      {"shorter than a multiple",
       [&] {
         Bytes b = padded(payload, 512);
         b.pop_back();
         return b;
       }()},
      {"longer than a multiple",
       [&] {
         Bytes b = padded(payload, 512);
         b.push_back(0);
         return b;
       }()},
      {"1024 bytes for L = 400", padded(payload, 1024)},
      {"one nonzero padding byte", nonzero_padding},
      {"nonzero last byte", last_byte_set},
      {"length beyond the plaintext", length_too_large},
      {"length u32::MAX", length_max},
      {"length one short", short_payload},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(open(seal_plaintext(c.plaintext)), CoreError::malformed())) << c.what;
  }
  // Counterpart to the cases above: the same payload and sealing path succeed, so the refusals are
  // due to the changes made to the plaintext.
  EXPECT_TRUE(open(seal_plaintext(padded(payload, 512)))) << "the exact form opens";
}

TEST(NodeMeta, DecodingRefusesEveryDeviationOfThePayload) {
  // A payload with name "a", no parent, no chunks, no extra: 107 bytes.
  const Bytes base = payload_of(bare_meta(1));
  // Offsets for the one-byte name: the flag is at 42, the hash length at 42 + 1 + 8 + 8 = 59 and
  // the chunk count at 59 + 36 + 4 + 4 = 103. The assertion below checks that the count's four
  // bytes end the payload at 107, so a layout change stops the test before it patches the wrong
  // bytes.
  const std::size_t flag = kBeforeName + 1;
  const std::size_t hash_length = flag + 1 + 8 + 8;
  const std::size_t count = hash_length + 36 + 4 + 4;
  ASSERT_EQ(count + 4, base.size());
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = base;
    b[at] = value;
    return b;
  };
  // Overwrites the count with n and appends filler without making real entries, so the list can
  // promise more than it holds.
  auto chunk_count = [&](std::uint32_t n, std::size_t extra_bytes) {
    Bytes b = base;
    for (int i = 0; i < 4; ++i) b[count + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    b.insert(b.end(), extra_bytes, 0x20);
    return b;
  };
  struct Case {
    const char* what;
    Bytes payload;
    CoreError error;
  };
  // Patches at 3 and 40 hit the low byte of the label and name lengths. Setting the parent flag to
  // 1 claims the next 16 bytes as an id, leaving 48 bytes for fields that need 64. The oversized
  // chunk count is 107 / 40 + 1 = 3, whose entries would need 120 bytes, more than the whole
  // payload. One entry takes 40 bytes, so 39 are one too few.
  const Case cases[] = {
      {"label length", patched(3, 30), CoreError::malformed()},
      {"label text", patched(4, 'L'), CoreError::malformed()},
      {"format 2", patched(35, 2), CoreError::unknown_version(2)},
      {"format 0", patched(35, 0), CoreError::unknown_version(0)},
      {"kind 0", patched(36, 0), CoreError::malformed()},
      {"kind 3", patched(36, 3), CoreError::malformed()},
      {"name not UTF-8", patched(kBeforeName, 0xff), CoreError::malformed()},
      {"name length past the end", patched(40, 200), CoreError::malformed()},
      {"parent flag 2", patched(flag, 2), CoreError::malformed()},
      {"parent flag 1 without room", patched(flag, 1), CoreError::malformed()},
      {"content hash length 31", patched(hash_length + 3, 31), CoreError::malformed()},
      {"content hash length 33", patched(hash_length + 3, 33), CoreError::malformed()},
      {"chunk count L/40 + 1", chunk_count(static_cast<std::uint32_t>(base.size() / 40 + 1), 0),
       CoreError::malformed()},
      {"chunk count 1 with 39 bytes", chunk_count(1, 39), CoreError::malformed()},
      {"chunk id length 31",
       [&] {
         Bytes b = chunk_count(1, 0);
         // 4 + 36 bytes give the entry its full 40, so there is enough room and the id length of
         // 31 is what is wrong.
         const std::uint8_t entry[] = {0, 0, 0, 31};
         b.insert(b.end(), entry, entry + 4);
         b.insert(b.end(), 36, 0x20);
         return b;
       }(),
       CoreError::malformed()},
      {"cut before the chunk count", Bytes(base.begin(), base.end() - 1), CoreError::malformed()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(open(seal_payload(c.payload)), c.error)) << c.what;
  }
}

TEST(NodeMeta, BytesAfterTheChunkListBecomeExtra) {
  Bytes payload = payload_of(bare_meta(1));
  // Arbitrary to the metadata decoder, which hands these bytes on as they are.
  const std::uint8_t tail[] = {0x09, 0x00, 0x00, 0x00, 0x00, 0xee};
  payload.insert(payload.end(), tail, tail + sizeof tail);
  auto opened = open(seal_payload(payload));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_hex(opened->extra), "0900000000ee") << "extra is not decoded here";
}

TEST(NodeMeta, OpeningPassesTheEnvelopeErrors) {
  const Bytes sealed = seal(file_meta());
  const Key32 other_key(filled32(0x66));
  const ByteArray<16> other = to_array<16>(hex("99999999999999999999999999999999"));
  // Byte 0 of the envelope is its version and byte 1 its kind. Both are reported with the value
  // found, not as a failed decryption.
  Bytes version_2 = sealed;
  version_2[0] = 2;
  Bytes kind_4 = sealed;
  kind_4[1] = 4;
  // A wrong key and a wrong version, folder or node all give decrypt_failed: the ids and version
  // are part of the associated data, so a mismatch shows up only as failed authentication.
  EXPECT_TRUE(fails_with(open_node_meta(other_key, kFolder, kNode, kVersion, sealed), CoreError::decrypt_failed()));
  EXPECT_TRUE(fails_with(open_node_meta(kNodeKey, kFolder, kNode, kVersion + 1, sealed), CoreError::decrypt_failed()))
      << "another version";
  EXPECT_TRUE(fails_with(open_node_meta(kNodeKey, other, kNode, kVersion, sealed), CoreError::decrypt_failed()))
      << "another folder";
  EXPECT_TRUE(fails_with(open_node_meta(kNodeKey, kFolder, other, kVersion, sealed), CoreError::decrypt_failed()))
      << "another node";
  EXPECT_TRUE(fails_with(open(version_2), CoreError::unknown_version(2)));
  EXPECT_TRUE(fails_with(open(kind_4), CoreError::unknown_algorithm(4)));
  EXPECT_TRUE(fails_with(open(ByteView(sealed).first(41)), CoreError::malformed()));
}

TEST(NodeMeta, TwoSealsOfOneRecordDifferButOpenAlike) {
  // Both calls draw from the same generator, so the second seal continues where the first stopped.
  SeededRandom random(3);
  auto a = seal_node_meta(file_meta(), kNodeKey, kFolder, kNode, kVersion, random);
  auto b = seal_node_meta(file_meta(), kNodeKey, kFolder, kNode, kVersion, random);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  // The nonce does not reach the record, so both envelopes decode to equal metadata.
  EXPECT_EQ(*open(*a), *open(*b));
}

TEST(ChunkLayout, AcceptsOnlyTheLayoutsOfItsRules) {
  struct Case {
    const char* what;
    NodeKind kind;
    std::uint64_t size;
    std::uint32_t chunk_size;
    std::vector<std::uint32_t> lengths;
    bool ok;
  };
  // A file of size 0 has exactly one chunk of length 0, and its chunk_size does not matter.
  // Otherwise each length lies between 1 and chunk_size and the sum equals the size; a short chunk
  // may stand anywhere, as 2, 4, 4 shows. The lengths 4, 5, 1 do add up to 10, but 5 exceeds 4.
  // Kinds other than File may have no chunks, and their size is not looked at.
  const Case cases[] = {
      {"empty file, one empty chunk", NodeKind::File, 0, 4, {0}, true},
      {"empty file, chunk_size 0", NodeKind::File, 0, 0, {0}, true},
      {"empty file, no chunk", NodeKind::File, 0, 4, {}, false},
      {"empty file, two empty chunks", NodeKind::File, 0, 4, {0, 0}, false},
      {"empty file, one chunk of 1", NodeKind::File, 0, 4, {1}, false},
      {"10 bytes as 4, 4, 2", NodeKind::File, 10, 4, {4, 4, 2}, true},
      {"10 bytes as 2, 4, 4", NodeKind::File, 10, 4, {2, 4, 4}, true},
      {"10 bytes as 4, 5, 1", NodeKind::File, 10, 4, {4, 5, 1}, false},
      {"10 bytes as 4, 4, 2, 0", NodeKind::File, 10, 4, {4, 4, 2, 0}, false},
      {"10 bytes as 4, 4", NodeKind::File, 10, 4, {4, 4}, false},
      {"10 bytes as 4, 4, 3", NodeKind::File, 10, 4, {4, 4, 3}, false},
      {"10 bytes, no chunk", NodeKind::File, 10, 4, {}, false},
      {"1 byte, chunk_size 0", NodeKind::File, 1, 0, {1}, false},
      {"one full chunk", NodeKind::File, 4, 4, {4}, true},
      {"folder, no chunk", NodeKind::Folder, 0, 4, {}, true},
      {"folder with a size, no chunk", NodeKind::Folder, 10, 4, {}, true},
      {"folder, one chunk", NodeKind::Folder, 0, 4, {0}, false},
      {"kind 3, no chunk", static_cast<NodeKind>(3), 0, 4, {}, true},
      {"kind 3, one chunk", static_cast<NodeKind>(3), 4, 4, {4}, false},
  };
  for (const Case& c : cases) {
    NodeMeta meta;
    meta.kind = c.kind;
    meta.size = c.size;
    meta.chunk_size = c.chunk_size;
    // The chunks share one id, so repeated ids are no reason for refusal.
    for (std::uint32_t length : c.lengths) meta.chunks.push_back({filled32(1), length});
    auto result = check_chunk_layout(meta);
    if (c.ok) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      EXPECT_TRUE(fails_with(result, CoreError::malformed())) << c.what;
    }
  }
}

TEST(ChunkLayout, LengthsAreSummedIn64Bits) {
  NodeMeta meta;
  meta.kind = NodeKind::File;
  meta.chunk_size = 0xffffffff;
  meta.chunks.assign(3, ChunkRef{filled32(1), 0xffffffff});
  // The factor has to be 64 bits wide, since the product 0x2fffffffd would be cut off in 32-bit
  // arithmetic.
  meta.size = 3 * std::uint64_t{0xffffffff};
  EXPECT_TRUE(check_chunk_layout(meta));
  // Leaves 0xfffffffd, which differs from the true sum and must be refused.
  meta.size &= 0xffffffff;  // what a 32-bit sum would give
  EXPECT_TRUE(fails_with(check_chunk_layout(meta), CoreError::malformed()));
}

}  // namespace
}  // namespace lockwren::core::node_meta_test
