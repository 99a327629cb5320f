#pragma once
// ShareGrant: a sharer's signed grant of one folder key generation to one
// member. It carries the folder key sealed to the recipient's X25519 key (a
// kind-2 envelope, 82 bytes for a 32-byte key) and names the chain position
// at which it was made. Nothing in it is secret. Payload 135 bytes plus the
// sealed key; signed adds 68.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kShareGrantPayloadBaseSize = 135;

struct ShareGrant {
  ByteArray<64> signature{};
  ByteArray<16> folder_id{};
  ByteArray<16> recipient{};  // user id of the member who receives the key
  ByteArray<16> sharer{};     // user id of the member who grants it
  std::uint32_t generation = 0;
  std::uint64_t head_seq = 0;  // chain link at which the grant is made
  ByteArray<32> head_hash{};   // its link hash
  std::uint64_t created_ms = 0;
  Bytes sealed_key;  // kind-2 envelope of the folder key
  friend bool operator==(const ShareGrant&, const ShareGrant&) = default;
};

// Label, folder_id, recipient, sharer, generation, head_seq, head_hash,
// created_ms, sealed_key: the bytes the sharer signs.
Bytes share_grant_payload(const ShareGrant& grant);

// payload ‖ 00 00 00 40 ‖ signature.
Bytes signed_share_grant_bytes(const ShareGrant& grant);

// In order: NotAllowed "recipient" when the grant names another recipient,
// NotAllowed "sharer" when it names another sharer than the keys' user,
// BadSignature when the signature does not verify. Folder and generation are
// for the membership rules and the opening of the key.
CoreResult<void> verify_share_grant(const ShareGrant& grant, const ByteArray<16>& recipient,
                                    const AccountPublicKeys& sharer_keys);

// Strict decoding; the sealed key may have any length (its opener checks
// it). Any deviation is Malformed.
CoreResult<ShareGrant> decode_share_grant(ByteView bytes);

}  // namespace lockwren::core
