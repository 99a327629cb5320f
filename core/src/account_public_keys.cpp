/*
 * Encodes an account's user id and two public keys, decodes them strictly, and turns the encoding
 * into a fingerprint of decimal groups. The fingerprint hashes the payload bytes, so it covers the
 * user id too, and a change in field order would alter it.
 */
#include <lockwren/core/account_public_keys.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

#include "fingerprint.hpp"

namespace lockwren::core {

Bytes account_public_keys_payload(const AccountPublicKeys& keys) {
  Encoder e = begin_payload(labels::kAccountPublicKeys, kAccountPublicKeysPayloadSize);
  e.put_id(keys.user_id);
  e.put_bytes(keys.x25519_public);
  e.put_bytes(keys.ed25519_public);
  return std::move(e).finish();
}

CoreResult<AccountPublicKeys> decode_account_public_keys(ByteView bytes) {
  Decoder d(bytes);
  AccountPublicKeys keys;
  // Reads the fields in the order the payload puts them; && stops at the first one that fails.
  bool read = d.label(labels::kAccountPublicKeys) && d.id(keys.user_id) && d.fixed_bytes(keys.x25519_public) &&
              d.fixed_bytes(keys.ed25519_public);
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  return keys;
}

namespace detail {

std::string fingerprint_text(const ByteArray<kFingerprintStreamSize>& stream) {
  constexpr std::size_t kPieceSize = 5;
  std::string text;
  text.reserve(kFingerprintSize);
  for (std::size_t at = 0; at < kFingerprintStreamSize; at += kPieceSize) {
    std::uint64_t piece = 0;
    // Big-endian: bytes 00 00 01 86 A1 give 100001, whose remainder below is 1, printed as 00001.
    for (std::size_t i = 0; i < kPieceSize; ++i) piece = (piece << 8) | stream[at + i];
    auto group = static_cast<std::uint32_t>(piece % 100000);
    char digits[kPieceSize];
    // Filled from the last digit back, which keeps leading zeros.
    for (std::size_t i = kPieceSize; i-- > 0;) {
      digits[i] = static_cast<char>('0' + group % 10);
      group /= 10;
    }
    if (at != 0) text.push_back(' ');
    text.append(digits, kPieceSize);
  }
  return text;
}

}  // namespace detail

std::string account_fingerprint(const AccountPublicKeys& keys) {
  ByteArray<detail::kFingerprintStreamSize> stream{};
  primitives::blake3_derive_key_xof(labels::kFingerprint, account_public_keys_payload(keys), stream);
  return detail::fingerprint_text(stream);
}

}  // namespace lockwren::core
