/*
 * Turns the core's strict decoders into plain optionals, so a handler sees a record or nullopt and
 * never the reason for a refusal. Single records pass through nearly as decoded, while membership
 * and content payloads are flattened into views. Nothing here compares a record with stored state;
 * that is left to the callers.
 */
#include "layouts.hpp"

#include <lockwren/core/kdf_params.hpp>
#include <lockwren/core/share_grant.hpp>

#include <type_traits>

namespace lockwren::testserver {

namespace {

template <class T>
std::optional<T> ok(core::CoreResult<T> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

std::optional<core::Change> read_change(ByteView b) {
  auto link = core::decode_change(b);
  if (!link) return std::nullopt;
  return link->change;
}

std::optional<core::Head> read_head(ByteView b) {
  auto head = core::decode_head(b);
  if (!head) return std::nullopt;
  return head->head;
}

std::optional<core::WriterCert> read_writer_cert(ByteView b) { return ok(core::decode_writer_cert(b)); }

std::optional<core::AccountPublicKeys> read_account_keys(ByteView b) { return ok(core::decode_account_public_keys(b)); }

std::optional<core::GenesisPayload> read_genesis_payload(ByteView b) { return ok(core::decode_genesis_payload(b)); }

bool is_kdf_params(ByteView b) { return core::decode_kdf_params(b).has_value(); }

bool is_share_grant(ByteView b) { return core::decode_share_grant(b).has_value(); }

std::optional<MembershipView> read_membership_payload(ByteView b) {
  auto payload = core::decode_link_payload(b);
  if (!payload) return std::nullopt;
  MembershipView v;
  // Set before the visit, so a body without a branch below still yields a view with its kind.
  // Fields of other kinds keep their defaults: after a RemoveMember, role reads Viewer, which says
  // nothing about that member. Check kind before reading a field.
  v.kind = core::membership_kind(*payload);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, core::AddMember>) {
          v.member = body.member;
          v.role = body.role;
          v.grant_recipients.push_back(body.grant.recipient);
        } else if constexpr (std::is_same_v<T, core::RemoveMember>) {
          v.member = body.member;
        } else if constexpr (std::is_same_v<T, core::NewGeneration>) {
          v.generation = body.generation;
          // Recipients keep the payload's order and any duplicates, one entry per grant.
          for (const auto& grant : body.grants) v.grant_recipients.push_back(grant.recipient);
          v.ring_hash = body.ring_hash;
        } else if constexpr (std::is_same_v<T, core::NewOwner>) {
          v.new_owner = body.new_owner;
        } else if constexpr (std::is_same_v<T, core::RegisterWriter>) {
          v.cert = body.cert;
        } else if constexpr (std::is_same_v<T, core::RevokeWriter>) {
          v.user = body.user;
          v.writer = body.writer;
        }
      },
      *payload);
  return v;
}

// The caller picks the decoder, as the bytes are not tried against both. A content payload with
// two versions and three removals gives two versions and removed = 3; an append leaves removed at
// 0.
std::optional<ContentView> read_content_payload(ByteView b, bool append) {
  ContentView v;
  if (append) {
    auto payload = core::decode_append_payload(b);
    if (!payload) return std::nullopt;
    v.versions = std::move(payload->versions);
  } else {
    auto payload = core::decode_content_payload(b);
    if (!payload) return std::nullopt;
    v.versions = std::move(payload->versions);
    v.removed = payload->removed.size();
  }
  return v;
}

}  // namespace lockwren::testserver
