#include "layouts.hpp"

#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/head.hpp>
#include <lockwren/core/kdf_params.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/share_grant.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <type_traits>

// The core's decoders read every record; the views keep what the handlers need,
// with the signed cuts as views into the bytes the client sent.
namespace lockwren::testserver {

namespace {

// Payload ‖ 00 00 00 40 ‖ signature.
constexpr std::size_t kSignatureTail = 4 + 64;

WriterCertView cert_view(const core::WriterCert& cert, ByteView bytes) {
  WriterCertView v;
  v.user_id = cert.user_id;
  v.writer_id = cert.writer_id;
  v.kind = static_cast<std::uint8_t>(cert.kind);
  v.scope = cert.scope;
  v.folder = cert.app_key_folder;
  v.public_key = cert.public_key;
  v.payload = bytes.first(bytes.size() - kSignatureTail);
  v.signature = bytes.last(64);
  return v;
}

std::vector<VersionView> version_views(const std::vector<core::NodeVersion>& versions) {
  std::vector<VersionView> out;
  out.reserve(versions.size());
  for (const auto& nv : versions) out.push_back({nv.node_id, nv.version, nv.chunk_ids});
  return out;
}

}  // namespace

std::optional<ChangeView> read_change(ByteView b) {
  auto link = core::decode_change(b);
  if (!link) return std::nullopt;
  const auto& ch = link->change;
  return ChangeView{ch.folder_id, ch.seq,        ch.prev_hash,  ch.author,
                    ch.writer,    ch.kind,       ch.generation, ch.payload_hash};
}

std::optional<HeadView> read_head(ByteView b) {
  auto signed_head = core::decode_head(b);
  if (!signed_head) return std::nullopt;
  const auto& h = signed_head->head;
  return HeadView{h.folder_id, h.seq, h.hash, h.user_id, h.writer_id};
}

std::optional<WriterCertView> read_writer_cert(ByteView b) {
  auto cert = core::decode_writer_cert(b);
  if (!cert) return std::nullopt;
  return cert_view(*cert, b);
}

std::optional<AccountKeysView> read_account_keys(ByteView b) {
  auto keys = core::decode_account_public_keys(b);
  if (!keys) return std::nullopt;
  return AccountKeysView{keys->user_id, keys->ed25519_public};
}

bool is_kdf_params(ByteView b) { return core::decode_kdf_params(b).has_value(); }

bool is_share_grant(ByteView b) { return core::decode_share_grant(b).has_value(); }

std::optional<GenesisView> read_genesis_payload(ByteView b) {
  auto genesis = core::decode_genesis_payload(b);
  if (!genesis) return std::nullopt;
  // Decoded, so the layout is fixed: the label, then the owner keys and the
  // owner certificate, each behind a u32 length.
  constexpr std::size_t kKeysAt = 4 + core::labels::kGenesisPayload.size() + 4;
  constexpr std::size_t kCertAt = kKeysAt + core::kAccountPublicKeysPayloadSize + 4;
  GenesisView v;
  v.owner_keys = b.subspan(kKeysAt, core::kAccountPublicKeysPayloadSize);
  v.owner_cert = b.subspan(kCertAt, read_u32(b, kCertAt - 4));
  v.ring_hash = genesis->ring_hash;
  return v;
}

std::optional<MembershipView> read_membership_payload(ByteView b) {
  auto payload = core::decode_link_payload(b);
  if (!payload) return std::nullopt;
  MembershipView v;
  v.kind = core::membership_kind(*payload);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, core::AddMember>) {
          v.member = body.member;
          v.role = static_cast<std::uint8_t>(body.role);
          v.grant_recipients.push_back(body.grant.recipient);
        } else if constexpr (std::is_same_v<T, core::RemoveMember>) {
          v.member = body.member;
        } else if constexpr (std::is_same_v<T, core::NewGeneration>) {
          v.generation = body.generation;
          for (const auto& grant : body.grants) v.grant_recipients.push_back(grant.recipient);
          v.ring_hash = body.ring_hash;
        } else if constexpr (std::is_same_v<T, core::NewOwner>) {
          v.new_owner = body.new_owner;
        } else if constexpr (std::is_same_v<T, core::RegisterWriter>) {
          // The certificate is the payload's last field: label, kind, u32 length.
          constexpr std::size_t kCertAt = 4 + core::labels::kMembershipPayload.size() + 1 + 4;
          v.cert = cert_view(body.cert, b.subspan(kCertAt));
        } else if constexpr (std::is_same_v<T, core::RevokeWriter>) {
          v.user = body.user;
          v.writer = body.writer;
        }
      },
      *payload);
  return v;
}

std::optional<ContentView> read_content_payload(ByteView b, bool append) {
  ContentView v;
  if (append) {
    auto payload = core::decode_append_payload(b);
    if (!payload) return std::nullopt;
    v.versions = version_views(payload->versions);
  } else {
    auto payload = core::decode_content_payload(b);
    if (!payload) return std::nullopt;
    v.versions = version_views(payload->versions);
    v.removed = payload->removed.size();
  }
  return v;
}

}  // namespace lockwren::testserver
