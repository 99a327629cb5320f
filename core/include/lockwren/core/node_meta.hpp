#pragma once
// NodeMeta: what one version of a file or folder says about itself (name,
// parent, size, time, content hash, chunk list, extra entries). It travels
// only sealed under the node's own key, as a kind-1 envelope around a padded
// plaintext: u32 payload length, payload, zeros up to the next multiple of
// 512, so the sealed size tells little about the name. The associated data
// binds it to its folder, node and version.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/random.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lockwren::core {

inline constexpr std::uint8_t kNodeMetaFormat = 1;
inline constexpr std::size_t kNodeMetaPadding = 512;
inline constexpr std::size_t kNodeMetaAadSize = 65;

enum class NodeKind : std::uint8_t {
  File = 1,
  Folder = 2,
};

// One chunk of a version's content: its id (BLAKE3 of the sealed chunk) and
// its plaintext length.
struct ChunkRef {
  ByteArray<32> id{};
  std::uint32_t length = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct NodeMeta {
  std::uint8_t format = kNodeMetaFormat;
  NodeKind kind = NodeKind::File;
  std::string name;                     // UTF-8
  std::optional<ByteArray<16>> parent;  // parent node id
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  ByteArray<32> content_hash{};
  std::uint32_t flags = 0;       // carried unchanged
  std::uint32_t chunk_size = 0;  // largest chunk length this version allows
  std::vector<ChunkRef> chunks;
  Bytes extra;  // ExtraEntry records (node_extra.hpp)
  friend bool operator==(const NodeMeta&, const NodeMeta&) = default;
};

// The unpadded payload. UnknownVersion when format is not 1; Malformed when
// the name is not UTF-8 or the name, the extra bytes or the chunk count reach
// 2^32. Kind and chunk layout are not checked.
CoreResult<SecretBytes> encode_node_meta(const NodeMeta& meta);

// u32 21, "lockwren/v1/node-meta", folder id, node id, version: 65 bytes.
Bytes node_meta_aad(const ByteArray<16>& folder_id, const ByteArray<16>& node_id, std::uint64_t version);

// Encodes, pads and seals under the node key with a fresh nonce. Encoding
// errors pass unchanged; a payload of 2^32 bytes or more, whose length would
// not fit the length field, is Malformed.
CoreResult<Bytes> seal_node_meta(const NodeMeta& meta, const Key32& node_key, const ByteArray<16>& folder_id,
                                 const ByteArray<16>& node_id, std::uint64_t version, RandomSource& random);

// Opens (envelope errors pass; another folder, node or version is
// DecryptFailed), checks the padding and decodes strictly: Malformed, or
// UnknownVersion for a format other than 1. The chunk layout is not checked
// here: callers that accept a version call check_chunk_layout next.
CoreResult<NodeMeta> open_node_meta(const Key32& node_key, const ByteArray<16>& folder_id, const ByteArray<16>& node_id,
                                    std::uint64_t version, ByteView envelope);

// A non-empty file: 1..n chunks, each 1..chunk_size long, lengths summing to
// size. An empty file: exactly one chunk of length 0. Anything else: no
// chunks. Malformed otherwise.
CoreResult<void> check_chunk_layout(const NodeMeta& meta);

}  // namespace lockwren::core
