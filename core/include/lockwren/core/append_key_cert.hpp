#pragma once
// AppendKeyCert: the folder owner's Ed25519 certificate of one generation's
// append public key, carried in genesis and membership payloads. Payload 105
// bytes (label, folder_id, generation, public key, owner), signed 173.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/folder_key_ring.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

inline constexpr std::size_t kAppendKeyCertPayloadSize = 105;
inline constexpr std::size_t kSignedAppendKeyCertSize = 173;

struct AppendKeyCert {
  ByteArray<16> folder_id{};
  std::uint32_t generation = 0;
  ByteArray<32> public_key{};  // the append public key of that generation
  ByteArray<16> owner{};       // user id of the owner who signed
  ByteArray<64> signature{};
  friend bool operator==(const AppendKeyCert&, const AppendKeyCert&) = default;
};

// Signs the ring's current generation and append public key with the owner's
// signing seed. NotAllowed "folder-id" when folder_id is not the ring's.
CoreResult<AppendKeyCert> certify_append_key(const FolderKeyRing& ring, const ByteArray<16>& folder_id,
                                             const ByteArray<16>& owner, const AccountSecret& owner_secret);

// payload ‖ 00 00 00 40 ‖ signature: 173 bytes.
Bytes append_key_cert_bytes(const AppendKeyCert& cert);

// Strict decoding of the 173 bytes; any deviation is Malformed.
CoreResult<AppendKeyCert> decode_append_key_cert(ByteView bytes);

// NotAllowed "owner" when the certificate names another user than the keys;
// BadSignature when the signature does not verify under their Ed25519 key.
CoreResult<void> verify_append_key_cert(const AppendKeyCert& cert, const AccountPublicKeys& owner_keys);

}  // namespace lockwren::core
