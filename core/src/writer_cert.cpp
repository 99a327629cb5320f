/*
 * Builds, signs, checks and decodes writer certificates. sign_writer_cert and check_writer_cert
 * share one rule on kind, scope and folder and one payload function, so what is signed is what is
 * verified. decode_writer_cert looks only at the form and the value ranges; the rule, the owner
 * and the signature are left to check_writer_cert, which has to follow it.
 */
#include <lockwren/core/writer_cert.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::core {
namespace {

// The rule that binds kind, scope and folder.
CoreResult<void> check_kind_scope_folder(WriterKind kind, std::uint8_t scope,
                                         const std::optional<ByteArray<16>>& app_key_folder) {
  // A device has no folder and must have kDeviceScope. Any other kind must name a folder, and its
  // scope is not looked at here.
  bool device = kind == WriterKind::Device;
  if (!app_key_folder) {
    if (!device) return tl::unexpected(CoreError::not_allowed("app-key-folder"));
    if (scope != kDeviceScope) return tl::unexpected(CoreError::not_allowed("device-scope"));
    return {};
  }
  if (device) return tl::unexpected(CoreError::not_allowed("device-scope"));
  return {};
}

}  // namespace

Bytes writer_cert_payload(const WriterCert& cert) {
  Encoder e = begin_payload(labels::kWriterCert, kAppKeyWriterCertPayloadSize);
  e.put_id(cert.user_id);
  e.put_id(cert.writer_id);
  e.put_u8(static_cast<std::uint8_t>(cert.kind));
  e.put_u8(cert.scope);
  // The flag tells a decoder whether an id follows; without it the two layouts could not be told
  // apart.
  e.put_flag(cert.app_key_folder.has_value());
  if (cert.app_key_folder) e.put_id(*cert.app_key_folder);
  e.put_bytes(cert.public_key);
  e.put_u64(cert.created_ms);
  return std::move(e).finish();
}

CoreResult<WriterCert> sign_writer_cert(const AccountSecret& account_secret, const ByteArray<16>& user_id,
                                        const ByteArray<16>& writer_id, WriterKind kind, std::uint8_t scope,
                                        const std::optional<ByteArray<16>>& app_key_folder,
                                        const ByteArray<32>& public_key, std::uint64_t created_ms) {
  if (auto rule = check_kind_scope_folder(kind, scope, app_key_folder); !rule) {
    return tl::unexpected(rule.error());
  }
  // A certificate that every decoder would refuse is not worth a signature.
  bool known_kind = kind == WriterKind::Device || kind == WriterKind::AppKey;
  // The rule above lets an app key through with any scope and takes any kind but Device for an app
  // key, so both ranges are checked here.
  if (!known_kind || scope < kDeviceScope || scope > kLastWriterScope) {
    return tl::unexpected(CoreError::malformed());
  }
  WriterCert cert;
  cert.public_key = public_key;
  cert.user_id = user_id;
  cert.writer_id = writer_id;
  cert.created_ms = created_ms;
  cert.scope = scope;
  cert.app_key_folder = app_key_folder;
  cert.kind = kind;
  // Comes last because the payload is built from the fields set above. It does not include the
  // signature itself.
  cert.signature = sign(account_secret.signing_seed(), writer_cert_payload(cert));
  return cert;
}

CoreResult<void> check_writer_cert(const WriterCert& cert, const AccountPublicKeys& keys) {
  if (auto rule = check_kind_scope_folder(cert.kind, cert.scope, cert.app_key_folder); !rule) {
    return rule;
  }
  // The certificate must name the account whose key is about to verify it.
  if (cert.user_id != keys.user_id) return tl::unexpected(CoreError::not_allowed("user-id"));
  return verify_signature(writer_cert_payload(cert), cert.signature, keys.ed25519_public);
}

Bytes signed_writer_cert_bytes(const WriterCert& cert) {
  return signed_payload_bytes(writer_cert_payload(cert), cert.signature);
}

CoreResult<WriterCert> decode_writer_cert(ByteView bytes) {
  Decoder d(bytes);
  WriterCert cert;
  std::uint8_t kind = 0;
  bool has_folder = false;
  ByteArray<16> folder{};
  // Reads the fields in the order in which writer_cert_payload puts them, then the signature. The
  // chain stops at the first failure, and the folder id is read only when the flag is set.
  bool read = d.label(labels::kWriterCert) && d.id(cert.user_id) && d.id(cert.writer_id) && d.enumeration(kind, 1, 2) &&
              d.enumeration(cert.scope, 1, kLastWriterScope) && d.flag(has_folder) && (!has_folder || d.id(folder)) &&
              d.fixed_bytes(cert.public_key) && d.u64(cert.created_ms) && d.fixed_bytes(cert.signature);
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  // The range 1 to 2 was enforced while reading, so the cast gives a known kind.
  cert.kind = static_cast<WriterKind>(kind);
  if (has_folder) cert.app_key_folder = folder;
  return cert;
}

}  // namespace lockwren::core
