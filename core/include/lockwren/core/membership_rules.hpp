#pragma once
// What each membership payload may do to a folder state, and how it changes
// it. apply_link calls apply_membership after it has checked the link itself
// (order, hashes, signature, generation, author's role and scope), on the
// state it advances in place: every rule is checked before anything changes,
// so on an error the state is as it was.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/share_grant.hpp>

#include <cstddef>
#include <cstdint>

namespace lockwren::core {

CoreResult<void> apply_membership(FolderState& state, const ByteArray<16>& author, Role author_role,
                                  const MembershipPayload& payload, const KeysOf& keys_of);

// In order: NotAllowed "grant-folder", "recipient", "sharer",
// "grant-generation", then the grant's signature (BadSignature).
CoreResult<void> check_member_grant(const ShareGrant& grant, const ByteArray<16>& folder,
                                    const ByteArray<16>& recipient, const AccountPublicKeys& sharer_keys,
                                    std::uint32_t generation);

// The user's registered writers of scope 1.
std::size_t count_device_writers(const FolderState& state, const ByteArray<16>& user);

}  // namespace lockwren::core
