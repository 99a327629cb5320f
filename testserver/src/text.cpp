/*
 * Reads ids, hashes, times and numbers out of request text, answering nullopt for bad input, and
 * makes fresh random ids and tokens.
 */
#include "text.hpp"

#include <lockwren/core/random.hpp>

namespace lockwren::testserver {

std::optional<Bytes> b64url_decode(std::string_view text) {
  auto bytes = wire::deserialize_base64url(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Id> parse_uuid(std::string_view text) {
  auto id = wire::uuid_field(text);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<Id> parse_path_uuid(std::string_view text) {
  auto id = parse_uuid(text);
  // Formatting the id again and comparing refuses any other spelling that parse_uuid lets through,
  // such as upper case.
  if (!id || wire::format_uuid(*id) != text) return std::nullopt;
  return id;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto time = wire::parse_rfc3339(text);
  if (!time) return std::nullopt;
  return time->unix_millis();
}

std::string new_token() { return wire::base64url_encode(core::system_random().array<32>()); }

Id new_id() {
  auto id = core::system_random().array<16>();
  // Sets version 4 in the high half of byte 6 and the RFC variant in the top two bits of byte 8;
  // the other 122 bits stay random.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::optional<Hash> parse_hash_hex(std::string_view text) {
  Bytes bytes;
  if (text.size() != 64 || !core::from_hex(text, bytes) || core::to_hex(bytes) != text) return std::nullopt;
  return core::to_array<32>(bytes);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Checked before multiplying, so v cannot wrap: at v = 1844674407370955161 a next digit of 5
    // passes and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace lockwren::testserver
