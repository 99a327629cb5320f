/*
 * Builds, signs, encodes, reads and checks the signed statement that names a folder's append
 * public key, its generation and the owner who vouches for it. Signing, encoding and verifying
 * rebuild the signed bytes through one payload function, so they cannot drift apart. Decoding
 * checks the form alone; a decoded certificate proves nothing until verify_append_key_cert accepts
 * it.
 */
#include <lockwren/core/append_key_cert.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::core {
namespace {

// The order of fields is the signed format: decode_append_key_cert reads the same order, and a
// change here makes earlier signatures fail.
Bytes append_key_cert_payload(const ByteArray<16>& folder_id, std::uint32_t generation, const ByteArray<32>& public_key,
                              const ByteArray<16>& owner) {
  Encoder e = begin_payload(labels::kAppendPublicKey, kAppendKeyCertPayloadSize);
  e.put_id(folder_id);
  e.put_u32(generation);
  e.put_bytes(public_key);
  e.put_id(owner);
  return std::move(e).finish();
}

Bytes append_key_cert_payload(const AppendKeyCert& cert) {
  return append_key_cert_payload(cert.folder_id, cert.generation, cert.public_key, cert.owner);
}

}  // namespace

CoreResult<AppendKeyCert> certify_append_key(const FolderKeyRing& ring, const ByteArray<16>& folder_id,
                                             const ByteArray<16>& owner, const AccountSecret& owner_secret) {
  if (folder_id != ring.folder_id) return tl::unexpected(CoreError::not_allowed("folder-id"));
  if (ring.keys.empty()) internal_fault(faults::kRingWithoutKey);
  if (ring.appends.empty()) internal_fault(faults::kRingWithoutAppendPair);
  AppendKeyCert cert;
  cert.folder_id = folder_id;
  // Generation and public key come from the ends of two separate lists, so both lists must have
  // reached the same generation.
  cert.generation = ring.keys.back().generation;
  cert.public_key = ring.appends.back().public_key;
  cert.owner = owner;
  cert.signature = sign(owner_secret.signing_seed(), append_key_cert_payload(cert));
  return cert;
}

Bytes append_key_cert_bytes(const AppendKeyCert& cert) {
  return signed_payload_bytes(append_key_cert_payload(cert), cert.signature);
}

CoreResult<AppendKeyCert> decode_append_key_cert(ByteView bytes) {
  Decoder d(bytes);
  AppendKeyCert cert;
  bool read = d.label(labels::kAppendPublicKey) && d.id(cert.folder_id) && d.u32(cert.generation) &&
              d.fixed_bytes(cert.public_key) && d.id(cert.owner) && d.fixed_bytes(cert.signature);
  // Besides a failed read, bytes left over after the signature are refused.
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  return cert;
}

CoreResult<void> verify_append_key_cert(const AppendKeyCert& cert, const AccountPublicKeys& owner_keys) {
  // Compared first, because a signature that fits some other account's key says nothing about the
  // owner named here.
  if (cert.owner != owner_keys.user_id) return tl::unexpected(CoreError::not_allowed("owner"));
  // An Ed25519 key that is not a usable point fails inside the verification.
  return verify_signature(append_key_cert_payload(cert), cert.signature, owner_keys.ed25519_public);
}

}  // namespace lockwren::core
