/*
 * Finds the newest share grant addressed to the caller and opens the folder's key ring with it.
 * Candidates come from the folder record's owner grant and from the add-member and new-generation
 * payloads in the links. The best one is opened with the caller's X25519 secret and the sharer's
 * trusted keys. The key must then match the generation, and the ring blob the hash, held by the
 * given state, so that state has to be up to date with the links first.
 */
#include <lockwren/client/tree/folder_keys.hpp>

#include <lockwren/client/tree/trust.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/shared_keys.hpp>

namespace lockwren::client::tree {
namespace {

constexpr std::uint8_t kAddMemberKind = 2;
constexpr std::uint8_t kNewGenerationKind = 4;

// Equal generations keep the earlier grant.
void consider(std::optional<core::ShareGrant>& best, const core::ShareGrant& grant, const UserId& own_id,
              const FolderId& folder_id) {
  if (grant.recipient != own_id || grant.folder_id != folder_id) return;
  if (!best || grant.generation > best->generation) best = grant;
}

}  // namespace

ClientResult<FolderKeys> open_folder_keys(std::span<const VerifiedLink> links, const core::FolderState& state,
                                          const wire::FolderInfo& folder, const UserId& own_id,
                                          const core::AccountSecret& secret, const KeyMap& trusted,
                                          const core::AccountPublicKeys& owner_keys) {
  std::optional<core::ShareGrant> best;
  // The owner's grant comes from the folder record, not from a link payload, so it is tied to the
  // chain by hand: generation 1, head 1 and the hash of the first link given. With links that
  // start further on, the hash differs and the grant is ignored.
  if (owner_keys.user_id == own_id && folder.owner_grant && !links.empty()) {
    auto grant = core::decode_share_grant(*folder.owner_grant);
    if (grant && grant->sharer == owner_keys.user_id && grant->generation == 1 && grant->head_seq == 1 &&
        grant->head_hash == links.front().hash) {
      consider(best, *grant, own_id, state.folder_id);
    }
  }
  for (const VerifiedLink& link : links) {
    const std::uint8_t kind = link.change.change.kind;
    if ((kind != kAddMemberKind && kind != kNewGenerationKind) || !link.payload) continue;
    auto payload = core::decode_link_payload(*link.payload);
    // An unreadable payload is skipped, not fatal; if it held the only grant, the search ends in
    // the no-grant error below.
    if (!payload) continue;
    if (const auto* add = std::get_if<core::AddMember>(&*payload)) {
      if (add->member == own_id) consider(best, add->grant, own_id, state.folder_id);
    } else if (const auto* rotation = std::get_if<core::NewGeneration>(&*payload)) {
      for (const core::ShareGrant& grant : rotation->grants) {
        consider(best, grant, own_id, state.folder_id);
      }
    }
  }
  if (!best) return tl::unexpected(integrity_error(kNoGrantText));

  auto sharer_keys = trusted.find(best->sharer);
  // Only the newest grant is tried: an unknown sharer is an error, with no return to an older
  // grant.
  if (sharer_keys == trusted.end()) return tl::unexpected(integrity_error(kUnknownSharerText));
  auto key = core::open_shared_folder_key(*best, secret.x25519_secret(), own_id, sharer_keys->second);
  if (!key) {
    return tl::unexpected(integrity_error("De mapsleutel opent niet (" + core::display(key.error()) + ")."));
  }
  // If the newest grant opens to generation 3 while the state is at 4, the caller holds no grant
  // for the current generation and stops here.
  if (key->generation != state.generation) return tl::unexpected(integrity_error(kOldGenerationText));
  if (!core::check_ring_hash(state, folder.ring_blob)) {
    return tl::unexpected(integrity_error(kOtherRingText));
  }
  auto ring = core::open_folder_key_ring(state.folder_id, std::move(*key), folder.ring_blob);
  if (!ring) {
    return tl::unexpected(integrity_error("De sleutelring opent niet (" + core::display(ring.error()) + ")."));
  }
  // Braces evaluate left to right, so the sharer is read before the grant that holds it is moved
  // from.
  return FolderKeys{std::move(*ring), best->sharer, std::move(*best)};
}

}  // namespace lockwren::client::tree
