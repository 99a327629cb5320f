#pragma once
// Keys passed from one holder to another, each an envelope bound by its
// associated data and HPKE info to exactly one use:
//   shared folder key  kind 2, 82 bytes, to a member's X25519 key, inside a
//                      share grant;
//   append node key    kind 3, 86 bytes, to the folder's append key of one
//                      generation, from a writer without the folder keys;
//   link owner copy    kind 2, 114 bytes, 64 bytes of an invitation link's
//                      key material for the account that owns the link;
//   link wrap          kind 1 under the link's own key (associated data only).
// Decrypted plaintexts are wiped on every path.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/folder_key.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/share_grant.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kShareFolderKeyAadSize = 88;
inline constexpr std::size_t kAppendNodeKeyAadSize = 67;
inline constexpr std::size_t kLinkOwnerCopyAadSize = 83;
inline constexpr std::size_t kLinkOwnerCopySize = 114;
inline constexpr std::size_t kLinkWrapAadSize = 41;

// u32 32, "lockwren/v1/share-folder-key-aad", folder id, recipient user id,
// sharer user id, generation. The sharing side seals the folder key with
// seal_to_public_key to the recipient's X25519 key, info
// "lockwren/v1/share-folder-key", and this associated data.
Bytes share_folder_key_aad(const ByteArray<16>& folder_id, const ByteArray<16>& recipient, const ByteArray<16>& sharer,
                           std::uint32_t generation);

// Checks the grant first (NotAllowed "recipient", NotAllowed "sharer",
// BadSignature) and decrypts nothing before it passes; then opens its sealed
// key with the recipient's X25519 secret key (bytes 0-31 of its account
// secret); envelope errors pass; Malformed unless the key is 32 bytes. The
// key is of the grant's generation.
CoreResult<FolderKey> open_shared_folder_key(const ShareGrant& grant, const Key32& recipient_secret,
                                             const ByteArray<16>& recipient, const AccountPublicKeys& sharer_keys);

// u32 31, "lockwren/v1/append-node-key-aad", folder id, node id.
Bytes append_node_key_aad(const ByteArray<16>& folder_id, const ByteArray<16>& node_id);

// NotAllowed "folder-id" when the ring belongs to another folder, before any
// decryption; then the envelope's errors (UnknownGeneration for a generation
// the ring lacks); Malformed unless the node key is 32 bytes.
CoreResult<Key32> open_append_node_key(const FolderKeyRing& ring, const ByteArray<16>& folder_id,
                                       const ByteArray<16>& node_id, ByteView envelope);

// u32 31, "lockwren/v1/link-owner-copy-aad", subject id, link id, owner user id.
Bytes link_owner_copy_aad(const ByteArray<16>& subject_id, const ByteArray<16>& link_id, const ByteArray<16>& owner);

// Malformed unless the envelope is exactly 114 bytes (checked before any
// decryption); then the envelope's errors; Malformed unless 64 bytes come out.
CoreResult<SecretArray<64>> open_link_owner_copy(const Key32& owner_secret, const ByteArray<16>& owner,
                                                 const ByteArray<16>& subject_id, const ByteArray<16>& link_id,
                                                 ByteView envelope);

// u32 21, "lockwren/v1/link-wrap", link id: 41 bytes.
Bytes link_wrap_aad(const ByteArray<16>& link_id);

}  // namespace lockwren::core
