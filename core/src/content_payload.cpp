/*
 * Encodes and decodes content payloads, and decodes append payloads. Both hold a list of node
 * versions; a content payload adds a list of removed node ids. The decoders share
 * read_version_list and hand it a set of ids already met, which keeps a node from appearing twice.
 * A deviation gives a malformed error and no partial result. Wrapped keys and metadata are carried
 * as they are, without being opened.
 */
#include <lockwren/core/content_payload.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>

#include <algorithm>
#include <cstdint>
#include <set>

namespace lockwren::core {
namespace {

using NodeIdSet = std::set<ByteArray<16>>;

// A chunk id is written through put_bytes, so 4 length bytes precede its 32.
constexpr std::size_t kChunkIdSize = 4 + 32;
// Node id, version, two length fields and the chunk-id count.
constexpr std::size_t kVersionFixedSize = 16 + 8 + 4 + 4 + 4;

tl::unexpected<CoreError> malformed() { return tl::unexpected(CoreError::malformed()); }

// Gives the encoder its capacity up front and must follow put_version_list. One version with a
// 78-byte wrapped key, 100 bytes of metadata and 2 chunk ids takes 4 + 36 + 78 + 100 + 72 = 290
// bytes.
std::size_t version_list_size(const std::vector<NodeVersion>& versions) {
  std::size_t size = 4;
  for (const NodeVersion& v : versions) {
    size += kVersionFixedSize + v.wrapped_node_key.size() + v.sealed_meta.size() + kChunkIdSize * v.chunk_ids.size();
  }
  return size;
}

void put_version_list(Encoder& e, const std::vector<NodeVersion>& versions) {
  e.put_count(versions.size(), faults::kPayloadTooLarge);
  for (const NodeVersion& v : versions) {
    e.put_id(v.node_id);
    e.put_u64(v.version);
    e.put_bytes(v.wrapped_node_key);
    e.put_bytes(v.sealed_meta);
    e.put_count(v.chunk_ids.size(), faults::kPayloadTooLarge);
    for (const ByteArray<32>& id : v.chunk_ids) e.put_bytes(id);
  }
}

// Reads the list, adding every node id to seen; false on any deviation.
bool read_version_list(Decoder& d, NodeIdSet& seen, std::vector<NodeVersion>& out) {
  std::uint32_t count = 0;
  if (!d.count(count, kMaxPayloadVersions)) return false;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeVersion v;
    ByteView key;
    ByteView meta;
    std::uint32_t ids = 0;
    // Reads run in the order they were written. A repeated node id or a version without chunk ids
    // is refused even though its bytes are well formed.
    if (!d.id(v.node_id) || !seen.insert(v.node_id).second || !d.u64(v.version) || !d.bytes(key) || !d.bytes(meta) ||
        !d.count(ids, kMaxVersionChunkIds) || ids == 0) {
      return false;
    }
    // key and meta are views into the input, so they are copied to let the version outlive it.
    v.wrapped_node_key.assign(key.begin(), key.end());
    v.sealed_meta.assign(meta.begin(), meta.end());
    // The count has already been held to kMaxVersionChunkIds and to the bytes left, which bounds
    // this allocation.
    v.chunk_ids.resize(ids);
    for (ByteArray<32>& id : v.chunk_ids) {
      if (!d.fixed_bytes(id)) return false;
    }
    out.push_back(std::move(v));
  }
  return true;
}

}  // namespace

Bytes content_payload(const std::vector<NodeVersion>& versions, const std::vector<ByteArray<16>>& removed) {
  Encoder e = begin_payload(labels::kContentPayload,
                            4 + labels::kContentPayload.size() + version_list_size(versions) + 4 + 16 * removed.size());
  put_version_list(e, versions);
  e.put_count(removed.size(), faults::kPayloadTooLarge);
  for (const ByteArray<16>& id : removed) e.put_id(id);
  return std::move(e).finish();
}

CoreResult<ContentPayload> decode_content_payload(ByteView bytes) {
  Decoder d(bytes);
  NodeIdSet seen;
  ContentPayload payload;
  std::uint32_t removed = 0;
  // A removed id takes 16 bytes, which bounds the count before anything is reserved.
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() / 16, UINT32_MAX));
  if (!d.label(labels::kContentPayload) || !read_version_list(d, seen, payload.versions) || !d.count(removed, limit)) {
    return malformed();
  }
  payload.removed.resize(removed);
  for (ByteArray<16>& id : payload.removed) {
    // seen still holds the ids of the version list, so a node cannot be both changed and removed.
    if (!d.id(id) || !seen.insert(id).second) return malformed();
  }
  if (!d.finish()) return malformed();
  return payload;
}

// Differs from a content payload in its label, in having no removed list, and in requiring at
// least one version.
CoreResult<AppendPayload> decode_append_payload(ByteView bytes) {
  Decoder d(bytes);
  NodeIdSet seen;
  AppendPayload payload;
  if (!d.label(labels::kAppendPayload) || !read_version_list(d, seen, payload.versions) || payload.versions.empty() ||
      !d.finish()) {
    return malformed();
  }
  return payload;
}

}  // namespace lockwren::core
