/*
 * Builds the associated data for a node key's envelope and opens such an envelope with a folder's
 * key ring. Opening rebuilds that data from the folder and node ids, so they must be the ids used
 * when sealing.
 */
#include <lockwren/core/node_key.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>

namespace lockwren::core {

Bytes node_key_aad(const ByteArray<16>& folder_id, const ByteArray<16>& node_id) {
  Encoder e = begin_payload(labels::kNodeKey, kNodeKeyAadSize);
  e.put_id(folder_id);
  e.put_id(node_id);
  return std::move(e).finish();
}

CoreResult<OpenedNodeKey> open_node_key(const FolderKeyRing& ring, const ByteArray<16>& folder_id,
                                        const ByteArray<16>& node_id, ByteView envelope) {
  if (folder_id != ring.folder_id) return tl::unexpected(CoreError::not_allowed("folder-id"));
  auto opened = open_with_folder_ring(ring.keys, node_key_aad(folder_id, node_id), envelope);
  if (!opened) return tl::unexpected(opened.error());
  // The length is checked before the bytes become a key. The returned generation tells the caller
  // which one in the ring opened the envelope.
  if (opened->plaintext.size() != Key32::size()) return tl::unexpected(CoreError::malformed());
  return OpenedNodeKey{Key32::from(opened->plaintext), opened->generation};
}

}  // namespace lockwren::core
