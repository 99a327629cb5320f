/*
 * Prepares a new key generation for a folder: a rotated ring, one grant of the new key per member,
 * an append key certificate and the sealed ring with its hash. It works on a copy of the view's
 * ring and only returns the result, so the view stays as it was. One member whose keys are missing
 * or do not match the chain stops the whole rotation, since a partial set of grants would lock
 * that member out.
 */
#include <lockwren/client/tree/key_rotation.hpp>

#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/share_grant_seal.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>

namespace lockwren::client::tree {

namespace {

// Keys the loaded folder record gives for a member (a person's record, or a
// share link's or app key's), when they decode and name it. They are only
// used once they hash to what the chain recorded.
std::optional<core::AccountPublicKeys> listed_keys(const UnitView& view, const UserId& member) {
  auto decoded = [&member](const core::Bytes& bytes) -> std::optional<core::AccountPublicKeys> {
    auto keys = core::decode_account_public_keys(bytes);
    // Keys that carry another id than the record they were listed under count as no keys at all.
    if (!keys || keys->user_id != member) return std::nullopt;
    return *keys;
  };
  for (const auto& record : view.folder_info.members) {
    // The first record with this id decides: if its keys do not decode, the pseudo members are not
    // searched.
    if (record.user_id == member) return decoded(record.account_public_keys);
  }
  for (const auto& record : view.folder_info.pseudo_members) {
    if (record.id == member) return decoded(record.account_public_keys);
  }
  return std::nullopt;
}

}  // namespace

ClientResult<KeyRotation> build_key_rotation(const UnitView& view, const AccountContext& account) {
  core::FolderKeyRing ring = view.key_ring;
  core::RandomSource& random = core::system_random();
  if (auto grown = core::rotate_folder_key_ring(ring, random); !grown) {
    return tl::unexpected(crypto_check_error(grown.error()));
  }
  // Read once, so that all grants of this rotation carry the same time.
  const std::uint64_t now = now_unix_ms();
  // This has to follow the rotation; read earlier, it would be the old key, and the grants would
  // hand that out again.
  const core::FolderKey key = core::current_folder_key(ring);
  KeyRotation rotation;
  rotation.payload.generation = key.generation;
  // Grants follow the members of the chain's state, not the folder record, so someone listed only
  // in the record gets none.
  for (const auto& [member, role] : view.state.members) {
    auto keys = known_account_keys(account.account_secret, account.user_id, account.pins, member);
    // The record's keys are a fallback for members that the account and its pins do not know.
    if (!keys) keys = listed_keys(view, member);
    if (!keys) {
      return tl::unexpected(integrity_error("Van lid " + wire::format_uuid(member) +
                                            " is geen gepinde sleutel bekend; er is niets gewijzigd."));
    }
    auto recorded = view.state.member_keys.find(member);
    // Keys from either source must pass this, pinned ones too, and a member without a recorded
    // hash fails just like one with a different hash.
    if (recorded == view.state.member_keys.end() || recorded->second != core::account_keys_hash(*keys)) {
      return tl::unexpected(
          integrity_error("De sleutel van lid " + wire::format_uuid(member) +
                          " past niet bij wat de keten van deze map vastlegt. Dit kan knoeien door de server "
                          "zijn; er is niets gewijzigd."));
    }
    auto grant = seal_share_grant(account.account_secret, account.user_id, *keys, view.folder_id, key,
                                  view.state.anchor_seq, view.state.anchor_hash, now);
    if (!grant) return tl::unexpected(crypto_check_error(grant.error()));
    rotation.payload.grants.push_back(std::move(*grant));
  }
  auto cert = core::certify_append_key(ring, view.folder_id, account.user_id, account.account_secret);
  if (!cert) return tl::unexpected(crypto_check_error(cert.error()));
  rotation.payload.append_cert = std::move(*cert);
  rotation.ring_blob = core::seal_folder_key_ring(ring, random);
  // The hash covers the sealed bytes, which open_folder_keys compares with the state before it
  // opens the ring. Sealing takes random input, so the blob and the hash must come from the same
  // seal.
  rotation.payload.ring_hash = core::primitives::blake3(rotation.ring_blob);
  return rotation;
}

}  // namespace lockwren::client::tree
