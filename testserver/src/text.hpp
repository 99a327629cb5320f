#pragma once
// The server's own text forms: path ids and block hashes as the contract
// spells them, query numbers, and the opaque tokens it hands out. Base64url,
// UUID text and RFC 3339 times are the wire library's (client/wire/).
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/date_time.hpp>
#include <lockwren/client/wire/uuid.hpp>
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

namespace wire = client::wire;

using Id = ByteArray<16>;
using Hash = ByteArray<32>;

// Strict base64url of a request field; nullopt on any violation.
std::optional<Bytes> b64url_decode(std::string_view text);
// A UUID in a request body, in any of the forms the wire reads.
std::optional<Id> parse_uuid(std::string_view text);
// A UUID in a path: the 36-character lower-case form only.
std::optional<Id> parse_path_uuid(std::string_view text);
// An RFC 3339 date-time as Unix milliseconds; nullopt when it is not one.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// 32 random bytes as base64url: 43 characters.
std::string new_token();
Id new_id();

// A hash from its hex (exactly 64 lower-case digits).
std::optional<Hash> parse_hash_hex(std::string_view text);

// Plain decimal, no sign, no leading zeros, at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

inline ByteView view_of(std::string_view s) { return core::as_bytes(s); }

}  // namespace lockwren::testserver
