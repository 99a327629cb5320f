#pragma once
// The account keys the server lists for a folder (members, chain keys, share
// links and app keys), each checked to name the account it is listed under,
// compared with this account's pins, and merged with what the device itself
// knows into the map by which the replay checks each link's author.
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/core/account_public_keys.hpp>

#include <map>
#include <set>
#include <vector>

namespace lockwren::client::tree {

using KeyMap = std::map<UserId, core::AccountPublicKeys>;
using UserSet = std::set<UserId>;

inline constexpr std::string_view kBadMemberKeysText = "De server gaf onleesbare sleutels van een lid.";
inline constexpr std::string_view kBadPseudoMemberKeysText =
    "De server gaf onleesbare sleutels van een deellink of app-sleutel.";

// Members, then chain keys, in list order. Keys naming another user or a user
// listed twice with other keys: KeyChanged without a name.
ClientResult<KeyMap> member_keys_map(const wire::FolderInfo& folder);

ClientResult<KeyMap> pseudo_member_keys_map(const wire::FolderInfo& folder);

// Every member but the own account against its pin; a changed key is refused,
// or, with accept_key_changes, collected into the returned changed-key set.
ClientResult<UserSet> member_pin_pass(const Pins& pins, const KeyMap& member_keys, const UserId& own_id,
                                      bool accept_key_changes);

// This account's own keys, from its account secret.
core::AccountPublicKeys member_account_keys_entry(const AccountContext& account);

// The member keys, overlaid in turn with the decodable pins of users whose
// change was not accepted, the owner's keys and the own keys.
KeyMap trusted_key_map(const KeyMap& member_keys, const Pins& pins, const UserSet& changed,
                       const core::AccountPublicKeys& owner_keys, const UserId& own_id,
                       const core::AccountPublicKeys& own_keys);

// The keys this device itself vouches for as user_id's: its own keys for the
// own id, then the pinned keys unless the user's change was accepted.
std::vector<core::AccountPublicKeys> trusted_keys_of_user(const AccountContext& account, const Pins& pins,
                                                          const UserSet& changed, const UserId& user_id);

}  // namespace lockwren::client::tree
