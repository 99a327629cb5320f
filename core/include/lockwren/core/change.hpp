#pragma once
// Chain links. A link is a signed change: a fixed 163-byte payload signed by
// the author's writer key; its signed bytes (231) are what the server stores
// and hands out, and their BLAKE3 hash is the link hash that the next link
// names as prev_hash. Whether a link may extend a chain is for the link rules.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kChangePayloadSize = 163;
inline constexpr std::size_t kSignedChangeSize = 231;
// The kind byte of a link. Kinds 2 to 8 carry a membership payload whose
// own kind byte must match.
enum class LinkKind : std::uint8_t {
  Genesis = 0,
  Content = 1,
  AddMember = 2,
  RemoveMember = 3,
  NewGeneration = 4,
  NewOwner = 5,
  RegisterWriter = 6,
  RevokeWriter = 7,
  NewAppendKey = 8,
  Append = 9,
};

// Link kinds run from 0 (genesis) to 9 (append).
inline constexpr std::uint8_t kLastChangeKind = static_cast<std::uint8_t>(LinkKind::Append);

constexpr std::uint8_t kind_byte(LinkKind kind) noexcept { return static_cast<std::uint8_t>(kind); }

struct Change {
  ByteArray<16> folder_id{};
  std::uint64_t seq = 0;         // genesis 1, then previous + 1
  ByteArray<32> prev_hash{};     // zeros in the genesis link
  ByteArray<16> author{};        // user id
  ByteArray<16> writer{};        // writer id whose key signs
  std::uint64_t created_ms = 0;  // author's clock, ms since 1970 UTC
  ByteArray<32> payload_hash{};  // BLAKE3 of the payload carried beside the link
  std::uint32_t generation = 0;  // folder key generation in force
  std::uint8_t kind = 0;         // 0 to 9
  // The named kind; only meaningful for a kind of at most kLastChangeKind,
  // which decode_change guarantees.
  LinkKind link_kind() const noexcept { return static_cast<LinkKind>(kind); }
  friend bool operator==(const Change&, const Change&) = default;
};

struct SignedChange {
  ByteArray<64> signature{};
  Change change;
  friend bool operator==(const SignedChange&, const SignedChange&) = default;
};

// The 163 payload bytes: label, folder_id, seq, prev_hash, author, writer,
// kind, generation, created_ms, payload_hash.
Bytes change_payload(const Change& change);

SignedChange sign_change(const Change& change, const Key32& writer_seed);

// Re-encodes the payload from the fields and verifies strictly; BadSignature
// for a wrong signature or an unusable key.
CoreResult<void> verify_change(const SignedChange& link, ByteView writer_public_key);

// payload ‖ 00 00 00 40 ‖ signature: 231 bytes.
Bytes signed_change_bytes(const SignedChange& link);

// BLAKE3 of the signed bytes, so it covers the signature too.
ByteArray<32> link_hash(const SignedChange& link);

// Strict decoding of signed change bytes; any deviation is Malformed. Checks
// nothing beyond the form (kind below 10).
CoreResult<SignedChange> decode_change(ByteView bytes);

}  // namespace lockwren::core
