#pragma once
// Domain labels: every signed, sealed or hashed byte string starts with one, so
// the bytes of one kind of record never equal those of another. At the start of
// bytes a label is written length-prefixed (Encoder); as HKDF info, HPKE info or
// a BLAKE3 key-derivation context it is passed raw.
#include <string_view>

namespace lockwren::core::labels {

// Chain links and heads.
inline constexpr std::string_view kChange = "lockwren/v1/change";  // payload; signed
inline constexpr std::string_view kHead = "lockwren/v1/head";      // payload; signed

// Writer certificates and share grants.
inline constexpr std::string_view kShareGrant = "lockwren/v1/share-grant";  // payload; signed
inline constexpr std::string_view kWriterCert = "lockwren/v1/writer-cert";  // payload; signed

// Account public keys and fingerprints.
inline constexpr std::string_view kAccountPublicKeys = "lockwren/v1/account-public-keys";  // payload
inline constexpr std::string_view kFingerprint = "lockwren/v1/fingerprint";                // BLAKE3 context

// Password key derivation.
inline constexpr std::string_view kKdfParams = "lockwren/v1/kdf-params";  // payload
inline constexpr std::string_view kKek = "lockwren/v1/kek";               // HKDF info
inline constexpr std::string_view kAuth = "lockwren/v1/auth";             // HKDF info

// Account secret and recovery.
inline constexpr std::string_view kAccountSecretPlaintext = "lockwren/v1/account-secret-plaintext";  // payload
inline constexpr std::string_view kAccountSecret = "lockwren/v1/account-secret";                     // associated data
inline constexpr std::string_view kRecoveryWrap = "lockwren/v1/recovery-wrap";                       // associated data
inline constexpr std::string_view kRecoveryKek = "lockwren/v1/recovery-kek";                         // HKDF info
inline constexpr std::string_view kRecoveryAuth = "lockwren/v1/recovery-auth";                       // HKDF info
inline constexpr std::string_view kRecoveryCheck = "lockwren/v1/recovery-check";                     // BLAKE3 context

// Folder key ring and append keys.
inline constexpr std::string_view kFolderKeyRingPlaintext = "lockwren/v1/folder-key-ring-plaintext";  // payload
inline constexpr std::string_view kFolderKeyRing = "lockwren/v1/folder-key-ring";                     // associated data
inline constexpr std::string_view kAppendPublicKey = "lockwren/v1/append-public-key";                 // payload; signed

// Shared folder keys, append node keys and link keys.
inline constexpr std::string_view kShareFolderKey = "lockwren/v1/share-folder-key";         // HPKE info
inline constexpr std::string_view kShareFolderKeyAad = "lockwren/v1/share-folder-key-aad";  // associated data
inline constexpr std::string_view kAppendNodeKey = "lockwren/v1/append-node-key";           // HPKE info
inline constexpr std::string_view kAppendNodeKeyAad = "lockwren/v1/append-node-key-aad";    // associated data
inline constexpr std::string_view kLinkWrap = "lockwren/v1/link-wrap";                      // associated data
inline constexpr std::string_view kLinkOwnerCopy = "lockwren/v1/link-owner-copy";           // HPKE info
inline constexpr std::string_view kLinkOwnerCopyAad = "lockwren/v1/link-owner-copy-aad";    // associated data

// Node keys and node metadata.
inline constexpr std::string_view kNodeKey = "lockwren/v1/node-key";                       // associated data
inline constexpr std::string_view kNodeMeta = "lockwren/v1/node-meta";                     // associated data
inline constexpr std::string_view kNodeMetaPlaintext = "lockwren/v1/node-meta-plaintext";  // payload

// Content chunks and content payloads.
inline constexpr std::string_view kChunkKey = "lockwren/v1/chunk-key";              // HKDF info
inline constexpr std::string_view kChunkNonceKey = "lockwren/v1/chunk-nonce-key";   // HKDF info
inline constexpr std::string_view kChunk = "lockwren/v1/chunk";                     // associated data
inline constexpr std::string_view kContentPayload = "lockwren/v1/content-payload";  // payload
inline constexpr std::string_view kAppendPayload = "lockwren/v1/append-payload";    // payload

// Genesis and membership payloads.
inline constexpr std::string_view kGenesisPayload = "lockwren/v1/genesis-payload";        // payload
inline constexpr std::string_view kMembershipPayload = "lockwren/v1/membership-payload";  // payload
inline constexpr std::string_view kAccountKeysHash = "lockwren/v1/account-keys-hash";     // hash input

// Associated data of the sealed part of the login profile.
inline constexpr std::string_view kCliProfile = "lockwren/v1/cli-profile";

// The one label outside the "lockwren/v1/" form: BLAKE3 key-derivation context
// of the identity of an item recreated after a conflict.
inline constexpr std::string_view kConflictRecreate = "lockwren-sync conflict recreate v1";

}  // namespace lockwren::core::labels
