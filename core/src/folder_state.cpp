/*
 * Checks used while a folder's chain is followed: account keys against their pinned hash, an
 * append key certificate against its folder and generation, and a sealed ring against the hash in
 * the state. They report a mismatch as an error and change none of their arguments.
 */
#include <lockwren/core/folder_state.hpp>

#include <lockwren/core/primitives.hpp>

namespace lockwren::core {

CoreResult<AccountPublicKeys> pinned_account_keys(const std::map<ByteArray<16>, ByteArray<32>>& member_keys,
                                                  const KeysOf& keys_of, const ByteArray<16>& user) {
  std::optional<AccountPublicKeys> keys;
  if (keys_of) keys = keys_of(user);
  // An unset lookup, an unknown account and keys that name another user all give the same refusal.
  if (!keys || keys->user_id != user) return tl::unexpected(CoreError::not_allowed("account"));
  auto pinned = member_keys.find(user);
  if (pinned == member_keys.end() || account_keys_hash(*keys) != pinned->second) {
    return tl::unexpected(CoreError::not_allowed("account-keys"));
  }
  return *keys;
}

CoreResult<void> check_append_cert(const AppendKeyCert& cert, const ByteArray<16>& folder, std::uint32_t generation,
                                   const AccountPublicKeys& owner_keys) {
  // The signature goes first, so a folder or generation mismatch is reported only for a
  // certificate that passed verification.
  if (auto verified = verify_append_key_cert(cert, owner_keys); !verified) return verified;
  if (cert.folder_id != folder) return tl::unexpected(CoreError::chain_broken("append-key-folder"));
  if (cert.generation != generation) {
    return tl::unexpected(CoreError::chain_broken("append-key-generation"));
  }
  return {};
}

CoreResult<void> check_ring_hash(const FolderState& state, ByteView sealed_ring) {
  if (primitives::blake3(sealed_ring) != state.ring_hash) {
    return tl::unexpected(CoreError::chain_broken("ring"));
  }
  return {};
}

WriterEntry writer_entry(const WriterCert& cert) {
  // An unset app_key_folder stays unset here, and apply_link_in_place then applies no folder limit
  // of its own to the writer.
  return WriterEntry{cert.app_key_folder, cert.scope, cert.public_key};
}

}  // namespace lockwren::core
