#pragma once
// The payloads that carry node versions beside a chain link. A content
// payload lists the node versions a link brings (node id, version, sealed
// node key, sealed metadata, chunk ids) and the nodes it removes; an append
// payload, written by a writer that holds only the append key, lists node
// versions only. This system reads append payloads and writes none.
//
// Version list: u32 count, then per version node id (16 raw bytes), version
// (u64), u32 length + wrapped node key, u32 length + sealed metadata, u32
// count + chunk ids (each u32 32 + 32 bytes).
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lockwren::core {

inline constexpr std::size_t kMaxPayloadVersions = 1000;
inline constexpr std::size_t kMaxVersionChunkIds = 4096;

struct NodeVersion {
  ByteArray<16> node_id{};
  std::uint64_t version = 0;  // sequence number of the link that carries it
  Bytes wrapped_node_key;     // kind 4 under the folder key, or kind 3 to the append key
  Bytes sealed_meta;          // sealed NodeMeta
  std::vector<ByteArray<32>> chunk_ids;
  friend bool operator==(const NodeVersion&, const NodeVersion&) = default;
};

struct ContentPayload {
  std::vector<NodeVersion> versions;
  std::vector<ByteArray<16>> removed;
  friend bool operator==(const ContentPayload&, const ContentPayload&) = default;
};

struct AppendPayload {
  std::vector<NodeVersion> versions;
  friend bool operator==(const AppendPayload&, const AppendPayload&) = default;
};

// u32 27, "lockwren/v1/content-payload", the version list, u32 count and the
// removed ids. The decoder's limits are the writer's to keep; only counts or
// byte strings beyond u32::MAX stop the program.
Bytes content_payload(const std::vector<NodeVersion>& versions, const std::vector<ByteArray<16>>& removed);

// Strict: at most 1,000 versions with 1 to 4,096 chunk ids each, no node id
// twice anywhere in the payload (versions and removed ids together), nothing
// after the removed ids. Every deviation is Malformed.
CoreResult<ContentPayload> decode_content_payload(ByteView bytes);

// u32 26, "lockwren/v1/append-payload", a version list of 1 to 1,000
// versions and nothing after it; otherwise Malformed.
CoreResult<AppendPayload> decode_append_payload(ByteView bytes);

}  // namespace lockwren::core
