// apply_genesis, apply_link and replay_links: the checks run in a fixed
// order, so a bad link always gives the same refusal.
#include <lockwren/core/folder_state.hpp>

#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/membership_rules.hpp>
#include <lockwren/core/primitives.hpp>

#include <limits>

namespace lockwren::core {
namespace {

CoreResult<void> check_payload_hash(const Change& change, ByteView payload) {
  if (primitives::blake3(payload) != change.payload_hash) {
    return tl::unexpected(CoreError::chain_broken("payload-hash"));
  }
  return {};
}

// Content, append, writer registration and revocation are open to writer
// members; every other membership change is the owner's alone.
bool role_allowed(LinkKind kind, Role role) {
  switch (kind) {
    case LinkKind::Content:
    case LinkKind::RegisterWriter:
    case LinkKind::RevokeWriter:
    case LinkKind::Append: return role == Role::Owner || role == Role::Writer;
    // A viewer passes neither branch, so it may add no link of any kind.
    default: return role == Role::Owner;
  }
}

// Scope 1 passes for every kind, 2 only for content and append, 3 only for append, and any other
// value for nothing. The author's role is checked separately, and both must agree.
bool scope_allowed(LinkKind kind, std::uint8_t scope) {
  switch (kind) {
    case LinkKind::Content: return scope == 1 || scope == 2;
    case LinkKind::Append: return scope >= 1 && scope <= 3;
    default: return scope == 1;
  }
}

// Sets what the next link is measured against: its seq must be anchor_seq + 1 and its prev_hash
// must be this hash. Call it only once the link has been accepted.
void advance_anchor(FolderState& state, const SignedChange& link) {
  state.anchor_seq = link.change.seq;
  state.anchor_hash = link_hash(link);
}

CoreResult<void> verify_signature_of(const SignedChange& link, const ByteArray<32>& key,
                                     const CheckedSignature* checked) {
  // An earlier check counts only when it covers this link and this key. Otherwise the signature is
  // verified here, so a null or unrelated check costs only time.
  if (checked && checked->covers(link, key)) return {};
  return verify_change(link, key);
}

// A member registers one of its own new devices with a link that device
// signs. The permission table does not apply here.
CoreResult<void> self_register(FolderState& state, const SignedChange& link, std::optional<ByteView> payload,
                               const KeysOf& keys_of, const CheckedSignature* checked) {
  const Change& c = link.change;
  // Down to the comparison of ids, each failure gives the same "writer" refusal, because such a
  // link simply comes from a writer the state does not know.
  if (c.link_kind() != LinkKind::RegisterWriter || !payload) {
    return tl::unexpected(CoreError::not_allowed("writer"));
  }
  // The payload is decoded before its hash and the link's signature are checked, because the key
  // that verifies the link sits in the certificate inside it.
  auto decoded = decode_link_payload(*payload);
  if (!decoded || !std::holds_alternative<RegisterWriter>(*decoded)) {
    return tl::unexpected(CoreError::not_allowed("writer"));
  }
  const WriterCert& cert = std::get<RegisterWriter>(*decoded).cert;
  // Ties the certificate to the link's own author and writer, so this path cannot register a
  // different device or another member's.
  if (cert.user_id != c.author || cert.writer_id != c.writer) {
    return tl::unexpected(CoreError::not_allowed("writer"));
  }
  if (auto ok = check_payload_hash(c, *payload); !ok) return tl::unexpected(ok.error());
  auto member = state.members.find(c.author);
  if (member == state.members.end()) return tl::unexpected(CoreError::not_allowed("member"));
  // role_allowed is not consulted on this path, so a viewer has to be turned away here.
  if (member->second == Role::Viewer) {
    return tl::unexpected(CoreError::not_allowed("viewer-writer"));
  }
  auto keys = pinned_account_keys(state.member_keys, keys_of, c.author);
  if (!keys) return tl::unexpected(keys.error());
  if (auto ok = check_writer_cert(cert, *keys); !ok) return tl::unexpected(ok.error());
  if (cert.kind != WriterKind::Device) {
    return tl::unexpected(CoreError::not_allowed("self-register-kind"));
  }
  // This comes after check_writer_cert, which ties the certificate to the member's pinned account
  // keys; before that, its public key says nothing about the author.
  if (auto ok = verify_signature_of(link, cert.public_key, checked); !ok) {
    return tl::unexpected(ok.error());
  }
  if (cert.scope != kDeviceScope) return tl::unexpected(CoreError::not_allowed("scope"));
  if (cert.app_key_folder && *cert.app_key_folder != c.folder_id) {
    return tl::unexpected(CoreError::not_allowed("cert-folder"));
  }
  if (c.generation != state.generation) {
    return tl::unexpected(CoreError::chain_broken("generation"));
  }
  // A revoked device that is no longer in writers ends up on this path again, and its old
  // certificate may still verify. This lookup keeps it from registering itself anew.
  if (state.revoked_writers.contains({c.author, c.writer})) {
    return tl::unexpected(CoreError::not_allowed("writer-revoked"));
  }
  // No refusal can follow from here on, so the state changes only for an accepted link. The
  // device's next link finds this entry and takes the ordinary path.
  state.writers[{c.author, c.writer}] = writer_entry(cert);
  advance_anchor(state, link);
  return {};
}

}  // namespace

CoreResult<FolderState> apply_genesis(const SignedChange& link, ByteView payload) {
  const Change& c = link.change;
  // A chain has one possible start: seq 1, an all-zero prev_hash and generation 1, since there is
  // no earlier link to refer to.
  if (c.link_kind() != LinkKind::Genesis) return tl::unexpected(CoreError::chain_broken("genesis"));
  if (c.seq != 1) return tl::unexpected(CoreError::chain_broken("seq"));
  if (c.prev_hash != ByteArray<32>{}) return tl::unexpected(CoreError::chain_broken("prev_hash"));
  if (c.generation != 1) return tl::unexpected(CoreError::chain_broken("generation"));
  if (auto ok = check_payload_hash(c, payload); !ok) return tl::unexpected(ok.error());
  auto genesis = decode_genesis_payload(payload);
  if (!genesis) return tl::unexpected(genesis.error());
  // There is no earlier state to compare with, so the owner's keys come from the payload itself.
  // The checks below show that account, device, certificates and link agree with each other.
  const WriterCert& cert = genesis->owner_cert;
  if (genesis->owner_keys.user_id != c.author) {
    return tl::unexpected(CoreError::not_allowed("author"));
  }
  if (cert.writer_id != c.writer) return tl::unexpected(CoreError::not_allowed("writer"));
  if (auto ok = check_writer_cert(cert, genesis->owner_keys); !ok) {
    return tl::unexpected(ok.error());
  }
  if (cert.scope != kDeviceScope) return tl::unexpected(CoreError::not_allowed("scope"));
  if (cert.app_key_folder && *cert.app_key_folder != c.folder_id) {
    return tl::unexpected(CoreError::not_allowed("folder"));
  }
  // The key from the certificate is used only after check_writer_cert has accepted it for the
  // owner's account.
  if (auto ok = verify_change(link, cert.public_key); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_append_cert(genesis->append_cert, c.folder_id, 1, genesis->owner_keys); !ok) {
    return tl::unexpected(ok.error());
  }

  FolderState state;
  state.folder_id = c.folder_id;
  state.anchor_seq = 1;
  state.anchor_hash = link_hash(link);
  state.owner = c.author;
  state.members.emplace(c.author, Role::Owner);
  // Pins the owner's keys by hash; pinned_account_keys compares the keys it looks up later with
  // this value.
  state.member_keys.emplace(c.author, account_keys_hash(genesis->owner_keys));
  state.writers.emplace(WriterKey{c.author, c.writer}, writer_entry(cert));
  state.generation = 1;
  state.append_key = genesis->append_cert.public_key;
  state.ring_hash = genesis->ring_hash;
  return state;
}

std::optional<CheckedSignature> check_signature_ahead(const SignedChange& link, const ByteArray<32>& key,
                                                      std::optional<ByteView> payload) {
  // Needs no folder state, so this can run before the link's turn comes. A bad signature gives
  // nullopt. A wrong payload hash still gives a result, but without the payload marked as hashed,
  // so apply_link_in_place hashes it again and reports the refusal.
  if (!verify_change(link, key)) return std::nullopt;
  CheckedSignature checked(link, key);
  if (payload && check_payload_hash(link.change, *payload)) {
    checked.payload_ = *payload;
    checked.payload_hashed_ = true;
  }
  return checked;
}

// Every check runs before the state is touched; apply_membership, too, changes
// the state only when it succeeds.
CoreResult<void> apply_link_in_place(FolderState& state, const SignedChange& link, std::optional<ByteView> payload,
                                     const KeysOf& keys_of, const CheckedSignature* checked) {
  const Change& c = link.change;
  if (c.link_kind() == LinkKind::Genesis) return tl::unexpected(CoreError::chain_broken("genesis"));
  if (c.folder_id != state.folder_id) return tl::unexpected(CoreError::chain_broken("folder"));
  // At the largest 64-bit value anchor_seq + 1 would wrap to 0 and a link with seq 0 would fit, so
  // that case is refused first.
  if (state.anchor_seq == std::numeric_limits<std::uint64_t>::max() || c.seq != state.anchor_seq + 1) {
    return tl::unexpected(CoreError::chain_broken("seq"));
  }
  if (c.prev_hash != state.anchor_hash) return tl::unexpected(CoreError::chain_broken("prev_hash"));

  auto writer = state.writers.find({c.author, c.writer});
  // Without a stored key the link can only be accepted as a device registering itself.
  // self_register handles the rest, including the anchor.
  if (writer == state.writers.end()) return self_register(state, link, payload, keys_of, checked);
  const WriterEntry& entry = writer->second;
  if (auto ok = verify_signature_of(link, entry.ed25519, checked); !ok) {
    return tl::unexpected(ok.error());
  }
  if (entry.folder_id && *entry.folder_id != c.folder_id) {
    return tl::unexpected(CoreError::not_allowed("folder"));
  }
  // Writers and members are separate maps: a known writer is still refused when its author is not
  // a member.
  auto member = state.members.find(c.author);
  if (member == state.members.end()) return tl::unexpected(CoreError::not_allowed("member"));
  const Role role = member->second;
  if (c.generation != state.generation) {
    return tl::unexpected(CoreError::chain_broken("generation"));
  }
  // A missing payload is let through at this point; whether that is acceptable depends on the
  // kind, decided below.
  if (payload && !(checked && checked->covers_payload(link, *payload))) {
    if (auto ok = check_payload_hash(c, *payload); !ok) return tl::unexpected(ok.error());
  }
  if (!role_allowed(c.link_kind(), role)) return tl::unexpected(CoreError::not_allowed("role"));
  if (!scope_allowed(c.link_kind(), entry.scope)) return tl::unexpected(CoreError::not_allowed("scope"));

  // These kinds change nothing but the anchor, so their payload is not decoded and may be absent.
  // With the anchor at 7, a content link with seq 8 moves it to 8.
  if (c.link_kind() == LinkKind::Content || c.link_kind() == LinkKind::Append) {
    advance_anchor(state, link);
    return {};
  }
  if (!payload) return tl::unexpected(CoreError::chain_broken("payload"));
  auto decoded = decode_link_payload(*payload);
  if (!decoded) return tl::unexpected(decoded.error());
  // Role and scope were judged by the kind in the link. Without this comparison a NewOwner payload
  // inside a RegisterWriter link would pass under the rule meant for writers.
  if (membership_kind(*decoded) != c.kind) return tl::unexpected(CoreError::chain_broken("kind"));
  if (auto ok = apply_membership(state, c.author, role, *decoded, keys_of); !ok) {
    return tl::unexpected(ok.error());
  }
  // The anchor moves after the membership change succeeds, so after a refusal the same seq is
  // still the one expected.
  advance_anchor(state, link);
  return {};
}

CoreResult<FolderState> apply_link(const FolderState& state, const SignedChange& link, std::optional<ByteView> payload,
                                   const KeysOf& keys_of, const CheckedSignature* checked) {
  // Works on a copy, so the caller's state stays as it was on success and on failure alike.
  FolderState next = state;
  if (auto ok = apply_link_in_place(next, link, payload, keys_of, checked); !ok) {
    return tl::unexpected(ok.error());
  }
  return next;
}

CoreResult<FolderState> replay_links(FolderState state, std::span<const LinkWithPayload> links, const KeysOf& keys_of) {
  for (const LinkWithPayload& item : links) {
    std::optional<ByteView> payload;
    if (item.payload) payload = ByteView(*item.payload);
    const CheckedSignature* checked = item.checked ? &*item.checked : nullptr;
    // The first refusal ends the replay. The state built so far is dropped, and the error does not
    // tell which link caused it.
    if (auto ok = apply_link_in_place(state, item.link, payload, keys_of, checked); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  return state;
}

}  // namespace lockwren::core
