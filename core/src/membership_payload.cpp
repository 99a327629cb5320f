/*
 * Encodes and decodes what membership links carry: a label, a kind byte and a body whose shape
 * depends on that kind. Encoding picks a put_body overload by the variant's type, and decoding
 * picks a case in read_body by the kind byte, so a new change needs an overload, a case and a
 * number that agree. Only the form is judged here; apply_link_in_place and apply_membership decide
 * whether the change is allowed. The helpers at the end hash account keys for pinning and select
 * the newest share grant.
 */
#include <lockwren/core/membership_payload.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>

namespace lockwren::core {
namespace {

// Enough for every variant but a NewGeneration with many grants.
constexpr std::size_t kMembershipCapacity = 512;

void put_body(Encoder& e, const AddMember& p) {
  e.put_id(p.member);
  e.put_u8(static_cast<std::uint8_t>(p.role));
  e.put_bytes(signed_share_grant_bytes(p.grant));
  e.put_bytes(p.keys_hash);
}

void put_body(Encoder& e, const RemoveMember& p) { e.put_id(p.member); }

void put_body(Encoder& e, const NewGeneration& p) {
  e.put_u32(p.generation);
  // The count precedes the grants because the decoder reads exactly that many records before it
  // expects the append key certificate.
  e.put_count(p.grants.size(), faults::kMembershipGrantsTooMany);
  for (const ShareGrant& grant : p.grants) e.put_bytes(signed_share_grant_bytes(grant));
  e.put_bytes(append_key_cert_bytes(p.append_cert));
  e.put_bytes(p.ring_hash);
}

void put_body(Encoder& e, const NewOwner& p) { e.put_id(p.new_owner); }

void put_body(Encoder& e, const RegisterWriter& p) { e.put_bytes(signed_writer_cert_bytes(p.cert)); }

void put_body(Encoder& e, const RevokeWriter& p) {
  e.put_id(p.user);
  e.put_id(p.writer);
}

void put_body(Encoder& e, const NewAppendKey& p) { e.put_bytes(append_key_cert_bytes(p.append_cert)); }

// Reads one length-prefixed inner record with its own decoder.
template <class Decode>
auto read_inner(Decoder& d, Decode decode) -> decltype(decode(ByteView{})) {
  ByteView field;
  if (!d.bytes(field)) return tl::unexpected(CoreError::malformed());
  // The inner decoder sees only field, so a damaged record cannot read on into the fields that
  // follow it.
  return decode(field);
}

CoreResult<MembershipPayload> read_body(Decoder& d, std::uint8_t kind) {
  // These numbers must match what membership_kind returns: the encoder writes that value, and
  // apply_link_in_place compares it with the kind in the link.
  switch (kind) {
    case 2: {
      AddMember p;
      std::uint8_t role = 0;
      // A role byte outside 1 to 3 is refused before the cast below turns it into a Role.
      if (!d.id(p.member) || !d.enumeration(role, 1, 3)) {
        return tl::unexpected(CoreError::malformed());
      }
      p.role = static_cast<Role>(role);
      auto grant = read_inner(d, decode_share_grant);
      if (!grant) return tl::unexpected(grant.error());
      p.grant = std::move(*grant);
      if (!d.fixed_bytes(p.keys_hash)) return tl::unexpected(CoreError::malformed());
      return p;
    }
    case 3: {
      RemoveMember p;
      if (!d.id(p.member)) return tl::unexpected(CoreError::malformed());
      return p;
    }
    case 4: {
      NewGeneration p;
      std::uint32_t count = 0;
      if (!d.u32(p.generation) || !d.u32(count)) return tl::unexpected(CoreError::malformed());
      // One grant at a time: the count alone never sizes an allocation.
      for (std::uint32_t i = 0; i < count; ++i) {
        auto grant = read_inner(d, decode_share_grant);
        if (!grant) return tl::unexpected(grant.error());
        p.grants.push_back(std::move(*grant));
      }
      auto cert = read_inner(d, decode_append_key_cert);
      if (!cert) return tl::unexpected(cert.error());
      p.append_cert = *cert;
      if (!d.fixed_bytes(p.ring_hash)) return tl::unexpected(CoreError::malformed());
      return p;
    }
    case 5: {
      NewOwner p;
      if (!d.id(p.new_owner)) return tl::unexpected(CoreError::malformed());
      return p;
    }
    case 6: {
      auto cert = read_inner(d, decode_writer_cert);
      if (!cert) return tl::unexpected(cert.error());
      return RegisterWriter{*cert};
    }
    case 7: {
      RevokeWriter p;
      if (!d.id(p.user) || !d.id(p.writer)) return tl::unexpected(CoreError::malformed());
      return p;
    }
    case 8: {
      auto cert = read_inner(d, decode_append_key_cert);
      if (!cert) return tl::unexpected(cert.error());
      return NewAppendKey{*cert};
    }
  }
  // Catches a kind that passes the bounds in decode_link_payload but has no case here.
  return tl::unexpected(CoreError::malformed());
}

}  // namespace

Bytes membership_payload(const MembershipPayload& payload) {
  Encoder e = begin_payload(labels::kMembershipPayload, kMembershipCapacity);
  e.put_u8(membership_kind(payload));
  // The overload is chosen at compile time, so a variant type without a put_body does not build.
  std::visit([&e](const auto& body) { put_body(e, body); }, payload);
  return std::move(e).finish();
}

CoreResult<MembershipPayload> decode_link_payload(ByteView bytes) {
  Decoder d(bytes);
  std::uint8_t kind = 0;
  if (!d.label(labels::kMembershipPayload) || !d.enumeration(kind, kFirstMembershipKind, kLastMembershipKind)) {
    return tl::unexpected(CoreError::malformed());
  }
  auto payload = read_body(d, kind);
  if (!payload) return payload;
  // The inner decoders see only their own records, so the outer decoder must confirm the end once
  // the body has been read.
  if (!d.finish()) return tl::unexpected(CoreError::malformed());
  return payload;
}

// This hash is stored in member_keys and recomputed by pinned_account_keys. A change to the label
// or the encoding would make stored hashes stop matching unchanged keys.
ByteArray<32> account_keys_hash(const AccountPublicKeys& keys) {
  Encoder e = begin_payload(labels::kAccountKeysHash, 4 + 29 + 4 + kAccountPublicKeysPayloadSize);
  e.put_bytes(account_public_keys_payload(keys));
  return primitives::blake3(std::move(e).finish());
}

// Grants for another recipient or folder are skipped, so a caller can offer them in any order.
// With generation 3 in the slot, a grant of 2 or another of 3 changes nothing and one of 4
// replaces it.
void keep_newest_grant(const ByteArray<16>& recipient, const ByteArray<16>& folder, std::optional<ShareGrant>& slot,
                       const ShareGrant& grant) {
  if (grant.recipient != recipient || grant.folder_id != folder) return;
  if (!slot || grant.generation > slot->generation) slot = grant;
}

}  // namespace lockwren::core
