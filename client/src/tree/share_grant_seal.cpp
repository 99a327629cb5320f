/*
 * Builds a share grant: the folder key is sealed to the recipient's X25519 key, and the completed
 * grant is then signed with the sharer's signing seed.
 */
#include <lockwren/client/tree/share_grant_seal.hpp>

#include <lockwren/client/errors/fresh_seal.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::client {

core::CoreResult<core::ShareGrant> seal_share_grant(const core::AccountSecret& sharer_secret,
                                                    const core::ByteArray<16>& sharer,
                                                    const core::AccountPublicKeys& recipient,
                                                    const core::ByteArray<16>& folder_id, const core::FolderKey& key,
                                                    std::uint64_t head_seq, const core::ByteArray<32>& head_hash,
                                                    std::uint64_t created_ms) {
  core::ShareGrant grant;
  grant.folder_id = folder_id;
  grant.recipient = recipient.user_id;
  grant.sharer = sharer;
  grant.generation = key.generation;
  grant.head_seq = head_seq;
  grant.head_hash = head_hash;
  grant.created_ms = created_ms;
  // The additional data binds the sealed key to the folder, recipient, sharer and generation that
  // the grant itself carries, so opening it under another generation, for instance, fails.
  auto sealed = seal_to_public_key(recipient.x25519_public, core::labels::kShareFolderKey,
                                   core::share_folder_key_aad(folder_id, recipient.user_id, sharer, key.generation),
                                   key.key);
  if (!sealed) return tl::unexpected(sealed.error());
  grant.sealed_key = std::move(*sealed);
  // Signing comes last because its payload is built from the grant; a field changed after this
  // could leave the signature not matching.
  grant.signature = core::sign(sharer_secret.signing_seed(), core::share_grant_payload(grant));
  return grant;
}

}  // namespace lockwren::client
