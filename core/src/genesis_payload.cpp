/*
 * Writes and reads the payload of a folder's first link: the owner's public keys, the owner's
 * writer certificate, the append key certificate and the ring hash, behind a label. Both functions
 * must keep the same field order. Nothing here compares the records with one another;
 * apply_genesis does that and checks the certificates.
 */
#include <lockwren/core/genesis_payload.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::core {
namespace {
// Label, four length prefixes, keys, an app-key certificate, append
// certificate and hash: the largest genesis payload fits in one allocation.
constexpr std::size_t kGenesisCapacity = 31 + 4 + kAccountPublicKeysPayloadSize + 4 + kAppKeyWriterCertPayloadSize +
                                         kSignatureFieldSize + 4 + kSignedAppendKeyCertSize + 4 + 32;
}  // namespace

Bytes genesis_payload(const GenesisPayload& payload) {
  Encoder e = begin_payload(labels::kGenesisPayload, kGenesisCapacity);
  e.put_bytes(account_public_keys_payload(payload.owner_keys));
  e.put_bytes(signed_writer_cert_bytes(payload.owner_cert));
  e.put_bytes(append_key_cert_bytes(payload.append_cert));
  e.put_bytes(payload.ring_hash);
  return std::move(e).finish();
}

CoreResult<GenesisPayload> decode_genesis_payload(ByteView bytes) {
  Decoder d(bytes);
  GenesisPayload payload;
  // Each read overwrites field, so a record has to be decoded before the next one is read.
  ByteView field;

  if (!d.label(labels::kGenesisPayload) || !d.bytes(field)) {
    return tl::unexpected(CoreError::malformed());
  }
  auto keys = decode_account_public_keys(field);
  // An inner decoder's error is passed on unchanged; only a failed read of the outer record
  // becomes malformed here.
  if (!keys) return tl::unexpected(keys.error());
  payload.owner_keys = *keys;

  if (!d.bytes(field)) return tl::unexpected(CoreError::malformed());
  auto cert = decode_writer_cert(field);
  if (!cert) return tl::unexpected(cert.error());
  payload.owner_cert = *cert;

  if (!d.bytes(field)) return tl::unexpected(CoreError::malformed());
  auto append_cert = decode_append_key_cert(field);
  if (!append_cert) return tl::unexpected(append_cert.error());
  payload.append_cert = *append_cert;

  if (!d.fixed_bytes(payload.ring_hash) || !d.finish()) {
    return tl::unexpected(CoreError::malformed());
  }
  return payload;
}

}  // namespace lockwren::core
