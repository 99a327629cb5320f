#pragma once
// The folder's key ring against its chain: the newest grant addressed to this
// account opens the folder key, which must be of the chain's current
// generation; the server's ring blob must hash to what the chain records
// before it is opened.
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/verified_link.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/share_grant.hpp>

#include <span>

namespace lockwren::client::tree {

inline constexpr std::string_view kNoGrantText = "Er is geen sleutel van deze map voor jou te vinden.";
inline constexpr std::string_view kOldGenerationText = "Je hebt geen sleutel voor de huidige generatie van deze map.";
inline constexpr std::string_view kOtherRingText =
    "De server gaf een andere sleutelring dan de keten vastlegt; er is niets gewijzigd.";

struct FolderKeys {
  core::FolderKeyRing ring;
  UserId sharer{};
  core::ShareGrant grant;
};

// links: the whole chain on a load from the genesis, the fetched links on a
// load from an anchor. The owner grant counts only for the owner's own
// account and only when it is bound to the first given link as seq 1.
ClientResult<FolderKeys> open_folder_keys(std::span<const VerifiedLink> links, const core::FolderState& state,
                                          const wire::FolderInfo& folder, const UserId& own_id,
                                          const core::AccountSecret& secret, const KeyMap& trusted,
                                          const core::AccountPublicKeys& owner_keys);

}  // namespace lockwren::client::tree
