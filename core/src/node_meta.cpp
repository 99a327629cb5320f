/*
 * Turns a node's metadata into a sealed envelope and back. Sealing encodes the fields, puts a
 * four-byte length in front, pads with zeros to a multiple of kNodeMetaPadding and encrypts with
 * the node key; opening reverses these steps and refuses any plaintext that sealing would not have
 * padded that way. encode_node_meta and decode_payload must keep the same field order.
 * check_chunk_layout is a separate test that neither sealing nor opening runs.
 */
#include <lockwren/core/node_meta.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/utf8.hpp>

#include <algorithm>

namespace lockwren::core {
namespace {

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
constexpr std::size_t kChunkEntrySize = 4 + 32 + 4;  // u32 32, id, length
// Label, format, kind, name length, parent flag, size, modified_ms, content
// hash, flags, chunk_size, chunk count.
constexpr std::size_t kFixedPayloadSize = 4 + labels::kNodeMetaPlaintext.size() + 1 + 1 + 4 + 1 + 8 + 8 + 36 + 4 + 4 +
                                          4;

tl::unexpected<CoreError> malformed() { return tl::unexpected(CoreError::malformed()); }

// Adds the four-byte length prefix and rounds up to a whole number of padding blocks. If
// kNodeMetaPadding were 256, a payload of 252 bytes would give 256 and one of 253 would give 512.
// The sum is 64-bit, so a length near the 32-bit limit does not wrap.
std::size_t padded_size(std::uint64_t payload_size) {
  std::uint64_t needed = payload_size + 4;
  return static_cast<std::size_t>((needed + kNodeMetaPadding - 1) / kNodeMetaPadding * kNodeMetaPadding);
}

// Reads big-endian, matching the prefix seal_node_meta writes. The caller must make sure that four
// bytes are there.
std::uint32_t read_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

CoreResult<NodeMeta> decode_payload(ByteView payload) {
  Decoder d(payload);
  NodeMeta meta;
  std::uint8_t format = 0;
  if (!d.label(labels::kNodeMetaPlaintext) || !d.u8(format)) return malformed();
  // Tested apart from the other fields, so that a different format is reported as an unknown
  // version and not as damage.
  if (format != kNodeMetaFormat) return tl::unexpected(CoreError::unknown_version(format));
  meta.format = format;

  std::uint8_t kind = 0;
  ByteView name;
  bool has_parent = false;
  // The kind is held to 1 or 2 before it is cast to NodeKind, and the name must be UTF-8, as the
  // encoder demands too.
  if (!d.enumeration(kind, 1, 2) || !d.bytes(name) || !is_utf8(name) || !d.flag(has_parent)) {
    return malformed();
  }
  meta.kind = static_cast<NodeKind>(kind);
  meta.name.assign(name.begin(), name.end());
  if (has_parent) {
    meta.parent.emplace();
    if (!d.id(*meta.parent)) return malformed();
  }

  std::uint32_t count = 0;
  // A chunk entry takes 40 bytes, so the count is bounded before anything is
  // reserved for it.
  const auto limit = static_cast<std::uint32_t>(payload.size() / kChunkEntrySize);
  // A payload of 400 bytes, for instance, allows a count of at most 10, so a forged count cannot
  // cause a large reservation.
  if (!d.u64(meta.size) || !d.u64(meta.modified_ms) || !d.fixed_bytes(meta.content_hash) || !d.u32(meta.flags) ||
      !d.u32(meta.chunk_size) || !d.count(count, limit)) {
    return malformed();
  }
  meta.chunks.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ChunkRef chunk;
    if (!d.fixed_bytes(chunk.id) || !d.u32(chunk.length)) return malformed();
    meta.chunks.push_back(chunk);
  }
  // Everything after the last chunk is the extra field, kept here as raw bytes.
  ByteView extra = d.rest();
  if (!d.finish()) return malformed();
  meta.extra.assign(extra.begin(), extra.end());
  return meta;
}

}  // namespace

