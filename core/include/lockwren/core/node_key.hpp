#pragma once
// Node keys: every file or folder has its own random 32-byte key, which seals
// its metadata and derives its chunk keys. It is stored sealed under a folder
// key generation (a kind-4 envelope, 78 bytes) whose associated data names
// the folder and the node.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/folder_key_ring.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kNodeKeyAadSize = 56;

struct OpenedNodeKey {
  Key32 node_key;
  std::uint32_t generation = 0;  // the folder key generation it was sealed under
};

// u32 20, "lockwren/v1/node-key", folder id, node id: 56 bytes.
Bytes node_key_aad(const ByteArray<16>& folder_id, const ByteArray<16>& node_id);

// NotAllowed "folder-id" when the ring belongs to another folder; then the
// envelope's errors (UnknownGeneration for a generation the ring lacks,
// DecryptFailed for another node); Malformed unless the plaintext is 32 bytes.
CoreResult<OpenedNodeKey> open_node_key(const FolderKeyRing& ring, const ByteArray<16>& folder_id,
                                        const ByteArray<16>& node_id, ByteView envelope);

}  // namespace lockwren::core
