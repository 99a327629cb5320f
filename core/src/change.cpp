/*
 * Encodes, signs, verifies, hashes and decodes the links of a folder's change chain. The signature
 * covers change_payload, while the link hash covers that payload and the signature together.
 * Decoding checks no signature; verify_change does, with the writer key its caller supplies.
 */
#include <lockwren/core/change.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::core {

// This order is the signed format, and decode_change reads the fields in the same order, so the
// two must change together.
Bytes change_payload(const Change& change) {
  Encoder e = begin_payload(labels::kChange, kChangePayloadSize);
  e.put_id(change.folder_id);
  e.put_u64(change.seq);
  e.put_bytes(change.prev_hash);
  e.put_id(change.author);
  e.put_id(change.writer);
  e.put_u8(change.kind);
  e.put_u32(change.generation);
  e.put_u64(change.created_ms);
  e.put_bytes(change.payload_hash);
  return std::move(e).finish();
}

SignedChange sign_change(const Change& change, const Key32& writer_seed) {
  return SignedChange{sign(writer_seed, change_payload(change)), change};
}

CoreResult<void> verify_change(const SignedChange& link, ByteView writer_public_key) {
  return verify_signature(change_payload(link.change), link.signature, writer_public_key);
}

Bytes signed_change_bytes(const SignedChange& link) {
  return signed_payload_bytes(change_payload(link.change), link.signature);
}

// Two links with equal changes but different signatures have different hashes.
ByteArray<32> link_hash(const SignedChange& link) { return primitives::blake3(signed_change_bytes(link)); }

CoreResult<SignedChange> decode_change(ByteView bytes) {
  Decoder d(bytes);
  SignedChange link;
  Change& c = link.change;
  // The signature comes last, outside the signed payload. A kind above kLastChangeKind fails the
  // whole decode.
  bool read = d.label(labels::kChange) && d.id(c.folder_id) && d.u64(c.seq) && d.fixed_bytes(c.prev_hash) &&
              d.id(c.author) && d.id(c.writer) && d.enumeration(c.kind, 0, kLastChangeKind) && d.u32(c.generation) &&
              d.u64(c.created_ms) && d.fixed_bytes(c.payload_hash) && d.fixed_bytes(link.signature);
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  return link;
}

}  // namespace lockwren::core
