/*
 * Encodes, signs, verifies and decodes a folder head. The signature covers the bytes of
 * head_payload, which signing and verifying both rebuild from the fields, so a new or moved field
 * there must be matched in decode_head. Decoding does not verify the signature; that takes a
 * separate call to verify_head with the writer's public key.
 */
#include <lockwren/core/head.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::core {

Bytes head_payload(const Head& head) {
  Encoder e = begin_payload(labels::kHead, kHeadPayloadSize);
  e.put_id(head.folder_id);
  e.put_u64(head.seq);
  e.put_bytes(head.hash);
  e.put_id(head.user_id);
  e.put_id(head.writer_id);
  e.put_u64(head.signed_ms);
  return std::move(e).finish();
}

SignedHead sign_head(const ByteArray<16>& folder_id, const ByteArray<32>& hash, std::uint64_t seq,
                     const ByteArray<16>& user_id, const ByteArray<16>& writer_id, std::uint64_t signed_ms,
                     const Key32& writer_seed) {
  SignedHead signed_head;
  // The values follow the field order of Head, with seq before hash, while the parameters take
  // hash first.
  signed_head.head = Head{folder_id, seq, hash, user_id, writer_id, signed_ms};
  signed_head.signature = sign(writer_seed, head_payload(signed_head.head));
  return signed_head;
}

CoreResult<void> verify_head(const SignedHead& head, ByteView writer_public_key) {
  return verify_signature(head_payload(head.head), head.signature, writer_public_key);
}

Bytes signed_head_bytes(const SignedHead& head) {
  return signed_payload_bytes(head_payload(head.head), head.signature);
}

CoreResult<SignedHead> decode_head(ByteView bytes) {
  Decoder d(bytes);
  SignedHead out;
  Head& h = out.head;
  // The reads mirror head_payload, with the signature after the signed fields.
  bool read = d.label(labels::kHead) && d.id(h.folder_id) && d.u64(h.seq) && d.fixed_bytes(h.hash) && d.id(h.user_id) &&
              d.id(h.writer_id) && d.u64(h.signed_ms) && d.fixed_bytes(out.signature);
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  return out;
}

}  // namespace lockwren::core