CoreResult<SecretBytes> encode_node_meta(const NodeMeta& meta) {
  if (meta.format != kNodeMetaFormat) {
    return tl::unexpected(CoreError::unknown_version(meta.format));
  }
  // Name length and chunk count are written as 32-bit numbers, so larger values are refused before
  // anything is encoded.
  if (meta.name.size() >= kU32Limit || meta.extra.size() >= kU32Limit || meta.chunks.size() >= kU32Limit ||
      !is_utf8(as_bytes(meta.name))) {
    return malformed();
  }
  // Must match the writes below exactly. A 5-byte name, a parent and two chunks add 5 + 16 + 80 =
  // 101 bytes to the fixed part.
  const std::size_t size = kFixedPayloadSize + meta.name.size() + (meta.parent ? 16 : 0) +
                           kChunkEntrySize * meta.chunks.size() + meta.extra.size();
  Encoder e = begin_payload(labels::kNodeMetaPlaintext, size);
  e.put_u8(meta.format);
  e.put_u8(static_cast<std::uint8_t>(meta.kind));
  e.put_bytes(as_bytes(meta.name));
  e.put_flag(meta.parent.has_value());
  if (meta.parent) e.put_id(*meta.parent);
  e.put_u64(meta.size);
  e.put_u64(meta.modified_ms);
  // Written with a four-byte length before its 32 bytes, which is the 36 in kFixedPayloadSize.
  e.put_bytes(meta.content_hash);
  e.put_u32(meta.flags);
  e.put_u32(meta.chunk_size);
  e.put_count(meta.chunks.size(), faults::kPayloadTooLarge);
  for (const ChunkRef& chunk : meta.chunks) {
    e.put_bytes(chunk.id);
    e.put_u32(chunk.length);
  }
  // Has no length of its own, so it must stay last: the decoder takes whatever is left.
  e.put_raw(meta.extra);
  return std::move(e).finish_secret();
}

// The version is part of the associated data, so an envelope opens only under the version it was
// sealed for, and an older one cannot pass as a newer one.
Bytes node_meta_aad(const ByteArray<16>& folder_id, const ByteArray<16>& node_id, std::uint64_t version) {
  Encoder e = begin_payload(labels::kNodeMeta, kNodeMetaAadSize);
  e.put_id(folder_id);
  e.put_id(node_id);
  e.put_u64(version);
  return std::move(e).finish();
}

CoreResult<Bytes> seal_node_meta(const NodeMeta& meta, const Key32& node_key, const ByteArray<16>& folder_id,
                                 const ByteArray<16>& node_id, std::uint64_t version, RandomSource& random) {
  auto payload = encode_node_meta(meta);
  if (!payload) return tl::unexpected(payload.error());
  const std::uint64_t length = payload->size();
  if (length >= kU32Limit) return malformed();
  SecretBytes padded(padded_size(length));  // zero-filled: the padding
  // Big-endian length of the unpadded payload: 700 becomes 00 00 02 BC.
  for (int i = 0; i < 4; ++i) padded[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(payload->view().begin(), payload->view().end(), padded.data() + 4);
  return seal_symmetric(node_key, node_meta_aad(folder_id, node_id, version), random.array<24>(), padded);
}

CoreResult<NodeMeta> open_node_meta(const Key32& node_key, const ByteArray<16>& folder_id, const ByteArray<16>& node_id,
                                    std::uint64_t version, ByteView envelope) {
  auto opened = open_symmetric(node_key, node_meta_aad(folder_id, node_id, version), envelope);
  if (!opened) return tl::unexpected(opened.error());
  const ByteView plaintext = opened->view();  // wiped when `opened` goes

  const std::size_t total = plaintext.size();
  // Zero is a multiple of every block size, so it needs its own test before the length prefix is
  // read.
  if (total == 0 || total % kNodeMetaPadding != 0) return malformed();
  const std::uint32_t length = read_u32(plaintext.data());
  // The first test keeps the subspans below in range. The second accepts only the smallest padding
  // that fits, so extra blocks of zeros are refused.
  if (length > total - 4 || padded_size(length) != total) return malformed();
  ByteView padding = plaintext.subspan(4 + std::size_t{length});
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return malformed();
  }
  return decode_payload(plaintext.subspan(4, length));
}

// Checks that the chunk list agrees with kind and size; a node that is not a file must have no
// chunks.
CoreResult<void> check_chunk_layout(const NodeMeta& meta) {
  if (meta.kind != NodeKind::File) {
    if (!meta.chunks.empty()) return malformed();
    return {};
  }
  // An empty file still has exactly one chunk, of length 0. In a file with content, a chunk of
  // length 0 is refused.
  if (meta.size == 0) {
    if (meta.chunks.size() != 1 || meta.chunks[0].length != 0) return malformed();
    return {};
  }
  if (meta.chunks.empty()) return malformed();
  std::uint64_t sum = 0;
  for (const ChunkRef& chunk : meta.chunks) {
    // Any length from 1 to chunk_size is allowed at any position; only the sum is tied to the
    // size. With size 10 and chunk_size 4, lengths 4, 4, 2 pass, while 4, 4, 4 add up to 12 and
    // fail.
    if (chunk.length == 0 || chunk.length > meta.chunk_size) return malformed();
    if (__builtin_add_overflow(sum, std::uint64_t{chunk.length}, &sum)) return malformed();
  }
  if (sum != meta.size) return malformed();
  return {};
}

}  // namespace lockwren::core
