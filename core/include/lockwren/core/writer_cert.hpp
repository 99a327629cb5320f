#pragma once
// WriterCert: an account's certificate that a writer key (one device, or an
// app key limited to one folder) acts for it. Signed by the account's Ed25519
// key; links signed by a certified writer count as the account's links.
//
// Kind, scope and folder must fit together: a device has scope 1 and no
// folder, an app key has a folder. Payload 106 bytes without a folder, 122
// with one; signed 174 or 190.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lockwren::core {

inline constexpr std::size_t kDeviceWriterCertPayloadSize = 106;
inline constexpr std::size_t kAppKeyWriterCertPayloadSize = 122;

enum class WriterKind : std::uint8_t {
  Device = 1,  // the key of one device of the account
  AppKey = 2,  // a key limited to one folder
};

// Scopes run from 1 to 4; a device always has 1.
inline constexpr std::uint8_t kDeviceScope = 1;
inline constexpr std::uint8_t kLastWriterScope = 4;

struct WriterCert {
  ByteArray<64> signature{};
  ByteArray<32> public_key{};  // the writer's Ed25519 key
  ByteArray<16> user_id{};
  ByteArray<16> writer_id{};
  std::uint64_t created_ms = 0;
  std::uint8_t scope = 0;
  std::optional<ByteArray<16>> app_key_folder;  // absent for a device
  WriterKind kind = WriterKind::Device;
  friend bool operator==(const WriterCert&, const WriterCert&) = default;
};

// Label, user_id, writer_id, kind, scope, folder flag and folder, public key,
// created_ms.
Bytes writer_cert_payload(const WriterCert& cert);

// Signs with the account's signing seed (bytes 32-63 of the secret). Refuses
// as check_writer_cert would: NotAllowed "device-scope" or "app-key-folder";
// and a scope outside 1..4 or an unknown kind, which no reader would accept,
// as Malformed. Nothing is signed then.
CoreResult<WriterCert> sign_writer_cert(const AccountSecret& account_secret, const ByteArray<16>& user_id,
                                        const ByteArray<16>& writer_id, WriterKind kind, std::uint8_t scope,
                                        const std::optional<ByteArray<16>>& app_key_folder,
                                        const ByteArray<32>& public_key, std::uint64_t created_ms);

// In order: the kind/scope/folder rule (NotAllowed "device-scope" or
// "app-key-folder"), the user id (NotAllowed "user-id"), the signature under
// the account's Ed25519 key (BadSignature).
CoreResult<void> check_writer_cert(const WriterCert& cert, const AccountPublicKeys& keys);

// payload ‖ 00 00 00 40 ‖ signature.
Bytes signed_writer_cert_bytes(const WriterCert& cert);

// Strict decoding: kind 1 or 2, scope 1 to 4, flag 0 or 1; any deviation is
// Malformed. Any combination of kind, scope and folder decodes; the rule is
// check_writer_cert's.
CoreResult<WriterCert> decode_writer_cert(ByteView bytes);

}  // namespace lockwren::core
