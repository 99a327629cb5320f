/*
 * Writes a share grant as bytes, reads it back and checks its signature. The signature covers what
 * share_grant_payload returns, and the signed form is that payload with the signature added as a
 * last field. Decoding settles only the form, so a decoded grant still has to pass
 * verify_share_grant.
 */
#include <lockwren/core/share_grant.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::core {
namespace {
// Covers the fixed fields, so building a payload is one allocation.
constexpr std::size_t kCapacityBeyondSealedKey = 160;
}  // namespace

// The field order is part of what is signed: a change here breaks existing signatures and must be
// matched in decode_share_grant.
Bytes share_grant_payload(const ShareGrant& grant) {
  Encoder e = begin_payload(labels::kShareGrant, grant.sealed_key.size() + kCapacityBeyondSealedKey);
  e.put_id(grant.folder_id);
  e.put_id(grant.recipient);
  e.put_id(grant.sharer);
  e.put_u32(grant.generation);
  e.put_u64(grant.head_seq);
  e.put_bytes(grant.head_hash);
  e.put_u64(grant.created_ms);
  e.put_bytes(grant.sealed_key);
  return std::move(e).finish();
}

Bytes signed_share_grant_bytes(const ShareGrant& grant) {
  return signed_payload_bytes(share_grant_payload(grant), grant.signature);
}

// A sharer's valid signature may belong to a grant for someone else, so both identities are
// compared with the expected ones first.
CoreResult<void> verify_share_grant(const ShareGrant& grant, const ByteArray<16>& recipient,
                                    const AccountPublicKeys& sharer_keys) {
  if (grant.recipient != recipient) return tl::unexpected(CoreError::not_allowed("recipient"));
  if (grant.sharer != sharer_keys.user_id) return tl::unexpected(CoreError::not_allowed("sharer"));
  return verify_signature(share_grant_payload(grant), grant.signature, sharer_keys.ed25519_public);
}

CoreResult<ShareGrant> decode_share_grant(ByteView bytes) {
  Decoder d(bytes);
  ShareGrant grant;
  ByteView sealed_key;
  bool read = d.label(labels::kShareGrant) && d.id(grant.folder_id) && d.id(grant.recipient) && d.id(grant.sharer) &&
              d.u32(grant.generation) && d.u64(grant.head_seq) && d.fixed_bytes(grant.head_hash) &&
              d.u64(grant.created_ms) && d.bytes(sealed_key) && d.fixed_bytes(grant.signature);
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  // sealed_key is only a view, so the grant takes its own copy.
  grant.sealed_key.assign(sealed_key.begin(), sealed_key.end());
  return grant;
}

}  // namespace lockwren::core
