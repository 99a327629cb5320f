#pragma once
// Every key set the device knows for a member must hash to what the chain
// recorded when the member joined; and the members first met in a load are
// pinned and reported to the user.
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/verified_link.hpp>
#include <lockwren/core/folder_state.hpp>

#include <functional>
#include <span>
#include <vector>

namespace lockwren::client::tree {

using TrustedKeysOf = std::function<std::vector<core::AccountPublicKeys>(const UserId&)>;

ClientResult<void> check_member_keys(const core::FolderState& state, const KeyMap& member_keys,
                                     const KeyMap& pseudo_keys, const TrustedKeysOf& trusted_keys_of);

// Pins the keys of members the links name that have no pin yet (not the
// owner, not this account, not share links or app keys), re-pins accepted
// key changes, and tells the user of each. A member whose keys differ from
// its pin ends it with KeyChanged.
ClientResult<void> report_accepted_keys(NoticeSink& sink, Pins& pins, std::span<const VerifiedLink> links,
                                        const core::FolderState& state, const KeyMap& member_keys,
                                        const KeyMap& pseudo_keys, const UserId& owner_id, const UserId& own_id,
                                        const UserSet& changed);

}  // namespace lockwren::client::tree
