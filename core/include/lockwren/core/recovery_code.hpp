#pragma once
// The recovery code: 16 random bytes that the user writes down as 39
// characters, 8 groups of 4 from Crockford's base 32
// ("0123456789ABCDEFGHJKMNPQRSTVWXYZ") joined by "-". The last 4 bytes of the
// 20 encoded are the start of the secret's BLAKE3 hash, so a mistyped code is
// refused rather than turned into a wrong key. Reading is tolerant of case,
// separators and the look-alikes O (0) and I, L (1).
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <string_view>

namespace lockwren::core {

inline constexpr std::size_t kRecoveryCodeTextSize = 39;

// The 16-byte recovery secret; wiped when dropped.
using RecoveryCode = SecretArray<16>;

// HKDF-SHA-256 without salt over the 16 bytes, info "lockwren/v1/recovery-kek"
// and "lockwren/v1/recovery-auth".
Key32 recovery_kek(const RecoveryCode& recovery);
Key32 recovery_auth_key(const RecoveryCode& recovery);

// The 39-character printed form, e.g. "000G-40R4-0M30-E209-185G-R38E-1YKA-94MP".
SecretString recovery_code_text(const RecoveryCode& recovery);

// Reads UTF-8 text back. "-" and every Unicode white-space character are
// skipped wherever they stand; letters of either case count, O as 0 and I, L
// as 1. Any other character, a count other than 32 characters, or check bytes
// that do not match give BadRecoveryCode.
CoreResult<RecoveryCode> decode_recovery_code(std::string_view text);

}  // namespace lockwren::core
