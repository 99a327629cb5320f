#pragma once
// Heads: a writer's signed statement of the newest link of a folder chain it
// has seen (seq and link hash). Published after each commit and load, so that
// devices can compare what others have seen and detect forks and withheld
// links. Payload 120 bytes, signed 188.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kHeadPayloadSize = 120;
inline constexpr std::size_t kSignedHeadSize = 188;

struct Head {
  ByteArray<16> folder_id{};
  std::uint64_t seq = 0;        // newest link the writer has seen
  ByteArray<32> hash{};         // its link hash
  ByteArray<16> user_id{};      // the signing writer's account
  ByteArray<16> writer_id{};    // the signing writer
  std::uint64_t signed_ms = 0;  // ms since 1970 UTC
  friend bool operator==(const Head&, const Head&) = default;
};

struct SignedHead {
  ByteArray<64> signature{};
  Head head;
  friend bool operator==(const SignedHead&, const SignedHead&) = default;
};

// Label, folder_id, seq, hash, user_id, writer_id, signed_ms.
Bytes head_payload(const Head& head);

SignedHead sign_head(const ByteArray<16>& folder_id, const ByteArray<32>& hash, std::uint64_t seq,
                     const ByteArray<16>& user_id, const ByteArray<16>& writer_id, std::uint64_t signed_ms,
                     const Key32& writer_seed);

// BadSignature for a wrong signature or an unusable key.
CoreResult<void> verify_head(const SignedHead& head, ByteView writer_public_key);

// payload ‖ 00 00 00 40 ‖ signature: 188 bytes.
Bytes signed_head_bytes(const SignedHead& head);

// Strict decoding of signed head bytes; any deviation is Malformed.
CoreResult<SignedHead> decode_head(ByteView bytes);

}  // namespace lockwren::core
