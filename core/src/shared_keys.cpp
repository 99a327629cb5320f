/*
 * Opens keys that arrive sealed, and builds the associated data that ties each one to its place.
 * An aad function writes a label and the identifiers in a fixed order, and opening rebuilds the
 * same bytes from what the caller expects, so an envelope moved to another folder, node, link or
 * owner does not open. The size of an opened key is checked before it becomes a typed key.
 */
#include <lockwren/core/shared_keys.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>

namespace lockwren::core {

// The sealing side must produce exactly these bytes. The generation is included so that a key
// cannot be passed off as one of another generation.
Bytes share_folder_key_aad(const ByteArray<16>& folder_id, const ByteArray<16>& recipient, const ByteArray<16>& sharer,
                           std::uint32_t generation) {
  Encoder e = begin_payload(labels::kShareFolderKeyAad, kShareFolderKeyAadSize);
  e.put_id(folder_id);
  e.put_id(recipient);
  e.put_id(sharer);
  e.put_u32(generation);
  return std::move(e).finish();
}

CoreResult<FolderKey> open_shared_folder_key(const ShareGrant& grant, const Key32& recipient_secret,
                                             const ByteArray<16>& recipient, const AccountPublicKeys& sharer_keys) {
  // The signature is checked before anything is decrypted. Success also means that the grant's
  // recipient and sharer equal the arguments, so the aad below can take them from the grant.
  if (auto ok = verify_share_grant(grant, recipient, sharer_keys); !ok) {
    return tl::unexpected(ok.error());
  }
  auto opened = open_from_public_key(
      recipient_secret, labels::kShareFolderKey,
      share_folder_key_aad(grant.folder_id, grant.recipient, grant.sharer, grant.generation), grant.sealed_key);
  if (!opened) return tl::unexpected(opened.error());
  // Sealing proves who could write the plaintext, not its length, so this comes before
  // Key32::from.
  if (opened->size() != Key32::size()) return tl::unexpected(CoreError::malformed());
  return FolderKey(Key32::from(*opened), grant.generation);
}

Bytes append_node_key_aad(const ByteArray<16>& folder_id, const ByteArray<16>& node_id) {
  Encoder e = begin_payload(labels::kAppendNodeKeyAad, kAppendNodeKeyAadSize);
  e.put_id(folder_id);
  e.put_id(node_id);
  return std::move(e).finish();
}

CoreResult<Key32> open_append_node_key(const FolderKeyRing& ring, const ByteArray<16>& folder_id,
                                       const ByteArray<16>& node_id, ByteView envelope) {
  // The ring's keys belong to one folder; a mismatch is reported as not_allowed rather than as a
  // failed opening.
  if (folder_id != ring.folder_id) return tl::unexpected(CoreError::not_allowed("folder-id"));
  auto opened = open_with_append_ring(ring.appends, labels::kAppendNodeKey, append_node_key_aad(folder_id, node_id),
                                      envelope);
  if (!opened) return tl::unexpected(opened.error());
  if (opened->plaintext.size() != Key32::size()) return tl::unexpected(CoreError::malformed());
  return Key32::from(opened->plaintext);
}

Bytes link_owner_copy_aad(const ByteArray<16>& subject_id, const ByteArray<16>& link_id, const ByteArray<16>& owner) {
  Encoder e = begin_payload(labels::kLinkOwnerCopyAad, kLinkOwnerCopyAadSize);
  e.put_id(subject_id);
  e.put_id(link_id);
  e.put_id(owner);
  return std::move(e).finish();
}

CoreResult<SecretArray<64>> open_link_owner_copy(const Key32& owner_secret, const ByteArray<16>& owner,
                                                 const ByteArray<16>& subject_id, const ByteArray<16>& link_id,
                                                 ByteView envelope) {
  // The envelope has one valid length, so any other is refused before the secret key is used.
  if (envelope.size() != kLinkOwnerCopySize) return tl::unexpected(CoreError::malformed());
  auto opened = open_from_public_key(owner_secret, labels::kLinkOwnerCopy,
                                     link_owner_copy_aad(subject_id, link_id, owner), envelope);
  if (!opened) return tl::unexpected(opened.error());
  // The whole buffer, beyond 64 bytes too, is wiped when `opened` goes.
  if (opened->size() != SecretArray<64>::size()) return tl::unexpected(CoreError::malformed());
  return SecretArray<64>::from(*opened);
}

// Only the link's id is bound here, with no folder or owner.
Bytes link_wrap_aad(const ByteArray<16>& link_id) {
  Encoder e = begin_payload(labels::kLinkWrap, kLinkWrapAadSize);
  e.put_id(link_id);
  return std::move(e).finish();
}

}  // namespace lockwren::core
