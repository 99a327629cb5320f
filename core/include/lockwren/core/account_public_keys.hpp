#pragma once
// An account's public keys: the X25519 key that secrets are sealed to, the
// Ed25519 key that signs its certificates and grants, and its user id. The
// 123-byte payload is the one canonical form: what the server hands out, what
// chains pin by hash and what the fingerprint is computed from. It is not
// signed.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <string>

namespace lockwren::core {

inline constexpr std::size_t kAccountPublicKeysPayloadSize = 123;
// Twelve groups of five digits with single spaces between them.
inline constexpr std::size_t kFingerprintSize = 71;

struct AccountPublicKeys {
  ByteArray<32> x25519_public{};
  ByteArray<32> ed25519_public{};
  ByteArray<16> user_id{};
  friend bool operator==(const AccountPublicKeys&, const AccountPublicKeys&) = default;
};

// Label, user_id, x25519_public, ed25519_public: 123 bytes.
Bytes account_public_keys_payload(const AccountPublicKeys& keys);

// Strict decoding; any deviation is Malformed. The keys are not checked for
// being curve points (a bad Ed25519 key fails where a signature is verified).
CoreResult<AccountPublicKeys> decode_account_public_keys(ByteView bytes);

// 60 bytes of BLAKE3 derive-key output over the payload, cut into twelve
// 40-bit big-endian numbers, each modulo 100000 as five digits.
std::string account_fingerprint(const AccountPublicKeys& keys);

}  // namespace lockwren::core
