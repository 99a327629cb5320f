/*
 * Applies one membership change to a FolderState. apply_membership sends the payload to the
 * handler for its type; each handler runs its tests first and writes to the state last, so a
 * refused change leaves the state as it was. The handlers share the maps of members, pinned key
 * hashes, writers and revoked writers, and must keep them in step. Only register_writer and
 * revoke_writer weigh the author's standing against the target; the others do not look at the
 * author's role, so that has to be settled before the call.
 */
#include <lockwren/core/membership_rules.hpp>

#include <limits>
#include <set>

namespace lockwren::core {
namespace {

CoreResult<void> refuse(std::string_view tag) { return tl::unexpected(CoreError::not_allowed(tag)); }

CoreResult<void> add_member(FolderState& state, const ByteArray<16>& author, const AddMember& p,
                            const KeysOf& keys_of) {
  // The Owner role moves only through new_owner, which updates state.owner along with it. An Owner
  // added here would leave two owners in members and one in state.owner.
  if (p.role == Role::Owner) return refuse("owner-role");
  if (state.members.contains(p.member)) return refuse("member-exists");
  auto sharer_keys = pinned_account_keys(state.member_keys, keys_of, author);
  if (!sharer_keys) return tl::unexpected(sharer_keys.error());
  // The grant must carry the current generation, so the new member receives the key in use now and
  // not an older or coming one.
  if (auto ok = check_member_grant(p.grant, state.folder_id, p.member, *sharer_keys, state.generation); !ok) {
    return ok;
  }
  // The new member's own keys are not checked here; later links of the
  // member are checked against keys_hash.
  state.members[p.member] = p.role;
  // Stored together with the role, because pinned_account_keys is handed this map whenever the
  // member's keys are needed later.
  state.member_keys[p.member] = p.keys_hash;
  return {};
}

// Drops the member from members, member_keys and writers together. The generation, ring hash and
// append key stay as they are; new_generation is the handler that replaces all three.
CoreResult<void> remove_member(FolderState& state, const RemoveMember& p) {
  if (p.member == state.owner) return refuse("owner");
  // The erase is also the membership test: a count of 0 means nothing was removed, so refusing
  // here leaves the state untouched.
  if (state.members.erase(p.member) == 0) return refuse("member");
  state.member_keys.erase(p.member);
  // Not revoked: every way back to writing needs membership first.
  std::erase_if(state.writers, [&](const auto& item) { return item.first.first == p.member; });
  return {};
}

CoreResult<void> new_generation(FolderState& state, const ByteArray<16>& author, const NewGeneration& p,
                                const KeysOf& keys_of) {
  // Generations go up by exactly one: at 3 only 4 is accepted. The maximum is tested first because
  // adding 1 to 4294967295 wraps to 0, and a payload with generation 0 would then match.
  if (state.generation == std::numeric_limits<std::uint32_t>::max() || p.generation != state.generation + 1) {
    return tl::unexpected(CoreError::chain_broken("new-generation"));
  }
  auto author_keys = pinned_account_keys(state.member_keys, keys_of, author);
  if (!author_keys) return tl::unexpected(author_keys.error());
  // Each recipient is a member and is inserted once, so equal sizes at the end prove that both
  // sets are the same. With members A, B and C, grants for A and B stop at "grant-missing", and
  // grants for A, B and B stop at "grant-duplicate".
  std::set<ByteArray<16>> recipients;
  for (const ShareGrant& grant : p.grants) {
    if (grant.folder_id != state.folder_id) return refuse("grant-folder");
    if (grant.sharer != author) return refuse("sharer");
    if (grant.generation != p.generation) return refuse("grant-generation");
    if (auto ok = verify_share_grant(grant, grant.recipient, *author_keys); !ok) return ok;
    if (!state.members.contains(grant.recipient)) return refuse("grant-recipient");
    if (!recipients.insert(grant.recipient).second) return refuse("grant-duplicate");
  }
  // Every member, the owner included, gets exactly one grant of the new key.
  if (recipients.size() != state.members.size()) return refuse("grant-missing");
  // Checked against the payload's generation, since the state still holds the previous number at
  // this point.
  if (auto ok = check_append_cert(p.append_cert, state.folder_id, p.generation, *author_keys); !ok) {
    return ok;
  }
  // Generation, append key and ring hash change together, after the last test that can fail.
  state.generation = p.generation;
  state.append_key = p.append_cert.public_key;
  state.ring_hash = p.ring_hash;
  return {};
}

CoreResult<void> new_owner(FolderState& state, const NewOwner& p) {
  // Membership is required because the assignments below use operator[], which would otherwise
  // create a member without a pinned key hash.
  if (p.new_owner == state.owner || !state.members.contains(p.new_owner)) {
    return refuse("new-owner");
  }
  // The new owner must already have a device writer. revoke_writer keeps the owner's last one, and
  // that rule only holds if the owner starts with one.
  if (state.writers.empty() || count_device_writers(state, p.new_owner) == 0) {
    return refuse("new-owner-writer");
  }
  // The old owner is looked up through state.owner, so this must run before that field is
  // overwritten. The old owner stays a member, as Writer.
  state.members[state.owner] = Role::Writer;
  state.members[p.new_owner] = Role::Owner;
  state.owner = p.new_owner;
  return {};
}

CoreResult<void> register_writer(FolderState& state, const ByteArray<16>& author, Role author_role,
                                 const RegisterWriter& p, const KeysOf& keys_of) {
  const WriterCert& cert = p.cert;
  // A certificate that names a folder is valid for that folder only; one that names none passes
  // this test.
  if (cert.app_key_folder && *cert.app_key_folder != state.folder_id) return refuse("cert-folder");
  // Registering a writer for somebody else takes the Owner role, and the target must be a member
  // who is not a Viewer.
  if (cert.user_id != author) {
    if (author_role != Role::Owner) return refuse("others-writer");
    auto member = state.members.find(cert.user_id);
    if (member == state.members.end()) return refuse("member");
    if (member->second == Role::Viewer) return refuse("viewer-writer");
  }
  // The keys are those of the certificate's user, not of the author, so an owner who registers a
  // writer for a member still needs a certificate that passes with the member's own keys.
  auto keys = pinned_account_keys(state.member_keys, keys_of, cert.user_id);
  if (!keys) return tl::unexpected(keys.error());
  if (auto ok = check_writer_cert(cert, *keys); !ok) return ok;
  const WriterKey key{cert.user_id, cert.writer_id};
  if (state.writers.contains(key)) return refuse("writer-exists");
  // Revocation is final for this pair of user and writer id, as no handler removes entries from
  // revoked_writers. Writers dropped by remove_member are not in that set, so a member who is
  // added again can register them again.
  if (state.revoked_writers.contains(key)) return refuse("writer-revoked");
  state.writers.emplace(key, writer_entry(cert));
  return {};
}

CoreResult<void> revoke_writer(FolderState& state, const ByteArray<16>& author, const RevokeWriter& p) {
  const WriterKey key{p.user, p.writer};
  auto writer = state.writers.find(key);
  if (writer == state.writers.end()) return refuse("unknown-writer");
  // The owner may revoke any writer, subject to the last-device rule below; others may revoke only
  // their own.
  if (author != state.owner && p.user != author) return refuse("others-writer");
  // The owner always keeps a device to sign with.
  if (writer->second.scope == kDeviceScope && p.user == state.owner && count_device_writers(state, state.owner) == 1) {
    return refuse("last-owner-writer");
  }
  state.writers.erase(writer);
  state.revoked_writers.insert(key);
  return {};
}

// Replaces the append key within the current generation. The certificate is checked with the
// owner's pinned keys, whoever the author is.
CoreResult<void> new_append_key(FolderState& state, const NewAppendKey& p, const KeysOf& keys_of) {
  auto owner_keys = pinned_account_keys(state.member_keys, keys_of, state.owner);
  if (!owner_keys) return tl::unexpected(owner_keys.error());
  if (auto ok = check_append_cert(p.append_cert, state.folder_id, state.generation, *owner_keys); !ok) {
    return ok;
  }
  state.append_key = p.append_cert.public_key;
  return {};
}

}  // namespace

CoreResult<void> apply_membership(FolderState& state, const ByteArray<16>& author, Role author_role,
                                  const MembershipPayload& payload, const KeysOf& keys_of) {
  // The visitor only borrows the arguments and lives for the one std::visit call. A payload
  // alternative without an overload here does not compile, so a new kind of change cannot be
  // passed over silently.
  struct Apply {
    FolderState& state;
    const ByteArray<16>& author;
    Role author_role;
    const KeysOf& keys_of;
    CoreResult<void> operator()(const AddMember& p) { return add_member(state, author, p, keys_of); }
    CoreResult<void> operator()(const RemoveMember& p) { return remove_member(state, p); }
    CoreResult<void> operator()(const NewGeneration& p) { return new_generation(state, author, p, keys_of); }
    CoreResult<void> operator()(const NewOwner& p) { return new_owner(state, p); }
    CoreResult<void> operator()(const RegisterWriter& p) {
      return register_writer(state, author, author_role, p, keys_of);
    }
    CoreResult<void> operator()(const RevokeWriter& p) { return revoke_writer(state, author, p); }
    CoreResult<void> operator()(const NewAppendKey& p) { return new_append_key(state, p, keys_of); }
  };
  return std::visit(Apply{state, author, author_role, keys_of}, payload);
}

// Ties folder, recipient, sharer and generation to the expected values before the grant itself is
// verified. The sharer is compared with the user id inside the keys used for verification, so a
// grant cannot name one account and be checked with another's keys.
CoreResult<void> check_member_grant(const ShareGrant& grant, const ByteArray<16>& folder,
                                    const ByteArray<16>& recipient, const AccountPublicKeys& sharer_keys,
                                    std::uint32_t generation) {
  if (grant.folder_id != folder) return refuse("grant-folder");
  if (grant.recipient != recipient) return refuse("recipient");
  if (grant.sharer != sharer_keys.user_id) return refuse("sharer");
  if (grant.generation != generation) return refuse("grant-generation");
  return verify_share_grant(grant, recipient, sharer_keys);
}

// Scans all writers and counts those of this user with device scope; writers of another scope do
// not help to satisfy the owner rules in new_owner and revoke_writer.
std::size_t count_device_writers(const FolderState& state, const ByteArray<16>& user) {
  std::size_t count = 0;
  for (const auto& [key, entry] : state.writers) {
    if (key.first == user && entry.scope == kDeviceScope) ++count;
  }
  return count;
}

}  // namespace lockwren::core
