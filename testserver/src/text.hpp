#pragma once
// Text forms of the wire: unpadded base64url, UUID text, RFC 3339 UTC times,
// and the opaque tokens the server hands out.
#include <lockwren/core/bytes.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lockwren::testserver {

using core::ByteArray;
using core::Bytes;
using core::ByteView;
using core::MutableByteView;

using Id = ByteArray<16>;
using Hash = ByteArray<32>;

std::string b64url_encode(ByteView bytes);
// Strict: the URL-safe alphabet only, no padding, no length of 1 mod 4, zero
// leftover bits. nullopt on any violation.
std::optional<Bytes> b64url_decode(std::string_view text);

// Lower-case, 36 characters, hyphenated.
std::string uuid_text(const Id& id);
// The 36-character hyphenated form in either case; nullopt otherwise.
std::optional<Id> parse_uuid(std::string_view text);

// "2025-03-01T12:00:00Z", with ".mmm" only when the milliseconds are not zero.
std::string rfc3339_utc(std::int64_t unix_ms);

// 32 random bytes as base64url: 43 characters.
std::string new_token();
Id new_id();

// Lower-case 64-digit hex of a hash, and back (exactly 64 lower-case digits).
std::string hash_hex(const Hash& hash);
std::optional<Hash> parse_hash_hex(std::string_view text);

// Plain decimal, no sign, no leading zeros, at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

std::uint32_t read_u32(ByteView bytes, std::size_t offset);

inline ByteView view_of(std::string_view s) { return core::as_bytes(s); }

}  // namespace lockwren::testserver
