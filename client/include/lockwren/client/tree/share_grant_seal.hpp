#pragma once
// A share grant: the folder key of one generation sealed to the recipient's
// X25519 key, bound to a chain position, signed with the sharer's account key.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/folder_key.hpp>
#include <lockwren/core/share_grant.hpp>

namespace lockwren::client {

core::CoreResult<core::ShareGrant> seal_share_grant(const core::AccountSecret& sharer_secret,
                                                    const core::ByteArray<16>& sharer,
                                                    const core::AccountPublicKeys& recipient,
                                                    const core::ByteArray<16>& folder_id, const core::FolderKey& key,
                                                    std::uint64_t head_seq, const core::ByteArray<32>& head_hash,
                                                    std::uint64_t created_ms);

}  // namespace lockwren::client
